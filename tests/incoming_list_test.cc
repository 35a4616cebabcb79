// The incoming list in folders as users have them, on the in-memory
// platform: file systems that cannot rename without replacing, identities
// that change on rename, no leases, a second name, and a checker that acts
// at every call of a run. Each list's entries end up in the category files
// exactly once, nothing is left in the folder, and a run never reports a
// failure as success.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/run/program.h"
#include "dedup/deduplicator.h"
#include "sorter/sorter_run.h"
#include "tests/fake_platform.h"
#include "tests/model.h"

namespace {

const char* const kCategories[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                   "Denied_Socks.txt"};

// Parts of what a checker writes, with entries of every category (so that
// the pass leaves the same files however the parts were split into runs),
// none shared between parts, and a "~~" line each: a part sorted twice
// shows.
const std::string kPart1 = "p1h~*\r\np1b\r\nk~~p1\r\np1i*\r\np1dx\r\n";
const std::string kPart2 = "p2h~*\r\nk~~p2\r\np2i*\r\np2dx\r\n";
const std::string kPart3 = "p3b\r\nk~~p3\r\np3h~*\r\np3i*\r\np3dx\r\n";

using FolderKind = FakePlatform::FolderKind;

Status Sort(FakePlatform* os) {
  std::vector<std::string> warnings;
  Status status = SorterRun(*os, &warnings);
  for (const std::string& warning : warnings) ADD_FAILURE() << "warning: " << warning;
  return status;
}

// Sorter runs until no list is left, then the deduplicator's pass.
void SortEverythingAndClean(FakePlatform* os) {
  for (int run = 0; run < 4 && (os->Has("CProxies.txt") || os->Has("CProxies.txt.sorting"));
       ++run) {
    Status sorted = Sort(os);
    ASSERT_TRUE(sorted.ok()) << sorted.ToString();
  }
  std::vector<std::string> warnings;
  Status cleaned = DeduplicatorRun(*os, &warnings);
  ASSERT_TRUE(cleaned.ok()) << cleaned.ToString();
}

// The category files after the whole of `lists` was sorted once, and the
// pass.
model::Files Expected(const std::string& lists) {
  model::Files files = {{"HTTP.txt", "old\r\n"}, {"CProxies.txt", lists}};
  model::SorterRun(&files);
  model::DeduplicatorPass(&files);
  files.erase("archive");
  return files;
}

// The category files are `expected` byte for byte, and nothing else is in
// the folder but the archive folder (with archive copies only) and the
// names in `also`.
::testing::AssertionResult IsSortedOnce(const FakePlatform& os, const model::Files& expected,
                                        std::vector<std::string> also = {}) {
  for (const char* name : kCategories) {
    const std::string want = expected.count(name) ? expected.at(name) : "";
    if (os.Get(name) != want) {
      return ::testing::AssertionFailure() << name << " holds [" << OneLine(os.Get(name))
                                           << "], want [" << OneLine(want) << "]";
    }
  }
  std::vector<std::string> names = {"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                    "IPBanned.txt", "Old_CProxies"};
  names.insert(names.end(), also.begin(), also.end());
  std::sort(names.begin(), names.end());
  if (os.List() != names) {
    std::string listed;
    for (const std::string& name : os.List()) listed += " " + name;
    return ::testing::AssertionFailure() << "the folder holds" << listed;
  }
  for (const std::string& copy : os.List("Old_CProxies")) {
    if (copy.rfind("CP_", 0) != 0) return ::testing::AssertionFailure() << "stray " << copy;
  }
  return ::testing::AssertionSuccess();
}

// Whether some archive copy holds `part`.
bool Archived(const FakePlatform& os, const std::string& part) {
  for (const std::string& copy : os.List("Old_CProxies")) {
    if (os.Get("Old_CProxies/" + copy).find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(FolderKindTest, EveryRunSortsTheListOnceAndLeavesNothing) {
  const FolderKind kinds[] = {
      {.name = "NFS: no rename without replacing", .no_rename_noreplace = true},
      {.name = "SMB, FUSE: nor hard links", .no_rename_noreplace = true, .no_hard_links = true},
      {.name = "FAT: identities from places", .no_hard_links = true, .identity_from_place = true},
      {.name = "FAT on Linux, as another account", .no_leases = true, .no_hard_links = true,
       .identity_from_place = true},
      {.name = "all of it, archive on another disk", .no_leases = true, .cross_device = true,
       .no_rename_noreplace = true, .no_hard_links = true, .identity_from_place = true},
  };
  for (const FolderKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    FakePlatform os;
    os.SetFolderKind(kind);
    os.Put("HTTP.txt", "old\r\n");
    os.Put("CProxies.txt", kPart1);
    Status first = Sort(&os);
    ASSERT_TRUE(first.ok()) << first.ToString();
    EXPECT_TRUE(IsSortedOnce(os, Expected(kPart1)));  // before the pass: no pass yet
    // A second run finds nothing to sort again.
    SortEverythingAndClean(&os);
    EXPECT_TRUE(IsSortedOnce(os, Expected(kPart1)));
    ASSERT_EQ(os.List("Old_CProxies").size(), 1u);
    EXPECT_EQ(os.Get("Old_CProxies/" + os.List("Old_CProxies")[0]), kPart1);
  }
}

// What a checker does at call N of a run.
enum class Checker {
  // Holds the list open half written, and writes the rest at call N.
  kHoldsItHalfWritten,
  // Opens the list by name at call N, appends and closes.
  kAppendsByName,
  // Holds the finished list open, writes a line through its handle at
  // call N, closes it and starts a new list.
  kWritesLateThenStartsANewList,
  // Opens the list by a second name it has elsewhere at call N, writes,
  // and closes it a few calls later.
  kWritesThroughASecondName,
};

struct Scenario {
  const char* name;
  Checker checker;
};

TEST(CheckerSweepTest, AnyMomentLosesAndDoublesNothing) {
  const FolderKind kinds[] = {
      {.name = "lease, rename"},
      {.name = "lease, copy", .cross_device = true},
      {.name = "no lease, rename", .no_leases = true},
      {.name = "no lease, copy, no rename flags", .no_leases = true, .cross_device = true,
       .no_rename_noreplace = true},
      {.name = "FAT, no lease", .no_leases = true, .no_hard_links = true,
       .identity_from_place = true},
      {.name = "FUSE, a lease blind to the server's writers", .no_rename_noreplace = true,
       .not_local_disk = true},
  };
  const Scenario scenarios[] = {
      {"holds it half written", Checker::kHoldsItHalfWritten},
      {"appends by name", Checker::kAppendsByName},
      {"writes late, then starts a new list", Checker::kWritesLateThenStartsANewList},
      {"writes through a second name", Checker::kWritesThroughASecondName},
  };
  for (const FolderKind& kind : kinds) {
    for (const Scenario& scenario : scenarios) {
      if (scenario.checker == Checker::kWritesThroughASecondName && kind.no_hard_links) continue;
      // Every call of the run, and once after it.
      bool after_the_run = false;
      for (int n = 1; !after_the_run && n < 2000; ++n) {
        SCOPED_TRACE(std::string(kind.name) + ", " + scenario.name + ", call " +
                     std::to_string(n));
        FakePlatform os;
        os.SetFolderKind(kind);
        os.Put("HTTP.txt", "old\r\n");
        os.Put("CProxies.txt", kPart1);
        const bool second_name = scenario.checker == Checker::kWritesThroughASecondName;
        if (second_name) {
          os.MakeFolder("elsewhere");
          os.AddName("CProxies.txt", FakePlatform::PathOf("elsewhere/list.txt"));
        }
        int holder = -1;
        if (scenario.checker == Checker::kHoldsItHalfWritten ||
            scenario.checker == Checker::kWritesLateThenStartsANewList) {
          holder = os.OpenElsewhere("CProxies.txt");
        }
        bool acted = false;
        int late_writer = -1;  // the program whose late write is watched
        std::string expected = kPart1 + kPart2;
        std::function<void(FakePlatform&)> act;
        std::function<void(FakePlatform&)> finish = [](FakePlatform&) {};
        switch (scenario.checker) {
          case Checker::kHoldsItHalfWritten:
            act = [&](FakePlatform& fake) {
              fake.WriteElsewhere(holder, kPart2);
              fake.CloseElsewhere(holder);
            };
            late_writer = holder;
            break;
          case Checker::kAppendsByName:
            act = [&](FakePlatform& fake) {
              const int opened = fake.OpenElsewhere("CProxies.txt");
              fake.WriteElsewhere(opened, kPart2);
              fake.CloseElsewhere(opened);
            };
            break;
          case Checker::kWritesLateThenStartsANewList:
            act = [&](FakePlatform& fake) {
              fake.WriteElsewhere(holder, kPart2);
              fake.CloseElsewhere(holder);
              const int next = fake.OpenElsewhere("CProxies.txt");
              fake.WriteElsewhere(next, kPart3);
              fake.CloseElsewhere(next);
            };
            late_writer = holder;
            expected += kPart3;
            break;
          case Checker::kWritesThroughASecondName:
            act = [&](FakePlatform& fake) {
              late_writer = fake.OpenElsewhere("elsewhere/list.txt");
              fake.WriteElsewhere(late_writer, kPart2);
            };
            finish = [&](FakePlatform& fake) {
              if (late_writer >= 0) fake.CloseElsewhere(late_writer);
              late_writer = -late_writer - 2;  // closed
            };
            break;
        }
        int closing_program = -1;
        os.SetHook([&](FakePlatform& fake, int call) {
          if (call == n) {
            act(fake);
            acted = true;
          }
          if (call == n + 3 && second_name) {
            closing_program = late_writer;
            finish(fake);
          }
        });
        Status first = Sort(&os);
        os.SetHook(nullptr);
        EXPECT_TRUE(first.ok() || first.IsBusy()) << first.ToString();
        // What the checker had not done yet, it does after the run.
        after_the_run = !acted;
        if (!acted) act(os);
        if (second_name && closing_program == -1) {
          closing_program = late_writer;
          finish(os);
        }
        // A write that came after the run's last look at the list's file
        // cannot be seen by any run: it reaches the archive copy only.
        // (One that came after a run that sorted the list came after every
        // look; a busy run left the list in place.)
        const int watched = second_name ? closing_program : late_writer;
        const bool past_last_look =
            first.ok() && watched >= 0 && (!acted || os.LastLookAt(watched) < n);
        os.Reset();
        SortEverythingAndClean(&os);
        std::vector<std::string> also;
        if (second_name) also.push_back("elsewhere");
        if (past_last_look && scenario.checker != Checker::kAppendsByName) {
          std::string sorted = kPart1;
          if (scenario.checker == Checker::kWritesLateThenStartsANewList) sorted += kPart3;
          EXPECT_TRUE(IsSortedOnce(os, Expected(sorted), also)) << first.ToString();
          // Unless it went to a file that a copy left as its other name,
          // or that a copy deleted (then it is gone with that file).
          if (!second_name && !kind.cross_device) {
            EXPECT_TRUE(Archived(os, kPart2));
          }
        } else {
          EXPECT_TRUE(IsSortedOnce(os, Expected(expected), also)) << first.ToString();
        }
        // Nothing the checker wrote is gone from the disk.
        EXPECT_TRUE(Archived(os, kPart1));
        if (second_name) {
          EXPECT_EQ(os.Get("elsewhere/list.txt"), kPart1 + kPart2);
        }
      }
    }
  }
}

TEST(PutBackTest, FailedGiveBackByLinkingLeavesANewListAlone) {
  // NFS: the list goes back by a link to CProxies.txt and the removal of
  // the taken name, which fails here. The checker puts its next list in
  // place right then: it must not be the name removed to undo the link.
  FakePlatform os;
  os.SetFolderKind({.name = "NFS", .no_leases = true, .no_rename_noreplace = true});
  os.Put("HTTP.txt", "old\r\n");
  os.SetOwner("HTTP.txt", FakePlatform::kOwner, 0444);  // the run fails before its commit
  os.Put("CProxies.txt", kPart1);
  enum { kTaken, kLinked, kRemovalFailed, kReplaced } stage = kTaken;
  auto replace = [](FakePlatform& fake) {
    fake.Erase("CProxies.txt");
    fake.Put("CProxies.txt", kPart2);
  };
  os.SetHook([&](FakePlatform& fake, int call) {
    const std::string what = fake.call_in_progress();
    if (stage == kTaken && what == "cannot link") {
      stage = kLinked;
    } else if (stage == kLinked && what == "cannot delete") {
      fake.FailAt(call);
      stage = kRemovalFailed;
    } else if (stage == kRemovalFailed) {
      replace(fake);
      stage = kReplaced;
    }
  });
  std::vector<std::string> warnings;
  const Status status = SorterRun(os, &warnings);
  os.SetHook(nullptr);
  ASSERT_FALSE(status.ok());
  ASSERT_NE(stage, kTaken) << status.ToString();
  ASSERT_NE(stage, kLinked) << status.ToString();
  if (stage == kRemovalFailed) replace(os);  // the run ended at the failure
  EXPECT_EQ(os.Get("CProxies.txt"), kPart2) << status.ToString();
  EXPECT_EQ(os.Get("CProxies.txt.sorting"), kPart1) << status.ToString();
  // The next runs sort both lists, each once.
  os.Reset();
  os.SetOwner("HTTP.txt", FakePlatform::kOwner, 0644);
  SortEverythingAndClean(&os);
  EXPECT_TRUE(IsSortedOnce(os, Expected(kPart1 + kPart2)));
}

TEST(WriterWaitTest, WriterThatNeverClosesEndsTheRunBusyAndUnchanged) {
  const FolderKind kinds[] = {{.name = "lease"},
                              {.name = "no lease", .no_leases = true},
                          {.name = "FUSE, a lease blind to the server's writers",
                           .no_rename_noreplace = true, .not_local_disk = true}};
  for (const FolderKind& kind : kinds) {
    for (bool keeps_writing : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (keeps_writing ? ", keeps writing" : ", idle"));
      FakePlatform os;
      os.SetFolderKind(kind);
      os.Put("HTTP.txt", "old\r\n");
      os.Put("CProxies.txt", kPart1);
      const int holder = os.OpenElsewhere("CProxies.txt");
      std::string written = kPart1;
      os.SetHook([&](FakePlatform& fake, int) {
        if (keeps_writing) {
          fake.WriteElsewhere(holder, "x");
          written += "x";
        }
      });
      Status status = Sort(&os);
      os.SetHook(nullptr);
      if ((kind.no_leases || kind.not_local_disk) && !keeps_writing) {
        // An idle writer cannot be seen without a lease: the list is
        // sorted.
        EXPECT_TRUE(status.ok()) << status.ToString();
        continue;
      }
      EXPECT_TRUE(status.IsBusy()) << status.ToString();
      EXPECT_NE(status.ToString().find("CProxies.txt"), std::string::npos);
      EXPECT_LE(os.slept_ms(), 180000);
      EXPECT_GE(os.slept_ms(), 170000);
      // Waited without the folder's lock, and changed nothing.
      EXPECT_EQ(os.slept_locked_ms(), 0);
      EXPECT_EQ(os.changing_calls(), 0);
      EXPECT_TRUE(os.started().empty());
      EXPECT_EQ(os.List(), (std::vector<std::string>{"CProxies.txt", "HTTP.txt"}));
      EXPECT_EQ(os.Get("CProxies.txt"), written);
    }
  }
}

TEST(WriterWaitTest, FolderLockKeptBeyondTheWaitPutsEitherProgramOffUnchanged) {
  // Another run keeps the folder's lock for longer than a run waits: as
  // for a list its writer keeps, the run is put off (kBusy, exit status
  // 75), touching nothing, after one wait.
  for (bool sorter : {true, false}) {
    SCOPED_TRACE(sorter ? "Sorvane" : "Mellick");
    FakePlatform os;
    os.Put("HTTP.txt", "old\r\nold\r\n");
    os.Put("CProxies.txt", kPart1);
    os.SetLockedElsewhere(true);
    std::vector<std::string> warnings;
    Status status = sorter ? SorterRun(os, &warnings) : DeduplicatorRun(os, &warnings);
    EXPECT_TRUE(status.IsBusy()) << status.ToString();
    EXPECT_NE(status.ToString().find(FakePlatform::ProgramDir()), std::string::npos);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(os.lock_attempts(), 1);
    EXPECT_EQ(os.slept_ms(), std::chrono::milliseconds(kLockWait).count());
    EXPECT_EQ(os.changing_calls(), 0);
    EXPECT_TRUE(os.started().empty());
    EXPECT_EQ(os.List(), (std::vector<std::string>{"CProxies.txt", "HTTP.txt"}));
    EXPECT_EQ(os.Get("CProxies.txt"), kPart1);
    EXPECT_EQ(os.Get("HTTP.txt"), "old\r\nold\r\n");
  }
}

TEST(WriterWaitTest, DeduplicatorPutOffPutsTheChainOff) {
  // Mellick started by Sorvane finds the folder busy (exit status 75):
  // the chain's outcome is put off too, not failed; any other exit
  // status but 0 fails it.
  const struct {
    int exit_status;
    bool ok;
    bool busy;
  } cases[] = {{0, true, false}, {kExitBusy, false, true}, {1, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_status);
    FakePlatform os;
    os.Put("CProxies.txt", kPart1);
    os.SetProgramExitStatus(c.exit_status);
    Status status = Sort(&os);
    EXPECT_EQ(status.ok(), c.ok) << status.ToString();
    EXPECT_EQ(status.IsBusy(), c.busy) << status.ToString();
    EXPECT_EQ(os.started().size(), 1u);
    EXPECT_FALSE(os.Has("CProxies.txt"));
  }
}

}  // namespace
