/*
 * Runs the real code and the model side by side and stops at the first difference, returning a
 * short text that says what differs. The sorter check has two stages: each line goes through
 * ClassifyLine, then the whole text through SortedEntries under two plans, both held against model
 * lists computed once. Both sides' lists are first brought to one form, entries each ended by CR
 * LF, so that a single string comparison covers content, order and repeats.
 */
#include "fuzz/checks.h"

#include <algorithm>
#include <vector>

#include "common/text/item_list.h"
#include "common/text/line_reader.h"
#include "dedup/deduplicator.h"
#include "sorter/classify.h"
#include "sorter/sorted_entries.h"
#include "tests/model.h"

const char* ModelTargetOf(Category category) {
  switch (category) {
    case Category::kNone: return "";
    case Category::kHttp: return "HTTP";
    case Category::kBattleNet: return "BattleNet";
    case Category::kIpBanned: return "IPBanned";
    case Category::kDeniedSocks: return "Denied_Socks";
  }
  return "?";
}

std::string CheckLineReading(std::string_view data) {
  const std::string text(data);
  const std::vector<std::string> want = model::ReadLines(text);
  LineReader reader(text);
  std::string_view line;
  size_t n = 0;
  while (reader.Next(&line)) {
    // Tested before want[n] is read, which keeps the index in range when the reader gives more
    // lines than the model.
    if (n >= want.size()) return "an extra line";
    if (line != want[n]) return "line " + std::to_string(n) + " differs";
    ++n;
  }
  // Extra lines were caught in the loop, so a difference here means too few: with 3 wanted and 2
  // read, n is 2.
  if (n != want.size()) return "lines missing after line " + std::to_string(n);
  return "";
}

std::string CheckClassification(std::string_view data) {
  const std::string text(data);
  for (const std::string& line : model::ReadLines(text)) {
    const model::Classified want = model::ClassifyLine(line);
    const ClassifiedLine got = ClassifyLine(line);
    if (ModelTargetOf(got.category) != want.target || got.entry != want.entry) {
      return "a line is classified differently";
    }
  }
  std::string want_lists[4];
  ModelSorterLists(text, want_lists);
  // On this thread alone, and on threads that share out many small parts
  // and shares.
  SortPlan threaded;
  threaded.threads = 2;
  threaded.min_threaded_size = 0;
  threaded.share_entries = 2;
  for (const SortPlan& plan : {SortPlan(), threaded}) {
    const std::string failure = CheckSortedEntries(text, want_lists, plan);
    if (!failure.empty()) return failure;
  }
  return "";
}

void ModelSorterLists(std::string_view text, std::string (&lists)[4]) {
  model::SorterLists want;
  model::ClassifyIncomingList(std::string(text), &want);
  model::PruneLists(&want);
  lists[0] = want.http.Drain();
  lists[1] = want.battle_net.Drain();
  lists[2] = want.ip_banned.Drain();
  lists[3] = want.denied_socks.Drain();
}

void SortedLists(const SortedEntries& sorted, std::string (&lists)[4]) {
  const Category categories[] = {Category::kHttp, Category::kBattleNet, Category::kIpBanned,
                                 Category::kDeniedSocks};
  for (size_t i = 0; i < 4; ++i) {
    lists[i].clear();
    sorted.ForEach(categories[i], [&](std::string_view entry) {
      lists[i].append(entry);
      lists[i] += "\r\n";
      return true;
    });
  }
}

std::string CheckSortedEntries(std::string_view text, const std::string (&want)[4],
                               const SortPlan& plan) {
  const char* const names[] = {"HTTP", "BattleNet", "IPBanned", "Denied_Socks"};
  const char* const how = plan.threads == 0 ? " (on the default plan)" : " (on threads)";
  SortedEntries sorted;
  sorted.Sort(text, plan);
  std::string lists[4];
  SortedLists(sorted, lists);
  const SortCounts& counts = sorted.counts();
  // Each line must be counted exactly once: without entry, repeat, pruned or taken. Five lines
  // with 1 lacking an entry, 1 repeat and 3 entries in the lists give 1 + 1 + 0 + 3 = 5. The taken
  // share is added below from the lists themselves, not from counts.taken.
  size_t lines_counted = counts.without_entry + counts.repeats + counts.pruned;
  for (size_t i = 0; i < 4; ++i) {
    if (lists[i] != want[i]) return std::string("the ") + names[i] + " list differs" + how;
    // An entry holds no CR: each one in a block ends an entry.
    const size_t entries = static_cast<size_t>(std::count(lists[i].begin(), lists[i].end(), '\r'));
    if (counts.taken[i] != entries) return std::string("the ") + names[i] + " count differs" + how;
    lines_counted += entries;
  }
  const size_t lines = model::ReadLines(std::string(text)).size();
  if (counts.lines != lines || lines_counted != lines) {
    return std::string("the counts do not add up to the lines") + how;
  }
  return "";
}

std::string CheckDeduplication(std::string_view data) {
  const std::string text(data);
  // Holds views into `text`, which is declared first and so outlives it. The default plan applies:
  // texts under 1 MiB (1 << 20 bytes) are judged on this thread alone.
  ItemList real;
  model::List want;
  AddUniqueLines(text, &real);
  model::AddUniqueLines(text, &want);
  if (real.size() != want.size()) return "the kept lines differ in number";
  if (real.Drain() != want.Drain()) return "the kept lines differ";
  return "";
}
