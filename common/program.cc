#include "common/program.h"

#include <cstdio>

Status BeginRun(std::string* dir, platform::DirectoryLock* lock) {
  platform::PrepareProcess();
  RETURN_IF_ERROR(platform::ProgramDirectory(dir));
  return lock->Acquire(*dir, kLockWait);
}

int ReportFailure(const char* program, const Status& status) {
  std::fprintf(stderr, "%s: %s\n", program, status.ToString().c_str());
  return 1;
}
