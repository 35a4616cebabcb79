// The line each run reports of its work, on the fake platform (which
// keeps the lines): its form, its counts against the model's for the
// same files, silence when nothing changed, and the lists named when a
// run stops part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/run/run_report.h"
#include "dedup/deduplicator.h"
#include "sorter/sorter_run.h"
#include "tests/dedup_pass.h"
#include "tests/fake_platform.h"
#include "tests/model.h"
#include "tests/random_text.h"

namespace {

const char* const kLists[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"};

TEST(RunReportTest, NumbersReadTheSameInEveryLocale) {
  const struct {
    uint64_t n;
    const char* grouped;
  } numbers[] = {{0, "0"},           {7, "7"},           {999, "999"},
                 {1000, "1,000"},     {12345, "12,345"},  {999999, "999,999"},
                 {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const auto& c : numbers) EXPECT_EQ(Grouped(c.n), c.grouped);
  EXPECT_EQ(Counted(1, "line", "lines"), "1 line");
  EXPECT_EQ(Counted(0, "line", "lines"), "0 lines");
  EXPECT_EQ(Counted(1000, "line", "lines"), "1,000 lines");

  using std::chrono::nanoseconds;
  const struct {
    int64_t ns;
    const char* seconds;
  } times[] = {{0, "0.000 s"},
               {499999, "0.000 s"},
               {500000, "0.001 s"},
               {4000000, "0.004 s"},
               {1999500000, "2.000 s"},
               {1234500000000, "1,234.500 s"},
               {-5, "0.000 s"}};
  for (const auto& c : times) EXPECT_EQ(Seconds(nanoseconds(c.ns)), c.seconds) << c.ns;
}

// The counts a sorter's line gives, and its archive copy's name; false
// when the line is not of the sorter's form.
bool ParseSortLine(const std::string& line, model::SortCounts* counts, bool* late,
                   std::string* copy) {
  static const std::regex form(
      R"(Sorvane: sorted (the late lines of )?CProxies\.txt: ([\d,]+) lines? \(([\d,]+) )"
      R"(comments?, ([\d,]+) without an entry\); appended HTTP\.txt ([\d,]+), BattleNet\.txt )"
      R"(([\d,]+), IPBanned\.txt ([\d,]+), Denied_Socks\.txt ([\d,]+); ([\d,]+) repeats? )"
      R"(within the list, ([\d,]+) pruned as BattleNet\.txt holds (it|them); archive copy )"
      R"((CP_12-22-2026_\d+\.txt); \d[\d,]*\.\d{3} s)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return false;
  auto number = [&](int i) {
    std::string digits = m[i].str();
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return static_cast<size_t>(std::stoull(digits));
  };
  *late = m[1].matched;
  counts->lines = number(2);
  counts->comments = number(3);
  counts->without_entry = number(4);
  counts->http = number(5);
  counts->battle_net = number(6);
  counts->ip_banned = number(7);
  counts->denied_socks = number(8);
  counts->repeats = number(9);
  counts->pruned = number(10);
  *copy = m[12].str();
  return true;
}

void ExpectCounts(const model::SortCounts& got, const model::SortCounts& want) {
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.comments, want.comments);
  EXPECT_EQ(got.without_entry, want.without_entry);
  EXPECT_EQ(got.repeats, want.repeats);
  EXPECT_EQ(got.pruned, want.pruned);
  EXPECT_EQ(got.http, want.http);
  EXPECT_EQ(got.battle_net, want.battle_net);
  EXPECT_EQ(got.ip_banned, want.ip_banned);
  EXPECT_EQ(got.denied_socks, want.denied_socks);
}

// Each list a deduplicator's line names, with its counts and whether only
// its end was rewritten; false when the line is not of that form.
struct ListLine {
  model::CleanCounts counts;
  bool tail = false;
};
bool ParsePassLine(const std::string& line, std::map<std::string, ListLine>* lists) {
  static const std::regex form(
      R"(Mellick: rewrote ((?:[A-Za-z_]+\.txt (?:whole|its end): [\d,]+ lines? kept, [\d,]+ )"
      R"(repeats? and [\d,]+ empty lines? dropped; )+)\d[\d,]*\.\d{3} s)");
  static const std::regex part(
      R"(([A-Za-z_]+\.txt) (whole|its end): ([\d,]+) lines? kept, ([\d,]+) repeats? and )"
      R"(([\d,]+) empty lines? dropped; )");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return false;
  const std::string parts = m[1].str();
  for (std::sregex_iterator it(parts.begin(), parts.end(), part), end; it != end; ++it) {
    auto number = [&](int i) {
      std::string digits = (*it)[i].str();
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      return static_cast<size_t>(std::stoull(digits));
    };
    ListLine& list = (*lists)[(*it)[1].str()];
    list.tail = (*it)[2].str() == "its end";
    list.counts.changed = true;
    list.counts.kept = number(3);
    list.counts.repeats = number(4);
    list.counts.empty = number(5);
  }
  return true;
}

// A deduplicator pass over the fake's folder, under its lock; with
// `threads`, on four threads in small pieces, so that small files take
// the threaded path.
Status Clean(FakePlatform& os, bool threads = false) {
  std::vector<std::string> warnings;
  return CleanWithPlan(os, threads ? ThreadedPlan() : UniqueLinesPlan(), &warnings);
}

std::map<std::string, std::string> ListsOf(const FakePlatform& os) {
  std::map<std::string, std::string> lists;
  for (const char* name : kLists) {
    if (os.Has(name)) lists[name] = os.Get(name);
  }
  return lists;
}

// A list of every kind of line, a late list after it, then a pass over
// the lists they grew: each line whole, and its counts the model's.
TEST(RunReportTest, SortedListsAndThePassAfterThemAreReportedAsTheModelCounts) {
  const std::string incoming =
      "### checker output ###\r\n"
      "h1~*\r\nH1~*\r\n"          // HTTP, and a repeat in other letter case
      "b1\r\nB1\r\n"              // BattleNet, and a repeat
      "i1*\r\nb1*\r\n"            // IPBanned, and an entry BattleNet wins
      "d1x\r\nI1x\r\n"            // Denied_Socks, and a repeat of IPBanned's
      "keep~~me\r\nkeep~~me\r\n"  // "~~" is ordinary to the sorter
      "\r\n*\r\nx\r\n~*\r\n"      // no entry
      "d2x\r\n";
  const std::string late = "b3\r\nB3*\r\n\r\n";
  FakePlatform os;
  os.SetNoLeases(true);
  std::string http_before;
  for (int i = 0; i < 40; ++i) http_before += "p" + std::to_string(i) + "\r\n";
  http_before += "\r\n";
  os.Put("HTTP.txt", http_before);
  os.Put("BattleNet.txt", "B1\r\nkeep~~me\r\n\r\n");
  os.Put("CProxies.txt", incoming);
  // The checker writes the late lines to the list while the run sorts it.
  bool read = false, written = false;
  os.SetHook([&](FakePlatform& fake, int) {
    const std::string call = fake.call_in_progress();
    if (call == "cannot read") read = true;
    if (call != "cannot write" || !read || written) return;
    written = true;
    fake.Append("CProxies.txt.sorting", late);
  });
  std::vector<std::string> warnings;
  Status status = SorterRun(os, &warnings);
  os.SetHook(nullptr);
  ASSERT_TRUE(status.ok()) << status.ToString();
  const std::vector<std::string> copies = os.List("Old_CProxies");
  ASSERT_EQ(copies.size(), 2u);
  // The list was archived by a rename, late lines and all; the late
  // lines were copied.
  ASSERT_EQ(os.Get("Old_CProxies/" + copies[0]), incoming + late);
  ASSERT_EQ(os.Get("Old_CProxies/" + copies[1]), late);
  EXPECT_EQ(os.reported(),
            (std::vector<std::string>{
                "Sorvane: sorted CProxies.txt: 16 lines (1 comment, 4 without an entry); "
                "appended HTTP.txt 1, BattleNet.txt 2, IPBanned.txt 1, Denied_Socks.txt 2; "
                "4 repeats within the list, 1 pruned as BattleNet.txt holds it; archive copy " +
                    copies[0] + "; 0.025 s",
                "Sorvane: sorted the late lines of CProxies.txt: 3 lines (0 comments, 1 without "
                "an entry); appended HTTP.txt 0, BattleNet.txt 1, IPBanned.txt 0, "
                "Denied_Socks.txt 0; 0 repeats within the list, 1 pruned as BattleNet.txt "
                "holds it; archive copy " +
                    copies[1] + "; 0.025 s"}));
  const std::string sorted[] = {incoming, late};
  for (size_t i = 0; i < os.reported().size(); ++i) {
    model::SortCounts counts;
    bool is_late = false;
    std::string copy;
    ASSERT_TRUE(ParseSortLine(os.reported()[i], &counts, &is_late, &copy));
    EXPECT_EQ(is_late, i == 1);
    ExpectCounts(counts, model::CountSort(sorted[i]));
  }

  os.ClearReported();
  const std::map<std::string, std::string> before = ListsOf(os);
  ASSERT_TRUE(Clean(os).ok());
  EXPECT_EQ(os.reported(),
            (std::vector<std::string>{
                "Mellick: rewrote Denied_Socks.txt its end: 2 lines kept, 0 repeats and 2 empty "
                "lines dropped; IPBanned.txt its end: 1 line kept, 0 repeats and 2 empty lines "
                "dropped; BattleNet.txt whole: 4 lines kept, 1 repeat and 3 empty lines "
                "dropped; HTTP.txt its end: 41 lines kept, 0 repeats and 3 empty lines "
                "dropped; 0.025 s"}));
  std::map<std::string, ListLine> lists;
  ASSERT_EQ(os.reported().size(), 1u);
  ASSERT_TRUE(ParsePassLine(os.reported()[0], &lists));
  for (const auto& [name, text] : before) {
    SCOPED_TRACE(name);
    const model::CleanCounts want = model::CountClean(text);
    EXPECT_EQ(lists[name].counts.kept, want.kept);
    EXPECT_EQ(lists[name].counts.repeats, want.repeats);
    EXPECT_EQ(lists[name].counts.empty, want.empty);
  }

  // The lists are clean now: the next pass, and a sorter run without a
  // list, change nothing and say nothing.
  os.ClearReported();
  const std::map<std::string, std::string> clean = ListsOf(os);
  ASSERT_TRUE(Clean(os).ok());
  ASSERT_TRUE(SorterRun(os, &warnings).ok());
  EXPECT_EQ(os.reported(), std::vector<std::string>());
  EXPECT_EQ(ListsOf(os), clean);
}

// Random lists of every kind, sorted and then cleaned, on one thread and
// on several: every count is the model's, and a list is named exactly
// when the pass changed it.
TEST(RunReportTest, CountsAgreeWithTheModelOnRandomLists) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    RandomText random(seed);
    FakePlatform os;
    for (const char* name : kLists) {
      if (!random.OneIn(4)) os.Put(name, random.CategoryFile());
    }
    const std::string incoming = random.IncomingList();
    os.Put("CProxies.txt", incoming);
    std::vector<std::string> warnings;
    ASSERT_TRUE(SorterRun(os, &warnings).ok());
    ASSERT_EQ(os.reported().size(), 1u);
    model::SortCounts counts;
    bool late = true;
    std::string copy;
    ASSERT_TRUE(ParseSortLine(os.reported()[0], &counts, &late, &copy)) << os.reported()[0];
    EXPECT_FALSE(late);
    EXPECT_EQ(os.Get("Old_CProxies/" + copy), incoming);
    ExpectCounts(counts, model::CountSort(incoming));

    os.ClearReported();
    const std::map<std::string, std::string> before = ListsOf(os);
    ASSERT_TRUE(Clean(os, /*threads=*/seed % 2 == 0).ok());
    std::map<std::string, ListLine> lists;
    if (!os.reported().empty()) {
      ASSERT_EQ(os.reported().size(), 1u);
      ASSERT_TRUE(ParsePassLine(os.reported()[0], &lists)) << os.reported()[0];
    }
    for (const auto& [name, text] : before) {
      SCOPED_TRACE(name);
      const model::CleanCounts want = model::CountClean(text);
      ASSERT_EQ(lists.count(name) != 0, want.changed);
      EXPECT_EQ(os.Get(name) != text, want.changed);
      if (!want.changed) continue;
      EXPECT_EQ(lists[name].counts.kept, want.kept);
      EXPECT_EQ(lists[name].counts.repeats, want.repeats);
      EXPECT_EQ(lists[name].counts.empty, want.empty);
    }
  }
}

// A pass that fails at any call reports the lists it rewrote before, and
// no other: a list is named exactly when its bytes are the new ones.
TEST(RunReportTest, APassCutShortNamesTheListsItRewrote) {
  const std::map<std::string, std::string> before = {
      {"Denied_Socks.txt", "d\r\nd\r\n"},
      {"IPBanned.txt", "i\r\n\r\nj\r\n"},
      {"BattleNet.txt", "b\r\n\r\n"},  // clean already
      {"HTTP.txt", "h\r\nH\r\n\r\n"}};
  int calls = 0;
  {
    FakePlatform os;
    for (const auto& [name, text] : before) os.Put(name, text);
    ASSERT_TRUE(Clean(os).ok());
    calls = os.calls();
  }
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    FakePlatform os;
    for (const auto& [name, text] : before) os.Put(name, text);
    os.FailAt(n);
    const Status status = Clean(os);
    std::map<std::string, ListLine> lists;
    if (!os.reported().empty()) {
      ASSERT_EQ(os.reported().size(), 1u);
      ASSERT_TRUE(ParsePassLine(os.reported()[0], &lists)) << os.reported()[0];
    }
    for (const auto& [name, text] : before) {
      const bool changed = os.Get(name) != text;
      if (lists.count(name) != 0) {
        EXPECT_TRUE(changed) << name;
      } else if (status.path().find(name) == std::string::npos) {
        EXPECT_FALSE(changed) << name;
      }
      // The list whose rewrite failed after its new bytes were in place
      // (its folder's flush) is named by the failure's line alone.
    }
    if (status.ok()) {
      EXPECT_EQ(lists.size(), 3u);
    }
  }
}

// A sorter run that fails at any call reports each list it committed,
// which its archive copy shows, and no other.
TEST(RunReportTest, ASorterRunCutShortReportsTheListsItCommitted) {
  const std::string incoming = "h~*\r\nb\r\nb*\r\nd x\r\n###\r\n";
  int calls = 0;
  {
    FakePlatform os;
    os.Put("CProxies.txt", incoming);
    std::vector<std::string> warnings;
    ASSERT_TRUE(SorterRun(os, &warnings).ok());
    calls = os.calls();
  }
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    FakePlatform os;
    os.Put("CProxies.txt", incoming);
    os.FailAt(n);
    std::vector<std::string> warnings;
    const Status status = SorterRun(os, &warnings);
    std::vector<std::string> copies;
    if (os.IsFolder("Old_CProxies")) {
      for (const std::string& name : os.List("Old_CProxies")) {
        if (name.rfind("CP_", 0) == 0) copies.push_back(name);
      }
    }
    // A run that fails after its commit (its archive copy's flush) leaves
    // the list to the next run's recovery, and the failure's line tells.
    if (status.ok()) {
      ASSERT_EQ(os.reported().size(), copies.size());
    } else {
      ASSERT_TRUE(os.reported().size() == copies.size() ||
                  os.reported().size() + 1 == copies.size())
          << status.ToString();
    }
    for (const std::string& line : os.reported()) {
      model::SortCounts counts;
      bool late = true;
      std::string copy;
      ASSERT_TRUE(ParseSortLine(line, &counts, &late, &copy)) << line;
      EXPECT_EQ(copy, copies[0]);
      ExpectCounts(counts, model::CountSort(incoming));
    }
  }
}

}  // namespace
