#include "sorter/classify.h"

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
