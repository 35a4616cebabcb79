// The sorter's undo record: what makes a sorter run all or nothing.
//
// Mechanism. Before the first byte of a run's blocks reaches a category
// file, the run creates the category files that are missing (empty), and
// then writes one record, `Sorvane.undo` in the program directory, and
// flushes it with its folder. It says, for each of the four files, which
// file that is (device and inode) and how long it was, with the head mark
// of that length (head_mark.h), or that the run created it; which incoming list the run is sorting (its identity,
// time and owner, and the size and CRC-32C of the bytes sorted, under the
// name the run took it by, CProxies.txt.sorting), and the name its archive
// copy will take. Then the
// blocks are appended and flushed, and the incoming list is archived. That
// archive step is the commit: once the list (or its copy) has its archive
// name, the appends stay. Only then, and once the lines a checker wrote to
// the list late are a list of their own (sorter/incoming.h), is the record
// removed; when there are such lines, the record of the list made of them
// takes its place instead (ReplaceJournal), naming as well the first
// list's archive copy, to which the checker may still be writing, and how
// many of its bytes are sorted once this list is (their size and
// CRC-32C). A run that
// fails knows from its own archive step whether it committed; a file
// found at the archive name tells nothing, as another program may have
// put it there.
//
// A created file is recorded by its identity, learnt from the new file
// itself after it was created and before anything is written into it. The
// sorter never renames a file it created, so even where identities change
// on rename (FAT) the identity stays that file's for the life of the
// record. A crash after the creation and before the record leaves an
// empty category file and no record: the next run simply appends to it.
//
// Recovery. A record found at the start of either program belongs to a run
// that was killed, lost power or could not clean up after itself. It is
// read as record_file.h says: what is not a regular file, belongs to an
// account that is not trusted, or is damaged, stops the run and is kept;
// one cut short before its flush protected nothing and is removed. A run
// that may not remove the record stops before acting on it. Otherwise:
// - its archive copy is the recorded list: that run committed. The copy is
//   that list when it is the very file that was taken, or when it belongs
//   to an account trusted with the folder (record_file.h) or to the list's
//   own owner and starts with the recorded size of bytes of the recorded
//   checksum (a copy, or a rename where identities change). A copy made as
//   root is given the list's owner, which may be a checker's account of
//   its own. Trusting that account too lets no other fake the commit with
//   a file planted there, and that one is the account whose entries are at
//   stake, which could as well have deleted its list. The copy and its
//   name are flushed first (the run may have stopped before it flushed
//   them); then what it
//   had not finished is finished and the record is removed: an incoming
//   list that a copy left behind under its taken name, a regular file
//   still starting with the bytes sorted (whatever its identity now), is
//   deleted, or, when a checker wrote more to it meanwhile, left holding
//   only what came after them, a list of its own. What came after the
//   bytes sorted in the archive copy, and for a list of late lines in the
//   first list's archive copy, becomes a list of its own under the taken
//   name when that name is free, or takes the place of the list there
//   when that holds the first of those lines and no others (the run's own
//   list of them, made before the checker wrote the rest). What no run
//   leaves there (MayBeATakenList) is removed first, as the next run would
//   remove it; any other file there may be a list, and stops the run,
//   kept as it is with the record, until it is moved away: those lines are
//   in the archive copy alone, and only the record says they are to sort;
// - otherwise it did not: every file is put back to its recorded length
//   (a file it created, when it is still that very file, is removed),
//   flushed, and only then is the record removed. Every file to be cut is
//   opened first, so that a file this account may not write, or another
//   account's link at a list's name, stops the rollback before anything is
//   changed. Such a link is never followed, and may lead to the very list
//   appended to (the owner's link to another disk, met by root's run):
//   the others cut back without it and the record gone, the list would
//   get its block again. A run of the link's owner finishes the job. A
//   list of late lines stays under the taken name, and what the checker
//   wrote to the first list's archive copy since is added to it first
//   (while it still holds the bytes recorded and no more, so only once).
// A recovery step that fails stops the run with its error, and the record
// stays for the next run. An entry whose file is no longer the one
// recorded (one that another program created after the run did, or that
// the user put back) is reported and left alone; a file appended to whose
// identity is not the recorded one is still the recorded file when its
// head mark says so (its file system numbered it afresh), and a file to be
// cut is checked by its identity once open. A file the run created has no
// head to mark: when its identity changed it is left alone, and the run
// that sorts the list again appends to it.
//
// The first form of the record ("Sorvane undo record 1", written by
// earlier versions) has no checks and names created files by name only;
// it is still read, as those versions read it: a created file goes when
// it is a regular file of the running user. The first and the second form
// ("Sorvane undo record 2") hold no checksum of the list: their archive
// copy is taken for the list by its owner and size alone, and a list left
// under the taken name is deleted only when its size and time are as
// recorded. The first three forms hold no head marks: their files are told
// by identity alone, and name no earlier list's archive copy. The first
// four forms hold no owner of the list: their archive copy must belong to
// an account trusted with the folder.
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
#include "common/durable/record_file.h"

struct JournalEntry {
  std::string name;       // a category file's name
  bool created = false;   // the run created the file (length 0)
  uint64_t length = 0;    // its length before the run
  uint64_t device = 0;    // its identity
  uint64_t inode = 0;
  // False for a created file in a record of the first form: its identity
  // is not known.
  bool identified = true;
  // The head mark for `length` (head_mark.h) of a file appended to; false
  // in a record of an earlier form, which has none.
  bool marked = false;
  uint32_t head_mark = 0;
};

struct RunJournal {
  std::string archive_copy;  // the archive copy's name in the archive folder
  // The incoming list the run sorts: its identity, size, time and owner,
  // and the CRC-32C of its bytes (`checked` false for a record of an
  // earlier form, which has none; `owner_known` false for one without the
  // owner).
  platform::FileInfo incoming;
  uint32_t incoming_check = 0;
  bool checked = false;
  bool owner_known = false;
  // For a list of lines written late to a list sorted before in the same
  // run (sorter/incoming.h): that list's archive copy, where its writer
  // may still be adding lines, and the size and CRC-32C of its first bytes,
  // which are sorted once this list is. Empty for any other list.
  std::string earlier_copy;
  uint64_t earlier_size = 0;
  uint32_t earlier_check = 0;
  std::vector<JournalEntry> files;
};

// The record's body (WriteJournal writes it under its header, as
// record_file.h says), and a record's whole text back. Parsing is strict:
// exactly the form that FormatJournal writes (or the first form), numbers
// in plain decimal, names that are category files and an archive copy name
// without separators; anything else is damaged.
std::string FormatJournal(const RunJournal& journal);
RecordState ParseJournal(std::string_view text, RunJournal* journal);

// Writes the record into `dir` and flushes it with its folder.
// Fails, writing nothing, when a record is there already.
Status WriteJournal(platform::Platform& os, const std::string& dir,
                    const RunJournal& journal);

// Puts the record of the next list in place of the record of a committed
// one, atomically (ReplaceRecordFile, record_file.h): the disk holds one
// of the two, whenever the run stops.
// REQUIRES: the record in `dir` is this run's, of a list it committed.
Status ReplaceJournal(platform::Platform& os, const std::string& dir,
                      const RunJournal& journal);

// Puts the files back as the record says and flushes them; the record is
// not touched. An entry whose file is no longer the recorded one is
// skipped, with a line in `*warnings`; a file to cut that this account may
// not write, or another account's link at an entry's name, fails it
// before anything is changed.
Status PutFilesBack(platform::Platform& os, const std::string& dir, const RunJournal& journal,
                    std::vector<std::string>* warnings);

// PutFilesBack; then, for a list of late lines whose earlier list's
// archive copy has grown past the bytes recorded (its writer went on),
// those lines are added to the list, which stays under its taken name to
// be sorted again (only while it holds the bytes recorded and no more, so
// that they are added once); then removes the record. On failure the
// record stays.
Status RollBack(platform::Platform& os, const std::string& dir, const RunJournal& journal,
                std::vector<std::string>* warnings);

// Removes the record of a run that has committed, and flushes the folder.
Status RemoveJournal(platform::Platform& os, const std::string& dir);

// Whether what the taken name (CProxies.txt.sorting) holds, as looked at,
// may be a list that a run took: a regular file, or a link to one of the
// running user's or root's. Nothing else is ever left there by a run, and
// it goes unread (IncomingList::FindTakenList, and the recovery before it
// puts the late lines of an archive copy there).
bool MayBeATakenList(const platform::FileInfo& info);

// Recovery, as above, of whatever record `dir` holds; ok when there is none.
// REQUIRES: the caller holds the lock of `dir`.
Status RecoverInterruptedRun(platform::Platform& os, const std::string& dir,
                             std::vector<std::string>* warnings);

#endif  // COMMON_DURABLE_RUN_JOURNAL_H_
