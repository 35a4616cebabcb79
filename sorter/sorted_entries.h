// The entries of one incoming list, sorted into the four categories
// without a copy of them.
//
// The lists a run appends are the incoming list's own lines, in their
// order, less repeats and the lines that carry nothing: so they are held
// as one mark per two bytes of the list's text, set at the start of each line
// whose entry its category's list takes. Writing the lists out is a pass
// over the text that picks the marked lines (ForEach).
//
// The judging (classify.h: the repeat checks, first marking wins, and the
// pruning, BattleNet wins) only ever compares entries that are equal when
// case is ignored, so it is shared out by the entries' folded hash: the
// hash picks one of many shares, and each share is judged on its own, in
// file order, against a table small enough for the processor's cache.
// Shares go to threads, as do the passes that hash the lines and that set
// the marks, each thread its own parts of the text; the marks are the same
// whatever the number of threads. Each entry is a record of 8 bytes while
// it is judged (its line start, its category, a part of its hash); what a
// run holds, besides the text, is then at most 8 bytes per line while it
// sorts (each part's records give way to its marks), and 1 bit per two
// bytes while it appends.
#ifndef SORTER_SORTED_ENTRIES_H_
#define SORTER_SORTED_ENTRIES_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "sorter/classify.h"

// How Sort shares out its work. The defaults suit real lists; tests give
// small sizes, so that lists of a few lines take the threaded path and
// spread over many shares.
struct SortPlan {
  // Threads in all, the calling one included; 0 for one per processor
  // this process may run on.
  size_t threads = 0;
  // Texts shorter than this are sorted by the calling thread alone.
  size_t min_threaded_size = size_t{1} << 20;
  // The number of entries a share is meant to hold (a power of two or
  // not): each share's table has room for about twice as many.
  size_t share_entries = 4096;
};

// What a sort found, for a run's report. Every line is counted once:
// lines == without_entry + the four taken + repeats + pruned.
struct SortCounts {
  size_t lines = 0;
  size_t without_entry = 0;  // comments, empty lines and lone markers
  size_t comments = 0;       // of those, the comments
  // The entries each list takes, in the order of kCategoryFiles (HTTP,
  // BattleNet, IPBanned, Denied_Socks).
  size_t taken[4] = {};
  size_t repeats = 0;  // entries an earlier line of the run gave already
  size_t pruned = 0;   // IPBanned and Denied_Socks entries BattleNet holds
};

class SortedEntries {
 public:
  SortedEntries() = default;
  SortedEntries(const SortedEntries&) = delete;
  SortedEntries& operator=(const SortedEntries&) = delete;

  // Marks every line of `text` whose entry goes to its category's list:
  // the first of its repeat group (classify.h), letter case ignored, less
  // the IPBanned and Denied_Socks entries that the BattleNet list takes
  // too. Throws std::bad_alloc (on the calling thread, whichever thread
  // ran out) when memory runs out, and for a text of 2^40 bytes or more,
  // whose offsets the records have no room for.
  // REQUIRES: the bytes of `text` outlive this object.
  void Sort(std::string_view text, const SortPlan& plan = SortPlan());

  // The counts of the last Sort.
  const SortCounts& counts() const { return counts_; }

  // Calls `take(category, entry)` for each entry of the four lists, in
  // the order of the incoming list's lines (so each list's in its own
  // order), until `take` returns false. Returns false when it did.
  template <typename Take>
  bool ForEach(Take&& take) const;

  // The same for the entries on the lines that start at `begin` or later
  // and before `end`, for sharing the lists' writing out.
  // REQUIRES: `begin` is a line start (LineStartAtOrAfter, line_reader.h)
  // within the text.
  template <typename Take>
  bool ForEachBetween(size_t begin, size_t end, Take&& take) const;

  // The text the last Sort was given.
  std::string_view text() const { return text_; }

  // The same as ForEach for the entries of `category`'s list alone:
  // `take(entry)`.
  template <typename Take>
  bool ForEach(Category category, Take&& take) const;

  // Lets go of the marks.
  void Clear();

 private:
  struct Part;

  // Whether a line that is not empty starts at `n`: of the two bytes a
  // mark stands for, the one where the marked line starts.
  bool EntryLineStartsAt(size_t n) const {
    if (n >= text_.size() || text_[n] == '\r') return false;
    if (n == 0) return true;
    if (text_[n - 1] == '\r') return text_[n] != '\n';
    return text_[n - 1] == '\n' && n >= 2 && text_[n - 2] == '\r';
  }

  std::string_view text_;
  // The marks, one bit for each two bytes of the text (the lines marked
  // are entries, which start at least two bytes apart), one word for each
  // 128 bytes, each part of the text its own: a line that starts at byte
  // n is bit n / 2 % 64 of word n / 128, which is
  // marks_[p][n / 128 - first_word_[p]] for the part p whose words
  // [first_word_[p], first_word_[p + 1]) hold it.
  std::vector<std::unique_ptr<uint64_t[]>> marks_;
  std::vector<size_t> first_word_;
  SortCounts counts_;
};

template <typename Take>
bool SortedEntries::ForEach(Take&& take) const {
  return ForEachBetween(0, text_.size(), take);
}

template <typename Take>
bool SortedEntries::ForEachBetween(size_t begin, size_t end, Take&& take) const {
  // Only the marked lines are read: the marks name their starts.
  end = end < text_.size() ? end : text_.size();
  if (begin >= end) return true;
  size_t part = static_cast<size_t>(
      std::upper_bound(first_word_.begin(), first_word_.end() - 1, begin / 128) -
      first_word_.begin() - 1);
  for (size_t word = begin / 128; word * 128 < end; ++word) {
    while (word >= first_word_[part + 1]) ++part;
    uint64_t bits = marks_[part][word - first_word_[part]];
    if (word == begin / 128) bits &= ~uint64_t{0} << (begin / 2 % 64);
    while (bits != 0) {
      size_t start = (word * 64 + static_cast<size_t>(std::countr_zero(bits))) * 2;
      bits &= bits - 1;
      if (!EntryLineStartsAt(start)) ++start;
      if (start >= end) return true;
      const char* line = text_.data() + start;
      const void* cr = std::memchr(line, '\r', text_.size() - start);
      const size_t length = cr == nullptr ? text_.size() - start
                                          : static_cast<size_t>(static_cast<const char*>(cr) - line);
      // A marked line is no comment, and has an entry.
      const LineMarker marker = MarkerOf(std::string_view(line, length));
      if (!take(marker.category, std::string_view(line, length - marker.length))) return false;
    }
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
