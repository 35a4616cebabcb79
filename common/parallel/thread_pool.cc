#include "common/parallel/thread_pool.h"

#include <system_error>

ThreadPool::ThreadPool(size_t threads) {
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back(&ThreadPool::WorkerLoop, this, i);
    } catch (const std::system_error&) {
      // Out of threads: the pool does its jobs with those it has.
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
  }
  start_.notify_all();
  job(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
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
    (*job)(number);
    lock.lock();
    if (--running_ == 0) done_.notify_one();
  }
}
