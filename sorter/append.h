// Appending one run's lists to the category files.
#ifndef SORTER_APPEND_H_
#define SORTER_APPEND_H_

#include <string>

#include "common/status.h"
#include "sorter/sorter_lists.h"

// Drains each list and appends its block followed by CR LF to its file in
// `dir`, in the order HTTP, BattleNet, IPBanned, Denied_Socks. Every pair is
// written, also with an empty block; a missing file is created. The append
// adds no separator of its own: when a file's last line has no line end,
// the block's first item continues that line.
//
// On failure the run stops at that pair: earlier files keep their blocks,
// the failed file is as it was before its append, and the failed and later
// pairs' entries are written nowhere (the incoming list still holds them).
Status AppendLists(const std::string& dir, SorterLists* lists);

#endif  // SORTER_APPEND_H_
