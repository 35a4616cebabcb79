// Reading one large file on several threads at once.
//
// A single thread copying a large list out of the system's cache is what
// a pass over it waits for most; several threads, each reading its own
// parts of the file into their places in one buffer, copy it in a fraction
// of the time.
#ifndef COMMON_PARALLEL_PARALLEL_READ_H_
#define COMMON_PARALLEL_PARALLEL_READ_H_

#include <cstddef>
#include <cstdint>

#include "common/base/status.h"
#include "common/os/platform.h"

// Files at least this large are worth reading on several threads.
constexpr uint64_t kReadInParallelFrom = uint64_t{16} << 20;

// Reads the first `size` bytes of the open file into `buffer`, in parts of
// a few MiB shared out among up to eight threads. `*whole` is false when
// the file turned out shorter than `size` (the bytes past its end are then
// unspecified). On failure the error of the first part that failed.
Status ReadInParallel(platform::Platform& os, const platform::File& file, char* buffer,
                      size_t size, bool* whole);

#endif  // COMMON_PARALLEL_PARALLEL_READ_H_
