// The judging tables of both programs when entries share a hash. A slot
// keeps only some bits of its entry's hash (the deduplicator's, on a large
// list, only a few), so a lookup meets other entries' slots; only an entry
// equal but for letter case may count as its repeat, whatever follows it
// on its line or in the text. The hashes are chosen here, so that every
// entry of a case meets every other in one run of slots; the real hash
// only makes such runs rarer.
#include "dedup/share_table.h"
#include "sorter/share_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/model.h"

namespace {

struct CollisionCase {
  const char* name;
  std::vector<std::string> lines;  // the text: joined by CR LF, none after the last
  uint32_t hash;                   // of every line
  bool from_the_end = false;       // whether the lines go in last first
};

TEST(ShareTableTest, OnlyALineEqualButForCaseIsARepeatOfALineOfTheSameHash) {
  const CollisionCase kCases[] = {
      // A line that another line begins with, either way round.
      {"prefix", {"1.2.3.4:8080", "1.2.3.4:80", "1.2.3.4:8", "1.2.3.4:80", "1.2.3.4:8080"}, 7},
      {"longer after", {"ab:1", "ab:12", "ab:123", "AB:12", "ab:1"}, 7},
      // The slot's line is the last of the text, with no line end after
      // it, and longer lines meet it.
      {"last line", {"abc:123", "ABC:1", "abc:12", "x:1", "abc:1"}, 0x8000, true},
      {"case", {"Proxy.Example:80", "proxy.example:80", "PROXY.EXAMPLE:80", "proxy.example:8"},
       7},
      // Every home at the table's last slot: the probe goes on at its start.
      {"past the end", {"a:1", "b:1", "c:1", "d:1", "B:1", "D:1", "e:1", "A:1"}, 0xFFFFFFFFu},
  };
  for (const CollisionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::vector<Line> lines;
    for (const std::string& line : c.lines) {
      if (!text.empty()) text += "\r\n";
      lines.push_back({static_cast<uint32_t>(text.size()), static_cast<uint32_t>(line.size())});
      text += line;
    }
    const SlotFormat format(text.size());
    ShareTable table;
    table.Init(lines.size());
    table.Prepare(text, format, lines.size());
    std::vector<size_t> order;
    for (size_t i = 0; i < lines.size(); ++i) order.push_back(c.from_the_end ? lines.size() - 1 - i : i);
    for (size_t i = 0; i < order.size(); ++i) {
      bool earlier = false;
      for (size_t k = 0; k < i; ++k) {
        earlier = earlier || model::EqualIgnoringCase(c.lines[order[k]], c.lines[order[i]]);
      }
      EXPECT_EQ(table.Insert(text, format, c.hash, lines[order[i]]), !earlier) << c.lines[order[i]];
    }
  }
}

struct SortedLine {
  std::string line;   // with its marker
  unsigned category;  // 0 HTTP, 1 BattleNet, 2 IPBanned, 3 Denied_Socks, kNoEntry
  bool taken;         // whether its list takes it
};
constexpr unsigned kNoEntry = 4;  // a line of the text that gives no record

TEST(ShareTableTest, TheSorterTakesTheFirstOfEachEntryAndPrunesOnlyEqualOnes) {
  const std::vector<SortedLine> kCases[] = {
      // An entry that another entry of its list begins with.
      {{"1.2.3.4:8080~*", 0, true},
       {"1.2.3.4:80~*", 0, true},
       {"1.2.3.4:80~*", 0, false},
       {"1.2.3.4:8~*", 0, true},
       {"1.2.3.4:8080~*", 0, false}},
      // BattleNet holds an entry that begins with an IPBanned or a
      // Denied_Socks one, or one that is longer: neither is pruned, but the
      // one BattleNet holds is.
      {{"5.6.7.8:1080", 1, true},
       {"5.6.7.8:10*", 2, true},
       {"5.6.7.8:1080x", 3, false},
       {"5.6.7.8:10808*", 2, true},
       {"5.6.7.8:10x", 3, false}},
      // Letter case, and the last line of the text with no line end: it
      // prunes the first, but not the one that differs in a digit.
      {{"Proxy.Example:80x", 3, false},
       {"proxy.example:8080", 1, true},
       {"PROXY.EXAMPLE:80*", 2, false},
       {"proxy.example:808x", 3, true},
       {"proxy.example:8", 1, true},
       {"proxy.example:80", 1, true}},
      // An entry that would be the same as a shorter line's with its
      // marker, where an empty line follows that.
      {{"x~*", 0, true}, {"", kNoEntry, false}, {"x~*~*", 0, true}, {"x~*", 0, false}},
  };
  for (const std::vector<SortedLine>& c : kCases) {
    SCOPED_TRACE(c.front().line);
    std::string text;
    std::vector<uint64_t> records;
    std::vector<const SortedLine*> judged;
    for (const SortedLine& l : c) {
      if (&l != &c.front()) text += "\r\n";
      if (l.category != kNoEntry) {
        const size_t marker = l.category == 0 ? 2 : l.category == 1 ? 0 : 1;
        records.push_back(share_record::Make(text.size(), l.category, l.line.size() - marker, 0x2A5));
        judged.push_back(&l);
      }
      text += l.line;
    }
    EntryShareTable table(text);
    table.Reset(records.size());
    const EntryShareTable::Stretch stretch = {records.data(), records.size(), 0};
    SortCounts counts;
    table.Judge(&stretch, 1, &counts);
    for (size_t i = 0; i < judged.size(); ++i) {
      EXPECT_EQ(share_record::Taken(records[i]), judged[i]->taken) << judged[i]->line;
    }
  }
}

}  // namespace
