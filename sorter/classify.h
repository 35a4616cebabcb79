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

#include <cstddef>
#include <string_view>

enum class Category { kNone, kHttp, kBattleNet, kIpBanned, kDeniedSocks };

// What MarkerOf and ListIndexOf work out from the categories' values.
static_assert(static_cast<unsigned>(Category::kHttp) == 1 &&
              static_cast<unsigned>(Category::kBattleNet) == 2 &&
              static_cast<unsigned>(Category::kIpBanned) == 3 &&
              static_cast<unsigned>(Category::kDeniedSocks) == 4);

// Where a category with entries stands in the order of the lists (HTTP,
// BattleNet, IPBanned, Denied_Socks, as kCategoryFiles in file_names.h).
inline size_t ListIndexOf(Category category) { return static_cast<size_t>(category) - 1; }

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

// Inline: the sorter's passes over the incoming list ask it of every line,
// whose markers come in no order a branch could foresee: it is worked out
// without one.
inline LineMarker MarkerOf(std::string_view line) {
  const size_t size = line.size();
  const char last = size > 0 ? line[size - 1] : '\0';
  const char before = size > 1 ? line[size - 2] : '\0';
  const unsigned star = last == '*';
  const unsigned http = star & (before == '~');
  const unsigned denied = last == 'x';
  const unsigned length = star + http + denied;
  if (size == length) return {Category::kNone, 0};
  // kHttp (1) for "~*", kIpBanned (3) for another "*", kDeniedSocks (4) for
  // "x", and kBattleNet (2) for any other end.
  return {static_cast<Category>(2 + star - 2 * http + 2 * denied), length};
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
