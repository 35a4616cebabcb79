// SortedEntries, what a run appends: the repeat checks and the pruning on
// fixed lists, and long lists against the model on one thread and on
// several (the fuzz checks and the differential test run the same
// comparison on many short ones).
#include "sorter/sorted_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/checks.h"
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

// The plans a test sorts with: the calling thread alone, and threads
// that share out a few lines each, in shares of a few entries.
std::vector<SortPlan> Plans() {
  SortPlan alone;
  alone.threads = 1;
  SortPlan threaded;
  threaded.threads = 4;
  threaded.min_threaded_size = 0;
  threaded.share_entries = 4;
  SortPlan default_shares = threaded;
  default_shares.share_entries = SortPlan().share_entries;
  return {alone, threaded, default_shares};
}

TEST(SortedEntriesTest, RepeatChecksPerCategoryAndPruning) {
  const std::string text =
      "A:1~*\r\na:1~*\r\n"        // HTTP repeat, case ignored
      "A:1\r\n"                   // the same entry may still be BattleNet
      "B:2*\r\nb:2x\r\n"          // first marking wins: stays IPBanned...
      "C:3x\r\nc:3*\r\n"          // and the other way round
      "B:2\r\nb:2\r\n"            // ...until BattleNet takes it too
      "n1 x\r\nN1\r\n"            // "n1 " differs by a space and stays
      "D:4x\r\n###\r\nD:9x ### checked\r\n\r\nx\r\n*\r\n~*\r\n"
      "last*";                    // last line without an end
  for (const SortPlan& plan : Plans()) {
    SCOPED_TRACE(plan.threads);
    SortedEntries entries;
    entries.Sort(text, plan);
    EXPECT_EQ(ListOf(entries, Category::kHttp), "A:1\r\n");
    EXPECT_EQ(ListOf(entries, Category::kBattleNet), "A:1\r\nB:2\r\nN1\r\n");
    EXPECT_EQ(ListOf(entries, Category::kIpBanned), "last\r\n");
    EXPECT_EQ(ListOf(entries, Category::kDeniedSocks), "C:3\r\nn1 \r\nD:4\r\n");
    const SortCounts& counts = entries.counts();
    EXPECT_EQ(counts.lines, 19u);
    EXPECT_EQ(counts.without_entry, 6u);
    EXPECT_EQ(counts.taken[0], 1u);
    EXPECT_EQ(counts.taken[1], 3u);
    EXPECT_EQ(counts.taken[2], 1u);
    EXPECT_EQ(counts.taken[3], 3u);
    EXPECT_EQ(counts.repeats, 4u);  // a:1~*, b:2x, c:3*, b:2
    EXPECT_EQ(counts.pruned, 1u);   // B:2*
  }
}

// Repeats and pruning caught across groups, parts and shares: every entry
// comes back many lines later, and one entry under several spellings in
// every category puts them all into one share. A list of distinct
// entries fills its tables furthest.
TEST(SortedEntriesTest, LongListsFindEveryRepeat) {
  std::string text, banned, battle_net;
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + "*\r\n";
  for (int i = 0; i < 20000; ++i) text += "K" + std::to_string(i) + "x\r\n";  // repeats
  for (int i = 0; i < 20000; i += 2) {
    const std::string entry = "k" + std::to_string(i);
    text += entry + "\r\n" + "K" + std::to_string(i) + "\r\n";  // a repeat right behind
    battle_net += entry + "\r\n";
  }
  for (int i = 1; i < 20000; i += 2) banned += "k" + std::to_string(i) + "\r\n";
  std::string variants;
  for (const char* marker : {"~*", "", "*", "x"}) {
    for (const char* spelling : {"Ab:1", "aB:1", "AB:1", "ab:1"}) {
      for (int i = 0; i < 300; ++i) variants += std::string(spelling) + marker + "\r\n";
    }
  }
  for (const SortPlan& plan : Plans()) {
    SCOPED_TRACE(plan.threads);
    SortedEntries entries;
    entries.Sort(text, plan);
    EXPECT_EQ(ListOf(entries, Category::kBattleNet), battle_net);
    EXPECT_EQ(ListOf(entries, Category::kIpBanned), banned);
    EXPECT_EQ(ListOf(entries, Category::kDeniedSocks), "");
    EXPECT_EQ(entries.counts().pruned, 10000u);
    entries.Sort(variants, plan);
    EXPECT_EQ(ListOf(entries, Category::kHttp), "Ab:1\r\n");
    EXPECT_EQ(ListOf(entries, Category::kBattleNet), "Ab:1\r\n");
    EXPECT_EQ(ListOf(entries, Category::kIpBanned), "");  // pruned
    EXPECT_EQ(ListOf(entries, Category::kDeniedSocks), "");
  }
}

// A share's table is sized by the length of the list, judged for lines of
// about 16 bytes: a list of one share of short distinct entries outgrows
// it, and the table grows while the entries after are already on their
// way through it. Their repeats come at the end.
TEST(SortedEntriesTest, AShareThatOutgrowsItsTableFindsEveryRepeat) {
  std::vector<std::string> entries;
  std::string text;
  for (int i = 0; i < 2200; ++i) {
    std::string entry;
    for (int n = i, k = 0; k < 3; ++k, n /= 26) entry += static_cast<char>('a' + n % 26);
    entries.push_back(entry);
    text += entry + "*\r\n";  // IPBanned
  }
  // Shares meant for 1,024 entries make a list under 16 KB one share. Its
  // table is sized for at most 2,048 entries (4,096 slots) and grows after
  // its 2,048th.
  for (size_t i = 2000; i < entries.size(); ++i) {
    std::string upper = entries[i];
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    text += upper + "x\r\n";  // Denied_Socks, the same repeat group
  }
  ASSERT_LE(text.size(), 16u * 1024);
  std::string want_lists[4];
  ModelSorterLists(text, want_lists);
  ASSERT_EQ(want_lists[3], "");
  for (const size_t threads : {1, 4}) {
    SortPlan one_share;
    one_share.threads = threads;
    one_share.min_threaded_size = 0;
    one_share.share_entries = 1024;
    ASSERT_EQ(CheckSortedEntries(text, want_lists, one_share), "") << threads;
  }
}

// Generated lists of a few thousand lines, CR, LF and CR LF ends, against
// the model.
TEST(SortedEntriesTest, LongGeneratedListsAgainstTheModel) {
  RandomText random(7);
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    std::string text;
    while (text.size() < 20000) text += random.IncomingList();
    std::string want_lists[4];
    ModelSorterLists(text, want_lists);
    for (const SortPlan& plan : Plans()) {
      ASSERT_EQ(CheckSortedEntries(text, want_lists, plan), "") << plan.threads;
    }
  }
}

}  // namespace
