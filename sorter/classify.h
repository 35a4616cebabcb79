// Sorting the incoming list's lines into the four categories.
//
// A line that contains "###" is a comment; an empty line carries nothing.
// Otherwise the end of the line picks the category (markers are exact and
// case-sensitive):
//   "~*"                 HTTP         entry = line without the two
//   "*" not after "~"    IPBanned     entry = line without the "*"
//   "x"                  Denied_Socks entry = line without the "x"
//   anything else        BattleNet    entry = the whole line
// A line that is nothing but a marker carries no entry. Entries are opaque:
// nothing is trimmed or parsed.
#ifndef SORTER_CLASSIFY_H_
#define SORTER_CLASSIFY_H_

#include <string_view>

enum class Category { kNone, kHttp, kBattleNet, kIpBanned, kDeniedSocks };

struct ClassifiedLine {
  Category category;       // kNone: the line adds nothing
  std::string_view entry;  // a view into the line; empty for kNone
};

ClassifiedLine ClassifyLine(std::string_view line);

// The marker that ends a line known to be no comment: its category and
// its length in bytes (0 for BattleNet). kNone for a line that holds
// nothing before its marker.
struct LineMarker {
  Category category;
  unsigned length;
};

// Inline: the sorter's pass over the incoming list asks it of every line.
inline LineMarker MarkerOf(std::string_view line) {
  LineMarker marker{Category::kBattleNet, 0};
  if (!line.empty() && line.back() == '*') {
    const bool http = line.size() >= 2 && line[line.size() - 2] == '~';
    marker = http ? LineMarker{Category::kHttp, 2} : LineMarker{Category::kIpBanned, 1};
  } else if (!line.empty() && line.back() == 'x') {
    marker = {Category::kDeniedSocks, 1};
  }
  if (line.size() == marker.length) return {Category::kNone, 0};
  return marker;
}

// ClassifyLine for a line known to be no comment: the end alone decides.
inline ClassifiedLine ClassifyByMarker(std::string_view line) {
  const LineMarker marker = MarkerOf(line);
  if (marker.category == Category::kNone) return {Category::kNone, {}};
  return {marker.category, line.substr(0, line.size() - marker.length)};
}

// The within-run repeat checks: HTTP and BattleNet check only
// themselves; IPBanned and Denied_Socks share one check over both lists,
// so the first marking of an entry wins; letter case is ignored. A run
// then prunes: an IPBanned or Denied_Socks entry that BattleNet takes too
// belongs to BattleNet only. SortedEntries (sorted_entries.h) does both.

#endif  // SORTER_CLASSIFY_H_
