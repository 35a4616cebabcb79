// Every primitive call of a sorter run and of a deduplicator pass, failed
// in turn, and the power lost at every one of them: the runs go on the
// in-memory platform, and the folder they leave is checked against the
// model, byte for byte, then again after the unhindered runs that follow.
#include <gtest/gtest.h>

#include <algorithm>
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

const char* const kCategories[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                   "Denied_Socks.txt"};

// A folder before a sorter run: an incoming list with every marker,
// repeats, case variants and "~~" lines; category files with and without a
// last line end, one missing; no archive folder yet.
model::Files SorterFolder() {
  return {{"CProxies.txt",
           "### checker ###\r\nh1~*\r\nH1~*\r\nb1\r\nb2\r\nB1\r\ni1*\r\nb1*\r\nd1x\r\ni1x\r\n"
           "k~~1\r\nk~~1\r\nk~~1*\r\n\r\n*\r\nd2x"},
          {"HTTP.txt", "old h\r\nh1\r\n"},
          {"BattleNet.txt", "old b"},
          {"Denied_Socks.txt", "d1\r\n\r\nd1\r\n"}};
}

// `lines` clean entries, then a block of new ones and repeats, as a sorter
// run leaves it.
std::string CleanListWithBlock(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "10.0.0." + std::to_string(i) + ":80\r\n";
  return text + "\r\nnew:1\r\n10.0.0.3:80\r\nk~~\r\n\r\n";
}

// A folder before a deduplicator pass: every file needs a rewrite but one,
// which is clean already; one is missing.
// One file, HTTP.txt, is a clean list with a sorter run's block after it:
// only its end is rewritten.
model::Files DeduplicatorFolder() {
  return {{"Denied_Socks.txt", "a\r\nA\r\n\r\nb\r\nk~~\r\nk~~\r\n"},
          {"IPBanned.txt", "clean\r\nfile\r\n\r\n"},
          {"BattleNet.txt", "x\ry\r\nX\r\n"},
          {"HTTP.txt", CleanListWithBlock(40)}};
}

void PlaceFiles(const model::Files& files, FakePlatform* os) {
  for (const auto& [name, contents] : files) os->Put(name, contents);
}

// The folders the sorter sweeps run in: a local disk, and the traits of
// real folders that a local disk lacks, alone and all together.
using FolderKind = FakePlatform::FolderKind;

const FolderKind kFolderKinds[] = {
    {.name = "local disk"},
    {.name = "archive on another disk", .cross_device = true},
    {.name = "no lease", .no_leases = true},
    {.name = "NFS (links, no rename flags)", .no_leases = true, .no_rename_noreplace = true},
    {.name = "SMB or FUSE (no links, no rename flags)", .no_leases = true,
     .no_rename_noreplace = true, .no_hard_links = true, .no_permission_bits = true},
    {.name = "FAT (identities from places and mounts, no links)", .no_hard_links = true,
     .identity_from_place = true, .renumbered_on_remount = true, .no_permission_bits = true},
    {.name = "everything missing", .no_leases = true, .cross_device = true,
     .no_rename_noreplace = true, .no_hard_links = true, .identity_from_place = true,
     .renumbered_on_remount = true, .no_permission_bits = true},
};

// The folder of `os` as the model writes it: the category files and the
// incoming list, and the archive copies' contents under "archive".
struct Folder {
  model::Files files;
  std::vector<std::string> archive;
  std::vector<std::string> strays;
};

Folder SnapshotFolder(const FakePlatform& os) {
  Folder folder;
  for (const std::string& name : os.List()) {
    if (name == kArchiveFolder && os.IsFolder(name)) {
      for (const std::string& copy : os.List(kArchiveFolder)) {
        if (copy.rfind("CP_", 0) == 0) {
          folder.archive.push_back(os.Get(std::string(kArchiveFolder) + "/" + copy));
        } else {
          folder.strays.push_back(std::string(kArchiveFolder) + "/" + copy);
        }
      }
      continue;
    }
    bool known = name == "CProxies.txt";
    for (const char* category : kCategories) known = known || name == category;
    if (known) {
      folder.files[name] = os.Get(name);
    } else if (name == "CProxies.txt.sorting" && !os.Has("CProxies.txt")) {
      // The list as a run took it: in place for the next run.
      folder.files["CProxies.txt"] = os.Get(name);
    } else {
      folder.strays.push_back(name);
    }
  }
  return folder;
}

::testing::AssertionResult IsFolder(const FakePlatform& os, const model::Files& files,
                                    const std::vector<std::string>& archive,
                                    bool strays_allowed = false) {
  const Folder folder = SnapshotFolder(os);
  model::Files want = files;
  want.erase("archive");
  if (folder.files != want) {
    auto failure = ::testing::AssertionFailure() << "files differ:";
    for (const auto& [name, contents] : folder.files) {
      failure << " " << name << "=[" << OneLine(contents) << "]";
    }
    failure << " want";
    for (const auto& [name, contents] : want) failure << " " << name << "=[" << OneLine(contents) << "]";
    return failure;
  }
  if (folder.archive != archive) {
    return ::testing::AssertionFailure() << folder.archive.size() << " archive copies, want "
                                         << archive.size();
  }
  if (!strays_allowed && !folder.strays.empty()) {
    return ::testing::AssertionFailure() << "stray " << folder.strays.front();
  }
  return ::testing::AssertionSuccess();
}

// Warnings are allowed only about undo records that a lost flush cut
// short, and, once the files were numbered afresh, about a list the run
// created (which has no head to tell it by): nothing else that these runs
// meet is foreign.
void ExpectOnlyExpectedWarnings(const FakePlatform& os, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    if (os.remounts() > 0 && warning.find("not the file the interrupted run created") !=
                                 std::string::npos) {
      continue;
    }
    EXPECT_NE(warning.find(": it is incomplete"), std::string::npos) << warning;
  }
}

Status Sort(FakePlatform* os) {
  std::vector<std::string> warnings;
  Status status = SorterRun(*os, &warnings);
  ExpectOnlyExpectedWarnings(*os, warnings);
  return status;
}

Status Clean(FakePlatform* os) {
  std::vector<std::string> warnings;
  Status status = DeduplicatorRun(*os, &warnings);
  ExpectOnlyExpectedWarnings(*os, warnings);
  return status;
}

// A deduplicator pass whose lines are judged on threads in pieces of
// `piece_size` bytes, so that small files take the threaded path and their
// rewrites are written from the threads.
Status CleanOnThreadsInPieces(FakePlatform* os, size_t piece_size) {
  std::vector<std::string> warnings;
  const Status status = CleanWithPlan(*os, ThreadedPlan(piece_size), &warnings);
  ExpectOnlyExpectedWarnings(*os, warnings);
  return status;
}
Status CleanOnThreads(FakePlatform* os) { return CleanOnThreadsInPieces(os, 64); }
Status CleanLargeOnThreads(FakePlatform* os) { return CleanOnThreadsInPieces(os, 64 << 10); }

// A folder whose HTTP.txt is rewritten whole in several parts, with its
// writeback started between them: about 13 MB of long lines, a third of
// them repeats in capitals, the first one right at the start.
std::string LargeLine(int i, const char* name) {
  return name + std::to_string(i) + std::string(1100, 'x') + "\r\n";
}
model::Files LargeRewriteFolder() {
  std::string http = LargeLine(0, "entry-");
  for (int i = 0; i < 8000; ++i) http += LargeLine(i, "entry-");
  for (int i = 1; i < 4000; ++i) http += LargeLine(i, "ENTRY-");
  model::Files files = DeduplicatorFolder();
  files["HTTP.txt"] = http;
  return files;
}

// The large folder after a pass, written out (the model takes minutes on
// it).
model::Files LargeRewriteFolderCleaned() {
  model::Files files = DeduplicatorFolder();
  model::DeduplicatorPass(&files);
  std::string http;
  for (int i = 0; i < 8000; ++i) http += LargeLine(i, "entry-");
  files["HTTP.txt"] = http + "\r\n";
  return files;
}
// A folder whose HTTP.txt is a clean list of about 6.6 MB of long lines
// with a block of 3.3 MB after it, half of it repeats in capitals: only its
// end is rewritten, in several parts.
model::Files LargeTailFolder() {
  std::string http;
  for (int i = 0; i < 6000; ++i) http += LargeLine(i, "entry-");
  http += "\r\n";
  for (int i = 0; i < 1500; ++i) http += LargeLine(i, "new-") + LargeLine(i * 4, "ENTRY-");
  model::Files files = DeduplicatorFolder();
  files["HTTP.txt"] = http;
  return files;
}
model::Files LargeTailFolderCleaned() {
  model::Files files = DeduplicatorFolder();
  model::DeduplicatorPass(&files);
  std::string http;
  for (int i = 0; i < 6000; ++i) http += LargeLine(i, "entry-");
  for (int i = 0; i < 1500; ++i) http += LargeLine(i, "new-");
  files["HTTP.txt"] = http + "\r\n";
  return files;
}
// A folder whose lists change before the empty line in their second
// half, where a pass on threads guesses that the end it rewrites begins:
// one in its first half (rewritten whole) and one in its second (its end
// from there). Each guess's record must go before the rewrite begins; the
// two lists without an empty line there are not guessed at.
std::string Addresses(const char* prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + ":80\r\n";
  return text;
}
model::Files GuessedWrongFolder() {
  model::Files files = DeduplicatorFolder();
  files["Denied_Socks.txt"] = Addresses("10.1.0.", 30) + "10.1.0.3:80\r\n" +
                              Addresses("10.2.0.", 40) + "\r\n" + Addresses("10.3.0.", 5) +
                              "\r\n";
  files["BattleNet.txt"] = Addresses("10.1.0.", 40) + "x\ry\r\nX\r\n" + Addresses("10.2.0.", 10) +
                           "\r\n" + Addresses("10.3.0.", 5) + "\r\n";
  return files;
}
model::Files ModelCleaned(const model::Files& before) {
  model::Files files = before;
  model::DeduplicatorPass(&files);
  return files;
}

// The ways a deduplicator pass is swept: on one thread, on threads, and on
// threads with a file large enough to go in parts, rewritten whole or only
// its end.
// The large folders go through the sweeps as their owner only: the
// accounts taking turns change nothing in how a file is written.
struct Pass {
  const char* name;
  Status (*clean)(FakePlatform*);
  model::Files (*folder)();
  model::Files (*cleaned)();
  size_t accounts;  // the first so many of kAccountSettings
};
model::Files DeduplicatorFolderCleaned() { return ModelCleaned(DeduplicatorFolder()); }
model::Files GuessedWrongFolderCleaned() { return ModelCleaned(GuessedWrongFolder()); }
const Pass kPasses[] = {
    {"one thread, ", Clean, DeduplicatorFolder, DeduplicatorFolderCleaned, 3},
    {"threads, ", CleanOnThreads, DeduplicatorFolder, DeduplicatorFolderCleaned, 3},
    {"threads, in parts, ", CleanLargeOnThreads, LargeRewriteFolder, LargeRewriteFolderCleaned,
     1},
    {"threads, its end in parts, ", CleanLargeOnThreads, LargeTailFolder, LargeTailFolderCleaned,
     1},
    {"threads, ends guessed wrong, ", CleanOnThreads, GuessedWrongFolder,
     GuessedWrongFolderCleaned, 3}};

// Which account runs the disturbed run, and which the runs after it: the
// folder's owner and root take turns, each finding the other's records.
// The incoming list is the folder owner's, or a checker's that runs as an
// account of its own, in a folder open to all (sticky), and keeps a second
// name of it elsewhere: the list is then archived by a copy on any disk,
// and root's copy belongs to the checker.
struct Accounts {
  const char* name;
  uint32_t disturbed;
  uint32_t next;
  uint32_t list_owner = FakePlatform::kOwner;
};
const Accounts kAccountSettings[] = {
    {"as the owner, ", FakePlatform::kOwner, FakePlatform::kOwner},
    {"as root then the owner, ", FakePlatform::kRoot, FakePlatform::kOwner},
    {"as the owner then root, ", FakePlatform::kOwner, FakePlatform::kRoot},
    {"a checker's list, as root then the owner, ", FakePlatform::kRoot, FakePlatform::kOwner,
     FakePlatform::kOther}};

// What a sweep runs over: the folder kinds as the folder's owner, and the
// two accounts taking turns (on the owner's list or a checker's) on a
// local disk and with the archive on another disk.
struct Setting {
  const FolderKind& kind;
  const Accounts& accounts;
  std::string Name() const { return std::string(accounts.name) + kind.name + ", "; }
};

std::vector<Setting> Settings() {
  std::vector<Setting> settings;
  for (const FolderKind& kind : kFolderKinds) settings.push_back({kind, kAccountSettings[0]});
  for (size_t a = 1; a < std::size(kAccountSettings); ++a) {
    settings.push_back({kFolderKinds[0], kAccountSettings[a]});
    settings.push_back({kFolderKinds[1], kAccountSettings[a]});
  }
  return settings;
}

// The folder before a disturbed run, on `os`, of that kind, running as the
// disturbed account.
void Prepare(const model::Files& before, const Setting& setting, FakePlatform* os) {
  const uint32_t list_owner = setting.accounts.list_owner;
  if (list_owner != FakePlatform::kOwner) os->SetOwner("", FakePlatform::kOwner, 01777);
  for (const auto& [name, contents] : before) {
    if (name != kIncomingList || list_owner == FakePlatform::kOwner) {
      os->Put(name, contents);
    } else {
      ASSERT_TRUE(os->PutAs(list_owner, name, contents));
      os->AddName(name, platform::JoinPath("", "checker-list.txt"));
    }
  }
  os->SetFolderKind(setting.kind);
  os->RunAs(setting.accounts.disturbed);
}

// The number of primitive calls of an unhindered run.
int CallsOf(const model::Files& before, const Setting& setting, Status (*run)(FakePlatform*)) {
  FakePlatform os;
  Prepare(before, setting, &os);
  EXPECT_TRUE(run(&os).ok());
  return os.calls();
}

const FolderKind& LocalDisk() { return kFolderKinds[0]; }

// After whatever a disturbed run left, the next chain (sorter, then the
// deduplicator it starts) gives exactly the model's folder.
void ExpectNextChainCompletes(FakePlatform* os, const model::Files& before) {
  model::Files done = before;
  model::SorterRun(&done);
  model::DeduplicatorPass(&done);
  ASSERT_TRUE(before.count("CProxies.txt"));
  Status sorted = Sort(os);
  ASSERT_TRUE(sorted.ok()) << sorted.ToString();
  Status cleaned = Clean(os);
  ASSERT_TRUE(cleaned.ok()) << cleaned.ToString();
  EXPECT_TRUE(IsFolder(*os, done, {before.at("CProxies.txt")}));
}

TEST(IoErrorSweepTest, SorterRunFailsWholeOrSucceedsDurably) {
  // After a failed run the next chain follows at once; or the next run's
  // recovery alone, and then the power goes: what the recovery finished
  // must rest on nothing that was not flushed.
  const model::Files before = SorterFolder();
  model::Files sorted = before;
  model::SorterRun(&sorted);
  for (const Setting& setting : Settings()) {
    const int calls = CallsOf(before, setting, Sort);
    for (const bool power_lost_after_recovery : {false, true}) {
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(setting.Name() +
                   (power_lost_after_recovery ? "power lost after the recovery, " : "") +
                   "call " + std::to_string(n));
      FakePlatform os;
      Prepare(before, setting, &os);
      os.FailAt(n);
      Status status = Sort(&os);
      if (status.ok()) {
        EXPECT_TRUE(IsFolder(os, sorted, {before.at("CProxies.txt")}));
        EXPECT_EQ(os.started().size(), 1u);
        // Whatever was reported done is on the disk.
        os.LosePower(/*undo_names=*/true);
        EXPECT_TRUE(IsFolder(os, sorted, {before.at("CProxies.txt")}));
      } else {
        EXPECT_EQ(status.ToString().find('\n'), std::string::npos);
        EXPECT_TRUE(os.started().empty());
        // Nothing done, or (a failure in the clean-up after the archive
        // step) all done, with the undo record left for the next run.
        const Folder left = SnapshotFolder(os);
        if (left.archive.empty()) {
          EXPECT_TRUE(IsFolder(os, before, {}, /*strays_allowed=*/true)) << status.ToString();
        } else {
          model::Files committed = sorted;
          if (left.files.count("CProxies.txt")) committed["CProxies.txt"] = before.at("CProxies.txt");
          EXPECT_TRUE(IsFolder(os, committed, {before.at("CProxies.txt")}, true))
              << status.ToString();
        }
      }
      os.RunAs(setting.accounts.next);
      if (power_lost_after_recovery && !status.ok()) {
        // No Reset: what the failed run left unflushed is lost with the
        // recovery's own unflushed work.
        os.FailAt(0);
        std::vector<std::string> warnings;
        const Status recovered =
            RecoverInterruptedWork(os, FakePlatform::ProgramDir(), &warnings);
        EXPECT_TRUE(recovered.ok()) << recovered.ToString();
        ExpectOnlyExpectedWarnings(os, warnings);
        os.LosePower(/*undo_names=*/true);
      } else {
        os.Reset();
      }
      ExpectNextChainCompletes(&os, before);
    }
    }
  }
}

TEST(PowerLossSweepTest, SorterRunLosesAndDoublesNothing) {
  // The power goes at each call (a kill at each call, too: the process
  // dies and the cache keeps what it wrote).
  const model::Files before = SorterFolder();
  enum Stop { kKilled, kPowerNamesKept, kPowerNamesUndone };
  for (const Setting& setting : Settings()) {
    const int calls = CallsOf(before, setting, Sort);
    for (Stop stop : {kKilled, kPowerNamesKept, kPowerNamesUndone}) {
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(setting.Name() +
                     (stop == kKilled          ? "killed, "
                      : stop == kPowerNamesKept ? "names kept, "
                                                : "names undone, ") +
                     "call " + std::to_string(n));
        FakePlatform os;
        Prepare(before, setting, &os);
        os.CrashAt(n);
        Sort(&os);
        if (stop == kKilled) {
          os.Reset();
          // FAT numbers a file afresh once the system has forgotten it.
          if (setting.kind.renumbered_on_remount) os.Remount();
        } else {
          os.LosePower(stop == kPowerNamesUndone);
        }
        os.RunAs(setting.accounts.next);
        ExpectNextChainCompletes(&os, before);
      }
    }
  }
}

TEST(PowerLossSweepTest, RecoveryThatFailsStopsTheRunAndIsTriedAgain) {
  // The power goes at every call of a run; the recovery of the next run
  // then fails at each of its calls in turn; a third run finishes the job.
  const model::Files before = SorterFolder();
  // With a copy, and with every trait at once.
  for (const FolderKind& kind : {kFolderKinds[1], kFolderKinds[6]}) {
    const int calls = CallsOf(before, Setting{kind, kAccountSettings[0]}, Sort);
    for (int n = 1; n <= calls; ++n) {
      for (int m = 1;; ++m) {
        SCOPED_TRACE(std::string(kind.name) + ", power lost at call " + std::to_string(n) +
                     ", recovery fails at " + std::to_string(m));
        FakePlatform os;
        PlaceFiles(before, &os);
        os.SetFolderKind(kind);
        os.CrashAt(n);
        Sort(&os);
        os.LosePower(/*undo_names=*/true);
        os.FailAt(m);
        // The first run may have started the deduplicator before the power
        // went (at its last calls): only the second run's starts count.
        const size_t started_before = os.started().size();
        Status status = Sort(&os);
        const bool got_past = status.ok() || os.calls() < m;
        if (!status.ok()) {
          EXPECT_EQ(os.started().size(), started_before);
          EXPECT_EQ(status.ToString().find('\n'), std::string::npos);
        }
        os.Reset();
        ExpectNextChainCompletes(&os, before);
        if (got_past || m > 200) break;
      }
    }
  }
}

// The calls a run makes when its call `n` fails.
template <typename Run>
int CallsWhenFailingAt(const model::Files& before, const Setting& setting, Run run, int n) {
  FakePlatform os;
  Prepare(before, setting, &os);
  os.FailAt(n);
  run(&os);
  return os.calls();
}

TEST(PowerLossSweepTest, FailedRunThatDiesWhilePuttingThingsBackLosesAndDoublesNothing) {
  // A call fails, and the run is killed, or the power goes, at one of the
  // calls it then makes to put back what it had done: the record must
  // outlive whatever of its work is not yet undone on the disk.
  const model::Files before = SorterFolder();
  for (const Setting& setting : Settings()) {
    const int calls = CallsOf(before, setting, Sort);
    for (int n = 1; n <= calls; ++n) {
      const int failed_calls = CallsWhenFailingAt(before, setting, Sort, n);
      for (int m = n + 1; m <= failed_calls; ++m) {
        for (const bool power : {false, true}) {
          SCOPED_TRACE(setting.Name() + "fails at call " + std::to_string(n) +
                       (power ? ", power lost at " : ", killed at ") + std::to_string(m));
          FakePlatform os;
          Prepare(before, setting, &os);
          os.FailAt(n);
          os.CrashAt(m);
          Sort(&os);
          if (power) {
            os.LosePower(/*undo_names=*/true);
          } else {
            os.Reset();
            if (setting.kind.renumbered_on_remount) os.Remount();
          }
          os.RunAs(setting.accounts.next);
          ExpectNextChainCompletes(&os, before);
        }
      }
    }
  }
}

TEST(ReplacedListSweepTest, ListReplacedAtAnyCallIsSortedOnceAndArchivedWhole) {
  // The checker puts a new list in place (by rename) at call N of a run:
  // in the end every entry of both lists is in the category files once,
  // and each archive copy is one of the lists, whole.
  const model::Files before = SorterFolder();
  const std::string second = "s1~*\r\ns2\r\ns3*\r\nh1~*\r\n";
  model::Files done = before;
  model::SorterRun(&done);
  done["CProxies.txt"] = second;
  model::SorterRun(&done);
  model::DeduplicatorPass(&done);
  for (const FolderKind& kind : kFolderKinds) {
    const int calls = CallsOf(before, Setting{kind, kAccountSettings[0]}, Sort);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(kind.name) + ", call " + std::to_string(n));
      FakePlatform os;
      PlaceFiles(before, &os);
      os.SetFolderKind(kind);
      bool replaced = false;
      os.SetHook([&](FakePlatform& fake, int call) {
        if (call == n) {
          fake.Put("CProxies.txt", second);
          replaced = true;
        }
      });
      Status first = Sort(&os);
      os.SetHook(nullptr);
      ASSERT_TRUE(replaced);
      // Unhindered runs until no list is left, then the pass.
      for (int run = 0; run < 3 && os.Has("CProxies.txt"); ++run) {
        Status next = Sort(&os);
        ASSERT_TRUE(next.ok()) << next.ToString();
      }
      ASSERT_TRUE(Clean(&os).ok());
      const Folder left = SnapshotFolder(os);
      std::vector<std::string> archive = left.archive;
      std::sort(archive.begin(), archive.end());
      if (archive.size() == 1) {
        // The replacement came before the list was read (or after the
        // run): the first list was never seen, or only the second was.
        EXPECT_TRUE(archive[0] == second) << first.ToString();
        model::Files only_second = before;
        only_second["CProxies.txt"] = second;
        model::SorterRun(&only_second);
        model::DeduplicatorPass(&only_second);
        EXPECT_TRUE(IsFolder(os, only_second, {second}));
      } else {
        std::vector<std::string> want = {before.at("CProxies.txt"), second};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(archive, want) << first.ToString();
        for (const char* name : kCategories) {
          // The order of the two lists' blocks may differ from the model's
          // only when the second went first; compare the entries.
          std::vector<std::string> got = model::ReadLines(left.files.count(name) ? left.files.at(name) : "");
          std::vector<std::string> expected = model::ReadLines(done[name]);
          std::sort(got.begin(), got.end());
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(got, expected) << name;
        }
      }
    }
  }
}

TEST(IoErrorSweepTest, DeduplicatorPassKeepsEachFileOldOrNew) {
  for (const Pass& pass : kPasses) {
  const model::Files before = pass.folder();
  const model::Files cleaned = pass.cleaned();
  for (size_t a = 0; a < pass.accounts; ++a) {
  const Accounts& accounts = kAccountSettings[a];
  const Setting setting{LocalDisk(), accounts};
  const int calls = CallsOf(before, setting, pass.clean);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(pass.name + std::string(accounts.name) + "call " + std::to_string(n));
    FakePlatform os;
    Prepare(before, setting, &os);
    os.FailAt(n);
    Status status = pass.clean(&os);
    const Folder left = SnapshotFolder(os);
    if (status.ok()) {
      EXPECT_TRUE(IsFolder(os, cleaned, {}));
      // (A tail record whose removal was not flushed may come back; the
      // next pass finds the new end in place and only removes it.)
      os.LosePower(/*undo_names=*/true);
      EXPECT_TRUE(IsFolder(os, cleaned, {}, /*strays_allowed=*/true));
    } else {
      EXPECT_EQ(status.ToString().find('\n'), std::string::npos);
      for (const auto& [name, contents] : left.files) {
        EXPECT_TRUE(contents == before.at(name) || contents == cleaned.at(name)) << name;
      }
      EXPECT_EQ(left.files.size(), before.size());
    }
    os.Reset();
    os.RunAs(accounts.next);
    ASSERT_TRUE(Clean(&os).ok());
    EXPECT_TRUE(IsFolder(os, cleaned, {}));
  }
  }
  }
}

TEST(PowerLossSweepTest, DeduplicatorPassLeavesOldOrNewFiles) {
  // The power goes at each call; or the pass is killed there (then a file
  // cut for its new end may be seen part-way until the next pass). Then,
  // on FAT, the files may come back numbered afresh.
  enum Stop { kKilled, kPowerNamesKept, kPowerNamesUndone };
  for (const Pass& pass : kPasses) {
  const model::Files before = pass.folder();
  const model::Files cleaned = pass.cleaned();
  for (size_t a = 0; a < pass.accounts; ++a) {
  const Accounts& accounts = kAccountSettings[a];
  const Setting setting{LocalDisk(), accounts};
  const int calls = CallsOf(before, setting, pass.clean);
  for (Stop stop : {kKilled, kPowerNamesKept, kPowerNamesUndone}) {
  for (bool renumbered : {false, true}) {
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(pass.name + std::string(accounts.name) +
                   std::string(stop == kKilled          ? "killed, "
                               : stop == kPowerNamesKept ? "names kept, "
                                                         : "names undone, ") +
                   (renumbered ? "renumbered, " : "") + "call " + std::to_string(n));
      FakePlatform os;
      Prepare(before, setting, &os);
      os.CrashAt(n);
      pass.clean(&os);
      if (stop == kKilled) {
        os.Reset();
      } else {
        os.LosePower(stop == kPowerNamesUndone);
        for (const auto& [name, contents] : SnapshotFolder(os).files) {
          EXPECT_TRUE(contents == before.at(name) || contents == cleaned.at(name)) << name;
        }
      }
      if (renumbered) os.Remount();
      os.RunAs(accounts.next);
      ASSERT_TRUE(Clean(&os).ok());
      EXPECT_TRUE(IsFolder(os, cleaned, {}));
    }
  }
  }
  }
  }
}

TEST(PowerLossSweepTest, FailedPassThatDiesWhilePuttingAnEndBackLeavesOldOrNewFiles) {
  // A call of the pass fails, and the pass is killed, or the power goes,
  // at one of the calls it then makes to put a list's old end back (a
  // handful: where the pass goes on after a failure, the later calls are
  // those that DeduplicatorPassLeavesOldOrNewFiles stops at already).
  constexpr int kCallsToPutBack = 16;
  // The small folders: the large ones put back in the same way, only after
  // many more calls.
  for (const Pass& pass : {kPasses[0], kPasses[1], kPasses[4]}) {
  const model::Files before = pass.folder();
  const model::Files cleaned = pass.cleaned();
  for (size_t a = 0; a < pass.accounts; ++a) {
    const Setting setting{LocalDisk(), kAccountSettings[a]};
    const int calls = CallsOf(before, setting, pass.clean);
    for (int n = 1; n <= calls; ++n) {
      const int failed_calls =
          std::min(n + kCallsToPutBack, CallsWhenFailingAt(before, setting, pass.clean, n));
      for (int m = n + 1; m <= failed_calls; ++m) {
        for (const bool power : {false, true}) {
          SCOPED_TRACE(pass.name + std::string(setting.accounts.name) + "fails at call " +
                       std::to_string(n) +
                       (power ? ", power lost at " : ", killed at ") + std::to_string(m));
          FakePlatform os;
          Prepare(before, setting, &os);
          os.FailAt(n);
          os.CrashAt(m);
          pass.clean(&os);
          if (power) {
            os.LosePower(/*undo_names=*/true);
          } else {
            os.Reset();
          }
          os.RunAs(setting.accounts.next);
          ASSERT_TRUE(Clean(&os).ok());
          EXPECT_TRUE(IsFolder(os, cleaned, {}));
        }
      }
    }
  }
  }
}

TEST(PowerLossSweepTest, TailRecordThatComesBackNeverUndoesLaterAppends) {
  // A pass rewrites a list's end; its record's removal is lost to a power
  // cut; a sorter run then appends; the record found afterwards must not
  // cut that block away.
  FakePlatform os;
  const std::string grown = CleanListWithBlock(400);
  os.Put("HTTP.txt", grown);
  ASSERT_TRUE(Clean(&os).ok());
  os.LosePower(/*undo_names=*/true);
  ASSERT_TRUE(os.Has("HTTP.txt.tail-undo"));
  os.Append("HTTP.txt", "later:1\r\n\r\n");
  ASSERT_TRUE(Clean(&os).ok());
  EXPECT_EQ(os.Get("HTTP.txt"), model::CleanText(model::CleanText(grown) + "later:1\r\n\r\n"));
  EXPECT_EQ(os.List(), std::vector<std::string>{"HTTP.txt"});
}

TEST(IdlePassTest, CleanFilesAndNoIncomingListCostNoWrite) {
  model::Files files = DeduplicatorFolder();
  model::DeduplicatorPass(&files);
  FakePlatform os;
  PlaceFiles(files, &os);
  os.MakeFolder(kArchiveFolder);
  ASSERT_TRUE(Sort(&os).ok());
  ASSERT_TRUE(Clean(&os).ok());
  EXPECT_TRUE(IsFolder(os, files, {}));
  EXPECT_EQ(os.changing_calls(), 0);

  // A clean list with a block after it: only its end is written, under
  // its undo record.
  const std::string grown = CleanListWithBlock(400);
  os.Put("BattleNet.txt", grown);
  os.Reset();
  ASSERT_TRUE(Clean(&os).ok());
  files["BattleNet.txt"] = model::CleanText(grown);
  EXPECT_TRUE(IsFolder(os, files, {}));
  EXPECT_LT(os.bytes_written(), 200u);

  // One file that is not clean is the only one rewritten.
  // (Its repeats are more than half of it: it is rewritten whole.)
  os.Put("HTTP.txt", "a\r\nA\r\nA\r\n");
  os.Reset();
  ASSERT_TRUE(Clean(&os).ok());
  files["HTTP.txt"] = "a\r\n\r\n";
  EXPECT_TRUE(IsFolder(os, files, {}));
  EXPECT_EQ(os.changing_calls(), 6);  // create, write, attributes, flush, rename, folder
}

// A list rewritten whole replaces the file it was read from. On a network
// share a file replaced while it is open stays in the folder, under a name
// of the share's own, until it is closed; so only where the platform says
// it may be replaced while open (a local disk) is the list kept open until
// its rewrite is done (the last close, which gives back the old file's
// space, is then not waited for).
TEST(ReplacedListTest, OnlyOnALocalDiskIsAListReplacedWhileOpen) {
  const struct {
    const char* name;
    bool local;
  } kCases[] = {{"local disk", true}, {"network share", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform os;
    os.SetFolderKind({.name = c.name, .not_local_disk = !c.local});
    os.Put("HTTP.txt", "a\r\nA\r\nb\r\n");
    os.Put("IPBanned.txt", "c\r\n\r\nc\r\n");
    os.Put("BattleNet.txt", "d\r\n\r\n");  // clean: not written
    ASSERT_TRUE(Clean(&os).ok());
    EXPECT_EQ(os.Get("HTTP.txt"), "a\r\nb\r\n\r\n");
    EXPECT_EQ(os.Get("IPBanned.txt"), "c\r\n\r\n");
    EXPECT_EQ(os.replaced_while_open(), c.local ? 2 : 0);
    EXPECT_EQ(os.open_files(), 0u);
  }
}

}  // namespace
