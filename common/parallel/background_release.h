// Letting go of large buffers on threads of their own.
//
// Giving back the pages of a buffer of a hundred megabytes takes the
// system tens of milliseconds. A program that is done with one and has
// more to do (the sorter, which starts the deduplicator next) hands it
// here and goes on; the buffer is freed meanwhile, its pages a part at a
// time so that starting a program is not held up, and every buffer handed
// over by the time the releaser is destroyed, which waits for that.
#ifndef COMMON_PARALLEL_BACKGROUND_RELEASE_H_
#define COMMON_PARALLEL_BACKGROUND_RELEASE_H_

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

// Buffers smaller than this are freed at once: a thread would cost more
// than it saves.
constexpr size_t kReleaseAsideFrom = size_t{16} << 20;

class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;
  ~BackgroundRelease();

  // Takes the bytes of `*bytes`, which is left empty, and frees them on a
  // thread of their own, or here and now when they are fewer than
  // kReleaseAsideFrom or no thread can be started.
  void Release(std::string* bytes) noexcept;

 private:
  std::vector<std::thread> threads_;
};

#endif  // COMMON_PARALLEL_BACKGROUND_RELEASE_H_
