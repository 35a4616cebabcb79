// The incoming list, as one sorter run takes and holds it.
//
// A checker may still be writing the list when the sorter starts, write
// more while a run sorts it, or start a new list meanwhile. None of that
// may lose an entry or get one sorted twice:
// - The run takes the list first: CProxies.txt is renamed to
//   CProxies.txt.sorting, a name of the programs' own that no other program
//   renames or replaces. A checker that opens CProxies.txt after that
//   starts a new list, for the next run. Whatever the run moves or deletes
//   afterwards is by construction the file it read, so no identity is ever
//   compared across a rename (FAT and exFAT change them).
// - It is read only when no other program holds it open, as far as the
//   system tells (writer_wait.h). Where a write lease is to be had, it is
//   held for the rest of the run: a program that opens the list meanwhile
//   waits, and the lease tells.
// - Whatever reaches the list's file after it was read (through a handle a
//   checker held from before, through a second name, or by a program that
//   waited for the lease) is found after the commit by a last look
//   through the run's own handle: once its writer is done, it becomes a
//   list of its own under the taken name (written whole under a temporary
//   name first), sorted by the same run. Where
//   there is no lease, the last look comes kQuietTime after the commit.
//   The file keeps being looked at after each such list's commit, and
//   until the last look the record of each list names the file's archive
//   copy and how much of it is sorted (run_journal.h): a run stopped
//   before then leaves what was written to it later to the recovery.
// A list that an interrupted run took is found under the taken name, and
// sorted before anything new; a list taken by a run that fails before its
// commit gets its name back when that name is still free, and otherwise
// stays taken for the next run.
#ifndef SORTER_INCOMING_H_
#define SORTER_INCOMING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/os/platform.h"
#include "common/parallel/background_release.h"
#include "sorter/writer_wait.h"

class IncomingList {
 public:
  IncomingList(platform::Platform* os, WriterWait* wait)
      : os_(os), wait_(wait), source_(os), copy_(os) {}

  // Takes the list of `dir` (the one an interrupted run took, else
  // CProxies.txt), opens and reads it. Sets `*present` false when there is
  // none: missing, not an ordinary file, or a link that belongs to another
  // user (reported in `*warnings`). kBusy when another program holds it
  // open. On failure the list is given back (PutBack).
  // REQUIRES: the caller holds the lock of `dir`.
  Status Take(const std::string& dir, bool* present, std::vector<std::string>* warnings);

  // The list to sort now: its taken name, the open file, bytes and
  // description.
  const std::string& path() const { return taken_path_; }
  const std::string& text() const { return rounds_.back().text; }
  const platform::FileInfo& info() const { return late_round_ ? late_info_ : source_info_; }
  const platform::File& file() const { return late_round_ ? copy_ : source_; }

  // The CRC-32C of text(), taken once for each list to sort.
  uint32_t TextCheck() const;

  // The size and CRC-32C of the taken file's first bytes, those sorted
  // once the list to sort now is: every round's, as the file held them.
  // For a list of late writes, they tell a recovery where in the file's
  // archive copy the lines its writer added later begin.
  void SortedBytes(uint64_t* size, uint32_t* check) const;

  // After a failure before the list's commit: gives a list taken from
  // CProxies.txt its name back, unless another list took that name
  // meanwhile (or the file system cannot rename without replacing and has
  // no links); then, and for the other lists, it stays under the taken
  // name for the next run, which a failed status says.
  Status PutBack();

  // After the commit of the list sorted last: waits until other programs
  // are done with the taken file, and makes what they wrote to it since it
  // was read the next list to sort (`*present`), written and flushed under
  // CProxies.txt.late-tmp and only then given the taken name, so that the
  // taken name never holds part of it. A file that was cut or rewritten meanwhile counts as written
  // whole. Fails when a writer outlasts the run's waiting.
  Status TakeLateWrites(bool* present);

  // Gives up the lease and closes the files.
  void Close();

  // After the last list is sorted: hands the bytes read to `release`,
  // which frees them while the run goes on.
  void ReleaseTexts(BackgroundRelease* release);

 private:
  Status FindTakenList(bool* taken, std::vector<std::string>* warnings);
  Status TakeFromIncoming(bool* taken, std::vector<std::string>* warnings);
  Status OpenAndRead(std::vector<std::string>* warnings, bool* present);
  Status WrittenSinceRead(bool* written);
  Status WaitUntilWritersAreDone();
  Status ReadLateWrites(bool* late);
  Status StillStartsWithRounds(uint64_t* sorted, bool* same);
  Status HoldsAt(std::string_view bytes, uint64_t* offset, std::string* buffer, bool* holds);
  Status ReadFrom(uint64_t offset, uint64_t size, std::string* rest);
  Status ReadFailed(const Status& status) const;
  Status OpenLateCopy();

  platform::Platform* os_;
  WriterWait* wait_;
  std::string dir_;
  std::string incoming_path_;
  std::string taken_path_;
  bool from_incoming_ = false;  // renamed from CProxies.txt by this run
  // The file that was taken, open for the whole run, and its description.
  platform::File source_;
  platform::FileInfo source_info_;
  // What was read of it and sorted, round by round: the list first read,
  // then each list of late writes (the last is the list to sort now). In
  // order, and with the LF of a CR LF split between two rounds
  // (`after_lf`), they are the file's bytes as last read. The look for
  // late writes compares the file with them a part at a time, so that no
  // second copy of them is ever held.
  struct Round {
    std::string text;
    bool after_lf = false;
    // The CRC-32C of `text`, once TextCheck took it: a list of late writes
    // needs those of every round before it.
    mutable bool checked = false;
    mutable uint32_t check = 0;
  };
  static uint32_t CheckOf(const Round& round);
  std::vector<Round> rounds_;
  bool leased_ = false;
  // A list of what was written to the taken file late.
  bool late_round_ = false;
  platform::File copy_;
  platform::FileInfo late_info_;
};

#endif  // SORTER_INCOMING_H_
