#include "common/parallel/thread_pool.h"

#include <system_error>

Crew::Crew(size_t threads) {
  for (size_t i = 1; i < threads; ++i) {
    try {
      helpers_.emplace_back(&Crew::Help, this, i);
    } catch (const std::system_error&) {
      // Out of threads: the crew does its jobs with those it has.
      break;
    }
  }
}

Crew::~Crew() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void Crew::Run(const std::function<void(size_t)>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    ++round_;
    running_ = helpers_.size();
  }
  start_.notify_all();
  job(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void Crew::Help(size_t number) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A new round can only start once every helper has finished the last
    // one, so no helper ever misses a round.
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
