#include "sorter/classify.h"

ClassifiedLine ClassifyLine(std::string_view line) {
  if (line.find("###") != std::string_view::npos) return {Category::kNone, {}};
  return ClassifyByMarker(line);
}

ClassifiedLine ClassifyByMarker(std::string_view line) {
  if (line.empty()) return {Category::kNone, {}};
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
