#include "dedup/deduplicator.h"

#include "common/file_names.h"
#include "common/platform.h"
#include "common/program.h"

namespace {

constexpr char kProgram[] = "Mellick";

constexpr const char* kFilesInOrder[] = {kDeniedSocksFile, kIpBannedFile,
                                         kBattleNetFile, kHttpFile};

}  // namespace

Status Deduplicator::LoadFile(const std::string& sFile) {
  if (!platform::IsOrdinaryFile(sFile)) return Status();
  std::string contents;
  RETURN_IF_ERROR(platform::ReadFile(sFile, &contents));
  // The list holds the file's bytes and builds the rewrite in them.
  AddUniqueLines(list_.TakeText(std::move(contents)), &list_);
  return Status();
}

Status Deduplicator::SaveFile(const std::string& sFile) {
  std::string block = list_.Drain();
  if (block.empty()) return Status();
  block += "\r\n";
  return platform::ReplaceFile(sFile, block);
}

Status CleanAllFiles(const std::string& dir) {
  PutRightInterruptedWork(dir);
  Deduplicator deduplicator;
  for (const char* name : kFilesInOrder) {
    const std::string path = platform::JoinPath(dir, name);
    RETURN_IF_ERROR(deduplicator.LoadFile(path));
    RETURN_IF_ERROR(deduplicator.SaveFile(path));
  }
  return Status();
}

int RunDeduplicator() {
  std::string dir;
  platform::DirectoryLock lock;
  Status status = BeginRun(&dir, &lock);
  if (!status.ok()) return ReportFailure(kProgram, status);

  status = CleanAllFiles(dir);
  if (!status.ok()) return ReportFailure(kProgram, status);
  return 0;
}
