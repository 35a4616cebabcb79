// Deduplicator passes as the tests run them on the fake platform, with a
// plan of their choosing: a plan of threads makes even the small files of
// a test take the threaded path and have their rewrites written from the
// threads.
#ifndef TESTS_DEDUP_PASS_H_
#define TESTS_DEDUP_PASS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/os/platform.h"
#include "dedup/unique_lines.h"

// Four threads, on files of any size, in pieces of `piece_size` bytes.
UniqueLinesPlan ThreadedPlan(size_t piece_size = 64);

// One pass over the fake's program folder under `plan`: its lock taken
// without waiting, then CleanAllFiles (deduplicator.h).
Status CleanWithPlan(platform::Platform& os, const UniqueLinesPlan& plan,
                     std::vector<std::string>* warnings);

#endif  // TESTS_DEDUP_PASS_H_
