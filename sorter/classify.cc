#include "sorter/classify.h"

#include "common/line_reader.h"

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

void ClassifyIncomingList(std::string_view text, SorterLists* lists) {
  LineReader reader(text);
  std::string_view line;
  while (reader.Next(&line)) {
    const ClassifiedLine classified = ClassifyLine(line);
    const std::string_view entry = classified.entry;
    switch (classified.category) {
      case Category::kNone:
        break;
      case Category::kHttp:
        if (!lists->http.Contains(entry)) lists->http.AddView(entry);
        break;
      case Category::kBattleNet:
        if (!lists->battle_net.Contains(entry)) lists->battle_net.AddView(entry);
        break;
      case Category::kIpBanned:
      case Category::kDeniedSocks:
        if (lists->ip_banned.Contains(entry) ||
            lists->denied_socks.Contains(entry)) {
          break;
        }
        (classified.category == Category::kIpBanned ? lists->ip_banned
                                                    : lists->denied_socks)
            .AddView(entry);
        break;
    }
  }
}
