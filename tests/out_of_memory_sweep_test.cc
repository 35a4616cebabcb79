// Memory running out at every primitive call of a sorter run and of a
// deduplicator pass in turn (an allocation just before the call fails; a
// handle's close, which nothing before allocates for, is left out):
// the run reports one line and leaves every file as it was, or as the
// whole run leaves it, and the unhindered runs that follow give exactly
// the model's folder.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/base/file_names.h"
#include "common/run/program.h"
#include "dedup/deduplicator.h"
#include "sorter/sorter_run.h"
#include "tests/dedup_pass.h"
#include "tests/fake_platform.h"
#include "tests/model.h"

namespace {

// Every file of the folder as the model writes it: the archive copies'
// contents under "archive" (run together, should there be several), and
// any other name of the archive folder under its path.
model::Files Snapshot(const FakePlatform& os) {
  model::Files files;
  for (const std::string& name : os.List()) {
    if (name != kArchiveFolder || !os.IsFolder(name)) {
      files[name] = os.Get(name);
      continue;
    }
    for (const std::string& copy : os.List(kArchiveFolder)) {
      const std::string path = std::string(kArchiveFolder) + "/" + copy;
      files[copy.rfind("CP_", 0) == 0 ? "archive" : path] += os.Get(path);
    }
  }
  return files;
}

struct Outcome {
  Status status;
  bool escaped = false;  // bad_alloc left the run, for the run's last resort
};

Outcome RunOutOfMemoryAt(
    FakePlatform* os, int call,
    const std::function<Status(platform::Platform&, std::vector<std::string>*)>& run) {
  os->SetHook([call](FakePlatform& fake, int n) {
    // Handles are closed where nothing may throw, and nothing allocates.
    if (n == call && std::string(fake.call_in_progress()) != "cannot close") {
      throw std::bad_alloc();
    }
  });
  Outcome outcome;
  std::vector<std::string> warnings;
  try {
    outcome.status = run(*os, &warnings);
  } catch (const std::bad_alloc&) {
    outcome.escaped = true;
  }
  os->SetHook(nullptr);
  return outcome;
}

const model::Files kSorterFolder = {
    {"CProxies.txt", "h1~*\r\nH1~*\r\nb1\r\nb2\r\nB1\r\ni1*\r\nd1x\r\nk~~1\r\nk~~1\r\n\r\nd2x"},
    {"HTTP.txt", "old h\r\nh1\r\n"},
    {"BattleNet.txt", "old b"},
    {"Denied_Socks.txt", "d1\r\n\r\nd1\r\n"}};

// A clean list with a sorter run's block after it: only its end is
// rewritten, kept aside in a record meanwhile.
std::string CleanListWithBlock() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "10.0.0." + std::to_string(i) + ":80\r\n";
  return text + "\r\nnew:1\r\n10.0.0.3:80\r\n\r\n";
}

const model::Files kDeduplicatorFolder = {
    {"Denied_Socks.txt", "a\r\nA\r\n\r\nb\r\nk~~\r\nk~~\r\n"},
    {"BattleNet.txt", "x\ry\r\nX\r\n"},
    {"HTTP.txt", CleanListWithBlock()}};

TEST(OutOfMemorySweepTest, SorterRunChangesNothingOrEverything) {
  model::Files sorted = kSorterFolder;
  model::SorterRun(&sorted);
  const model::Files& done = sorted;
  model::Files cleaned = sorted;
  model::DeduplicatorPass(&cleaned);
  // The archive by a rename, and by a copy (on another disk), whose name
  // is given before the last flush.
  const FakePlatform::FolderKind kinds[] = {{.name = "local disk"},
                                            {.name = "archive on another disk",
                                             .cross_device = true}};
  for (const FakePlatform::FolderKind& kind : kinds) {
    int calls = 0;
    {
      FakePlatform os;
      os.SetFolderKind(kind);
      for (const auto& [name, contents] : kSorterFolder) os.Put(name, contents);
      std::vector<std::string> warnings;
      ASSERT_TRUE(SorterRun(os, &warnings).ok());
      calls = os.calls();
    }
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(kind.name) + ", call " + std::to_string(n));
      FakePlatform os;
      os.SetFolderKind(kind);
      for (const auto& [name, contents] : kSorterFolder) os.Put(name, contents);
      const Outcome outcome = RunOutOfMemoryAt(&os, n, SorterRun);
      model::Files left = Snapshot(os);
      if (!outcome.escaped && outcome.status.ok()) {
        EXPECT_EQ(left, done);
      } else {
        if (!outcome.escaped) {
          EXPECT_NE(outcome.status.ToString().find("out of memory"), std::string::npos)
              << outcome.status.ToString();
        }
        // Either nothing changed, or the run had committed and left only
        // its record to the next run.
        if (left.count("archive")) {
          left.erase(kJournalFile);
          // A copy leaves the list under its taken name until the copy
          // is on the disk; the record has the next run remove it.
          if (left.count(kTakenList)) {
            EXPECT_EQ(left[kTakenList], kSorterFolder.at("CProxies.txt"));
            left.erase(kTakenList);
          }
          EXPECT_EQ(left, done);
        } else {
          EXPECT_EQ(left, kSorterFolder) << outcome.status.ToString();
        }
      }
      os.Reset();
      std::vector<std::string> warnings;
      ASSERT_TRUE(SorterRun(os, &warnings).ok());
      ASSERT_TRUE(DeduplicatorRun(os, &warnings).ok());
      EXPECT_EQ(Snapshot(os), cleaned);
    }
  }
}

// The calls `run` makes on kDeduplicatorFolder, undisturbed.
int CallsOnTheDeduplicatorFolder(
    const std::function<Status(platform::Platform&, std::vector<std::string>*)>& run) {
  FakePlatform os;
  for (const auto& [name, contents] : kDeduplicatorFolder) os.Put(name, contents);
  std::vector<std::string> warnings;
  EXPECT_TRUE(run(os, &warnings).ok());
  return os.calls();
}

TEST(OutOfMemorySweepTest, DeduplicatorPassLeavesEachFileWholeAndNothingElse) {
  model::Files cleaned = kDeduplicatorFolder;
  model::DeduplicatorPass(&cleaned);
  const int calls = CallsOnTheDeduplicatorFolder(DeduplicatorRun);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    FakePlatform os;
    for (const auto& [name, contents] : kDeduplicatorFolder) os.Put(name, contents);
    const Outcome outcome = RunOutOfMemoryAt(&os, n, DeduplicatorRun);
    if (!outcome.escaped && outcome.status.ok()) {
      EXPECT_EQ(Snapshot(os), cleaned);
    } else {
      if (!outcome.escaped) {
        EXPECT_NE(outcome.status.ToString().find("out of memory"), std::string::npos)
            << outcome.status.ToString();
      }
      // Each file as it was or rewritten, and no other name.
      const model::Files left = Snapshot(os);
      for (const auto& [name, contents] : left) {
        ASSERT_TRUE(cleaned.count(name)) << "stray " << name;
        EXPECT_TRUE(contents == kDeduplicatorFolder.at(name) || contents == cleaned.at(name))
            << name;
      }
      EXPECT_EQ(left.size(), cleaned.size());
    }
    os.Reset();
    std::vector<std::string> warnings;
    ASSERT_TRUE(DeduplicatorRun(os, &warnings).ok());
    EXPECT_EQ(Snapshot(os), cleaned);
  }
}


// A pass on threads that memory fails once, at any call after the
// recovery that opens it: the pass is done again on one thread, which then
// has the memory, and completes as if nothing had happened. The same
// failure on a pass of one thread is the end of the run.
TEST(OutOfMemorySweepTest, DeduplicatorPassShortOfMemoryOnThreadsCompletesOnOne) {
  model::Files cleaned = kDeduplicatorFolder;
  model::DeduplicatorPass(&cleaned);
  const UniqueLinesPlan threaded = ThreadedPlan();
  UniqueLinesPlan alone = threaded;
  alone.threads = 1;
  int recovery_calls = 0;
  int calls = 0;
  {
    FakePlatform os;
    for (const auto& [name, contents] : kDeduplicatorFolder) os.Put(name, contents);
    std::vector<std::string> warnings;
    ASSERT_TRUE(RecoverInterruptedWork(os, FakePlatform::ProgramDir(), &warnings).ok());
    recovery_calls = os.calls();
    os.Reset();
    ASSERT_TRUE(CleanAllFiles(os, FakePlatform::ProgramDir(), &warnings, threaded).ok());
    calls = os.calls();
  }
  int failed_alone = 0;
  for (int n = recovery_calls + 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    auto clean = [&](const UniqueLinesPlan& plan) {
      return [plan](platform::Platform& os, std::vector<std::string>* warnings) {
        return CleanAllFiles(os, FakePlatform::ProgramDir(), warnings, plan);
      };
    };
    {
      FakePlatform os;
      for (const auto& [name, contents] : kDeduplicatorFolder) os.Put(name, contents);
      const Outcome outcome = RunOutOfMemoryAt(&os, n, clean(threaded));
      ASSERT_FALSE(outcome.escaped);
      EXPECT_TRUE(outcome.status.ok()) << outcome.status.ToString();
      EXPECT_EQ(Snapshot(os), cleaned);
    }
    FakePlatform os;
    for (const auto& [name, contents] : kDeduplicatorFolder) os.Put(name, contents);
    const Outcome outcome = RunOutOfMemoryAt(&os, n, clean(alone));
    if (!outcome.escaped && !outcome.status.ok()) ++failed_alone;
  }
  EXPECT_GT(failed_alone, 0);
}

// Memory runs out on threads at a call of the pass, and the recovery that
// puts right what that left (a cut list and the record of its end, or a
// temporary file) then fails at one of its calls: the pass stops there,
// where going on would rewrite a cut list, whose end only the record
// holds. The next pass puts everything right.
TEST(OutOfMemorySweepTest, DeduplicatorPassWhoseRecoveryFailsStopsThere) {
  model::Files cleaned = kDeduplicatorFolder;
  model::DeduplicatorPass(&cleaned);
  const UniqueLinesPlan threaded = ThreadedPlan();
  const auto clean = [&](platform::Platform& os, std::vector<std::string>* warnings) {
    return CleanAllFiles(os, FakePlatform::ProgramDir(), warnings, threaded);
  };
  const int calls = CallsOnTheDeduplicatorFolder(clean);
  // The recovery takes a few calls.
  constexpr int kRecoveryCalls = 40;
  for (int n = 1; n <= calls; ++n) {
    for (int m = n + 1; m <= n + kRecoveryCalls; ++m) {
      SCOPED_TRACE("out of memory at call " + std::to_string(n) + ", call " + std::to_string(m) +
                   " fails");
      FakePlatform os;
      for (const auto& [name, contents] : kDeduplicatorFolder) os.Put(name, contents);
      os.FailAt(m);
      const Outcome outcome = RunOutOfMemoryAt(&os, n, clean);
      if (!outcome.escaped && outcome.status.ok()) {
        EXPECT_EQ(Snapshot(os), cleaned);
        continue;
      }
      os.Reset();
      std::vector<std::string> warnings;
      ASSERT_TRUE(DeduplicatorRun(os, &warnings).ok());
      EXPECT_EQ(Snapshot(os), cleaned);
    }
  }
}

}  // namespace
