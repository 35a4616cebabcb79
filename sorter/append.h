// Appending one run's lists to the category files.
#ifndef SORTER_APPEND_H_
#define SORTER_APPEND_H_

#include <cstdint>
#include <string>

#include "common/os/platform.h"
#include "common/durable/run_journal.h"
#include "common/base/status.h"
#include "sorter/sorted_entries.h"

// Checks, before anything is written, that each category file of `dir` can
// take its block: it is a regular file, or missing, and neither a folder,
// a pipe, a link to nothing or to a place chosen by another user, nor
// read-only. A missing file is created now, empty, so that its identity
// can be recorded; it takes the folder's owner and group (as far as the
// running account may give them) and the permission bits of a category
// file already there. Records in
// `journal->files` what undoing the appends would take (for a file there
// already, its length and the head mark of it, head_mark.h, which reads
// the bytes before its end); on failure too,
// for the files created so far, which the caller removes (PutFilesBack).
Status PlanAppends(platform::Platform& os, const std::string& dir, RunJournal* journal);

// Appends each category's list to its file as planned, and flushes each:
// every entry followed by CR LF, and one more CR LF after the list, also
// an empty one. The four files are opened first; the incoming list is then
// gone through in parts of at most kAppendPiece bytes, a round of parts
// at a time, one part on each thread: each part fills a piece of each
// list, and the calling thread writes a round's pieces, in order, while
// the next round's are filled. So no list is ever held whole, and every
// write is made from the calling thread. The append adds no separator of
// its own: when a file's
// last line has no line end, the list's first entry continues that line.
// On failure some files may hold their lists, whole or in part: the caller
// rolls back with the journal.
// REQUIRES: the journal is on the disk (WriteJournal), and its files are
// the plan's, in the order of kCategoryFiles.
constexpr size_t kAppendPiece = size_t{1} << 20;
Status AppendLists(platform::Platform& os, const std::string& dir, const RunJournal& journal,
                   const SortedEntries& entries);

#endif  // SORTER_APPEND_H_
