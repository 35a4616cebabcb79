#include "common/parallel/thread_pool.h"

#include <new>
#include <system_error>

namespace {

// Calls `job` with `number`; what it throws, if anything.
std::exception_ptr CallCatching(const std::function<void(size_t)>& job, size_t number) {
  try {
    job(number);
  } catch (...) {
    // Takes a reference to the exception object already thrown: no memory
    // is needed to keep it.
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  if (threads < 2) return;
  try {
    // Room for every worker first: once a thread runs, nothing may throw
    // before it is in workers_, which the destructor joins.
    workers_.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return;  // the caller alone
  }
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back(&ThreadPool::WorkerLoop, this, i);
    } catch (const std::system_error&) {
      // Out of threads: the pool does its jobs with those it has.
      break;
    } catch (const std::bad_alloc&) {
      // No memory for the thread's start: the same.
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::Run(const std::function<void(size_t)>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    ++round_;
    running_ = workers_.size();
    failure_ = nullptr;
  }
  start_.notify_all();
  std::exception_ptr failure = CallCatching(job, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  // The workers may still be using what the job refers to, which lives in
  // the caller's frames: even a failed round waits for them.
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
  if (failure == nullptr) failure = failure_;
  failure_ = nullptr;
  lock.unlock();
  if (failure != nullptr) std::rethrow_exception(failure);
}

void ThreadPool::WorkerLoop(size_t number) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A new round can only start once every worker has finished the last
    // one, so no worker ever misses a round.
    start_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    const std::function<void(size_t)>* job = job_;
    lock.unlock();
    std::exception_ptr failure = CallCatching(*job, number);
    lock.lock();
    if (failure != nullptr && failure_ == nullptr) failure_ = failure;
    if (--running_ == 0) done_.notify_one();
  }
}
