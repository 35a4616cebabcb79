#include "fuzz/checks.h"

#include <vector>

#include "common/text/item_list.h"
#include "common/text/line_reader.h"
#include "dedup/deduplicator.h"
#include "sorter/classify.h"
#include "sorter/prune.h"
#include "tests/model.h"

const char* ModelTargetOf(Category category) {
  switch (category) {
    case Category::kNone: return "";
    case Category::kHttp: return "HTTP";
    case Category::kBattleNet: return "BattleNet";
    case Category::kIpBanned: return "IPBanned";
    case Category::kDeniedSocks: return "Denied_Socks";
  }
  return "?";
}

std::string CheckLineReading(std::string_view data) {
  const std::string text(data);
  const std::vector<std::string> want = model::ReadLines(text);
  LineReader reader(text);
  std::string_view line;
  size_t n = 0;
  while (reader.Next(&line)) {
    if (n >= want.size()) return "an extra line";
    if (line != want[n]) return "line " + std::to_string(n) + " differs";
    ++n;
  }
  if (n != want.size()) return "lines missing after line " + std::to_string(n);
  return "";
}

std::string CheckClassification(std::string_view data) {
  const std::string text(data);
  for (const std::string& line : model::ReadLines(text)) {
    const model::Classified want = model::ClassifyLine(line);
    const ClassifiedLine got = ClassifyLine(line);
    if (ModelTargetOf(got.category) != want.target || got.entry != want.entry) {
      return "a line is classified differently";
    }
  }
  SorterLists real;
  model::SorterLists want;
  ClassifyIncomingList(text, &real);
  model::ClassifyIncomingList(text, &want);
  PruneLists(&real);
  model::PruneLists(&want);
  if (real.http.Drain() != want.http.Drain()) return "the HTTP list differs";
  if (real.battle_net.Drain() != want.battle_net.Drain()) return "the BattleNet list differs";
  if (real.ip_banned.Drain() != want.ip_banned.Drain()) return "the IPBanned list differs";
  if (real.denied_socks.Drain() != want.denied_socks.Drain()) {
    return "the Denied_Socks list differs";
  }
  return "";
}

std::string CheckDeduplication(std::string_view data) {
  const std::string text(data);
  ItemList real;
  model::List want;
  AddUniqueLines(text, &real);
  model::AddUniqueLines(text, &want);
  if (real.size() != want.size()) return "the kept lines differ in number";
  if (real.Drain() != want.Drain()) return "the kept lines differ";
  return "";
}
