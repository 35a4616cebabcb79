// The sorter's four item lists, one per category, for one run.
#ifndef SORTER_SORTER_LISTS_H_
#define SORTER_SORTER_LISTS_H_

#include "common/text/item_list.h"

struct SorterLists {
  ItemList http;          // List2 on the sorter's window: "~*" entries
  ItemList battle_net;    // List4: entries without a marker
  ItemList ip_banned;     // List1: "*" entries
  ItemList denied_socks;  // List3: "x" entries
};

#endif  // SORTER_SORTER_LISTS_H_
