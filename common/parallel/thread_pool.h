// ThreadPool: a fixed set of threads that run one job at a time, together with
// the thread that asks for it.
//
// A job is a function that every thread of the pool calls once; jobs share
// their work out among themselves (an atomic counter of pieces, say), so a
// pool of more threads than the machine has processors only costs some
// switching, never a wrong result. Run returns once every call has
// returned, and everything a job wrote is then visible to the caller and to
// the next job.
#ifndef COMMON_PARALLEL_THREAD_POOL_H_
#define COMMON_PARALLEL_THREAD_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool {
 public:
  // Starts `threads` - 1 worker threads. Where the system refuses to start
  // one, the pool has fewer: size() tells, and a pool of one is the caller
  // alone.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The number of threads that call each job, the caller included.
  size_t size() const { return workers_.size() + 1; }

  // Calls `job` on every thread of the pool, this one included, with the
  // thread's number (0 for this one, up to size() - 1), and returns when
  // all calls have returned. A worker keeps its number, so a job that
  // hands each number the same part of its data each time keeps that data
  // in the same processor's cache, as far as the system keeps the thread
  // on one processor.
  // REQUIRES: `job` does not throw.
  void Run(const std::function<void(size_t)>& job);

 private:
  void WorkerLoop(size_t number);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(size_t)>* job_ = nullptr;
  uint64_t round_ = 0;    // counts the jobs started
  size_t running_ = 0;    // workers still in the current job
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

#endif  // COMMON_PARALLEL_THREAD_POOL_H_
