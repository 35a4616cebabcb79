#include "tests/dedup_pass.h"

#include <chrono>

#include "dedup/deduplicator.h"
#include "tests/fake_platform.h"

UniqueLinesPlan ThreadedPlan(size_t piece_size) {
  UniqueLinesPlan plan;
  plan.threads = 4;
  plan.min_threaded_size = 1;
  plan.piece_size = piece_size;
  return plan;
}

Status CleanWithPlan(platform::Platform& os, const UniqueLinesPlan& plan,
                     std::vector<std::string>* warnings) {
  platform::DirectoryLock lock(&os);
  RETURN_IF_ERROR(lock.Acquire(FakePlatform::ProgramDir(), std::chrono::milliseconds(0)));
  return CleanAllFiles(os, FakePlatform::ProgramDir(), warnings, plan);
}
