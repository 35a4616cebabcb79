#include "sorter/sorter_run.h"

#include "common/file_names.h"
#include "common/platform.h"
#include "common/program.h"
#include "sorter/append.h"
#include "sorter/archive.h"
#include "sorter/classify.h"
#include "sorter/prune.h"
#include "sorter/sorter_lists.h"

namespace {
constexpr char kProgram[] = "Sorvane";
}  // namespace

Status SortIncomingList(const std::string& dir) {
  const std::string incoming = platform::JoinPath(dir, kIncomingList);
  if (!platform::IsOrdinaryFile(incoming)) return Status();

  // The lists keep views into the incoming list's bytes until they are
  // drained into the category files.
  std::string text;
  RETURN_IF_ERROR(platform::ReadFile(incoming, &text));
  SorterLists lists;
  ClassifyIncomingList(text, &lists);

  PruneLists(&lists);
  RETURN_IF_ERROR(AppendLists(dir, &lists));
  return ArchiveIncomingList(dir);
}

int RunSorter() {
  std::string dir;
  platform::DirectoryLock lock;
  Status status = BeginRun(&dir, &lock);
  if (!status.ok()) return ReportFailure(kProgram, status);

  PutRightInterruptedWork(dir);
  EnsureArchiveFolder(dir);
  status = SortIncomingList(dir);
  if (!status.ok()) return ReportFailure(kProgram, status);

  // The deduplicator takes the lock itself for its whole pass.
  lock.Release();
  platform::StartProgram(platform::JoinPath(dir, platform::kDeduplicatorFile));
  return 0;
}
