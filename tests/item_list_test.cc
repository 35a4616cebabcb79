#include "common/text/item_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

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

TEST(ItemListTest, RemoveItemsInDropsEveryCaseVariantAndKeepsTheIndex) {
  ItemList list;
  for (const char* text : {"keep1", "drop", "DROP", "keep2", "drop"}) list.Add(text);
  ItemList drop;
  drop.Add("drop");
  list.RemoveItemsIn(drop);
  EXPECT_EQ(list.Drain(), "keep1\r\nkeep2\r\n");
  ItemList other;
  other.Add("x");
  other.Add("y");
  ItemList x;
  x.Add("x");
  other.RemoveItemsIn(x);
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

// A slot names its item in 31 bits at most: the table stops at 2^31 slots,
// filled up to 4/5, and a list past that fails as out of memory, before
// anything is allocated, where a table of 2^32 slots left no bit for its
// tags and shifted a slot by its whole width: repeats could be kept.
TEST(ItemListTest, TheLargestTableHasTwoToTheThirtyOneSlots) {
  const struct {
    size_t items;
    size_t slots;
  } kCases[] = {
      {0, 16}, {12, 16}, {13, 32}, {1000, 2048},
      {ItemList::kMostItems - 1, size_t{1} << 31}, {ItemList::kMostItems, size_t{1} << 31},
  };
  for (const auto& c : kCases) EXPECT_EQ(ItemList::SlotsFor(c.items), c.slots) << c.items;
  EXPECT_EQ(ItemList::kMostItems, 1717986916u);
  EXPECT_THROW(ItemList::SlotsFor(ItemList::kMostItems + 1), std::bad_alloc);

  ItemList list;
  list.Add("a:1");
  EXPECT_THROW(list.Reserve(ItemList::kMostItems + 1), std::bad_alloc);
  list.Add("A:1");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.Contains("a:1"));
  EXPECT_FALSE(list.Contains("b:1"));
}

// Compact views into a text give the same blocks as copies, in any order
// and with line ends of any kind in the text.
TEST(ItemListTest, DrainOfViewsIntoAText) {
  struct Piece {
    size_t offset, length;  // a view into the text, or
    const char* copy;       // when set, a copy of this
  };
  struct Case {
    std::string text;
    std::vector<Piece> pieces;
    std::string block;
  } cases[] = {
      {"a\r\nbb\r\n", {{0, 1, nullptr}, {3, 2, nullptr}}, "a\r\nbb\r\n"},
      {"a\r\nbb\r\n\r\n", {{3, 2, nullptr}}, "bb\r\n"},
      // CR-only line ends grow by a byte each.
      {"a\rb\rc\r", {{0, 1, nullptr}, {2, 1, nullptr}, {4, 1, nullptr}}, "a\r\nb\r\nc\r\n"},
      {"a\r\nbb\r\n", {{3, 2, nullptr}, {0, 1, nullptr}}, "bb\r\na\r\n"},
      {"x~~\r\n\r\n\r\n", {{0, 3, nullptr}, {0, 3, nullptr}}, "x~~\r\nx~~\r\n"},
      {"a\r\n\r\n\r\n\r\nb\r\n", {{0, 1, nullptr}, {0, 0, "zz"}, {9, 1, nullptr}},
       "a\r\nzz\r\nb\r\n"},
      {"a\r\nb\r\n", {{0, 1, nullptr}, {0, 0, "zz"}, {3, 1, nullptr}}, "a\r\nzz\r\nb\r\n"},
      {"a\nb\n", {{0, 4, nullptr}}, "a\nb\n\r\n"},
  };
  for (const Case& c : cases) {
    ItemList list;
    const std::string_view held = c.text;
    list.UseCompactViewsInto(held);
    for (const Piece& piece : c.pieces) {
      if (piece.copy != nullptr) {
        list.Add(piece.copy);
      } else {
        list.AddView(held.substr(piece.offset, piece.length));
      }
    }
    EXPECT_TRUE(list.Contains(held.substr(c.pieces[0].offset, c.pieces[0].length)));
    EXPECT_EQ(list.Drain(), c.block) << c.text;
    EXPECT_EQ(list.size(), 0u);
  }
}

// Lookups after the table was let go build it again, items removed from
// the front left out.
TEST(ItemListTest, LookupsAfterReleasingTheTable) {
  ItemList list;
  for (const char* text : {"a", "B", "c"}) list.Add(text);
  list.RemoveAt(0);
  list.ReleaseLookupTable();
  EXPECT_FALSE(list.Contains("A"));
  EXPECT_TRUE(list.Contains("b"));
  list.ReleaseLookupTable();
  list.Add("d");
  EXPECT_TRUE(list.Contains("C"));
  EXPECT_TRUE(list.Contains("D"));
  EXPECT_EQ(list.Drain(), "B\r\nc\r\nd\r\n");
}

TEST(ItemListTest, AddViewsIfNewMatchesContainsThenAdd) {
  // Repeats close together (within one group of lookups) and far apart,
  // letter-case variants, and texts that are always added.
  std::vector<std::string> texts;
  std::vector<char> always;
  for (int i = 0; i < 1000; ++i) {
    std::string text = "Host" + std::to_string(i * 7919 % 301) + ".example:80";
    if (i % 3 == 1) text[0] = 'h';
    if (i % 5 == 0) text = texts.empty() ? text : texts.back();
    texts.push_back(text);
    always.push_back(i % 50 == 0);
  }
  ItemList expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (always[i] || !expected.Contains(texts[i])) expected.AddView(texts[i]);
  }
  for (size_t group : {1, 7, 64, 1000}) {
    ItemList list;
    for (size_t start = 0; start < texts.size(); start += group) {
      const size_t n = std::min(group, texts.size() - start);
      std::vector<std::string_view> views(texts.begin() + start, texts.begin() + start + n);
      bool flags[1000];
      for (size_t k = 0; k < n; ++k) flags[k] = always[start + k];
      list.AddViewsIfNew(views.data(), flags, n);
    }
    EXPECT_EQ(list.size(), expected.size()) << group;
    ItemList copy;
    for (size_t i = 0; i < list.size(); ++i) copy.Add(list.ItemAt(i));
    std::string want;
    for (size_t i = 0; i < expected.size(); ++i) want += std::string(expected.ItemAt(i)) + "\r\n";
    EXPECT_EQ(copy.Drain(), want) << group;
  }
}

TEST(ItemListTest, RemoveItemsInKeepsOrderAndTheLookupRight) {
  ItemList list, other;
  for (const char* text : {"a", "B", "c", "b", "D", "e"}) list.Add(text);
  for (const char* text : {"b", "d", "x"}) other.Add(text);
  list.RemoveItemsIn(other);
  EXPECT_FALSE(list.Contains("b"));
  EXPECT_FALSE(list.Contains("d"));
  EXPECT_TRUE(list.Contains("C"));
  list.Add("b");
  EXPECT_TRUE(list.Contains("B"));
  EXPECT_EQ(list.Drain(), "a\r\nc\r\ne\r\nb\r\n");
  EXPECT_EQ(other.Drain(), "b\r\nd\r\nx\r\n");
}
