// Appending one run's lists to the category files.
#ifndef SORTER_APPEND_H_
#define SORTER_APPEND_H_

#include <array>
#include <string>

#include "common/os/platform.h"
#include "common/durable/run_journal.h"
#include "common/base/status.h"
#include "sorter/sorter_lists.h"

// One block per category file, in the order of kCategoryFiles (HTTP,
// BattleNet, IPBanned, Denied_Socks).
using CategoryBlocks = std::array<std::string, 4>;

// Drains each list into its block, followed by CR LF: every pair gets one,
// also an empty list. The lists are empty afterwards.
CategoryBlocks DrainLists(SorterLists* lists);

// Checks, before anything is written, that each category file of `dir` can
// take its block: it is a regular file, or missing, and neither a folder,
// a pipe, a link to nothing or to a place chosen by another user, nor
// read-only. A missing file is created now, empty, so that its identity
// can be recorded; it takes the folder's owner and group (as far as the
// running account may give them) and the permission bits of a category
// file already there. Records in
// `journal->files` what undoing the appends would take; on failure too,
// for the files created so far, which the caller removes (PutFilesBack).
Status PlanAppends(platform::Platform& os, const std::string& dir, RunJournal* journal);

// Appends each block to its file as planned and flushes each. The append adds no
// separator of its own: when a file's last line has no line end, the
// block's first item continues that line.
// On failure some files may hold their blocks: the caller rolls back with
// the journal.
// REQUIRES: the journal is on the disk (WriteJournal).
Status AppendLists(platform::Platform& os, const std::string& dir, const RunJournal& journal,
                   const CategoryBlocks& blocks);

#endif  // SORTER_APPEND_H_
