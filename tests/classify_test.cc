#include "sorter/classify.h"
#include "sorter/prune.h"

#include <gtest/gtest.h>

#include <string>

TEST(ClassifyLineTest, EndOfLinePicksTheCategory) {
  struct Case {
    std::string line;
    Category category;
    std::string entry;
  } cases[] = {
      {"1.2.3.4:80~*", Category::kHttp, "1.2.3.4:80"},
      {"1.2.3.4:80*", Category::kIpBanned, "1.2.3.4:80"},
      {"1.2.3.4:80 *", Category::kIpBanned, "1.2.3.4:80 "},
      {"1.2.3.4:80x", Category::kDeniedSocks, "1.2.3.4:80"},
      {"1.2.3.4:80~x", Category::kDeniedSocks, "1.2.3.4:80~"},
      {"1.2.3.4:80X", Category::kBattleNet, "1.2.3.4:80X"},
      {"1.2.3.4:80 ", Category::kBattleNet, "1.2.3.4:80 "},
      {"1.2.3.4:80", Category::kBattleNet, "1.2.3.4:80"},
      {"~~*", Category::kHttp, "~"},
      {"*~*", Category::kHttp, "*"},
      {"x*", Category::kIpBanned, "x"},
      {"#", Category::kBattleNet, "#"},
      {"##", Category::kBattleNet, "##"},
      {"a", Category::kBattleNet, "a"},
      {"~", Category::kBattleNet, "~"},
      {"a\nb\n", Category::kBattleNet, "a\nb\n"},
      {"a\nbx", Category::kDeniedSocks, "a\nb"},
      {"*", Category::kNone, ""},
      {"x", Category::kNone, ""},
      {"~*", Category::kNone, ""},
      {"", Category::kNone, ""},
      {"###", Category::kNone, ""},
      {"1.2.3.4:80* ### checked", Category::kNone, ""},
      {"1.2.3.4:80~*###", Category::kNone, ""},
  };
  for (const Case& c : cases) {
    const ClassifiedLine got = ClassifyLine(c.line);
    EXPECT_EQ(got.category, c.category) << c.line;
    EXPECT_EQ(std::string(got.entry), c.entry) << c.line;
  }
}

TEST(ClassifyIncomingListTest, RepeatChecksPerCategory) {
  SorterLists lists;
  ClassifyIncomingList(
      "A:1~*\r\na:1~*\r\n"        // HTTP repeat, case ignored
      "A:1\r\n"                   // the same entry may still be BattleNet
      "B:2*\r\nb:2x\r\n"          // first marking wins: stays IPBanned
      "C:3x\r\nc:3*\r\n"          // and the other way round
      "B:2\r\nb:2\r\n"            // BattleNet checks only itself
      "D:4x\r\n###\r\n\r\nx\r\n*\r\n~*\r\n"
      "last*",                    // last line without an end
      &lists);
  EXPECT_EQ(lists.http.Drain(), "A:1\r\n");
  EXPECT_EQ(lists.battle_net.Drain(), "A:1\r\nB:2\r\n");
  EXPECT_EQ(lists.ip_banned.Drain(), "B:2\r\nlast\r\n");
  EXPECT_EQ(lists.denied_socks.Drain(), "C:3\r\nD:4\r\n");
}

// Entries go through the lists in groups; repeats must be caught across
// the groups' borders as within them.
TEST(ClassifyIncomingListTest, RepeatChecksHoldAcrossManyLines) {
  std::string text, banned, battle_net;
  for (int i = 0; i < 50; ++i) text += "k" + std::to_string(i) + "*\r\n";
  for (int i = 0; i < 50; ++i) text += "K" + std::to_string(i) + "x\r\n";  // repeats
  for (int i = 0; i < 50; i += 2) {
    const std::string entry = "k" + std::to_string(i);
    text += entry + "\r\n" + "K" + std::to_string(i) + "\r\n";  // a repeat right behind
    battle_net += entry + "\r\n";
  }
  for (int i = 1; i < 50; i += 2) banned += "k" + std::to_string(i) + "\r\n";
  SorterLists lists;
  ClassifyIncomingList(text, &lists);
  EXPECT_EQ(lists.ip_banned.size(), 50u);
  EXPECT_EQ(lists.denied_socks.size(), 0u);
  PruneLists(&lists);
  EXPECT_EQ(lists.battle_net.Drain(), battle_net);
  EXPECT_EQ(lists.ip_banned.Drain(), banned);
}
