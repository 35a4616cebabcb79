#include "common/item_list.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(ItemListTest, LookupIgnoresLetterCaseOfAToZOnly) {
  struct Case {
    std::string stored, asked;
    bool found;
  } cases[] = {
      {"Proxy.Example:80", "pROXY.eXAMPLE:80", true},
      {"abc", "abc", true},
      {"abc", "abc ", false},          // no trimming
      {"abc", " abc", false},
      {"abc", "ab", false},            // no prefix match
      {"abc", "abcd", false},
      {"a\xc4" "b", "A\xc4" "B", true},  // bytes above 127 compare as themselves
      {"a\xe4" "b", "a\xc4" "b", false},
      {"a\0b"s, "A\0B"s, true},         // NUL is an ordinary byte
      {"a\0b"s, "a"s, false},
      {"[", "{", false},               // neighbours of the letter ranges
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    ItemList list;
    list.Add(c.stored);
    EXPECT_EQ(list.Contains(c.asked), c.found) << c.stored << " / " << c.asked;
  }
}

TEST(ItemListTest, ItemAtPastTheEndIsEmptyText) {
  ItemList list;
  EXPECT_EQ(list.ItemAt(0), "");
  list.Add("one");
  list.Add("two");
  EXPECT_EQ(list.ItemAt(1), "two");
  EXPECT_EQ(list.ItemAt(2), "");
  EXPECT_EQ(list.ItemAt(1000), "");
}

TEST(ItemListTest, RemoveAtMovesLaterItemsUpAndKeepsTheLookupRight) {
  ItemList list;
  for (const char* text : {"a", "B", "c", "A"}) list.Add(text);
  list.RemoveAt(0);  // "a"; its case variant "A" is still listed
  EXPECT_EQ(list.ItemAt(0), "B");
  EXPECT_TRUE(list.Contains("a"));
  list.RemoveAt(2);  // "A"
  EXPECT_FALSE(list.Contains("a"));
  list.RemoveAt(1);  // "c"
  EXPECT_EQ(list.ItemAt(0), "B");
  EXPECT_EQ(list.ItemAt(1), "");
  EXPECT_FALSE(list.Contains("c"));
  list.Add("C");
  EXPECT_TRUE(list.Contains("c"));
  EXPECT_EQ(list.size(), 2u);
}

TEST(ItemListTest, DrainBuildsTheBlockAndEmptiesTheList) {
  ItemList list;
  EXPECT_EQ(list.Drain(), "");
  list.Add("first");
  list.Add("sec\nond");
  EXPECT_EQ(list.Drain(), "first\r\nsec\nond\r\n");
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.ItemAt(0), "");
  EXPECT_FALSE(list.Contains("first"));
  list.Add("again");
  EXPECT_EQ(list.Drain(), "again\r\n");
}

TEST(ItemListTest, RemoveWhereKeepsOrderAndIndex) {
  ItemList list;
  for (const char* text : {"keep1", "drop", "DROP", "keep2", "drop"}) list.Add(text);
  list.RemoveWhere([](std::string_view item) { return item == "drop" || item == "DROP"; });
  EXPECT_EQ(list.Drain(), "keep1\r\nkeep2\r\n");
  ItemList other;
  other.Add("x");
  other.Add("y");
  other.RemoveWhere([](std::string_view item) { return item == "x"; });
  EXPECT_FALSE(other.Contains("x"));
  EXPECT_TRUE(other.Contains("Y"));
}

TEST(ItemListTest, OwnsCopiesOfItsTexts) {
  ItemList list;
  {
    std::string temporary = "10.0.0.1:80";
    list.Add(temporary);
    temporary.assign("overwritten");
  }
  EXPECT_EQ(list.ItemAt(0), "10.0.0.1:80");
  EXPECT_TRUE(list.Contains("10.0.0.1:80"));
}

TEST(ItemListTest, MillionsOfEntriesStayFindable) {
  ItemList list;
  const int n = 2000000;
  for (int i = 0; i < n; ++i) list.Add("Host" + std::to_string(i) + ":80");
  for (int i = 0; i < n; i += 99991) {
    EXPECT_TRUE(list.Contains("hOST" + std::to_string(i) + ":80"));
    EXPECT_FALSE(list.Contains("host" + std::to_string(i) + ":8"));
  }
  // Draining a long list item by item from the front is linear too.
  for (int i = 0; i < n; ++i) list.RemoveAt(0);
  EXPECT_FALSE(list.Contains("host0:80"));
  EXPECT_EQ(list.size(), 0u);
}
