#include "common/parallel/background_release.h"

#include <algorithm>
#include <utility>

#include "common/os/platform.h"

namespace {

// While the system frees a process's pages it holds that process's map of
// its memory, and a program the process starts meanwhile (the sorter starts
// the deduplicator just then) waits for it, to map the new program's
// stack: for all of a hundred megabytes, tens of milliseconds. The pages
// go back in parts of this many bytes, between which it gets in.
constexpr size_t kGiveBackPart = size_t{2} << 20;

void Free(std::string* held) {
  for (size_t at = 0; at < held->capacity(); at += kGiveBackPart) {
    platform::GiveBackPages(held->data() + at, std::min(kGiveBackPart, held->capacity() - at));
  }
  std::string().swap(*held);
}

}  // namespace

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
    threads_.emplace_back([held = std::move(taken)]() mutable { Free(&held); });
  } catch (...) {
    // No memory for the room, or no thread (std::system_error): the bytes
    // are freed here, with whatever held them.
  }
}
