/*
 * Checks that PruneLists takes out of ip_banned and denied_socks the entries that battle_net also
 * holds, ignoring letter case, and keeps the rest in order. Each test fills a SorterLists, prunes
 * it once and compares the texts Drain returns, in which CR LF follows each entry.
 */
#include "sorter/prune.h"

#include <gtest/gtest.h>

#include <string>

TEST(PruneListsTest, BattleNetWinsOverIpBannedAndDeniedSocks) {
  SorterLists lists;
  for (const char* e : {"h1", "shared"}) lists.http.Add(e);
  for (const char* e : {"Shared", "n1", "N2", "d1"}) lists.battle_net.Add(e);
  for (const char* e : {"i1", "n1", "n2", "i2", "SHARED"}) lists.ip_banned.Add(e);
  for (const char* e : {"d1", "d2", "n1 "}) lists.denied_socks.Add(e);
  PruneLists(&lists);
  EXPECT_EQ(lists.http.Drain(), "h1\r\nshared\r\n");  // untouched
  EXPECT_EQ(lists.battle_net.Drain(), "Shared\r\nn1\r\nN2\r\nd1\r\n");
  // Neighbours n1 and n2 both go; order of the rest stays.
  EXPECT_EQ(lists.ip_banned.Drain(), "i1\r\ni2\r\n");
  // "n1 " differs by a space and stays.
  EXPECT_EQ(lists.denied_socks.Drain(), "d2\r\nn1 \r\n");
}

TEST(PruneListsTest, ListsOfAnySizeArePrunedCompletely) {
  SorterLists lists;
  std::string expected;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const std::string entry = "10.0." + std::to_string(i) + ":80";
    lists.ip_banned.Add(entry);
    // Multiples of 3 from 0 to 99999 go on both lists, so 33334 of the 100000 banned entries must
    // disappear.
    if (i % 3 == 0) {
      lists.battle_net.Add(entry);
    } else {
      expected += entry + "\r\n";
    }
  }
  lists.denied_socks.Add("10.0.99999:80");  // BattleNet holds it (99999 % 3 == 0)
  PruneLists(&lists);
  EXPECT_EQ(lists.ip_banned.Drain(), expected);
  EXPECT_EQ(lists.denied_socks.Drain(), "");
}
