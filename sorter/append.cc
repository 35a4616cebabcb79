#include "sorter/append.h"

#include "common/file_names.h"
#include "common/platform.h"

Status AppendLists(const std::string& dir, SorterLists* lists) {
  struct Pair {
    ItemList* list;
    const char* file;
  };
  const Pair pairs[] = {
      {&lists->http, kHttpFile},
      {&lists->battle_net, kBattleNetFile},
      {&lists->ip_banned, kIpBannedFile},
      {&lists->denied_socks, kDeniedSocksFile},
  };
  for (const Pair& pair : pairs) {
    std::string block = pair.list->Drain();
    block += "\r\n";
    RETURN_IF_ERROR(platform::AppendFile(platform::JoinPath(dir, pair.file), block));
  }
  return Status();
}
