#include "common/program.h"

#include <cstdio>

#include "common/file_names.h"
#include "common/system_log.h"

Status BeginRun(std::string* dir, platform::DirectoryLock* lock) {
  platform::PrepareProcess();
  RETURN_IF_ERROR(platform::ProgramDirectory(dir));
  return lock->Acquire(*dir, kLockWait);
}

void PutRightInterruptedWork(const std::string& dir) {
  for (const char* name : {kHttpFile, kBattleNetFile, kIpBannedFile, kDeniedSocksFile}) {
    platform::RemoveStaleTemporary(platform::JoinPath(dir, name));
  }
}

int ReportFailure(const char* program, const Status& status) {
  std::fprintf(stderr, "%s: %s\n", program, status.ToString().c_str());
  ReportToSystemLog(program, std::string(program) + ": " + status.ToString());
  return 1;
}
