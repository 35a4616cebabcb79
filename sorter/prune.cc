#include "sorter/prune.h"

void PruneLists(SorterLists* lists) {
  lists->ip_banned.RemoveItemsIn(lists->battle_net);
  lists->denied_socks.RemoveItemsIn(lists->battle_net);
}
