// Lists long enough to be appended in several pieces: a failure or a
// power loss at any write of the run leaves every category file as it was,
// and the next run appends every list whole, each entry once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sorter/append.h"
#include "sorter/sorter_run.h"
#include "tests/fake_platform.h"

namespace {

struct PiecesCase {
  std::map<std::string, std::string> before;  // the folder
  std::map<std::string, std::string> after;   // the category files after the run
};

// HTTP's list takes three pieces, BattleNet's two, the others one each;
// HTTP and IPBanned meet repeats in another letter case, IPBanned entries
// that BattleNet holds too, and the lines of the categories take turns.
PiecesCase LongLists() {
  const int n = static_cast<int>(kAppendPiece / 8);
  std::string incoming = "### checked ###\r\n", http, battle_net, banned, denied;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    incoming += "h" + k + ".Example:80~*\r\n" + "b" + k + ":8080\r\n";
    http += "h" + k + ".Example:80\r\n";
    battle_net += "b" + k + ":8080\r\n";
    if (i % 2 == 0) {
      incoming += "B" + k + ":8080*\r\n";  // pruned: BattleNet has it
      incoming += "H" + k + ".EXAMPLE:80~*\r\n";  // a repeat
    } else {
      incoming += "i" + k + ":1*\r\n" + "I" + k + ":1x\r\n";  // the second is a repeat
      banned += "i" + k + ":1\r\n";
    }
    if (i % 16 == 0) {
      incoming += "d" + k + "x\r\n";
      denied += "d" + k + "\r\n";
    }
  }
  PiecesCase c;
  c.before = {{"CProxies.txt", incoming}, {"HTTP.txt", "old\r\n"}, {"BattleNet.txt", "old"}};
  c.after = {{"HTTP.txt", "old\r\n" + http + "\r\n"},
             {"BattleNet.txt", "old" + battle_net + "\r\n"},
             {"IPBanned.txt", banned + "\r\n"},
             {"Denied_Socks.txt", denied + "\r\n"}};
  return c;
}

void Place(const PiecesCase& c, FakePlatform* os) {
  for (const auto& [name, contents] : c.before) os->Put(name, contents);
}

// The category files the folder holds (a missing one as "").
std::map<std::string, std::string> CategoryFiles(const FakePlatform& os) {
  std::map<std::string, std::string> files;
  for (const char* name : {"HTTP.txt", "BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"}) {
    files[name] = os.Has(name) ? os.Get(name) : "";
  }
  return files;
}

std::map<std::string, std::string> CategoryFilesBefore(const PiecesCase& c) {
  std::map<std::string, std::string> files;
  for (const char* name : {"HTTP.txt", "BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"}) {
    files[name] = c.before.count(name) ? c.before.at(name) : "";
  }
  return files;
}

Status Sort(FakePlatform* os) {
  std::vector<std::string> warnings;
  return SorterRun(*os, &warnings);
}

TEST(AppendInPiecesTest, FailureOrPowerLossAtAnyWriteLosesAndDoublesNothing) {
  const PiecesCase c = LongLists();
  // The numbers of the run's write calls.
  std::vector<int> writes;
  {
    FakePlatform os;
    Place(c, &os);
    os.SetHook([&](FakePlatform& fake, int call) {
      if (std::string(fake.call_in_progress()) == "cannot write") writes.push_back(call);
    });
    ASSERT_TRUE(Sort(&os).ok());
    EXPECT_EQ(CategoryFiles(os), c.after);
  }
  // The undo record's writes, and seven pieces.
  ASSERT_GE(writes.size(), 8u);
  for (int call : writes) {
    for (bool power_lost : {false, true}) {
      SCOPED_TRACE((power_lost ? "power lost at call " : "failed at call ") +
                   std::to_string(call));
      FakePlatform os;
      Place(c, &os);
      if (power_lost) {
        os.CrashAt(call);
        Sort(&os);
        os.LosePower(/*undo_names=*/false);
      } else {
        os.FailAt(call);
        EXPECT_FALSE(Sort(&os).ok());
        EXPECT_EQ(CategoryFiles(os), CategoryFilesBefore(c));
        os.Reset();
      }
      ASSERT_TRUE(Sort(&os).ok());
      EXPECT_EQ(CategoryFiles(os), c.after);
      EXPECT_FALSE(os.Has("CProxies.txt"));
    }
  }
}

}  // namespace
