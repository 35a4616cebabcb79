// The entries of one incoming list, sorted into the four categories
// without a copy of them.
//
// The lists a run appends are the incoming list's own lines, in their
// order, less repeats and the lines that carry nothing: so they are held
// as one mark per line of the list's text, set on each line whose entry
// its category's list takes. Writing the lists out is a pass over the
// text that picks the marked lines (ForEach).
//
// The repeat check (classify.h) runs on one open-addressing table of
// 8-byte slots for all the categories, sized once from the number of
// lines: each slot names the line start of an entry already taken and its
// repeat group, so that the entry's bytes are read from the text itself.
// The table goes once the pruning is done. What a run holds, besides the
// text, is then about 9 bytes per line while it sorts and 1 bit per line
// while it appends.
#ifndef SORTER_SORTED_ENTRIES_H_
#define SORTER_SORTED_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text/line_reader.h"
#include "sorter/classify.h"

class SortedEntries {
 public:
  SortedEntries() = default;
  SortedEntries(const SortedEntries&) = delete;
  SortedEntries& operator=(const SortedEntries&) = delete;

  // Marks every line of `text` whose entry goes to its category's list:
  // the first of its repeat group (classify.h), letter case ignored.
  // Throws std::bad_alloc when memory for the table or the marks runs
  // out, and for a text of 2^40 bytes or more, whose offsets the slots
  // have no room for.
  // REQUIRES: the bytes of `text` outlive this object.
  void Classify(std::string_view text);

  // Unmarks every IPBanned and Denied_Socks entry that the BattleNet list
  // holds too (letter case ignored), and lets go of the table.
  // REQUIRES: Classify was called.
  void Prune();

  // Calls `take(category, entry)` for each entry of the four lists, in
  // the order of the incoming list's lines (so each list's in its own
  // order), until `take` returns false. Returns false when it did.
  template <typename Take>
  bool ForEach(Take&& take) const;

  // The same for the entries of `category`'s list alone: `take(entry)`.
  template <typename Take>
  bool ForEach(Category category, Take&& take) const;

  // What Classify found in the text, for the run's report: its lines, of
  // them the comments and the lines that carry no entry (empty, or
  // nothing but a marker), and the entries it marked, each the first of
  // its repeat group. The rest of the lines are repeats within the list.
  struct Counts {
    size_t lines = 0;
    size_t comments = 0;
    size_t without_entry = 0;
    size_t marked = 0;
  };
  const Counts& counts() const { return counts_; }

  // Lets go of the marks and the table.
  void Clear();

 private:
  struct Key;
  // Hands each line of the text, with its number, to `make_key(number,
  // line, &key)`, which fills `key` and returns true for a line whose
  // entry is looked up, and looks those up in groups (Find).
  template <typename MakeKey>
  void FindEachLine(bool add, MakeKey&& make_key);
  void Find(Key* keys, size_t count, bool add);
  bool Lookup(const Key& key, size_t* slot) const;
  bool Marked(size_t line) const { return (marks_[line / 64] >> (line % 64)) & 1; }
  void Mark(size_t line, bool on) {
    const uint64_t bit = uint64_t{1} << (line % 64);
    marks_[line / 64] = on ? marks_[line / 64] | bit : marks_[line / 64] & ~bit;
  }

  std::string_view text_;
  std::vector<uint64_t> marks_;  // line n: bit n % 64 of marks_[n / 64]
  // 0 (free) or the tag (bits 42..63), the repeat group (40..41) and the
  // entry's line start plus one (0..39).
  std::vector<uint64_t> slots_;
  Counts counts_;
};

template <typename Take>
bool SortedEntries::ForEach(Take&& take) const {
  LineReader reader(text_);
  std::string_view line;
  for (size_t n = 0; reader.Next(&line); ++n) {
    if (!Marked(n)) continue;
    // A marked line is no comment.
    const ClassifiedLine classified = ClassifyByMarker(line);
    if (!take(classified.category, classified.entry)) return false;
  }
  return true;
}

template <typename Take>
bool SortedEntries::ForEach(Category category, Take&& take) const {
  return ForEach([&](Category of, std::string_view entry) {
    return of != category || take(entry);
  });
}

#endif  // SORTER_SORTED_ENTRIES_H_
