#include "sorter/sorter_run.h"

#include <new>

#include "common/base/file_names.h"
#include "common/run/program.h"
#include "common/durable/run_journal.h"
#include "sorter/append.h"
#include "sorter/archive.h"
#include "sorter/incoming.h"
#include "sorter/sort_report.h"
#include "sorter/sorted_entries.h"

using platform::Platform;

namespace {

constexpr char kProgram[] = "Sorvane";

// Classifies and prunes the list: the entries to append are marked on its
// lines.
void SortEntries(const IncomingList& incoming, SortedEntries* entries) {
  entries->Sort(incoming.text());
}

// What a run that failed at `failure` leaves: when its own archive step
// gave the list (or its copy) the archive name, the run has committed and
// keeps its appends (the record stays for the next run to finish);
// otherwise every append is undone and the list given back. The run knows
// its own outcome: a file found at the archive name may be anyone's.
Status AbandonRun(Platform& os, const std::string& dir, const RunJournal& journal,
                  const Status& failure, bool committed, IncomingList* incoming,
                  std::vector<std::string>* warnings) {
  if (committed) return failure;
  Status undone = RollBack(os, dir, journal, warnings);
  if (!undone.ok()) return failure.With(undone);
  return failure.With(incoming->PutBack());
}

// Everything that can be checked before the first append: sorts the
// list's entries, chooses the archive copy's name, plans the appends
// (creating the category files that are missing) and writes the undo record
// that covers them. For a list of late writes (`earlier_copy`: the archive
// copy of the file they were written to) the record names that copy too,
// and takes the place of the record of the list committed before it, which
// is still there: a stop at any moment leaves one of them to tell where
// the lines written late begin.
Status PrepareAppends(Platform& os, const std::string& dir, const Status& archive_folder,
                      const IncomingList& incoming, const std::string& earlier_copy,
                      SortedEntries* entries, RunJournal* journal) {
  try {
    SortEntries(incoming, entries);
    Status status = archive_folder;
    if (status.ok()) status = ChooseArchiveCopy(os, dir, &journal->archive_copy);
    if (status.ok()) status = PlanAppends(os, dir, journal);
    // The size and checksum of the bytes sorted, which a writer may have
    // made more than the size the list had when it was looked at.
    journal->incoming = incoming.info();
    journal->incoming.size = incoming.text().size();
    journal->incoming_check = incoming.TextCheck();
    journal->checked = true;
    if (earlier_copy.empty()) {
      if (status.ok()) status = WriteJournal(os, dir, *journal);
      return status;
    }
    journal->earlier_copy = earlier_copy;
    incoming.SortedBytes(&journal->earlier_size, &journal->earlier_check);
    if (status.ok()) status = ReplaceJournal(os, dir, *journal);
    return status;
  } catch (const std::bad_alloc&) {
    // Nothing is appended before the record is whole on the disk: a record
    // cut short here protects nothing. The record a replace was to take
    // the place of is whole, and stays.
    const Status failed = OutOfMemory("sorting", incoming.path());
    return earlier_copy.empty() ? failed.With(RemoveJournal(os, dir)) : failed;
  }
}

// One list, all or nothing: everything that can be checked is checked
// before the first append, the lists are appended under the undo record,
// and the archive step commits, which `*report` then tells. On success
// the record is still there. `earlier_copy`: as for PrepareAppends.
Status SortTakenList(Platform& os, const std::string& dir, const Status& archive_folder,
                     const std::string& earlier_copy, IncomingList* incoming,
                     SortReport* report, std::vector<std::string>* warnings) {
  SortedEntries entries;
  RunJournal journal;
  Status status =
      PrepareAppends(os, dir, archive_folder, *incoming, earlier_copy, &entries, &journal);
  if (!status.ok()) {
    // Without the record on the disk, the files the plan created go at
    // once, and the list gets its name back. (For a list of late writes,
    // the record of the list before it may stay, for the next run's
    // recovery: that list has committed.)
    return status.With(PutFilesBack(os, dir, journal, warnings)).With(incoming->PutBack());
  }
  report->lines = entries.counts();

  bool out_of_memory = false;
  bool archived = false;
  try {
    report->archive_copy = journal.archive_copy;
    status = AppendLists(os, dir, journal, entries);
    // The commit: once the list has its archive name, the appends stay.
    if (status.ok()) {
      status = ArchiveIncomingList(os, dir, *incoming, journal.archive_copy, &archived);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
    status = OutOfMemory("sorting", incoming->path());
  }
  if (!status.ok()) {
    status = AbandonRun(os, dir, journal, status, archived, incoming, warnings);
    // Out of memory is no reason to leave a committed run for the next
    // one: the record is acted on now, as the next run's recovery would.
    if (out_of_memory) status = status.With(RecoverInterruptedWork(os, dir, warnings));
    return status;
  }
  ReportSortedList(os, kProgram, *report);
  // Committed; the record stays until the lines written to the list late
  // are safe (SortIncomingList).
  return Status();
}

// Lock, recover, make the archive folder, sort; the lock is let go on
// return. `*locked` tells whether the lock was taken; the bytes read go to
// `release`.
Status SortUnderLock(Platform& os, const std::string& dir, WriterWait* wait, bool* locked,
                     std::vector<std::string>* warnings, BackgroundRelease* release) {
  platform::DirectoryLock lock(&os);
  RETURN_IF_ERROR(lock.Acquire(dir, kLockWait));
  *locked = true;
  RETURN_IF_ERROR(RecoverInterruptedWork(os, dir, warnings));
  const Status archive_folder = MakeArchiveFolder(os, dir);
  try {
    return SortIncomingList(os, dir, archive_folder, wait, warnings, release);
  } catch (const std::bad_alloc&) {
    // What the steps held is freed by now, which leaves memory to act on
    // the undo record, when one was written, as the next run's recovery
    // would; should memory run out again, the record stays for the next
    // run. A list taken stays under its taken name, and the next run sorts
    // it first.
    return OutOfMemory("sorting", platform::JoinPath(dir, kIncomingList))
        .With(RecoverInterruptedWork(os, dir, warnings));
  }
}

}  // namespace

Status SortIncomingList(Platform& os, const std::string& dir, const Status& archive_folder,
                        WriterWait* wait, std::vector<std::string>* warnings,
                        BackgroundRelease* release) {
  std::chrono::nanoseconds started = os.SteadyTime();
  IncomingList incoming(&os, wait);
  bool present = false;
  try {
    RETURN_IF_ERROR(incoming.Take(dir, &present, warnings));
  } catch (const std::bad_alloc&) {
    // A list too large to hold: it gets its name back.
    return OutOfMemory("reading", platform::JoinPath(dir, kIncomingList))
        .With(incoming.PutBack());
  }
  // The archive copy of the file first taken, to which a checker that
  // held it open may still write while the lists of its late lines are
  // sorted.
  std::string first_copy;
  for (bool late = false; present; late = true) {
    SortReport report;
    report.late = late;
    report.started = started;
    RETURN_IF_ERROR(
        SortTakenList(os, dir, archive_folder, first_copy, &incoming, &report, warnings));
    if (!late) first_copy = report.archive_copy;
    started = os.SteadyTime();
    // The record of the committed run goes only once what was written to
    // its list late is a whole list of its own, and then only when there
    // is none: the next list's record takes its place. A run stopped
    // before is finished by the next run's recovery, the late lines
    // included (run_journal.h).
    RETURN_IF_ERROR(incoming.TakeLateWrites(&present));
    if (!present) RETURN_IF_ERROR(RemoveJournal(os, dir));
  }
  incoming.Close();
  if (release != nullptr) incoming.ReleaseTexts(release);
  return Status();
}

Status SorterRun(Platform& os, std::vector<std::string>* warnings) {
  std::string dir;
  RETURN_IF_ERROR(PrepareRun(os, &dir));
  WriterWait wait(&os);
  // The incoming list's bytes are freed while the deduplicator starts.
  BackgroundRelease release;
  for (;;) {
    RETURN_IF_ERROR(WaitForWriter(os, dir, &wait));
    bool locked = false;
    Status status = SortUnderLock(os, dir, &wait, &locked, warnings, &release);
    if (status.ok()) break;
    // Another program opened the list (or, on Windows, a category file)
    // between the wait and the run, which gave everything back. A lock
    // that another run kept for the whole wait (kBusy too) has been waited
    // for long enough: the run is put off.
    if (!locked || !status.IsBusy() || !wait.Pause(WriterWait::kPoll)) return status;
  }
  // The deduplicator takes the lock itself for its whole pass.
  return RunDeduplicatorPass(os, platform::JoinPath(dir, platform::kDeduplicatorFile));
}

namespace {

// The deduplicator runs with the sorter's rights, root's among them: it
// must be a file of the accounts trusted with the folder's records (this
// user, the administrator, the folder's owner), reached through no link of
// another account's. Otherwise another account that may create names in
// the folder (a shared folder with the sticky bit) could have a program of
// its own run in place of a missing one. The file is opened once, and the
// open file is both the one checked and the one started: another account
// may create the name between a look and the start, while the name is
// missing or after removing its own folder there, but cannot replace a
// trusted file or link. A name that is no file (a folder) is left to the
// start, which reports it; a missing one fails as a start does.
Status OpenDeduplicator(Platform& os, const std::string& path, platform::File* program) {
  platform::FileInfo info;
  RETURN_IF_ERROR(os.Stat(path, &info));
  if (info.link && !info.link_owned_by_me_or_root) {
    return Status::Error("will not start", path,
                         "it is a link of another account's; install the deduplicator there");
  }
  RETURN_IF_ERROR(os.OpenProgram(path, /*follow=*/info.link, program->out()));
  RETURN_IF_ERROR(os.StatHandle(program->get(), &info));
  if (info.kind != platform::FileKind::kRegular) return Status();
  bool trusted = false;
  std::string owner;
  RETURN_IF_ERROR(os.IsTrustedOwner(program->get(), platform::ParentOf(path), &trusted, &owner));
  if (trusted) return Status();
  return Status::Error("will not start", path,
                       "it belongs to " + owner +
                           ", who is neither this user, the administrator nor the folder's "
                           "owner; the sorting is done, and the lists are tidied once the "
                           "deduplicator there is theirs");
}

}  // namespace

Status RunDeduplicatorPass(Platform& os, const std::string& path) {
  platform::File program(&os);
  int exit_status = 0;
  Status ran = OpenDeduplicator(os, path, &program);
  if (ran.ok()) ran = os.RunProgram(program.get(), path, &exit_status);
  // Only looked at and started through: a failed close can lose nothing.
  program.CloseIgnoringError();
  if (ran.IsNotFound()) {
    // Missing, not a program, or refused by the system: the sorter's work
    // is done and its files are whole, but the lists are not tidied, which
    // the exit status must tell. The next run starts the deduplicator again.
    return Status::Error(ran.action(), ran.path(),
                         ran.reason() + "; the sorting is done, and the next run that can "
                                        "start it tidies the lists");
  }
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
