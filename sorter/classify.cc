#include "sorter/classify.h"

#include "common/text/line_reader.h"

ClassifiedLine ClassifyLine(std::string_view line) {
  if (line.empty() || line.find("###") != std::string_view::npos) {
    return {Category::kNone, {}};
  }
  ClassifiedLine result{Category::kBattleNet, line};
  const char last = line.back();
  if (last == '*') {
    const bool http = line.size() >= 2 && line[line.size() - 2] == '~';
    result.category = http ? Category::kHttp : Category::kIpBanned;
    result.entry = line.substr(0, line.size() - (http ? 2 : 1));
  } else if (last == 'x') {
    result.category = Category::kDeniedSocks;
    result.entry = line.substr(0, line.size() - 1);
  }
  if (result.entry.empty()) return {Category::kNone, {}};
  return result;
}

namespace {

// Entries go to the lists in groups of this many.
constexpr size_t kGroup = 64;

struct Entry {
  Category category = Category::kNone;
  ItemList::HashedText hashed;
};

// Adds the entry to its category's list unless the repeat check finds it.
void AddEntry(const Entry& entry, SorterLists* lists) {
  switch (entry.category) {
    case Category::kNone:
      break;
    case Category::kHttp:
      if (!lists->http.Contains(entry.hashed)) lists->http.AddView(entry.hashed);
      break;
    case Category::kBattleNet:
      if (!lists->battle_net.Contains(entry.hashed)) lists->battle_net.AddView(entry.hashed);
      break;
    case Category::kIpBanned:
    case Category::kDeniedSocks:
      if (lists->ip_banned.Contains(entry.hashed) ||
          lists->denied_socks.Contains(entry.hashed)) {
        break;
      }
      (entry.category == Category::kIpBanned ? lists->ip_banned
                                             : lists->denied_socks)
          .AddView(entry.hashed);
      break;
  }
}

// Adds a group of up to kGroup entries in order, after starting the
// lookups of each in the lists its repeat check reads: on lists of a
// million lines waiting for memory is most of the work, and this way the
// waits overlap.
void AddEntries(const Entry* entries, size_t count, SorterLists* lists) {
  ItemList::HashedText http[kGroup], battle_net[kGroup], banned_or_denied[kGroup];
  size_t n_http = 0, n_battle_net = 0, n_banned_or_denied = 0;
  for (size_t i = 0; i < count; ++i) {
    const ItemList::HashedText& hashed = entries[i].hashed;
    switch (entries[i].category) {
      case Category::kNone: break;
      case Category::kHttp: http[n_http++] = hashed; break;
      case Category::kBattleNet: battle_net[n_battle_net++] = hashed; break;
      case Category::kIpBanned:
      case Category::kDeniedSocks: banned_or_denied[n_banned_or_denied++] = hashed; break;
    }
  }
  lists->http.Prefetch(http, n_http);
  lists->battle_net.Prefetch(battle_net, n_battle_net);
  lists->ip_banned.Prefetch(banned_or_denied, n_banned_or_denied);
  lists->denied_socks.Prefetch(banned_or_denied, n_banned_or_denied);
  for (size_t i = 0; i < count; ++i) AddEntry(entries[i], lists);
}

}  // namespace

void ClassifyIncomingList(std::string_view text, SorterLists* lists) {
  // Sized for an even share of the lines each; a larger share grows its
  // list as it comes.
  const size_t share = CountLines(text) / 4;
  for (ItemList* list : {&lists->http, &lists->battle_net, &lists->ip_banned,
                         &lists->denied_socks}) {
    list->UseCompactViewsInto(text);
    list->Reserve(share);
  }
  Entry group[kGroup];
  size_t n = 0;
  LineReader reader(text);
  std::string_view line;
  bool more = true;
  while (more) {
    more = reader.Next(&line);
    if (more) {
      const ClassifiedLine classified = ClassifyLine(line);
      if (classified.category != Category::kNone) {
        group[n].category = classified.category;
        group[n].hashed = ItemList::HashedText(classified.entry);
        ++n;
      }
    }
    if (n == kGroup || (!more && n > 0)) {
      AddEntries(group, n, lists);
      n = 0;
    }
  }
}
