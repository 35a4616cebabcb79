#include "common/run/program.h"

#include <cstdio>
#include <new>

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"
#include "common/durable/run_journal.h"
#include "common/durable/tail_rewrite.h"
#include "common/os/system_log.h"

Status PrepareRun(platform::Platform& os, std::string* dir) {
  os.PrepareProcess();
  return os.ProgramDirectory(dir);
}

Status BeginRun(platform::Platform& os, std::string* dir, platform::DirectoryLock* lock) {
  RETURN_IF_ERROR(PrepareRun(os, dir));
  return lock->Acquire(*dir, kLockWait);
}

namespace {

// What a rewrite of `target` (a file as its name finally names it) may
// have left beside it: its temporary file, and the record of a tail
// rewrite, which puts the file's old end back.
Status RecoverBesideFile(platform::Platform& os, const std::string& target,
                      std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(RecoverTail(os, target, warnings));
  return RemoveIfPresent(os, RewriteTemporaryFor(target));
}

}  // namespace

Status RecoverInterruptedWork(platform::Platform& os, const std::string& dir,
                               std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(RecoverInterruptedRun(os, dir, warnings));
  for (const char* name : kCategoryFiles) {
    const std::string path = platform::JoinPath(dir, name);
    RETURN_IF_ERROR(RecoverBesideFile(os, path, warnings));
    // For a link, the rewrite worked beside the file it names.
    platform::FileInfo info;
    RETURN_IF_ERROR(os.Stat(path, &info));
    if (info.link && info.owned_by_me_or_root && info.kind == platform::FileKind::kRegular) {
      std::string target;
      RETURN_IF_ERROR(os.ResolveLinks(path, &target));
      RETURN_IF_ERROR(RecoverBesideFile(os, target, warnings));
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

int RunOnThisSystem(const char* program, const char* whole, RunSteps steps) {
  std::vector<std::string> warnings;
  Status status;
  try {
    status = steps(platform::OperatingSystem(), &warnings);
  } catch (const std::bad_alloc&) {
    status = OutOfMemory("in", whole);
  }
  ReportWarnings(program, warnings);
  if (!status.ok()) return ReportFailure(program, status);
  return 0;
}

void ReportWarnings(const char* program, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "%s: warning: %s\n", program, OneLine(warning).c_str());
  }
}

int ReportFailure(const char* program, const Status& status) {
  std::fprintf(stderr, "%s: %s\n", program, status.ToString().c_str());
  ReportToSystemLog(program, std::string(program) + ": " + status.ToString());
  return status.IsBusy() ? kExitBusy : 1;
}

Status OutOfMemory(const char* doing, const std::string& path) {
  return Status::Error(std::string("out of memory ") + doing, path,
                       "the list does not fit in the memory this program may use");
}
