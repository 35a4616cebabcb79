// The sorter's undo record: what makes a sorter run all or nothing.
//
// Mechanism. Before the first byte of a run's blocks reaches a category
// file, the run writes one record, `Sorvane.undo` in the program directory,
// and flushes it with its folder. It says, for each of the four files, how
// long it was (or that the run creates it), which file that was (device
// and inode), which incoming list the run is sorting (its identity, size
// and time, under the name the run took it by, CProxies.txt.sorting), and
// the name its archive copy will take. Then the blocks are
// appended and flushed, and the incoming list is archived. That archive
// step is the commit: once the archive copy exists, the appends stay.
// Only then is the record removed.
//
// Recovery. A record found at the start of either program belongs to a run
// that was killed, lost power or could not clean up after itself:
// - its archive copy exists: that run committed. What it had not finished
//   is finished (an incoming list that the copy left behind under its taken
//   name, still the very same file, is deleted) and the record is removed;
// - otherwise it did not: every file is put back to its recorded length
//   (a file it created is removed), flushed, and only then is the record
//   removed.
// A recovery step that fails stops the run with its error, and the record
// stays for the next run. A record that is not the programs' own (not a
// regular file of the running user, a link, a pipe), or that does not
// parse, is reported and removed without acting on it; an entry whose file
// is no longer the one recorded is reported and skipped.
//
// Guarantee, assuming the disk keeps what was flushed: after any failure or
// stop, and the recovery that the next run of either program makes, each
// category file holds either its contents before the run or those after
// it, and the incoming list is either in place, as CProxies.txt or under
// its taken name (not committed), or in the archive (committed), never
// both and never neither.
#ifndef COMMON_DURABLE_RUN_JOURNAL_H_
#define COMMON_DURABLE_RUN_JOURNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/platform.h"
#include "common/base/status.h"

struct JournalEntry {
  std::string name;       // a category file's name
  bool created = false;   // the run creates the file; the rest is unused
  uint64_t length = 0;    // its length before the run
  uint64_t device = 0;    // its identity
  uint64_t inode = 0;
};

struct RunJournal {
  std::string archive_copy;  // the archive copy's name in the archive folder
  // The incoming list the run sorts: its identity, size and time.
  platform::FileInfo incoming;
  std::vector<JournalEntry> files;
};

// The record's text, and back. Parsing is strict: exactly the form that
// FormatJournal writes, numbers in plain decimal, names that are category
// files and an archive copy name without separators.
std::string FormatJournal(const RunJournal& journal);
bool ParseJournal(std::string_view text, RunJournal* journal);

// Writes the record into `dir` and flushes it with its folder.
// Fails, writing nothing, when a record is there already.
Status WriteJournal(platform::Platform& os, const std::string& dir,
                    const RunJournal& journal);

// Puts the files back as the record says, flushes them, then removes the
// record. An entry whose file is no longer the recorded one is skipped,
// with a line in `*warnings`. On failure the record stays.
Status RollBack(platform::Platform& os, const std::string& dir, const RunJournal& journal,
                std::vector<std::string>* warnings);

// Whether the run of `journal` has committed: its archive copy exists.
Status IsCommitted(platform::Platform& os, const std::string& dir, const RunJournal& journal,
                   bool* committed);

// Removes the record of a run that has committed, and flushes the folder.
Status RemoveJournal(platform::Platform& os, const std::string& dir);

// Recovery, as above, of whatever record `dir` holds; ok when there is none.
// REQUIRES: the caller holds the lock of `dir`.
Status RecoverInterruptedRun(platform::Platform& os, const std::string& dir,
                             std::vector<std::string>* warnings);

#endif  // COMMON_DURABLE_RUN_JOURNAL_H_
