// The marks on the incoming list's lines against the item lists they
// replace in a run: classified and pruned, each category's entries are the
// same, in the same order.
#include "sorter/sorted_entries.h"

#include <gtest/gtest.h>

#include <string>

#include "sorter/prune.h"
#include "tests/random_text.h"

namespace {

std::string ListOf(const SortedEntries& entries, Category category) {
  std::string list;
  entries.ForEach(category, [&](std::string_view entry) {
    list.append(entry);
    list += "\r\n";
    return true;
  });
  return list;
}

TEST(SortedEntriesTest, PrunedMarksGiveThePrunedLists) {
  RandomText random(7);
  for (int n = 0; n < 5000; ++n) {
    std::string text = random.IncomingList();
    if (n % 5 == 0) text += random.IncomingList() + random.IncomingList();
    SCOPED_TRACE("case " + std::to_string(n));
    SortedEntries entries;
    entries.Classify(text);
    entries.Prune();
    SorterLists lists;
    ClassifyIncomingList(text, &lists);
    PruneLists(&lists);
    ASSERT_EQ(ListOf(entries, Category::kHttp), lists.http.Drain());
    ASSERT_EQ(ListOf(entries, Category::kBattleNet), lists.battle_net.Drain());
    ASSERT_EQ(ListOf(entries, Category::kIpBanned), lists.ip_banned.Drain());
    ASSERT_EQ(ListOf(entries, Category::kDeniedSocks), lists.denied_socks.Drain());
  }
}

// The table is sized from the number of lines: a list of distinct entries
// with few repeats fills it furthest, and one entry under several
// spellings in every category puts them all on the same few slots.
TEST(SortedEntriesTest, TablesFilledFurthestStillFindEveryRepeat) {
  std::string distinct, want_distinct;
  for (int i = 0; i < 20000; ++i) {
    const std::string entry = 'e' + std::to_string(i);
    distinct += entry + "*\r\n";
    want_distinct += entry + "\r\n";
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string repeat = 'E' + std::to_string(i * 7);
    distinct += repeat + "x\r\n";
  }
  std::string variants;
  for (const char* marker : {"~*", "", "*", "x"}) {
    for (const char* spelling : {"Ab:1", "aB:1", "AB:1", "ab:1"}) {
      variants += std::string(spelling) + marker + "\r\n";
    }
  }
  SortedEntries entries;
  entries.Classify(distinct);
  entries.Prune();
  EXPECT_EQ(ListOf(entries, Category::kIpBanned), want_distinct);
  EXPECT_EQ(ListOf(entries, Category::kDeniedSocks), "");
  entries.Classify(variants);
  entries.Prune();
  EXPECT_EQ(ListOf(entries, Category::kHttp), "Ab:1\r\n");
  EXPECT_EQ(ListOf(entries, Category::kBattleNet), "Ab:1\r\n");
  EXPECT_EQ(ListOf(entries, Category::kIpBanned), "");  // pruned
  EXPECT_EQ(ListOf(entries, Category::kDeniedSocks), "");
}

}  // namespace
