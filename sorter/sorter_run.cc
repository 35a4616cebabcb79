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
// for the next run to finish); otherwise every append is undone and the
// list given back.
Status AbandonRun(Platform& os, const std::string& dir, const RunJournal& journal,
                  const Status& failure, IncomingList* incoming,
                  std::vector<std::string>* warnings) {
  bool committed = false;
  Status looked = IsCommitted(os, dir, journal, &committed);
  if (!looked.ok()) return failure.With(looked);
  if (committed) return failure;
  Status undone = RollBack(os, dir, journal, warnings);
  if (!undone.ok()) return failure.With(undone);
  return failure.With(incoming->PutBack());
}

// One list, all or nothing: everything that can be checked is checked
// before the first append, the blocks are appended under the undo record,
// and the archive step commits.
Status SortTakenList(Platform& os, const std::string& dir, const Status& archive_folder,
                     IncomingList* incoming, std::vector<std::string>* warnings) {
  CategoryBlocks blocks;
  RunJournal journal;
  Status status = SortIntoBlocks(*incoming, &blocks);
  if (status.ok()) status = archive_folder;
  if (status.ok()) status = ChooseArchiveCopy(os, dir, &journal.archive_copy);
  if (status.ok()) status = PlanAppends(os, dir, &journal);
  journal.incoming = incoming->info();
  if (status.ok()) status = WriteJournal(os, dir, journal);
  if (!status.ok()) return status.With(incoming->PutBack());

  status = AppendLists(os, dir, journal, blocks);
  // The commit: once the archive copy exists, the appends stay.
  if (status.ok()) status = ArchiveIncomingList(os, dir, *incoming, journal.archive_copy);
  if (!status.ok()) return AbandonRun(os, dir, journal, status, incoming, warnings);
  return RemoveJournal(os, dir);
}

// Lock, recover, make the archive folder, sort; the lock is let go on
// return.
Status SortUnderLock(Platform& os, const std::string& dir, WriterWait* wait,
                     std::vector<std::string>* warnings) {
  platform::DirectoryLock lock(&os);
  RETURN_IF_ERROR(lock.Acquire(dir, kLockWait));
  RETURN_IF_ERROR(RecoverInterruptedWork(os, dir, warnings));
  const Status archive_folder = MakeArchiveFolder(os, dir);
  return SortIncomingList(os, dir, archive_folder, wait, warnings);
}

}  // namespace

Status SortIncomingList(Platform& os, const std::string& dir, const Status& archive_folder,
                        WriterWait* wait, std::vector<std::string>* warnings) {
  IncomingList incoming(&os, wait);
  bool present = false;
  RETURN_IF_ERROR(incoming.Take(dir, &present, warnings));
  while (present) {
    RETURN_IF_ERROR(SortTakenList(os, dir, archive_folder, &incoming, warnings));
    RETURN_IF_ERROR(incoming.TakeLateWrites(&present));
  }
  incoming.Close();
  return Status();
}

Status SorterRun(Platform& os, std::vector<std::string>* warnings) {
  std::string dir;
  RETURN_IF_ERROR(PrepareRun(os, &dir));
  WriterWait wait(&os);
  for (;;) {
    RETURN_IF_ERROR(WaitForWriter(os, dir, &wait));
    Status status = SortUnderLock(os, dir, &wait, warnings);
    if (status.ok()) break;
    // Another program opened the list (or, on Windows, a category file)
    // between the wait and the run, which gave everything back.
    if (!status.IsBusy() || !wait.Pause(WriterWait::kPoll)) return status;
  }
  // The deduplicator takes the lock itself for its whole pass.
  os.StartProgram(platform::JoinPath(dir, platform::kDeduplicatorFile));
  return Status();
}

int RunSorter() { return RunOnThisSystem(kProgram, "the sorter", SorterRun); }
