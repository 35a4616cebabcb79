// The programs' records (Sorvane.undo, <file>.tail-undo) as the folder's
// accounts meet them, on the in-memory platform: a run of one account
// killed, the next run by another; records of accounts that are not
// trusted; records the disk damaged; a rollback meeting a file that is no
// longer the one its run created, or a list behind a link it does not
// follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/base/file_names.h"
#include "common/durable/checksum.h"
#include "common/durable/head_mark.h"
#include "common/durable/record_file.h"
#include "common/run/program.h"
#include "dedup/deduplicator.h"
#include "sorter/sorter_run.h"
#include "tests/fake_platform.h"
#include "tests/model.h"

namespace {

constexpr uint32_t kOwner = FakePlatform::kOwner;
constexpr uint32_t kRoot = FakePlatform::kRoot;
constexpr uint32_t kOther = FakePlatform::kOther;

const std::string kJournal = "Sorvane.undo";
const std::string kTailRecord = "HTTP.txt.tail-undo";

// Before a sorter run: every category file present but IPBanned.txt,
// which the run creates.
model::Files SorterFolder() {
  return {{"CProxies.txt", "h1~*\r\nb1\r\ni1*\r\nd1x\r\nk~~1\r\nk~~1\r\n"},
          {"HTTP.txt", "old h\r\n"},
          {"BattleNet.txt", "old b\r\n"},
          {"Denied_Socks.txt", "old d\r\n"}};
}

// Before a pass whose only work is the end of HTTP.txt: a clean list with
// a sorter run's block after it.
model::Files TailFolder() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "10.0.0." + std::to_string(i) + ":80\r\n";
  return {{"HTTP.txt", text + "\r\nnew:1\r\n10.0.0.3:80\r\nk~~\r\n\r\n"}};
}

struct Outcome {
  Status status;
  std::vector<std::string> warnings;
};

Outcome Sort(FakePlatform* os) {
  Outcome outcome;
  outcome.status = SorterRun(*os, &outcome.warnings);
  return outcome;
}

Outcome Clean(FakePlatform* os) {
  Outcome outcome;
  outcome.status = DeduplicatorRun(*os, &outcome.warnings);
  return outcome;
}

// Every file of the folder and of its archive folder, by name.
std::map<std::string, std::string> AllFiles(const FakePlatform& os) {
  std::map<std::string, std::string> files;
  for (const std::string& name : os.List()) {
    if (!os.IsFolder(name)) {
      files[name] = os.Get(name);
      continue;
    }
    for (const std::string& inner : os.List(name)) files[name + "/" + inner] = os.Get(name + "/" + inner);
  }
  return files;
}

// The folder a complete sorter run and the pass it starts leave.
std::map<std::string, std::string> ChainDone(const model::Files& before) {
  model::Files done = before;
  model::SorterRun(&done);
  model::DeduplicatorPass(&done);
  std::map<std::string, std::string> files;
  for (const auto& [name, contents] : done) {
    if (name != "archive") files[name] = contents;
  }
  return files;
}

// The folder a complete pass leaves.
std::map<std::string, std::string> PassDone(const model::Files& before) {
  model::Files done = before;
  model::DeduplicatorPass(&done);
  return {done.begin(), done.end()};
}

// Archive copies carry the run's tick count in their names: the folder
// without them, and their contents apart.
std::map<std::string, std::string> WithoutArchive(std::map<std::string, std::string> files,
                                                  std::vector<std::string>* copies = nullptr) {
  for (auto it = files.begin(); it != files.end();) {
    if (it->first.rfind(std::string(kArchiveFolder) + "/", 0) == 0) {
      if (copies != nullptr) copies->push_back(it->second);
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  return files;
}

void Place(const model::Files& files, FakePlatform* os) {
  for (const auto& [name, contents] : files) os->Put(name, contents);
}

using Program = Outcome (*)(FakePlatform*);

// Which of the folders a kill leaves with the record in it are handed on.
enum class Left {
  kListPartWayChanged,  // a list changed, and nothing archived yet
  kAnyWay,              // the record cut short or whole, before or after the commit
};

// Kills `run` (the process dies; what it wrote stays in the cache) at each
// of its calls in turn, as `account`, and hands each folder left with the
// record `record` in it, and as `left` says, to `then`. Returns how many
// there were.
// `folder_of_roots`: the program directory belongs to root, and everyone
// may write to it, but only owners remove their files (01777).
int ForEachKillWithRecord(const model::Files& before, uint32_t account, Program run,
                          const std::string& record,
                          const std::function<void(FakePlatform&, int)>& then,
                          bool folder_of_roots = false,
                          Left left = Left::kListPartWayChanged) {
  auto prepare = [&](FakePlatform* os) {
    Place(before, os);
    if (folder_of_roots) os->SetOwner("", kRoot, 01777);
    os->RunAs(account);
  };
  int calls = 0;
  {
    FakePlatform os;
    prepare(&os);
    EXPECT_TRUE(run(&os).status.ok());
    calls = os.calls();
  }
  int found = 0;
  for (int n = 1; n <= calls; ++n) {
    FakePlatform os;
    prepare(&os);
    os.CrashAt(n);
    run(&os);
    os.Reset();
    bool changed = false;
    for (const auto& [name, contents] : before) {
      changed = changed || (name != "CProxies.txt" && os.Get(name) != contents);
    }
    if (!os.Has(record)) continue;
    if (left == Left::kListPartWayChanged && (!changed || !os.List(kArchiveFolder).empty())) {
      continue;
    }
    SCOPED_TRACE("killed at call " + std::to_string(n));
    ++found;
    then(os, n);
  }
  return found;
}

struct Turn {
  const char* name;
  const std::string* record;
  uint32_t killed;
  uint32_t recovering;
};

class AccountTurnTest : public ::testing::TestWithParam<Turn> {};

TEST_P(AccountTurnTest, RunOfOneAccountKilledIsFinishedByTheOther) {
  // The record is acted on by the other account: a list cut by a tail
  // rewrite gets its old end back, and a sorter run's blocks are rolled
  // back and appended once.
  const Turn turn = GetParam();
  const bool sorter = *turn.record == kJournal;
  const model::Files before = sorter ? SorterFolder() : TailFolder();
  const auto done = sorter ? ChainDone(before) : PassDone(before);
  const int kills = ForEachKillWithRecord(
      before, turn.killed, sorter ? Sort : Clean, *turn.record, [&](FakePlatform& os, int) {
        os.RunAs(turn.recovering);
        Outcome first = sorter ? Sort(&os) : Clean(&os);
        ASSERT_TRUE(first.status.ok()) << first.status.ToString();
        EXPECT_TRUE(first.warnings.empty()) << first.warnings.front();
        if (sorter) {
          ASSERT_TRUE(Clean(&os).status.ok());
        }
        std::vector<std::string> copies;
        EXPECT_EQ(WithoutArchive(AllFiles(os), &copies), done);
        if (sorter) {
          EXPECT_EQ(copies, std::vector<std::string>{before.at("CProxies.txt")});
        }
        // What the other account's run created stays usable by the
        // folder's owner.
        for (const auto& [name, contents] : AllFiles(os)) EXPECT_EQ(os.OwnerOf(name), kOwner) << name;
      });
  EXPECT_GT(kills, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Records, AccountTurnTest,
    ::testing::Values(Turn{"UndoRecordOwnerThenRoot", &kJournal, kOwner, kRoot},
                      Turn{"UndoRecordRootThenOwner", &kJournal, kRoot, kOwner},
                      Turn{"TailRecordOwnerThenRoot", &kTailRecord, kOwner, kRoot},
                      Turn{"TailRecordRootThenOwner", &kTailRecord, kRoot, kOwner}),
    [](const ::testing::TestParamInfo<Turn>& turn) { return turn.param.name; });

// Each record, with the run that leaves it.
struct RecordKind {
  const char* name;
  const std::string* record;
};

class RecordTest : public ::testing::TestWithParam<RecordKind> {
 protected:
  bool sorter() const { return *GetParam().record == kJournal; }
  model::Files Before() const { return sorter() ? SorterFolder() : TailFolder(); }
  Program ProgramOf() const { return sorter() ? Sort : Clean; }
  const std::string& Record() const { return *GetParam().record; }

  // The run of the program stops with one line naming the record and
  // saying `why`, and changes nothing at all.
  void ExpectStopsAndChangesNothing(FakePlatform& os, const std::string& why) {
    const auto files = AllFiles(os);
    Outcome outcome = ProgramOf()(&os);
    ASSERT_FALSE(outcome.status.ok());
    const std::string line = outcome.status.ToString();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(FakePlatform::PathOf(Record())), std::string::npos) << line;
    EXPECT_NE(line.find(why), std::string::npos) << line;
    EXPECT_TRUE(outcome.warnings.empty());
    EXPECT_EQ(AllFiles(os), files);
    EXPECT_TRUE(os.started().empty());
  }
};

INSTANTIATE_TEST_SUITE_P(Records, RecordTest,
                         ::testing::Values(RecordKind{"UndoRecord", &kJournal},
                                           RecordKind{"TailRecord", &kTailRecord}),
                         [](const ::testing::TestParamInfo<RecordKind>& kind) {
                           return kind.param.name;
                         });

TEST_P(RecordTest, RecordOfAnotherAccountStopsEveryRunAndIsKept) {
  // A record that belongs to an account which is neither the running
  // user, root nor the folder's owner (one that may write to the folder,
  // and planted it or wrote it in a run of its own) is never acted on,
  // by the owner nor by root. (Root runs only where that account may not
  // replace the owner's files: the folder is sticky for root's run.)
  const int kills = ForEachKillWithRecord(Before(), kOwner, ProgramOf(), Record(),
                                          [&](FakePlatform& os, int) {
                                            os.SetOwner(Record(), kOther, 0644);
                                            for (uint32_t account : {kOwner, kRoot}) {
                                              os.SetOwner("", kOwner,
                                                          account == kRoot ? 01777 : 0777);
                                              os.RunAs(account);
                                              ExpectStopsAndChangesNothing(os, "uid 1001");
                                            }
                                          });
  EXPECT_GT(kills, 0);
}

TEST_P(RecordTest, RecordOfRootInAFolderOfRootsStopsTheOwnerBeforeAnyChange) {
  // A folder of root's that everyone may write to, but where only owners
  // remove their files (sticky): root's record is trusted by the owner's
  // run, which could not remove it when done (or, for a record private to
  // root, not even read it), so it changes nothing; root's next run
  // finishes the job.
  const model::Files before = Before();
  const int kills = ForEachKillWithRecord(
      before, kRoot, ProgramOf(), Record(), [&](FakePlatform& os, int) {
        ASSERT_EQ(os.OwnerOf(Record()), kRoot);
        os.RunAs(kOwner);
        ExpectStopsAndChangesNothing(os, sorter() ? "may not remove it" : "cannot open it");
        os.RunAs(kRoot);
        Outcome outcome = ProgramOf()(&os);
        ASSERT_TRUE(outcome.status.ok()) << outcome.status.ToString();
        if (sorter()) {
          ASSERT_TRUE(Clean(&os).status.ok());
        }
        EXPECT_EQ(WithoutArchive(AllFiles(os)), sorter() ? ChainDone(before) : PassDone(before));
      },
      /*folder of root's*/ true);
  EXPECT_GT(kills, 0);
}

TEST_P(RecordTest, ListNumberedAfreshIsPutBackAndAnotherFileIsLeftAlone) {
  // A kill leaves a list part-way changed. Before the next run, the file
  // system numbers every file afresh (FAT after a remount): the list is
  // still the one the record names, by its head, and the recovery does
  // just what it does where the numbers stay. Or a user puts another file
  // in its place: that one is left as it is, with a warning.
  const model::Files before = Before();
  const std::string kUsersFile = "user:1\r\nuser:2\r\n";
  const std::string dir = FakePlatform::ProgramDir();
  const int kills = ForEachKillWithRecord(before, kOwner, ProgramOf(), Record(),
                                          [&](FakePlatform& killed, int n) {
    for (bool replaced : {true, false}) {
      SCOPED_TRACE(replaced ? "replaced" : "numbered afresh");
      FakePlatform os;
      Place(before, &os);
      os.CrashAt(n);
      ProgramOf()(&os);
      os.Reset();
      ASSERT_EQ(AllFiles(os), AllFiles(killed));
      os.Remount();
      std::string changed;
      for (const auto& [name, contents] : before) {
        if (name != "CProxies.txt" && os.Get(name) != contents) changed = name;
      }
      if (replaced) {
        os.Erase(changed);
        os.Put(changed, kUsersFile);
      }
      std::vector<std::string> warnings;
      const Status recovered = RecoverInterruptedWork(os, dir, &warnings);
      ASSERT_TRUE(recovered.ok()) << recovered.ToString();
      EXPECT_FALSE(os.Has(Record()));
      if (replaced) {
        EXPECT_EQ(os.Get(changed), kUsersFile);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
          return w.find(changed + " is no longer the file") != std::string::npos ||
                 w.find(changed + " alone: it is no longer the file") != std::string::npos;
        })) << testing::PrintToString(warnings);
      } else {
        // As the same recovery leaves them where the numbers stayed.
        EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
        std::vector<std::string> unused;
        ASSERT_TRUE(RecoverInterruptedWork(killed, dir, &unused).ok());
        EXPECT_EQ(AllFiles(os), AllFiles(killed));
      }
    }
  });
  EXPECT_GT(kills, 0);
}

// A byte of a record changed so that its body still parses (a length of
// the undo record one less; a byte of the old end another), or a digit of
// the length its header gives.
struct Damage {
  const char* name;
  std::function<void(std::string*)> apply;
  const char* why;
};

void DamageBody(std::string* record) {
  const size_t header_end = record->find('\n');
  if (record->find("append HTTP.txt ") != std::string::npos) {
    const size_t line_end = record->find('\n', record->find("append HTTP.txt "));
    char& last_digit = (*record)[line_end - 1];
    last_digit = last_digit == '0' ? '1' : static_cast<char>(last_digit - 1);
  } else {
    const size_t old_end_starts = record->find('\n', header_end + 1) + 1;
    (*record)[old_end_starts] ^= 0x20;
  }
}

void DamageLength(std::string* record) {
  // "<title> <length> <check> <check>": the length is the third word from
  // the end of the header line.
  const size_t header_end = record->find('\n');
  size_t at = record->rfind(' ', record->rfind(' ', record->rfind(' ', header_end) - 1) - 1) + 1;
  (*record)[at] = (*record)[at] == '9' ? '1' : static_cast<char>((*record)[at] + 1);
}

TEST_P(RecordTest, DamagedRecordIsReportedAndNothingOfItIsPlayedBack) {
  const Damage damages[] = {{"a body that still parses", DamageBody, "is damaged"},
                            {"a length in the header", DamageLength, "is damaged"}};
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const int kills =
        ForEachKillWithRecord(Before(), kOwner, ProgramOf(), Record(), [&](FakePlatform& os, int) {
          std::string record = os.Get(Record());
          damage.apply(&record);
          os.Put(Record(), record);
          ExpectStopsAndChangesNothing(os, damage.why);
          // Still so on the next run.
          ExpectStopsAndChangesNothing(os, damage.why);
        });
    EXPECT_GT(kills, 0);
  }
}

TEST_P(RecordTest, LinkFolderOrPipeAtARecordsNameStopsTheRunAndStays) {
  // (The in-memory platform has no pipes; a folder stands for any name
  // that is not a regular file.)
  FakePlatform os;
  Place(Before(), &os);
  os.MakeFolder(Record());
  ExpectStopsAndChangesNothing(os, "it is a folder");
  EXPECT_TRUE(os.IsFolder(Record()));
}

TEST_P(RecordTest, RecordTheKilledRunStillHoldsIsRemovedOnceTheShareLetsItGo) {
  // A share through FUSE gives up the handle of a killed run a moment after
  // the run has ended, and refuses to remove the file until then: the next
  // run meets its record still held open. It waits for it, and a record
  // held for good stops the run with one line, as a failure, not as a run
  // put off, and loses nothing.
  const model::Files before = Before();
  const auto done = sorter() ? ChainDone(before) : PassDone(before);
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "let go after two waits" : "held for good");
    const int kills = ForEachKillWithRecord(
        before, kOwner, ProgramOf(), Record(),
        [&](FakePlatform& os, int) {
          os.SetNoRemovalWhileOpen(true);
          const int killed_run = os.OpenElsewhere(Record());
          bool held = true;
          if (let_go) {
            os.SetHook([&](FakePlatform& p, int) {
              if (held && p.slept_ms() >= 15) {
                p.CloseElsewhere(killed_run);
                held = false;
              }
            });
          }
          Outcome outcome = ProgramOf()(&os);
          os.SetHook(nullptr);
          if (!let_go) {
            ASSERT_FALSE(outcome.status.ok());
            EXPECT_FALSE(outcome.status.IsBusy());
            const std::string line = outcome.status.ToString();
            EXPECT_NE(line.find(FakePlatform::PathOf(Record())), std::string::npos) << line;
            EXPECT_NE(line.find("another program still holds it open"), std::string::npos)
                << line;
            EXPECT_LT(os.slept_ms(), 2000);
            EXPECT_TRUE(os.started().empty());
            // Once it is let go, the next run finishes the job.
            os.CloseElsewhere(killed_run);
            outcome = ProgramOf()(&os);
          }
          ASSERT_TRUE(outcome.status.ok()) << outcome.status.ToString();
          if (sorter()) {
            ASSERT_TRUE(Clean(&os).status.ok());
          }
          EXPECT_EQ(WithoutArchive(AllFiles(os)), done);
        },
        /*folder of root's*/ false, Left::kAnyWay);
    EXPECT_GT(kills, 0);
  }
}

// The next chain, after a rollback's list was replaced by another file:
// the run leaves `name` alone, with one warning, and the chain gives what
// it gives on `restored` (the folder before, with the other file there).
void ExpectChainLeavesAlone(FakePlatform* os, const std::string& name,
                            const model::Files& restored) {
  Outcome outcome = Sort(os);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.ToString();
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_NE(outcome.warnings[0].find(name + " alone"), std::string::npos) << outcome.warnings[0];
  ASSERT_TRUE(Clean(os).status.ok());
  EXPECT_EQ(WithoutArchive(AllFiles(*os)), ChainDone(restored));
}

TEST(RollBackTest, ListThatWasCreatedOrEmptyAndIsAnotherFileNowIsLeftAlone) {
  // A run that created IPBanned.txt, or found it empty, is killed; before
  // the next run another program (or the user, restoring a copy) puts a
  // new IPBanned.txt there. Such a list has no head to be told by: the
  // rollback cuts back or removes only the file the run appended to, and
  // the new one stays, with a warning, and gets the next run's block.
  for (const bool created : {true, false}) {
    SCOPED_TRACE(created ? "created by the run" : "empty before the run");
    model::Files before = SorterFolder();
    if (!created) before["IPBanned.txt"] = "";
    model::Files restored = before;
    restored["IPBanned.txt"] = "restored:1\r\n";
    const int kills =
        ForEachKillWithRecord(before, kOwner, Sort, kJournal, [&](FakePlatform& os, int) {
          ASSERT_TRUE(os.Has("IPBanned.txt"));
          os.Erase("IPBanned.txt");
          os.Put("IPBanned.txt", restored["IPBanned.txt"]);
          ExpectChainLeavesAlone(&os, "IPBanned.txt", restored);
        });
    EXPECT_GT(kills, 0);
  }
}

TEST(RollBackTest, ListReplacedAsTheRollbackOpensItIsLeftAlone) {
  // A run is killed with HTTP.txt appended to; as the next run's rollback
  // opens that list to cut it back, the user's editor saves a new version
  // of it (a new file at the name). The new file is not cut: the run
  // stops, keeping the record, and the run after it leaves the new file
  // alone, with a warning, and puts the rest back.
  const model::Files before = SorterFolder();
  const std::string edited = "edited by the user, longer than before\r\n";
  model::Files restored = before;
  restored["HTTP.txt"] = edited;
  const int kills =
      ForEachKillWithRecord(before, kOwner, Sort, kJournal, [&](FakePlatform& os, int) {
        if (os.Get("HTTP.txt") == before.at("HTTP.txt")) return;
        bool replaced = false;
        os.SetHook([&](FakePlatform& fake, int) {
          if (replaced || std::string(fake.call_in_progress()) != "cannot open for appending") {
            return;
          }
          replaced = true;
          fake.Erase("HTTP.txt");
          fake.Put("HTTP.txt", edited);
        });
        Outcome stopped = Sort(&os);
        os.SetHook(nullptr);
        ASSERT_TRUE(replaced);
        EXPECT_FALSE(stopped.status.ok());
        EXPECT_EQ(stopped.status.path(), FakePlatform::PathOf("HTTP.txt"))
            << stopped.status.ToString();
        EXPECT_EQ(os.Get("HTTP.txt"), edited);
        EXPECT_TRUE(os.Has(kJournal));
        os.Reset();
        ExpectChainLeavesAlone(&os, "HTTP.txt", restored);
      });
  EXPECT_GT(kills, 0);
}

TEST(RollBackTest, ListReplacedBeforeItsAppendGetsNoBlockTwice) {
  // HTTP.txt is replaced (an editor saving by rename) after the run planned
  // its appends; then a later call fails, or the power goes. The run must
  // not append to a file its record does not describe: the rollback would
  // leave that block, and the list, given back, would be appended again.
  // Only the sorter's lists are compared: a pass would hide a doubled
  // entry.
  model::Files edited = SorterFolder();
  edited["HTTP.txt"] = "edited h\r\n";
  model::Files want = edited;
  model::SorterRun(&want);
  for (const bool power_lost : {false, true}) {
    for (int later = 1; later <= 60; ++later) {
      SCOPED_TRACE((power_lost ? "power lost " : "failed ") + std::to_string(later) +
                   " calls after the replace");
      FakePlatform os;
      Place(SorterFolder(), &os);
      bool replaced = false;
      os.SetHook([&](FakePlatform& fake, int call) {
        if (replaced || std::string(fake.call_in_progress()) != "cannot open for appending") {
          return;
        }
        replaced = true;
        fake.Erase("HTTP.txt");
        fake.Put("HTTP.txt", edited["HTTP.txt"]);
        if (power_lost) {
          fake.CrashAt(call + later);
        } else {
          fake.FailAt(call + later);
        }
      });
      const Outcome disturbed = Sort(&os);
      os.SetHook(nullptr);
      ASSERT_TRUE(replaced);
      if (power_lost) {
        os.LosePower(/*undo_names=*/true);
      } else {
        os.Reset();
      }
      if (!disturbed.status.ok() || power_lost) {
        const Outcome next = Sort(&os);
        ASSERT_TRUE(next.status.ok()) << next.status.ToString();
      }
      for (const char* name : {"HTTP.txt", "BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"}) {
        EXPECT_EQ(os.Get(name), want[name]) << name;
      }
      EXPECT_FALSE(os.Has("CProxies.txt"));
    }
  }
}

TEST(RollBackTest, ListBehindALinkRootDoesNotFollowStopsRootsRecoveryAndKeepsTheRecord) {
  // HTTP.txt is the owner's link to a list on another disk. The owner's
  // run is killed with its blocks part-way appended. Root follows no
  // link of another user's, so cannot cut that list back: rolling back
  // the others alone and dropping the record would have the list's
  // entries appended twice. Root's recovery stops before it changes
  // anything, as a failure (not a run put off), and keeps the record;
  // the owner's next run puts every list back and sorts the list once.
  const std::string kTarget = "/disk2/http.txt";
  const model::Files before = SorterFolder();
  auto prepare = [&](FakePlatform* os) {
    for (const auto& [name, contents] : before) {
      if (name != "HTTP.txt") os->Put(name, contents);
    }
    os->PutOutside(kTarget, before.at("HTTP.txt"));
    os->PutLink("HTTP.txt", kTarget, kOwner);
  };
  model::Files done = before;
  model::SorterRun(&done);
  int calls = 0;
  {
    FakePlatform os;
    prepare(&os);
    ASSERT_TRUE(Sort(&os).status.ok());
    ASSERT_EQ(os.GetOutside(kTarget), done.at("HTTP.txt"));
    calls = os.calls();
  }
  int kills = 0;
  bool http_appended = false;
  for (int n = 1; n <= calls; ++n) {
    FakePlatform os;
    prepare(&os);
    os.CrashAt(n);
    Sort(&os);
    os.Reset();
    const std::string http = os.GetOutside(kTarget);
    bool changed = http != before.at("HTTP.txt");
    for (const auto& [name, contents] : before) {
      const bool list = name != "CProxies.txt" && name != "HTTP.txt";
      changed = changed || (list && os.Get(name) != contents);
    }
    if (!os.Has(kJournal) || !changed || !os.List(kArchiveFolder).empty()) continue;
    SCOPED_TRACE("killed at call " + std::to_string(n));
    ++kills;
    http_appended = http_appended || http != before.at("HTTP.txt");

    const auto files = AllFiles(os);
    os.RunAs(kRoot);
    const Outcome by_root = Sort(&os);
    ASSERT_FALSE(by_root.status.ok());
    EXPECT_FALSE(by_root.status.IsBusy());
    const std::string line = by_root.status.ToString();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    for (const std::string& part : {FakePlatform::PathOf("HTTP.txt"),
                                    std::string("belongs to another user"), kJournal}) {
      EXPECT_NE(line.find(part), std::string::npos) << line;
    }
    EXPECT_TRUE(by_root.warnings.empty()) << testing::PrintToString(by_root.warnings);
    EXPECT_EQ(AllFiles(os), files);
    EXPECT_EQ(os.GetOutside(kTarget), http);
    EXPECT_TRUE(os.started().empty());

    os.RunAs(kOwner);
    const Outcome by_owner = Sort(&os);
    ASSERT_TRUE(by_owner.status.ok()) << by_owner.status.ToString();
    EXPECT_TRUE(by_owner.warnings.empty()) << testing::PrintToString(by_owner.warnings);
    EXPECT_EQ(os.GetOutside(kTarget), done.at("HTTP.txt"));
    for (const auto& [name, contents] : done) {
      if (name == "HTTP.txt" || name == "archive") continue;
      EXPECT_EQ(os.Get(name), contents) << name;
    }
    EXPECT_FALSE(os.Has("CProxies.txt"));
    EXPECT_FALSE(os.Has(kJournal));
  }
  EXPECT_GT(kills, 0);
  EXPECT_TRUE(http_appended);
}

TEST(RollBackTest, RecordOfTheFirstFormIsStillPlayedBack) {
  // Left by an earlier version: no checks, created files by name.
  const model::Files before = SorterFolder();
  FakePlatform os;
  Place(before, &os);
  os.Append("HTTP.txt", "h1\r\n");
  os.Put("IPBanned.txt", "i1\r\n");
  platform::FileInfo http;
  platform::FileInfo incoming;
  ASSERT_TRUE(os.Stat(FakePlatform::PathOf("HTTP.txt"), &http).ok());
  ASSERT_TRUE(os.Stat(FakePlatform::PathOf("CProxies.txt"), &incoming).ok());
  os.Put(kJournal, "Sorvane undo record 1\narchive CP_x.txt\nincoming 1 " +
                       std::to_string(incoming.inode) + " " + std::to_string(incoming.size) +
                       " " + std::to_string(incoming.modified_ns) + "\nappend HTTP.txt 1 " +
                       std::to_string(http.inode) + " 7\ncreate IPBanned.txt\nend\n");
  os.Reset();
  Outcome outcome = Sort(&os);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.ToString();
  EXPECT_TRUE(outcome.warnings.empty());
  ASSERT_TRUE(Clean(&os).status.ok());
  EXPECT_EQ(WithoutArchive(AllFiles(os)), ChainDone(before));
}

// A tail record of the forms of earlier versions (this version's adds the
// head mark to the third, which the sweeps write and read) meets the
// list in each state a pass could have left it in (or a later sorter run
// after it): the old end comes back unless the record vouches for a new
// end that the list holds.
TEST(TailRecordTest, OldEndComesBackUnlessTheListHoldsTheNewEndTheRecordVouchesFor) {
  const std::string list = TailFolder().at("HTTP.txt");
  std::string clean;
  for (int i = 0; i < 40; ++i) clean += "10.0.0." + std::to_string(i) + ":80\r\n";
  const std::string old_end = list.substr(clean.size());
  const std::string new_end = "new:1\r\nk~~\r\n\r\n";
  const std::string later = "later:1\r\n\r\n";
  // The record's forms: the second (both ends), and the third without the
  // new end's part, with it, and with it cut short.
  enum class Form { kBothEnds, kOldEndOnly, kWithEnd, kWithEndCutShort };
  const struct {
    const char* name;
    Form form;
    std::string list;  // what the list holds when the record is found
    std::string done;  // what it holds after the next pass
  } kCases[] = {
      {"both ends, the new end part-way", Form::kBothEnds, clean + "new:1\r\n", clean + new_end},
      {"both ends, the new end and a later block", Form::kBothEnds, clean + new_end + later,
       model::CleanText(clean + new_end + later)},
      {"the old end only, the new end part-way", Form::kOldEndOnly, clean + "new:1\r\n",
       clean + new_end},
      {"the old end only, the list not cut yet", Form::kOldEndOnly, list, clean + new_end},
      {"with the end, the new end and a later block", Form::kWithEnd, clean + new_end + later,
       model::CleanText(clean + new_end + later)},
      {"with the end, the list part-way", Form::kWithEnd, clean + "new:1\r\nk~", clean + new_end},
      {"with the end cut short, the new end in place", Form::kWithEndCutShort, clean + new_end,
       clean + new_end},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform os;
    os.Put("HTTP.txt", list);
    platform::FileInfo http;
    ASSERT_TRUE(os.Stat(FakePlatform::PathOf("HTTP.txt"), &http).ok());
    const std::string identity = std::to_string(http.device) + " " + std::to_string(http.inode) +
                                 " " + std::to_string(clean.size()) + " " +
                                 std::to_string(old_end.size());
    const std::string path = FakePlatform::PathOf(kTailRecord);
    if (c.form == Form::kBothEnds) {
      ASSERT_TRUE(WriteRecordFile(os, path, /*shared=*/false, "Mellick tail record 2",
                                  identity + " " + std::to_string(new_end.size()) + "\n" +
                                      old_end + new_end)
                      .ok());
    } else {
      platform::File record(&os);
      const std::string numbers = identity + "\n";
      const std::string_view body[] = {numbers, old_end};
      ASSERT_TRUE(
          WriteRecordFile(os, path, /*shared=*/false, "Mellick tail record 3", body, &record).ok());
      if (c.form != Form::kOldEndOnly) {
        ASSERT_TRUE(AddRecordPart(os, &record, path, "Mellick tail end",
                                  std::to_string(new_end.size()) + " " +
                                      std::to_string(Crc32c(new_end)) + "\n")
                        .ok());
      }
      if (c.form == Form::kWithEndCutShort) {
        const std::string whole = os.Get(kTailRecord);
        os.Put(kTailRecord, whole.substr(0, whole.size() - 3));
      }
    }
    os.Rewrite("HTTP.txt", c.list);
    os.Reset();
    Outcome outcome = Clean(&os);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.ToString();
    EXPECT_TRUE(outcome.warnings.empty());
    EXPECT_EQ(os.Get("HTTP.txt"), c.done);
    EXPECT_EQ(os.List(), std::vector<std::string>{"HTTP.txt"});
  }
}

TEST(TailRecordTest, DamagedEndPartStopsTheRunAndIsKept) {
  const std::string list = TailFolder().at("HTTP.txt");
  FakePlatform os;
  os.Put("HTTP.txt", list);
  ASSERT_TRUE(Clean(&os).status.ok());
  os.LosePower(/*undo_names=*/true);  // the record's removal is undone
  ASSERT_TRUE(os.Has(kTailRecord));
  std::string record = os.Get(kTailRecord);
  const size_t end = record.rfind("Mellick tail end");
  ASSERT_NE(end, std::string::npos);
  record[record.size() - 2] = record[record.size() - 2] == '1' ? '2' : '1';
  os.Put(kTailRecord, record);
  const auto files = AllFiles(os);
  Outcome outcome = Clean(&os);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_NE(outcome.status.ToString().find("is damaged"), std::string::npos)
      << outcome.status.ToString();
  EXPECT_EQ(AllFiles(os), files);
}

// A run that copied its list to the archive and was stopped before it
// deleted the list and its record: the next run takes the file at the
// archive copy's name for the commit only when it is the list, by the
// record's size and checksum, and belongs to an account trusted with the
// folder or to the recorded list's own owner (root's copy of a checker's
// list is the checker's). Anything else there was planted (the archive
// folder is open to all here, as earlier versions made it in a folder open
// to all): the run is rolled back and the list sorted anew, keeping the
// planted file.
TEST(CommitTest, ArchiveCopyIsTheCommitOnlyWhenItIsTheRecordedList) {
  const std::string list = "h1~*\r\n";
  struct Case {
    const char* name;
    uint32_t copy_owner;
    std::string copy;
    // The record's form: 2 has no checksum, 3 no head marks, 4 no owner of
    // the list, 5 names `list_owner`.
    int form;
    std::string late;  // written to the list after it was read
    bool committed;
    // The copy is a second name of the list itself, which another account
    // (the checker's) owns.
    bool link_to_list = false;
    uint32_t list_owner = kOwner;
  };
  const Case cases[] = {
      {"the run's copy", kOwner, list, 3, "", true},
      {"root's copy", kRoot, list, 3, "", true},
      {"another account's copy of the list", kOther, list, 3, "", false},
      {"as long, other bytes", kOwner, "h2~*\r\n", 3, "", false},
      {"shorter", kOwner, "h1~*\r", 3, "", false},
      {"the run's copy, lines written late", kOwner, list, 3, "l1~*\r\n", true},
      {"a record of the second form, the run's copy", kOwner, list, 2, "", true},
      {"a record of the second form, another account's", kOther, list, 2, "", false},
      {"a link to the list, which another account owns", kOther, list, 3, "", false, true},
      {"the list's owner's copy", kOther, list, 5, "", true, false, kOther},
      {"the list's owner's copy, lines written late", kOther, list, 5, "l1~*\r\n", true, false,
       kOther},
      {"the list's owner's copy, other bytes", kOther, "h2~*\r\n", 5, "", false, false, kOther},
      {"another account's copy of the owner's list", kOther, list, 5, "", false, false, kOwner},
      {"a record of the fourth form, another account's", kOther, list, 4, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform os;
    os.Put("HTTP.txt", "old\r\nh1\r\n\r\n");
    for (const char* name : {"BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"}) {
      os.Put(name, "");
    }
    os.Put(kTakenList, list + c.late);
    os.SetOwner(kTakenList, c.list_owner, 0644);
    os.MakeFolder(kArchiveFolder);
    os.SetOwner(kArchiveFolder, kOwner, 0777);
    if (c.link_to_list) {
      os.SetOwner(kTakenList, c.copy_owner, 0644);
      os.AddName(kTakenList, FakePlatform::PathOf("Old_CProxies/CP_x.txt"));
    } else {
      ASSERT_TRUE(os.PutAs(c.copy_owner, "Old_CProxies/CP_x.txt", c.copy));
    }
    platform::FileInfo http;
    platform::FileInfo taken;
    ASSERT_TRUE(os.Stat(FakePlatform::PathOf("HTTP.txt"), &http).ok());
    ASSERT_TRUE(os.Stat(FakePlatform::PathOf(kTakenList), &taken).ok());
    std::string body = "archive CP_x.txt\nincoming 1 " + std::to_string(taken.inode) + " " +
                       std::to_string(list.size()) + " " + std::to_string(taken.modified_ns);
    if (c.form >= 3) body += " " + std::to_string(Crc32c(list));
    if (c.form >= 5) body += " " + std::to_string(c.list_owner);
    body += "\nappend HTTP.txt 1 " + std::to_string(http.inode) + " 5";
    if (c.form >= 4) body += " " + std::to_string(HeadMarkOf("old\r\n"));
    body += "\nend\n";
    ASSERT_TRUE(WriteRecordFile(os, FakePlatform::PathOf(kJournal), /*shared=*/true,
                                "Sorvane undo record " + std::to_string(c.form), body)
                    .ok());
    os.Reset();
    Outcome outcome = Sort(&os);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.ToString();
    EXPECT_TRUE(outcome.warnings.empty());
    // Each entry once, the late one after the list's block.
    EXPECT_EQ(os.Get("HTTP.txt"),
              "old\r\nh1\r\n\r\n" + std::string(c.late.empty() ? "" : "l1\r\n\r\n"));
    EXPECT_EQ(os.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                   "HTTP.txt", "IPBanned.txt", "Old_CProxies"}));
    // The copy stays as it is; a list sorted anew, or the late lines, have
    // a copy of their own.
    std::vector<std::string> copies;
    for (const std::string& name : os.List(kArchiveFolder)) {
      copies.push_back(os.Get(std::string(kArchiveFolder) + "/" + name));
    }
    std::vector<std::string> want = {c.copy};
    if (!c.committed) want.push_back(list);
    if (!c.late.empty()) want.push_back(c.late);
    std::sort(copies.begin(), copies.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(copies, want);
  }
}

}  // namespace
