#include "sorter/archive.h"

#include "common/file_names.h"
#include "common/platform.h"

std::string ArchiveCopyName(const std::string& date, int32_t ticks) {
  return "CP_" + date + "_" + std::to_string(ticks) + ".txt";
}

void EnsureArchiveFolder(const std::string& dir) {
  platform::CreateFolder(platform::JoinPath(dir, kArchiveFolder));
}

Status ArchiveIncomingList(const std::string& dir) {
  const int32_t ticks = platform::TickCount();
  const std::string date = platform::LocalDate();
  const std::string incoming = platform::JoinPath(dir, kIncomingList);
  const std::string copy = platform::JoinPath(
      platform::JoinPath(dir, kArchiveFolder), ArchiveCopyName(date, ticks));
  return platform::MoveToNewFile(incoming, copy);
}
