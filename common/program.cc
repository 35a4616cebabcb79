#include "common/program.h"

#include <cstdio>

#include "common/durable_file.h"
#include "common/file_names.h"
#include "common/run_journal.h"
#include "common/system_log.h"

Status BeginRun(platform::Platform& os, std::string* dir, platform::DirectoryLock* lock) {
  os.PrepareProcess();
  RETURN_IF_ERROR(os.ProgramDirectory(dir));
  return lock->Acquire(*dir, kLockWait);
}

Status PutRightInterruptedWork(platform::Platform& os, const std::string& dir,
                               std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(RecoverInterruptedRun(os, dir, warnings));
  for (const char* name : kCategoryFiles) {
    const std::string path = platform::JoinPath(dir, name);
    // A rewrite's temporary file lies beside the file the name finally
    // names, which for a link is elsewhere.
    RETURN_IF_ERROR(RemoveIfPresent(os, RewriteTemporaryFor(path)));
    platform::FileInfo info;
    RETURN_IF_ERROR(os.Stat(path, &info));
    if (info.link && info.link_trusted && info.kind == platform::FileKind::kRegular) {
      std::string target;
      RETURN_IF_ERROR(os.ResolveLinks(path, &target));
      RETURN_IF_ERROR(RemoveIfPresent(os, RewriteTemporaryFor(target)));
    }
  }
  platform::FileInfo archive;
  const std::string archive_folder = platform::JoinPath(dir, kArchiveFolder);
  RETURN_IF_ERROR(os.Stat(archive_folder, &archive));
  if (archive.kind == platform::FileKind::kFolder && !archive.link) {
    RETURN_IF_ERROR(RemoveIfPresent(os, CopyTemporaryIn(archive_folder)));
  }
  return Status();
}

void ReportWarnings(const char* program, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "%s: warning: %s\n", program, OneLine(warning).c_str());
  }
}

int ReportFailure(const char* program, const Status& status) {
  std::fprintf(stderr, "%s: %s\n", program, status.ToString().c_str());
  ReportToSystemLog(program, std::string(program) + ": " + status.ToString());
  return 1;
}

Status OutOfMemory(const char* doing, const std::string& path) {
  return Status::Error(std::string("out of memory ") + doing, path,
                       "the list does not fit in the memory this program may use");
}
