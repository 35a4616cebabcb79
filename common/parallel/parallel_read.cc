#include "common/parallel/parallel_read.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/parallel/thread_pool.h"

using platform::File;
using platform::Platform;

namespace {

constexpr size_t kReadPart = size_t{4} << 20;
constexpr size_t kMostReaders = 8;

// Reads [begin, end) of the file into `buffer` + begin. `*whole` false
// when the file ended before `end`.
Status ReadRange(Platform& os, const File& file, char* buffer, size_t begin, size_t end,
                 bool* whole) {
  *whole = true;
  while (begin < end) {
    size_t got = 0;
    RETURN_IF_ERROR(os.ReadAt(file.get(), begin, buffer + begin, end - begin, &got));
    if (got == 0) {
      *whole = false;
      break;
    }
    begin += got;
  }
  return Status();
}

}  // namespace

Status ReadInParallel(Platform& os, const File& file, char* buffer, size_t expected,
                      bool* whole) {
  const size_t parts = (expected + kReadPart - 1) / kReadPart;
  std::atomic<size_t> next{0};
  std::atomic<bool> all_whole{true};
  std::mutex failure_mutex;
  Status failure;
  ThreadPool pool(std::min<size_t>({kMostReaders, parts,
                              platform::UsableProcessors()}));
  pool.Run([&](size_t) {
    for (size_t part; (part = next.fetch_add(1)) < parts;) {
      bool part_whole = true;
      const size_t begin = part * kReadPart;
      Status status = ReadRange(os, file, buffer, begin, std::min(expected, begin + kReadPart),
                                &part_whole);
      if (!part_whole) all_whole = false;
      if (!status.ok()) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (failure.ok()) failure = status;
      }
    }
  });
  *whole = all_whole;
  return failure;
}
