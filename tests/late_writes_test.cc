// What reaches the taken list after it was read, as the next list of the
// same run: only the bytes after those sorted, whatever rounds they took,
// or all of it when the list was cut or rewritten meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorter/sorter_run.h"
#include "tests/fake_platform.h"

namespace {

// The taken list's file: under the taken name until the archive step
// moves it (by a rename: one file throughout).
std::string TakenFile(const FakePlatform& os) {
  const std::vector<std::string> copies = os.List("Old_CProxies");
  return copies.empty() ? "CProxies.txt.sorting" : "Old_CProxies/" + copies.front();
}

struct LateCase {
  const char* name;
  std::string list;
  // What another program does to the taken file at the first write after
  // each read of it, one change a read.
  std::vector<std::string> appended;  // added to its end, or
  std::string rewritten;              // its bytes replaced in the first round
  std::string battle_net;             // BattleNet.txt after the run
};

TEST(LateWritesTest, OnlyWhatCameAfterTheSortedBytesIsSortedAgain) {
  const LateCase cases[] = {
      {"appended", "a\r\n", {"b\r\n"}, "", "a\r\n\r\nb\r\n\r\n"},
      {"appended twice", "a\r\n", {"b\r\n", "c\r\n"}, "", "a\r\n\r\nb\r\n\r\nc\r\n\r\n"},
      // The LF ends the CR sorted already: no line of its own.
      {"a CR LF split", "a\r", {"\nb\r", "\nc"}, "", "a\r\n\r\nb\r\n\r\nc\r\n\r\n"},
      {"cut and rewritten", "a\r\nb\r\n", {}, "c\r\n", "a\r\nb\r\n\r\nc\r\n\r\n"},
      {"rewritten, as long", "a\r\n", {}, "z\r\n", "a\r\n\r\nz\r\n\r\n"},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform os;
    // Without a lease a change of size or time tells a late write.
    os.SetNoLeases(true);
    os.Put("CProxies.txt", c.list);
    size_t rounds = 0;
    bool read = false;
    os.SetHook([&](FakePlatform& fake, int) {
      const std::string call = fake.call_in_progress();
      if (call == "cannot read") read = true;
      if (call != "cannot write" || !read) return;
      read = false;
      if (rounds < c.appended.size()) fake.Append(TakenFile(fake), c.appended[rounds]);
      if (rounds == 0 && !c.rewritten.empty()) fake.Rewrite(TakenFile(fake), c.rewritten);
      ++rounds;
    });
    std::vector<std::string> warnings;
    const Status status = SorterRun(os, &warnings);
    os.SetHook(nullptr);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(os.Get("BattleNet.txt"), c.battle_net);
    EXPECT_FALSE(os.Has("CProxies.txt"));
    EXPECT_FALSE(os.Has("CProxies.txt.sorting"));
  }
}

}  // namespace
