#include "sorter/prune.h"

void PruneLists(SorterLists* lists) {
  const ItemList& battle_net = lists->battle_net;
  auto held_by_battle_net = [&battle_net](std::string_view entry) {
    return battle_net.Contains(entry);
  };
  lists->ip_banned.RemoveWhere(held_by_battle_net);
  lists->denied_socks.RemoveWhere(held_by_battle_net);
}
