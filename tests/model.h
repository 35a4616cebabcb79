// A deliberately literal, slow model of the system's rules, for checking
// the real code against.
//
// Every rule is written the plainest way it can be stated, with no index,
// no batching and no shortcut: the item list is a vector scanned from start
// to end for each lookup, the pruning walks each list position by position
// and removes one item at a time, the drain reads and removes position 0
// until it yields empty text, and lines are read character by character.
// Nothing here shares code with the programs (not even the case folding),
// so that a fault in a shared piece cannot hide itself. It is far too slow
// for real lists; tests keep their inputs small.
#ifndef TESTS_MODEL_H_
#define TESTS_MODEL_H_

#include <map>
#include <string>
#include <vector>

namespace model {

// A and a, ..., Z and z are equal; every other byte equals only itself.
bool EqualIgnoringCase(const std::string& a, const std::string& b);

class List {
 public:
  void Add(const std::string& text) { items_.push_back(text); }
  // Empty text at or beyond the end.
  std::string ItemAt(size_t index) const;
  void RemoveAt(size_t index);
  // The position of the first item equal to `text` with letter case
  // ignored, or -1.
  long Find(const std::string& text) const;
  bool Contains(const std::string& text) const { return Find(text) != -1; }
  // Reads position 0, appends it and CR LF, removes it, until position 0
  // yields empty text.
  std::string Drain();
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::string> items_;
};

// The lines of a text file: the end of the text is tested before each
// line; a line runs to the next CR, and a CR LF pair ends it as one; a lone
// LF is part of the line.
std::vector<std::string> ReadLines(const std::string& text);

// The list an incoming line goes to ("HTTP", "BattleNet", "IPBanned",
// "Denied_Socks", or "" when the line adds nothing) and its entry.
struct Classified {
  std::string target;
  std::string entry;
};
Classified ClassifyLine(const std::string& line);

struct SorterLists {
  List http, battle_net, ip_banned, denied_socks;
};

// Classification of the incoming list's text into empty lists.
void ClassifyIncomingList(const std::string& text, SorterLists* lists);

// The pruning walk, position by position, without any limit on positions.
void PruneLists(SorterLists* lists);

// The deduplicator's load of one file's text into an empty list.
void AddUniqueLines(const std::string& text, List* list);

// A program folder: file name -> contents; a missing file has no entry.
// The archive copy is kept under the name "archive".
using Files = std::map<std::string, std::string>;

// One completed sorter run over `files` (when CProxies.txt is present:
// classify, prune, append, archive, delete).
void SorterRun(Files* files);

// One completed deduplicator pass over `files`.
void DeduplicatorPass(Files* files);

// What a pass makes of one file's text: the new contents, or the text
// itself when the file holds no entry and is left alone.
std::string CleanText(const std::string& text);

// What one sorter run does with the incoming list's text, counted line by
// line: the lines read, the comments ("###"), the lines that carry no
// entry, the entry lines classification added nothing for (repeats), the
// entries pruning removed, and the entries each list appends.
struct SortCounts {
  size_t lines = 0, comments = 0, without_entry = 0, repeats = 0, pruned = 0;
  size_t http = 0, battle_net = 0, ip_banned = 0, denied_socks = 0;
};
SortCounts CountSort(const std::string& incoming);

// What a pass does to one file's text: whether it changes it, and the
// lines kept, dropped as repeats and dropped as empty.
struct CleanCounts {
  bool changed = false;
  size_t kept = 0, repeats = 0, empty = 0;
};
CleanCounts CountClean(const std::string& text);

}  // namespace model

#endif  // TESTS_MODEL_H_
