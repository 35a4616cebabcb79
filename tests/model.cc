#include "tests/model.h"

#include <cstddef>

namespace model {
namespace {

char Lower(char c) {
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < upper.size(); ++i) {
    if (c == upper[i]) return lower[i];
  }
  return c;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool HasText(const std::string& text, const std::string& part) {
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (text.compare(i, part.size(), part) == 0) return true;
  }
  return false;
}

}  // namespace

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string List::ItemAt(size_t index) const {
  if (index >= items_.size()) return "";
  return items_[index];
}

void List::RemoveAt(size_t index) {
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

long List::Find(const std::string& text) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (EqualIgnoringCase(items_[i], text)) return static_cast<long>(i);
  }
  return -1;
}

std::string List::Drain() {
  std::string block;
  for (;;) {
    const std::string item = ItemAt(0);
    if (item.empty()) break;
    block += item;
    block += "\r\n";
    RemoveAt(0);
  }
  return block;
}

std::vector<std::string> ReadLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (!(pos >= text.size())) {  // end of file?
    std::string line;
    while (pos < text.size() && text[pos] != '\r') {
      line += text[pos];
      ++pos;
    }
    if (pos < text.size()) {  // at the CR
      ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
    }
    lines.push_back(line);
  }
  return lines;
}

Classified ClassifyLine(const std::string& line) {
  if (HasText(line, "###") || line.empty()) return {"", ""};
  Classified c;
  if (EndsWith(line, "~*")) {
    c = {"HTTP", line.substr(0, line.size() - 2)};
  } else if (EndsWith(line, "*")) {
    c = {"IPBanned", line.substr(0, line.size() - 1)};
  } else if (EndsWith(line, "x")) {
    c = {"Denied_Socks", line.substr(0, line.size() - 1)};
  } else {
    c = {"BattleNet", line};
  }
  if (c.entry.empty()) return {"", ""};
  return c;
}

void ClassifyIncomingList(const std::string& text, SorterLists* lists) {
  for (const std::string& line : ReadLines(text)) {
    const Classified c = ClassifyLine(line);
    if (c.target == "HTTP") {
      if (!lists->http.Contains(c.entry)) lists->http.Add(c.entry);
    } else if (c.target == "BattleNet") {
      if (!lists->battle_net.Contains(c.entry)) lists->battle_net.Add(c.entry);
    } else if (c.target == "IPBanned") {
      if (!lists->ip_banned.Contains(c.entry) &&
          !lists->denied_socks.Contains(c.entry)) {
        lists->ip_banned.Add(c.entry);
      }
    } else if (c.target == "Denied_Socks") {
      if (!lists->ip_banned.Contains(c.entry) &&
          !lists->denied_socks.Contains(c.entry)) {
        lists->denied_socks.Add(c.entry);
      }
    }
  }
}

void PruneLists(SorterLists* lists) {
  for (List* list : {&lists->ip_banned, &lists->denied_socks}) {
    size_t i = 0;
    for (;;) {
      const std::string item = list->ItemAt(i);
      if (item.empty()) break;
      if (lists->battle_net.Contains(item)) {
        list->RemoveAt(i);
      } else {
        ++i;
      }
    }
  }
}

void AddUniqueLines(const std::string& text, List* list) {
  for (const std::string& line : ReadLines(text)) {
    if (line.empty()) continue;
    if (HasText(line, "~~")) {
      list->Add(line);
    } else if (!list->Contains(line)) {
      list->Add(line);
    }
  }
}

void SorterRun(Files* files) {
  if (files->count("CProxies.txt") == 0) return;
  const std::string incoming = (*files)["CProxies.txt"];
  SorterLists lists;
  ClassifyIncomingList(incoming, &lists);
  PruneLists(&lists);
  (*files)["HTTP.txt"] += lists.http.Drain() + "\r\n";
  (*files)["BattleNet.txt"] += lists.battle_net.Drain() + "\r\n";
  (*files)["IPBanned.txt"] += lists.ip_banned.Drain() + "\r\n";
  (*files)["Denied_Socks.txt"] += lists.denied_socks.Drain() + "\r\n";
  (*files)["archive"] = incoming;
  files->erase("CProxies.txt");
}

std::string CleanText(const std::string& text) {
  List list;
  AddUniqueLines(text, &list);
  const std::string block = list.Drain();
  if (block.empty()) return text;
  return block + "\r\n";
}

void DeduplicatorPass(Files* files) {
  for (const char* name :
       {"Denied_Socks.txt", "IPBanned.txt", "BattleNet.txt", "HTTP.txt"}) {
    if (files->count(name) != 0) (*files)[name] = CleanText((*files)[name]);
  }
}

SortCounts CountSort(const std::string& incoming) {
  SortCounts counts;
  size_t entry_lines = 0;
  for (const std::string& line : ReadLines(incoming)) {
    ++counts.lines;
    if (HasText(line, "###")) {
      ++counts.comments;
    } else if (ClassifyLine(line).target.empty()) {
      ++counts.without_entry;
    } else {
      ++entry_lines;
    }
  }
  SorterLists lists;
  ClassifyIncomingList(incoming, &lists);
  const size_t classified = lists.http.size() + lists.battle_net.size() +
                            lists.ip_banned.size() + lists.denied_socks.size();
  counts.repeats = entry_lines - classified;
  PruneLists(&lists);
  counts.http = lists.http.size();
  counts.battle_net = lists.battle_net.size();
  counts.ip_banned = lists.ip_banned.size();
  counts.denied_socks = lists.denied_socks.size();
  counts.pruned = classified - (counts.http + counts.battle_net + counts.ip_banned +
                                counts.denied_socks);
  return counts;
}

CleanCounts CountClean(const std::string& text) {
  CleanCounts counts;
  List list;
  AddUniqueLines(text, &list);
  counts.kept = list.size();
  size_t lines = 0;
  for (const std::string& line : ReadLines(text)) {
    ++lines;
    if (line.empty()) ++counts.empty;
  }
  counts.repeats = lines - counts.empty - counts.kept;
  counts.changed = CleanText(text) != text;
  return counts;
}

}  // namespace model
