// What reaches the taken list after it was read, as the next list of the
// same run: only the bytes after those sorted, whatever rounds they took,
// or all of it when the list was cut or rewritten meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <utility>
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
      // After a whole CR LF, an LF is a byte of the next line.
      {"a late line that starts with an LF", "a\r\n", {"\nb\r\n"}, "",
       "a\r\n\r\n\nb\r\n\r\n"},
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

// A checker that held the list open from before the run adds `b` while
// the run sorts `a`, and `c` once the run has read `b` (to the first
// list's file, archived by then): the run sorts three lists. `split`: each
// line's LF comes with the next write, so that every list but the last
// begins with the LF that ends the CR sorted before it.
struct TwoLateWrites {
  FakePlatform os;
  bool b_written = false;
  bool c_written = false;

  explicit TwoLateWrites(bool split = false) {
    os.SetNoLeases(true);
    os.Put("CProxies.txt", split ? "a\r" : "a\r\n");
    os.SetHook([this, split](FakePlatform& fake, int) {
      const std::string call = fake.call_in_progress();
      if (call == "cannot read") read_ = true;
      if (call != "cannot write" || !read_ || c_written) return;
      read_ = false;
      fake.Append(TakenFile(fake), split ? (b_written ? "\nc" : "\nb\r")
                                         : (b_written ? "c\r\n" : "b\r\n"));
      (b_written ? c_written : b_written) = true;
    });
  }

 private:
  bool read_ = false;
};

size_t Count(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// Runs the sorter until nothing is left to sort; then each entry written
// is in BattleNet.txt once, and no other.
void ExpectEachWrittenEntryOnce(TwoLateWrites* folder) {
  FakePlatform& os = folder->os;
  for (int run = 0; run < 4 && (os.Has("Sorvane.undo") || os.Has("CProxies.txt.sorting") ||
                                os.Has("CProxies.txt"));
       ++run) {
    std::vector<std::string> warnings;
    const Status status = SorterRun(os, &warnings);
    ASSERT_TRUE(status.ok()) << status.ToString();
  }
  EXPECT_FALSE(os.Has("Sorvane.undo"));
  EXPECT_FALSE(os.Has("CProxies.txt.sorting"));
  EXPECT_FALSE(os.Has("CProxies.txt"));
  const std::string lists = os.Get("BattleNet.txt");
  EXPECT_EQ(Count(lists, "a\r\n"), 1u) << lists;
  EXPECT_EQ(Count(lists, "b\r\n"), folder->b_written ? 1u : 0u) << lists;
  EXPECT_EQ(Count(lists, "c\r\n"), folder->c_written ? 1u : 0u) << lists;
}

TEST(LateWritesTest, LinesWrittenLateTwiceSurviveAStopAnywhere) {
  for (const bool split : {false, true}) {
  int calls = 0;
  {
    TwoLateWrites folder(split);
    std::vector<std::string> warnings;
    const Status status = SorterRun(folder.os, &warnings);
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_TRUE(folder.c_written);
    EXPECT_EQ(folder.os.Get("BattleNet.txt"), "a\r\n\r\nb\r\n\r\nc\r\n\r\n");
    calls = folder.os.calls();
  }
  enum Stop { kFails, kPowerNamesKept, kPowerNamesUndone };
  for (Stop stop : {kFails, kPowerNamesKept, kPowerNamesUndone}) {
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(split ? "CR LF split, " : "") +
                   (stop == kFails           ? "fails at call "
                    : stop == kPowerNamesKept ? "power lost, names kept, at call "
                                              : "power lost, names undone, at call ") +
                   std::to_string(n));
      TwoLateWrites folder(split);
      if (stop == kFails) {
        folder.os.FailAt(n);
      } else {
        folder.os.CrashAt(n);
      }
      std::vector<std::string> warnings;
      (void)SorterRun(folder.os, &warnings);
      folder.os.SetHook(nullptr);
      if (stop == kFails) {
        folder.os.FailAt(0);
      } else {
        folder.os.LosePower(stop == kPowerNamesUndone);
      }
      ExpectEachWrittenEntryOnce(&folder);
    }
  }
  }
}

TEST(LateWritesTest, ARecoveryOfThemStoppedAnywhereLosesAndDoublesNone) {
  // The power goes at a call of the run after `c` was written; the next
  // run's recovery then loses the power at each of its calls in turn.
  for (const bool names_undone : {false, true}) {
    for (int n = 1;; ++n) {
      TwoLateWrites counted;
      counted.os.CrashAt(n);
      std::vector<std::string> warnings;
      (void)SorterRun(counted.os, &warnings);
      if (!counted.os.crashed()) break;
      if (!counted.c_written) continue;
      counted.os.SetHook(nullptr);
      counted.os.LosePower(names_undone);
      (void)SorterRun(counted.os, &warnings);
      const int recovery_calls = counted.os.calls();
      for (int m = 1; m <= recovery_calls; ++m) {
        SCOPED_TRACE(std::string(names_undone ? "names undone, " : "names kept, ") +
                     "power lost at call " + std::to_string(n) + ", then at call " +
                     std::to_string(m) + " of the next run");
        TwoLateWrites folder;
        folder.os.CrashAt(n);
        (void)SorterRun(folder.os, &warnings);
        folder.os.SetHook(nullptr);
        folder.os.LosePower(names_undone);
        folder.os.CrashAt(m);
        (void)SorterRun(folder.os, &warnings);
        folder.os.LosePower(names_undone);
        ExpectEachWrittenEntryOnce(&folder);
      }
    }
  }
}

}  // namespace

// A run whose list is archived (by a rename) and which then stops, before
// it took the lines a checker went on writing to the list's file, which
// reach only the archive copy; then something is put at the taken name
// before the next run. The next run's recovery must not drop the record
// while those lines are in the archive copy alone.
struct CommittedWithLateLines {
  FakePlatform os;

  // `list` ends with the entry "a"; `late` comes after it.
  explicit CommittedWithLateLines(const std::string& list = "a\r\n",
                                  const std::string& late = "b\r\n") {
    // Anyone may add names; only owners remove theirs.
    os.SetOwner("", FakePlatform::kOwner, 01777);
    os.Put("CProxies.txt", list);
    bool failed = false;
    // The flush of the archive folder after its rename fails the run.
    os.SetHook([&failed](FakePlatform& fake, int call) {
      if (failed || std::string(fake.call_in_progress()) != "cannot flush the folder" ||
          fake.List("Old_CProxies").empty()) {
        return;
      }
      failed = true;
      fake.FailAt(call);
    });
    std::vector<std::string> warnings;
    const Status status = SorterRun(os, &warnings);
    os.SetHook(nullptr);
    os.Reset();
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(os.Has("Sorvane.undo"));
    EXPECT_FALSE(os.Has("CProxies.txt.sorting"));
    EXPECT_EQ(os.Get("BattleNet.txt"), "a\r\n\r\n");
    os.Append(TakenFile(os), late);
  }
};

TEST(LateWritesTest, LinesOnlyInTheArchiveCopyKeepTheRecordUntilTheyAreAList) {
  // Nothing at the taken name; and a CR that ended the bytes sorted, whose
  // LF came late: the LF ends that line, and is no line of its own.
  for (const auto& [list, late] : {std::pair{"a\r\n", "b\r\n"}, std::pair{"a\r", "\nb\r\n"}}) {
    SCOPED_TRACE(testing::PrintToString(std::string(list) + "|" + late));
    CommittedWithLateLines folder(list, late);
    std::vector<std::string> warnings;
    const Status status = SorterRun(folder.os, &warnings);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(folder.os.Get("BattleNet.txt"), "a\r\n\r\nb\r\n\r\n");
    EXPECT_FALSE(folder.os.Has("Sorvane.undo"));
    EXPECT_FALSE(folder.os.Has("CProxies.txt.sorting"));
  }
  {
    // Another account's file there cannot be told from a list: it is
    // kept, and so is the record, until it is moved away.
    SCOPED_TRACE("another account's file at the taken name");
    CommittedWithLateLines folder;
    FakePlatform& os = folder.os;
    ASSERT_TRUE(os.PutAs(FakePlatform::kOther, "CProxies.txt.sorting", "z\r\n"));
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> warnings;
      const Status status = SorterRun(os, &warnings);
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(status.path(), FakePlatform::PathOf("CProxies.txt.sorting")) << status.ToString();
      EXPECT_TRUE(os.Has("Sorvane.undo"));
      EXPECT_EQ(os.Get("CProxies.txt.sorting"), "z\r\n");
      EXPECT_EQ(os.Get("BattleNet.txt"), "a\r\n\r\n");
    }
    os.Erase("CProxies.txt.sorting");
    std::vector<std::string> warnings;
    const Status status = SorterRun(os, &warnings);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(os.Get("BattleNet.txt"), "a\r\n\r\nb\r\n\r\n");
    EXPECT_FALSE(os.Has("Sorvane.undo"));
    EXPECT_FALSE(os.Has("CProxies.txt.sorting"));
  }
}

namespace {

TEST(LateWritesTest, ListAWriterOpensAsTheRunTakesItIsNotSortedUnderIt) {
  // On a disk with leases: the checker opens the list after the run has
  // waited for its writers, just as the run takes it, and writes a line
  // once the run is over. The lease cannot be had while the checker holds
  // the list, so the run must not sort it: the line would reach only the
  // archive copy.
  FakePlatform os;
  os.Put("CProxies.txt", "a\r\n");
  int writer = 0;
  os.SetHook([&](FakePlatform& fake, int) {
    if (writer == 0 && std::string(fake.call_in_progress()) == "cannot rename") {
      writer = fake.OpenElsewhere("CProxies.txt");
    }
  });
  std::vector<std::string> warnings;
  const Status disturbed = SorterRun(os, &warnings);
  os.SetHook(nullptr);
  ASSERT_NE(writer, 0);
  os.WriteElsewhere(writer, "b\r\n");
  os.CloseElsewhere(writer);
  os.Reset();
  if (os.Has("CProxies.txt") || os.Has("CProxies.txt.sorting")) {
    EXPECT_FALSE(disturbed.ok());
    const Status next = SorterRun(os, &warnings);
    ASSERT_TRUE(next.ok()) << next.ToString();
  }
  EXPECT_EQ(os.Get("BattleNet.txt"), "a\r\nb\r\n\r\n");
}

}  // namespace
