#include "common/parallel/background_release.h"

#include <utility>

BackgroundRelease::~BackgroundRelease() {
  for (std::thread& thread : threads_) thread.join();
}

void BackgroundRelease::Release(std::string* bytes) noexcept {
  std::string taken;
  taken.swap(*bytes);
  if (taken.capacity() < kReleaseAsideFrom) return;  // freed here, with `taken`
  try {
    // Room first: once the thread is started, keeping it cannot fail.
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back([held = std::move(taken)]() mutable { std::string().swap(held); });
  } catch (...) {
    // No memory for the room, or no thread (std::system_error): the bytes
    // are freed here, with whatever held them.
  }
}
