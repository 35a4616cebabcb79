// ThreadPool: a fixed set of threads that run one job at a time, together with
// the thread that asks for it.
//
// A job is a function that every thread of the pool calls once; jobs share
// their work out among themselves (an atomic counter of pieces, say), so a
// pool of more threads than the machine has processors only costs some
// switching, never a wrong result. Run returns once every call has
// returned, and everything a job wrote is then visible to the caller and to
// the next job.
//
// A job may throw (std::bad_alloc above all: jobs allocate, and memory can
// run out on any thread). An exception never leaves a worker thread, where
// it would end the process: the pool keeps the first one thrown, lets every
// other call of the round return, and Run then throws it on the calling
// thread, so that the step that ran the job fails like any other step that
// ran out of memory. The pool itself starts no thread it cannot: a thread
// the system or memory refuses makes the pool smaller.
#ifndef COMMON_PARALLEL_THREAD_POOL_H_
#define COMMON_PARALLEL_THREAD_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The size of a cache line, or more: bytes that keep apart what different
// threads change often, so that they do not take each other's lines away.
constexpr size_t kCacheLineBytes = 64;

// Where each thread of a job keeps a value of its own that it changes
// often (scratch vectors, counts), in a vector of them: values of
// neighbouring threads side by side would share cache lines. The room
// after each value keeps them apart wherever the vector starts. (Room,
// not alignment: a vector of an over-aligned type is not given aligned
// memory by every compiler and library pair, clang 14 with libstdc++ 12
// among them.)
template <typename T>
struct PerThread {
  T value;
  char apart[kCacheLineBytes];
};

class ThreadPool {
 public:
  // Starts `threads` - 1 worker threads. Where the system refuses to start
  // one (no thread or no memory left), the pool has fewer: size() tells,
  // and a pool of one is the caller alone. Never throws.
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
  // When calls throw, Run still returns only once every call has returned,
  // and then throws the first exception thrown; what the job wrote is then
  // incomplete, and the pool is ready for the next job.
  void Run(const std::function<void(size_t)>& job);

 private:
  void WorkerLoop(size_t number);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(size_t)>* job_ = nullptr;
  uint64_t round_ = 0;    // counts the jobs started
  size_t running_ = 0;    // workers still in the current job
  std::exception_ptr failure_;  // the first exception a worker threw this round
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

#endif  // COMMON_PARALLEL_THREAD_POOL_H_
