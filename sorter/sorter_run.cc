#include "sorter/sorter_run.h"

#include <new>

#include "common/base/file_names.h"
#include "common/run/program.h"
#include "common/durable/run_journal.h"
#include "sorter/append.h"
#include "sorter/archive.h"
#include "sorter/classify.h"
#include "sorter/incoming.h"
#include "sorter/prune.h"
#include "sorter/sorter_lists.h"

using platform::Platform;

namespace {

constexpr char kProgram[] = "Sorvane";

// Classifies and prunes the list, and drains the lists into their blocks.
Status SortIntoBlocks(const IncomingList& incoming, CategoryBlocks* blocks) {
  try {
    // The lists keep views into the incoming list's bytes until they are
    // drained.
    SorterLists lists;
    ClassifyIncomingList(incoming.text(), &lists);
    PruneLists(&lists);
    *blocks = DrainLists(&lists);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("sorting", incoming.path());
  }
  return Status();
}

// What a run that failed at `failure` leaves: when its archive copy
// exists, the run has committed and keeps its appends (the record stays
// for the next run to finish); otherwise every append is undone.
Status AbandonRun(Platform& os, const std::string& dir, const RunJournal& journal,
                  const Status& failure, std::vector<std::string>* warnings) {
  bool committed = false;
  Status looked = IsCommitted(os, dir, journal, &committed);
  if (!looked.ok()) return failure.With(looked);
  if (committed) return failure;
  return failure.With(RollBack(os, dir, journal, warnings));
}

}  // namespace

Status SortIncomingList(Platform& os, const std::string& dir, const Status& archive_folder,
                        std::vector<std::string>* warnings) {
  IncomingList incoming(&os);
  bool present = false;
  try {
    RETURN_IF_ERROR(incoming.Read(dir, &present, warnings));
  } catch (const std::bad_alloc&) {
    return OutOfMemory("reading", incoming.path());
  }
  if (!present) return Status();
  CategoryBlocks blocks;
  RETURN_IF_ERROR(SortIntoBlocks(incoming, &blocks));

  // Everything that can be checked is checked before the first append.
  RETURN_IF_ERROR(archive_folder);
  RunJournal journal;
  RETURN_IF_ERROR(ChooseArchiveCopy(os, dir, &journal.archive_copy));
  Status planned = PlanAppends(os, dir, &journal);
  journal.incoming = incoming.info();
  if (planned.ok()) planned = WriteJournal(os, dir, journal);
  // Without the record on the disk, the files the plan created go at once.
  if (!planned.ok()) return planned.With(PutFilesBack(os, dir, journal, warnings));

  Status status = AppendLists(os, dir, journal, blocks);
  if (status.ok()) status = incoming.CheckUnchanged();
  // The commit: once the archive copy exists, the appends stay.
  if (status.ok()) status = ArchiveIncomingList(os, dir, incoming, journal.archive_copy);
  if (status.ok()) {
    // A program that asked to open the list during the archive step waits
    // for the lease, and would then write to the archive copy.
    status = incoming.CheckLease();
    if (!status.ok()) {
      Status back = os.Rename(platform::JoinPath(platform::JoinPath(dir, kArchiveFolder),
                                                 journal.archive_copy),
                              incoming.path(), /*replace=*/false);
      if (back.ok()) back = os.SyncFolder(dir);
      status = status.With(back);
    }
  }
  if (!status.ok()) return AbandonRun(os, dir, journal, status, warnings);
  incoming.Close();
  return RemoveJournal(os, dir);
}

Status SorterRun(Platform& os, std::vector<std::string>* warnings) {
  std::string dir;
  platform::DirectoryLock lock(&os);
  RETURN_IF_ERROR(BeginRun(os, &dir, &lock));
  RETURN_IF_ERROR(RecoverInterruptedWork(os, dir, warnings));
  const Status archive_folder = MakeArchiveFolder(os, dir);
  RETURN_IF_ERROR(SortIncomingList(os, dir, archive_folder, warnings));

  // The deduplicator takes the lock itself for its whole pass.
  lock.Release();
  os.StartProgram(platform::JoinPath(dir, platform::kDeduplicatorFile));
  return Status();
}

int RunSorter() { return RunOnThisSystem(kProgram, "the sorter", SorterRun); }
