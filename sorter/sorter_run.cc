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

// SortIncomingList, and when memory runs out part-way, the undo record it
// wrote puts the folder right at once, as the next run's recovery would.
Status SortIncomingListOrRecover(Platform& os, const std::string& dir,
                                 const Status& archive_folder,
                                 std::vector<std::string>* warnings) {
  try {
    return SortIncomingList(os, dir, archive_folder, warnings);
  } catch (const std::bad_alloc&) {
    // What the steps held is freed by now, which leaves memory for the
    // recovery; should it run out again, the record stays for the next run.
    return OutOfMemory("sorting", platform::JoinPath(dir, kIncomingList))
        .With(RecoverInterruptedWork(os, dir, warnings));
  }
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
  Status planned;
  try {
    planned = PlanAppends(os, dir, &journal);
    journal.incoming = incoming.info();
    if (planned.ok()) planned = WriteJournal(os, dir, journal);
  } catch (const std::bad_alloc&) {
    // Nothing is appended before the record is whole on the disk: a record
    // cut short here protects nothing.
    planned = OutOfMemory("sorting", incoming.path()).With(RemoveJournal(os, dir));
  }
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
  RETURN_IF_ERROR(SortIncomingListOrRecover(os, dir, archive_folder, warnings));

  // The deduplicator takes the lock itself for its whole pass.
  lock.Release();
  return RunDeduplicatorPass(os, platform::JoinPath(dir, platform::kDeduplicatorFile));
}

Status RunDeduplicatorPass(Platform& os, const std::string& path) {
  int exit_status = 0;
  const Status ran = os.RunProgram(path, &exit_status);
  // A deduplicator that is not there to start goes unreported, as the
  // sorter's work is done and its files are whole; the next run that finds
  // one starts it.
  if (ran.IsNotFound()) return Status();
  RETURN_IF_ERROR(ran);
  if (exit_status == 0) return Status();
  // The deduplicator has told its own failure under its own name; this
  // line makes the sorter's exit status, which a service manager or a
  // task scheduler shows, tell it too.
  const Status::Code code = exit_status == kExitBusy ? Status::Code::kBusy
                                                     : Status::Code::kIoError;
  return Status::Error("the pass of", path,
                       "it ended with exit status " + std::to_string(exit_status) +
                           (code == Status::Code::kBusy ? " (put off for a later run)"
                                                        : " (its own message tells why)"),
                       code);
}

int RunSorter(int argc, const char* const* argv) {
  static const ProgramDescription kSorter = {
      kProgram, "the sorter",
      "Sorts the incoming proxy list CProxies.txt into HTTP.txt, BattleNet.txt,\n"
      "IPBanned.txt and Denied_Socks.txt by the marker at each line's end,\n"
      "keeps a time-stamped copy of it in Old_CProxies, deletes it, and then\n"
      "runs Mellick, which removes repeated and empty lines from the four lists.\n"};
  return RunOnThisSystem(kSorter, SorterRun, argc, argv);
}
