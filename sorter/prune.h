// Cross-list pruning: an entry that this run also found without a marker
// belongs to BattleNet only.
#ifndef SORTER_PRUNE_H_
#define SORTER_PRUNE_H_

#include "sorter/sorter_lists.h"

// Removes from the IPBanned and Denied_Socks lists every entry that the
// BattleNet list holds (letter case ignored), keeping the order of the
// rest. The HTTP and BattleNet lists are not changed. One pass over each
// list, whatever its size. (A run prunes its marks the same way:
// SortedEntries::Prune.)
void PruneLists(SorterLists* lists);

#endif  // SORTER_PRUNE_H_
