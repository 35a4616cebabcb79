// Two events in one run: another program acts at call N (a checker that
// writes to the list late or puts a new one in place, another account
// that plants a name in Old_CProxies or at a temporary name of the
// programs'), and at a later call M the run fails, is killed or loses the
// power (names flushed or not). Each pair is run on the in-memory
// platform, over Sorvane's runs and Mellick's passes; then unhindered runs
// follow, and the outcome is checked as the single-fault sweeps check it:
// every entry in the category files exactly once (or its list still in
// place), each archive copy a whole list, nothing left in the folder but
// its own files, nothing outside it touched.
//
// The square of N and M is too large to run whole for every setting: the
// pairs are sampled with a fixed seed, and each sweep prints how many it
// ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/base/file_names.h"
#include "dedup/deduplicator.h"
#include "sorter/sorter_run.h"
#include "tests/dedup_pass.h"
#include "tests/fake_platform.h"
#include "tests/model.h"

namespace {

const char* const kCategories[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                   "Denied_Socks.txt"};

// The lists a checker leaves, with entries of every category and none
// shared: the first list, what it writes to that list late, and the list
// it puts in place of it.
const std::string kFirst = "p1h~*\r\np1b\r\np1i*\r\np1dx\r\n### c\r\n";
const std::string kLate = "lh~*\r\nlb\r\nlix\r\n";
const std::string kReplacement = "rh~*\r\nrb\r\nri*\r\n";
const std::string kPlanted = "planted by another account\r\n";
const std::string kOutside = "/outside.txt";

// The entries each list gives (its lines less markers and comments).
std::vector<std::string> EntriesOf(const std::string& list) {
  std::vector<std::string> entries;
  for (const std::string& line : model::ReadLines(list)) {
    if (line.empty() || line.find("###") != std::string::npos) continue;
    std::string entry = line;
    if (entry.size() >= 2 && entry.compare(entry.size() - 2, 2, "~*") == 0) {
      entry.resize(entry.size() - 2);
    } else if (entry.back() == '*' || entry.back() == 'x') {
      entry.pop_back();
    }
    entries.push_back(entry);
  }
  return entries;
}

// How often each line is in the category files.
std::map<std::string, int> CountLines(const FakePlatform& os) {
  std::map<std::string, int> count;
  for (const char* name : kCategories) {
    for (const std::string& line : model::ReadLines(os.Get(name))) {
      if (!line.empty()) ++count[line];
    }
  }
  return count;
}

// The folder kinds the pairs run in.
using FolderKind = FakePlatform::FolderKind;

const FolderKind kKinds[] = {
    {.name = "local disk"},
    {.name = "no lease", .no_leases = true},
    {.name = "archive on another disk, no lease", .no_leases = true, .cross_device = true},
    {.name = "SMB or FUSE", .no_leases = true, .no_rename_noreplace = true, .no_hard_links = true},
    {.name = "FAT", .no_hard_links = true, .identity_from_place = true,
     .renumbered_on_remount = true},
};

// How the run ends at call M.
enum class Fault { kNone, kFails, kKilled, kPowerNamesKept, kPowerNamesUndone };
const Fault kFaults[] = {Fault::kFails, Fault::kKilled, Fault::kPowerNamesKept,
                         Fault::kPowerNamesUndone};
const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "no fault";
    case Fault::kFails: return "fails";
    case Fault::kKilled: return "killed";
    case Fault::kPowerNamesKept: return "power lost, names kept";
    case Fault::kPowerNamesUndone: return "power lost, names undone";
  }
  return "";
}

void Arm(Fault fault, int m, FakePlatform* os) {
  if (fault == Fault::kFails) os->FailAt(m);
  if (fault == Fault::kKilled || fault == Fault::kPowerNamesKept ||
      fault == Fault::kPowerNamesUndone) {
    os->CrashAt(m);
  }
}

// After the run: what the disk holds then, and the machine running again.
void Settle(Fault fault, FakePlatform* os) {
  os->SetHook(nullptr);
  if (fault == Fault::kPowerNamesKept || fault == Fault::kPowerNamesUndone) {
    os->LosePower(fault == Fault::kPowerNamesUndone);
  } else {
    os->Reset();
  }
}

// The pairs each setting runs at most, the same ones on every run: a few
// seconds in all, under half a minute each in a sanitizer build (where a
// pass's threads cost the most).
constexpr size_t kSorterPairs = 3000;
constexpr size_t kDeduplicatorPairs = 1500;

// The pairs: each call N with no fault, and with each fault at each call
// M, N < M <= calls; sampled to at most `budget` with a fixed seed.
// `*square` counts them all.
struct Pair {
  int n;
  int m;
  Fault fault;
};
std::vector<Pair> SamplePairs(int calls, size_t budget, std::mt19937* random, size_t* square) {
  std::vector<Pair> pairs;
  for (int n = 1; n <= calls; ++n) {
    pairs.push_back({n, 0, Fault::kNone});
    for (int m = n + 1; m <= calls; ++m) {
      for (Fault fault : kFaults) pairs.push_back({n, m, fault});
    }
  }
  *square += pairs.size();
  if (pairs.size() <= budget) return pairs;
  std::shuffle(pairs.begin(), pairs.end(), *random);
  pairs.resize(budget);
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return a.n != b.n ? a.n < b.n : a.m < b.m;
  });
  return pairs;
}

// What another program does at call N of a sorter run.
enum class Act {
  // The checker writes more to the list's file, wherever it is by then
  // (as CProxies.txt, taken, or archived by a rename).
  kWritesLate,
  // The checker puts a new list in place.
  kReplacesTheList,
  // Another account plants a file at the archive copy's name that the
  // undo record announces.
  kPlantsTheArchiveCopy,
  // Another account plants files at the programs' temporary names.
  kPlantsTemporaries,
};

// Where the archive folder comes from: made by the run, in a folder that
// anyone may write to (sticky); or left by an earlier version, open to
// anyone as well.
enum class Archive { kMadeByTheRun, kOpenToAll };

struct SorterCase {
  const char* name;
  Act act;
  Archive archive;
};

const SorterCase kSorterCases[] = {
    {"writes late", Act::kWritesLate, Archive::kMadeByTheRun},
    {"replaces the list", Act::kReplacesTheList, Archive::kMadeByTheRun},
    {"plants the archive copy", Act::kPlantsTheArchiveCopy, Archive::kMadeByTheRun},
    {"plants the archive copy, archive open to all", Act::kPlantsTheArchiveCopy,
     Archive::kOpenToAll},
    {"plants temporaries", Act::kPlantsTemporaries, Archive::kOpenToAll},
};

// The programs' temporary names another account may plant.
const char* const kTemporaries[] = {kLateListTemporary, "HTTP.txt.rewrite-tmp",
                                    "Old_CProxies/partial-copy.tmp"};

// The archive copy's name that the undo record in the folder announces,
// "" when there is none.
std::string AnnouncedCopy(const FakePlatform& os) {
  const std::string record = os.Get(kJournalFile);
  const size_t at = record.find("\narchive ");
  if (at == std::string::npos) return "";
  const size_t start = at + 9;
  return record.substr(start, record.find('\n', start) - start);
}

// The name the first list's file has now.
std::string FileOfTheList(const FakePlatform& os) {
  if (os.Has(kTakenList)) return kTakenList;
  if (os.Has(kIncomingList)) return kIncomingList;
  std::vector<std::string> copies = os.List(kArchiveFolder);
  for (const std::string& copy : copies) {
    const std::string name = std::string(kArchiveFolder) + "/" + copy;
    if (os.Get(name).rfind(kFirst, 0) == 0) return name;
  }
  return "";
}

struct Accounts {
  const char* name;
  uint32_t disturbed;
  uint32_t next;
  // The incoming list's owner: the folder's, or a checker's own account.
  uint32_t list_owner = FakePlatform::kOwner;
};
const Accounts kAccounts[] = {{"owner", FakePlatform::kOwner, FakePlatform::kOwner},
                              {"root, then the owner", FakePlatform::kRoot, FakePlatform::kOwner},
                              {"root on a checker's list, then the owner", FakePlatform::kRoot,
                               FakePlatform::kOwner, FakePlatform::kOther}};

void PrepareSorterFolder(const FolderKind& kind, const SorterCase& c, const Accounts& accounts,
                         FakePlatform* os) {
  os->SetFolderKind(kind);
  os->SetOwner("", FakePlatform::kOwner, 01777);
  os->Put("HTTP.txt", "old\r\n");
  os->Put("BattleNet.txt", "");
  EXPECT_TRUE(os->PutAs(accounts.list_owner, kIncomingList, kFirst));
  if (c.archive == Archive::kOpenToAll) {
    os->MakeFolder(kArchiveFolder);
    os->SetOwner(kArchiveFolder, FakePlatform::kOwner, 01777);
  }
  os->PutOutside(kOutside, "keep\r\n");
  os->RunAs(accounts.disturbed);
}

// Unhindered sorter runs, one at least (its recovery finishes what the
// disturbed run left), until no list is left.
::testing::AssertionResult SortEverything(FakePlatform* os) {
  for (int run = 0; run == 0 || (run < 4 && (os->Has(kIncomingList) || os->Has(kTakenList)));
       ++run) {
    std::vector<std::string> warnings;
    const Status sorted = SorterRun(*os, &warnings);
    if (!sorted.ok()) return ::testing::AssertionFailure() << "next run: " << sorted.ToString();
  }
  if (os->Has(kIncomingList) || os->Has(kTakenList)) {
    return ::testing::AssertionFailure() << "a list is still in place";
  }
  return ::testing::AssertionSuccess();
}

// The folder holds only its own files; the archive holds whole lists (and
// what was planted, untouched); nothing outside it changed.
::testing::AssertionResult IsCleanAndWhole(const FakePlatform& os,
                                           const std::map<std::string, std::string>& outside,
                                           const std::vector<std::string>& whole_lists,
                                           const std::vector<std::string>& planted) {
  for (const std::string& name : os.List()) {
    bool own = name == kArchiveFolder;
    for (const char* category : kCategories) own = own || name == category;
    if (!own) return ::testing::AssertionFailure() << "left in the folder: " << name;
  }
  for (const std::string& copy : os.List(kArchiveFolder)) {
    const std::string name = std::string(kArchiveFolder) + "/" + copy;
    const bool was_planted =
        std::find(planted.begin(), planted.end(), name) != planted.end();
    // Where a rename cannot refuse to replace, a file planted between the
    // look and the rename is replaced by the list.
    if (was_planted && os.Get(name) == kPlanted) continue;
    if (copy.rfind("CP_", 0) != 0) return ::testing::AssertionFailure() << "left: " << name;
    if (std::find(whole_lists.begin(), whole_lists.end(), os.Get(name)) == whole_lists.end()) {
      return ::testing::AssertionFailure()
             << "archive copy " << copy << " is not a list: [" << OneLine(os.Get(name)) << "]";
    }
  }
  for (const auto& [path, contents] : os.Everything()) {
    if (path.rfind(FakePlatform::ProgramDir(), 0) == 0) continue;
    if (!outside.count(path) || outside.at(path) != contents) {
      return ::testing::AssertionFailure() << "touched outside the folder: " << path;
    }
  }
  for (const auto& [path, contents] : outside) {
    if (!os.Everything().count(path)) return ::testing::AssertionFailure() << "gone: " << path;
  }
  return ::testing::AssertionSuccess();
}

// Each entry of `entries` is in the category files exactly `times` times;
// every line there is one of the lists' or the old one.
::testing::AssertionResult EntriesAre(const std::map<std::string, int>& count,
                                      const std::vector<std::string>& entries, int times,
                                      const char* list) {
  for (const std::string& entry : entries) {
    const int found = count.count(entry) ? count.at(entry) : 0;
    if (found != times) {
      return ::testing::AssertionFailure()
             << list << " entry " << entry << " is in the lists " << found << " times, want "
             << times;
    }
  }
  return ::testing::AssertionSuccess();
}

bool InSomeArchiveCopy(const FakePlatform& os, const std::string& part) {
  for (const std::string& copy : os.List(kArchiveFolder)) {
    if (os.Get(std::string(kArchiveFolder) + "/" + copy).find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool IsAnArchiveCopy(const FakePlatform& os, const std::string& list) {
  for (const std::string& copy : os.List(kArchiveFolder)) {
    if (os.Get(std::string(kArchiveFolder) + "/" + copy) == list) return true;
  }
  return false;
}

// Whether the sweep should stop: a fault shows in many pairs, and a few
// tell it.
bool TooManyFailures() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
         40;
}

// One disturbed sorter run and the runs after it.
void RunSorterPair(const FolderKind& kind, const SorterCase& c, const Accounts& accounts,
                   const Pair& pair) {
  FakePlatform os;
  PrepareSorterFolder(kind, c, accounts, &os);
  const std::map<std::string, std::string> outside = {{kOutside, "keep\r\n"}};
  bool acted = false;
  bool first_replaced = false;
  int writer = -1;
  std::vector<std::string> planted;
  os.SetHook([&](FakePlatform& fake, int call) {
    if (call != pair.n) return;
    switch (c.act) {
      case Act::kWritesLate: {
        const std::string file = FileOfTheList(fake);
        if (file.empty()) return;
        writer = fake.OpenElsewhere(file);
        fake.WriteElsewhere(writer, kLate);
        fake.CloseElsewhere(writer);
        break;
      }
      case Act::kReplacesTheList:
        // Before the run took the list, the checker's new list is all
        // there is to sort.
        first_replaced = fake.Get(kIncomingList) == kFirst;
        fake.Put(kIncomingList, kReplacement);
        break;
      case Act::kPlantsTheArchiveCopy: {
        const std::string copy = AnnouncedCopy(fake);
        if (copy.empty()) return;
        const std::string name = std::string(kArchiveFolder) + "/" + copy;
        if (!fake.PutAs(FakePlatform::kOther, name, kPlanted)) return;
        planted.push_back(name);
        break;
      }
      case Act::kPlantsTemporaries:
        for (const char* name : kTemporaries) fake.PutAs(FakePlatform::kOther, name, kPlanted);
        break;
    }
    acted = true;
  });
  Arm(pair.fault, pair.m, &os);
  std::vector<std::string> warnings;
  const Status first = SorterRun(os, &warnings);
  const bool stopped = os.crashed() || !first.ok();
  const bool late_unseen =
      c.act == Act::kWritesLate && writer >= 0 && os.LastLookAt(writer) < pair.n;
  Settle(pair.fault, &os);
  if (!acted) return;  // nothing to pair: the single-fault sweeps have it
  os.RunAs(accounts.next);
  ASSERT_TRUE(SortEverything(&os)) << "first run: " << first.ToString();

  const std::map<std::string, int> count = CountLines(os);
  EXPECT_TRUE(EntriesAre(count, EntriesOf(kFirst), first_replaced ? 0 : 1, "first"))
      << first.ToString();
  EXPECT_EQ(count.count("old") ? count.at("old") : 0, 1);
  std::vector<std::string> whole = {kFirst};
  if (c.act == Act::kReplacesTheList) {
    EXPECT_TRUE(EntriesAre(count, EntriesOf(kReplacement), 1, "replacement"))
        << first.ToString();
    whole.push_back(kReplacement);
  }
  if (c.act == Act::kWritesLate) {
    whole.push_back(kFirst + kLate);
    whole.push_back(kLate);
    // Late lines are sorted once. Only a write after the run's last look
    // at the list may leave them unsorted, in the list's archive copy; or a
    // run that stopped after it archived the list by a copy and deleted
    // the list's file, before they were a list of their own: once that
    // list has its archive copy, that copy is its commit.
    const std::vector<std::string> late = EntriesOf(kLate);
    const bool sorted = count.count(late[0]) && count.at(late[0]) > 0;
    const bool archived_alone = IsAnArchiveCopy(os, kLate);
    if (sorted || !(late_unseen || (stopped && kind.cross_device && !archived_alone))) {
      EXPECT_TRUE(EntriesAre(count, late, 1, "late")) << first.ToString();
    } else {
      EXPECT_TRUE(EntriesAre(count, late, 0, "late")) << first.ToString();
      if (!kind.cross_device) {
        EXPECT_TRUE(InSomeArchiveCopy(os, kLate)) << first.ToString();
      }
    }
  }
  size_t known = 0;
  for (const auto& [line, times] : count) {
    (void)times;
    for (const std::string& list : {kFirst, kLate, kReplacement}) {
      const std::vector<std::string> entries = EntriesOf(list);
      known += std::count(entries.begin(), entries.end(), line);
    }
  }
  EXPECT_EQ(known + 1, count.size()) << "a line that is no entry of a list";
  EXPECT_TRUE(IsCleanAndWhole(os, outside, whole, planted)) << first.ToString();
}

// The calls of an unhindered sorter run in that setting.
int SorterCalls(const FolderKind& kind, const SorterCase& c, const Accounts& accounts) {
  FakePlatform os;
  PrepareSorterFolder(kind, c, accounts, &os);
  std::vector<std::string> warnings;
  EXPECT_TRUE(SorterRun(os, &warnings).ok());
  return os.calls();
}

TEST(PairSweepTest, SorterRunDisturbedThenStoppedLosesAndDoublesNothing) {
  std::mt19937 random(20261225);
  size_t ran = 0;
  size_t square = 0;
  for (const SorterCase& c : kSorterCases) {
    for (const FolderKind& kind : kKinds) {
      for (const Accounts& accounts : kAccounts) {
        // Root on a local disk only: the accounts change nothing else; but
        // root's copy of a checker's list (the archive on another disk)
        // belongs to the checker.
        const FolderKind& roots_kind =
            accounts.list_owner == FakePlatform::kOwner ? kKinds[0] : kKinds[2];
        if (accounts.disturbed == FakePlatform::kRoot && &kind != &roots_kind) continue;
        // A late write runs more calls (a second round): up to twice as many.
        const int calls = SorterCalls(kind, c, accounts) * (c.act == Act::kWritesLate ? 2 : 1);
        for (const Pair& pair : SamplePairs(calls, kSorterPairs, &random, &square)) {
          SCOPED_TRACE(std::string(c.name) + ", " + kind.name + ", as " + accounts.name +
                       ", acts at call " + std::to_string(pair.n) + ", " + NameOf(pair.fault) +
                       (pair.fault == Fault::kNone ? "" : " at call " + std::to_string(pair.m)));
          RunSorterPair(kind, c, accounts, pair);
          ++ran;
          if (HasFatalFailure() || TooManyFailures()) return;
        }
      }
    }
  }
  std::printf("sorter pairs run: %zu of %zu\n", ran, square);
  RecordProperty("pairs", static_cast<int>(ran));
  RecordProperty("square", static_cast<int>(square));
}

// ---- Mellick ----

// A folder before a pass: lists to rewrite whole, two to rewrite at their
// end only, one clean already. Judging those two on threads, a pass
// guesses where their end begins, and makes its record meanwhile: at the
// empty line in their second half; right for HTTP.txt, and for
// BattleNet.txt too late.
std::string Addresses(const char* prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + ":80\r\n";
  return text;
}
model::Files DeduplicatorFolder() {
  return {{"Denied_Socks.txt", "a\r\nA\r\n\r\nb\r\nk~~\r\nk~~\r\n"},
          {"IPBanned.txt", "clean\r\nfile\r\n\r\n"},
          {"BattleNet.txt", Addresses("10.1.0.", 300) + "x\ry\r\nX\r\n" +
                                Addresses("10.2.0.", 10) + "\r\n" + Addresses("10.3.0.", 5)},
          {"HTTP.txt", Addresses("10.0.0.", 300) + "\r\nnew:1\r\n10.0.0.3:80\r\nk~~\r\n\r\n"}};
}

// The folder after a pass, as the model leaves it; worked out once, for the
// literal model takes a while on lists of hundreds of lines.
const model::Files& DeduplicatorFolderCleaned() {
  static const model::Files cleaned = [] {
    model::Files files = DeduplicatorFolder();
    model::DeduplicatorPass(&files);
    return files;
  }();
  return cleaned;
}

// How the disturbed pass judges its lines: as a real pass does these small
// lists, on one thread (which hands the rewrite its lines once all are
// judged), or on threads in pieces of 64 bytes, while the rewrite is
// written and the record of an end made apart.
enum class Judging { kOneThread, kThreads };
const char* NameOf(Judging judging) {
  return judging == Judging::kOneThread ? "one thread" : "threads";
}
Status Pass(FakePlatform& os, Judging judging, std::vector<std::string>* warnings) {
  if (judging == Judging::kOneThread) return DeduplicatorRun(os, warnings);
  return CleanWithPlan(os, ThreadedPlan(), warnings);
}

// What another program does at call N of a pass.
enum class PassAct {
  // Another account plants files at the rewrites' temporary names.
  kPlantsTemporaries,
  // The checker leaves a new list, which the pass leaves alone.
  kLeavesAList,
  // A sorter run was killed at its appends; another account plants a file
  // at the archive copy's name its record announces, while the pass
  // recovers that run.
  kPlantsTheArchiveCopyOfAKilledSort,
};

const char* NameOf(PassAct act) {
  switch (act) {
    case PassAct::kPlantsTemporaries: return "plants temporaries";
    case PassAct::kLeavesAList: return "leaves a list";
    case PassAct::kPlantsTheArchiveCopyOfAKilledSort: return "plants a killed sort's copy";
  }
  return "";
}

// The list of the killed sort: a "~~" line shows if it is sorted twice,
// as the pass keeps such repeats.
const std::string kKeptList = kFirst + "k~~p1\r\n";

// A sorter run killed at its second append, in a folder open to all whose
// Old_CProxies an earlier version made open to all as well.
void KillASortAtItsAppends(FakePlatform* os) {
  os->Put("HTTP.txt", "old\r\n");
  os->Put(kIncomingList, kKeptList);
  os->MakeFolder(kArchiveFolder);
  os->SetOwner(kArchiveFolder, FakePlatform::kOwner, 01777);
  int appends = 0;
  os->SetHook([&](FakePlatform& fake, int call) {
    if (std::string(fake.call_in_progress()) == "cannot open for appending" && ++appends == 2) {
      fake.CrashAt(call);
    }
  });
  std::vector<std::string> warnings;
  SorterRun(*os, &warnings);
  os->SetHook(nullptr);
  os->Reset();
  EXPECT_TRUE(os->Has(kJournalFile));
}

void RunDeduplicatorAfterAKilledSortPair(const Accounts& accounts, const Pair& pair) {
  FakePlatform os;
  os.SetOwner("", FakePlatform::kOwner, 01777);
  os.RunAs(accounts.disturbed);
  KillASortAtItsAppends(&os);
  std::vector<std::string> planted;
  os.SetHook([&](FakePlatform& fake, int call) {
    if (call != pair.n) return;
    const std::string copy = AnnouncedCopy(fake);
    if (copy.empty()) return;
    const std::string name = std::string(kArchiveFolder) + "/" + copy;
    if (fake.PutAs(FakePlatform::kOther, name, kPlanted)) planted.push_back(name);
  });
  Arm(pair.fault, pair.m, &os);
  std::vector<std::string> warnings;
  const Status first = DeduplicatorRun(os, &warnings);
  Settle(pair.fault, &os);
  if (planted.empty()) return;
  os.RunAs(accounts.next);
  const Status next = DeduplicatorRun(os, &warnings);
  ASSERT_TRUE(next.ok()) << next.ToString() << "; first pass: " << first.ToString();
  ASSERT_TRUE(SortEverything(&os));
  const std::map<std::string, int> count = CountLines(os);
  EXPECT_TRUE(EntriesAre(count, EntriesOf(kKeptList), 1, "killed sort's")) << first.ToString();
  EXPECT_TRUE(IsCleanAndWhole(os, {}, {kKeptList}, planted)) << first.ToString();
}

void RunDeduplicatorPair(PassAct act, Judging judging, const Accounts& accounts,
                         const Pair& pair) {
  const model::Files before = DeduplicatorFolder();
  const model::Files& cleaned = DeduplicatorFolderCleaned();
  FakePlatform os;
  os.SetOwner("", FakePlatform::kOwner, 01777);
  for (const auto& [name, contents] : before) os.Put(name, contents);
  os.PutOutside(kOutside, "keep\r\n");
  const std::map<std::string, std::string> outside = {{kOutside, "keep\r\n"}};
  os.RunAs(accounts.disturbed);
  bool acted = false;
  os.SetHook([&](FakePlatform& fake, int call) {
    if (call != pair.n) return;
    if (act == PassAct::kLeavesAList) {
      fake.Put(kIncomingList, kReplacement);
    } else {
      for (const char* name : kCategories) {
        fake.PutAs(FakePlatform::kOther, std::string(name) + ".rewrite-tmp", kPlanted);
      }
    }
    acted = true;
  });
  Arm(pair.fault, pair.m, &os);
  std::vector<std::string> warnings;
  const Status first = Pass(os, judging, &warnings);
  Settle(pair.fault, &os);
  if (!acted) return;
  // Each list is its old or its new self (a kill may show a tail rewrite
  // part-way, until the next pass puts it right).
  if (pair.fault != Fault::kKilled) {
    for (const auto& [name, contents] : before) {
      EXPECT_TRUE(os.Get(name) == contents || os.Get(name) == cleaned.at(name))
          << name << ": " << first.ToString();
    }
  }
  os.RunAs(accounts.next);
  // The next pass finishes the job; the sorter run after it sorts the list.
  const Status next = DeduplicatorRun(os, &warnings);
  ASSERT_TRUE(next.ok()) << next.ToString() << "; first pass: " << first.ToString();
  for (const auto& [name, contents] : cleaned) {
    if (name != "archive") {
      EXPECT_EQ(os.Get(name), contents) << name;
    }
  }
  if (act == PassAct::kLeavesAList) {
    ASSERT_TRUE(SortEverything(&os));
    const std::map<std::string, int> count = CountLines(os);
    EXPECT_TRUE(EntriesAre(count, EntriesOf(kReplacement), 1, "new"));
    EXPECT_TRUE(IsCleanAndWhole(os, outside, {kReplacement}, {}));
  } else {
    EXPECT_TRUE(IsCleanAndWhole(os, outside, {}, {}));
  }
}

int DeduplicatorCalls(PassAct act, Judging judging, const Accounts& accounts) {
  FakePlatform os;
  os.SetOwner("", FakePlatform::kOwner, 01777);
  os.RunAs(accounts.disturbed);
  if (act == PassAct::kPlantsTheArchiveCopyOfAKilledSort) {
    KillASortAtItsAppends(&os);
  } else {
    for (const auto& [name, contents] : DeduplicatorFolder()) os.Put(name, contents);
  }
  std::vector<std::string> warnings;
  EXPECT_TRUE(Pass(os, judging, &warnings).ok());
  return os.calls();
}

TEST(PairSweepTest, DeduplicatorPassDisturbedThenStoppedKeepsOldOrNew) {
  std::mt19937 random(20261226);
  size_t ran = 0;
  size_t square = 0;
  for (PassAct act : {PassAct::kPlantsTemporaries, PassAct::kLeavesAList,
                      PassAct::kPlantsTheArchiveCopyOfAKilledSort}) {
    // The killed sort's recovery comes before any judging.
    const bool killed_sort = act == PassAct::kPlantsTheArchiveCopyOfAKilledSort;
    for (Judging judging : {Judging::kOneThread, Judging::kThreads}) {
      if (killed_sort && judging == Judging::kThreads) continue;
      for (const Accounts& accounts : kAccounts) {
        // A pass sorts no list: whose list it is changes nothing.
        if (accounts.list_owner != FakePlatform::kOwner) continue;
        const int calls = DeduplicatorCalls(act, judging, accounts);
        for (const Pair& pair : SamplePairs(calls, kDeduplicatorPairs, &random, &square)) {
          SCOPED_TRACE(std::string(NameOf(act)) + ", on " + NameOf(judging) + ", as " +
                       accounts.name + ", acts at call " + std::to_string(pair.n) + ", " +
                       NameOf(pair.fault) +
                       (pair.fault == Fault::kNone ? "" : " at call " + std::to_string(pair.m)));
          if (killed_sort) {
            RunDeduplicatorAfterAKilledSortPair(accounts, pair);
          } else {
            RunDeduplicatorPair(act, judging, accounts, pair);
          }
          ++ran;
          if (HasFatalFailure() || TooManyFailures()) return;
        }
      }
    }
  }
  std::printf("deduplicator pairs run: %zu of %zu\n", ran, square);
  RecordProperty("pairs", static_cast<int>(ran));
  RecordProperty("square", static_cast<int>(square));
}

}  // namespace
