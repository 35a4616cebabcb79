#include "sorter/sorted_entries.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/os/platform.h"
#include "common/parallel/thread_pool.h"
#include "common/text/case_fold.h"
#include "common/text/prefetch.h"

namespace {

// A record: an entry line's start (bits 0..39), its category (40..41:
// Category less one), whether its list takes it (42) and 21 bits of its
// folded hash (43..63).
constexpr unsigned kOffsetBits = 40;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr unsigned kCategoryShift = 40;
constexpr uint64_t kTaken = uint64_t{1} << 42;
constexpr unsigned kTagShift = 43;
constexpr uint64_t kTagMask = (uint64_t{1} << 21) - 1;

// The bits of the hash that pick the share are its top ones, the tag its
// lowest: a share's entries have tags of every value.
constexpr unsigned kMostShareBits = 16;

// The repeat groups: each checks only itself.
enum RepeatGroup : unsigned { kHttpGroup = 0, kBattleNetGroup = 1, kBannedOrDeniedGroup = 2 };

// Category less one, as the records hold it.
unsigned CategoryIndex(Category category) {
  switch (category) {
    case Category::kHttp: return 0;
    case Category::kBattleNet: return 1;
    case Category::kIpBanned: return 2;
    default: return 3;
  }
}

unsigned GroupOf(unsigned category_index) { return std::min(category_index, 2u); }

// The bytes of the marker that follow an entry of the group on its line.
size_t MarkerLengthOf(unsigned group) {
  return group == kHttpGroup ? 2 : group == kBattleNetGroup ? 0 : 1;
}

// One line of the incoming list, as the judging sees it.
struct ScannedLine {
  size_t next = 0;           // where the next line starts
  bool has_entry = false;
  unsigned category = 0;     // CategoryIndex, when it has an entry
  uint64_t hash = 0;         // the entry's folded hash, when it has one
};

// Reads the line at `offset` once (ClassifyLine's rules, classify.h).
ScannedLine ScanLine(std::string_view text, size_t offset) {
  const HashedLineEnds line = HashLineEndsAt(text, offset);
  ScannedLine scanned;
  scanned.next = offset + line.size;
  if (scanned.next < text.size()) {
    ++scanned.next;  // the CR
    if (scanned.next < text.size() && text[scanned.next] == '\n') ++scanned.next;
  }
  if (line.has_three_hashes || line.size == 0) return scanned;
  const char* end = text.data() + offset + line.size;
  size_t marker = 0;
  unsigned category = 1;  // BattleNet
  if (end[-1] == '*') {
    const bool http = line.size >= 2 && end[-2] == '~';
    marker = http ? 2 : 1;
    category = http ? 0 : 2;
  } else if (end[-1] == 'x') {
    marker = 1;
    category = 3;
  }
  if (line.size == marker) return scanned;
  scanned.has_entry = true;
  scanned.category = category;
  scanned.hash = line.less[marker];
  return scanned;
}

// Calls `work(part)` for each of `parts` parts, shared out among the
// pool's threads (or on this thread alone without a pool).
template <typename Work>
void ShareOut(ThreadPool* pool, size_t parts, Work&& work) {
  if (pool == nullptr) {
    for (size_t part = 0; part < parts; ++part) work(part, 0);
    return;
  }
  std::atomic<size_t> next{0};
  pool->Run([&](size_t thread) {
    for (size_t part; (part = next.fetch_add(1)) < parts;) work(part, thread);
  });
}

// A share's table: open addressing, a power of two of slots, each 0 (free)
// or the tag (bits 43..63), the repeat group (41..42) and the entry's
// line start plus one (0..40) of an entry a list took.
class ShareTable {
 public:
  explicit ShareTable(std::string_view text) : text_(text) {}

  // Empties the table, with room for `entries` entries at first.
  void Reset(size_t entries) {
    size_t size = 64;
    while (size < 2 * entries) size *= 2;
    if (size == slots_.size()) {
      std::fill(slots_.begin(), slots_.end(), 0);
    } else {
      slots_.assign(size, 0);
    }
    used_ = 0;
  }

  // Judges the records of a share, in order: marks those their list
  // takes, then unmarks the IPBanned and Denied_Socks ones that BattleNet
  // holds, and adds to `counts`.
  void Judge(uint64_t* records, size_t count, SortCounts* counts) {
    uint64_t* group[kGroup];
    for (size_t i = 0; i < count; i += kGroup) {
      const size_t n = std::min(kGroup, count - i);
      for (size_t k = 0; k < n; ++k) group[k] = &records[i + k];
      TakeGroup(group, n, counts);
    }
    // Only the records taken by IPBanned or Denied_Socks are looked up
    // again, in BattleNet's group.
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      if ((records[i] & kTaken) && ((records[i] >> kCategoryShift) & 3) >= 2) {
        group[n++] = &records[i];
        if (n == kGroup) {
          PruneGroup(group, n, counts);
          n = 0;
        }
      }
    }
    if (n > 0) PruneGroup(group, n, counts);
  }

 private:
  static constexpr size_t kGroup = 32;

  uint64_t Stamp(uint64_t record, unsigned group) const {
    return (record & ~((uint64_t{1} << kTagShift) - 1)) | uint64_t{group} << 41;
  }
  size_t Home(uint64_t record, unsigned group) const {
    const uint64_t tag = record >> kTagShift;
    const size_t mask = slots_.size() - 1;
    // Tables of more slots than tags spread the tags out.
    const unsigned spread = slots_.size() > (size_t{1} << 21)
                                ? static_cast<unsigned>(std::countr_zero(slots_.size())) - 21
                                : 0;
    return static_cast<size_t>(((tag ^ (uint64_t{group} * 0x15A4E)) << spread) & mask);
  }

  // The entry of the line at `start` in `group`.
  std::string_view EntryAt(size_t start, unsigned group) const {
    const char* begin = text_.data() + start;
    const void* end = std::memchr(begin, '\r', text_.size() - start);
    const size_t length = end == nullptr ? text_.size() - start
                                         : static_cast<size_t>(static_cast<const char*>(end) - begin);
    return std::string_view(begin, length - MarkerLengthOf(group));
  }

  // Finds the entry of `record` in `group`: true and its slot when the
  // table holds it, else false and the free slot where it would go.
  bool Find(uint64_t record, unsigned group, unsigned own_group, size_t* slot) const {
    const uint64_t stamp = Stamp(record, group);
    const size_t mask = slots_.size() - 1;
    std::string_view entry;
    for (size_t i = Home(record, group);; i = (i + 1) & mask) {
      const uint64_t value = slots_[i];
      if (value == 0) {
        *slot = i;
        return false;
      }
      if ((value & ~((uint64_t{1} << 41) - 1)) != stamp) continue;
      if (entry.data() == nullptr) entry = EntryAt(record & kOffsetMask, own_group);
      if (EqualIgnoringCase(EntryAt((value & ((uint64_t{1} << 41) - 1)) - 1, group), entry)) {
        *slot = i;
        return true;
      }
    }
  }

  // Starts the loads of what the lookups of `count` records will read:
  // their slots, and the bytes of both entries where a slot's tag matches.
  // `group_of(record)` is the group each is looked up in.
  template <typename GroupOf>
  void Prefetch(uint64_t* const* records, size_t count, GroupOf&& group_of) const {
    for (size_t i = 0; i < count; ++i) PrefetchLine(&slots_[Home(*records[i], group_of(*records[i]))]);
    for (size_t i = 0; i < count; ++i) {
      const unsigned group = group_of(*records[i]);
      const uint64_t value = slots_[Home(*records[i], group)];
      if (value != 0 && (value & ~((uint64_t{1} << 41) - 1)) == Stamp(*records[i], group)) {
        PrefetchLine(text_.data() + (value & ((uint64_t{1} << 41) - 1)) - 1);
        PrefetchLine(text_.data() + (*records[i] & kOffsetMask));
      }
    }
  }

  static unsigned RepeatGroupOf(uint64_t record) {
    return GroupOf((record >> kCategoryShift) & 3);
  }

  // Takes each record whose entry the table lacks, and enters the entry.
  void TakeGroup(uint64_t* const* records, size_t count, SortCounts* counts) {
    Prefetch(records, count, RepeatGroupOf);
    for (size_t i = 0; i < count; ++i) {
      uint64_t& record = *records[i];
      const unsigned category = (record >> kCategoryShift) & 3;
      const unsigned group = GroupOf(category);
      size_t slot = 0;
      if (Find(record, group, group, &slot)) {
        ++counts->repeats;
        continue;
      }
      slots_[slot] = Stamp(record, group) | ((record & kOffsetMask) + 1);
      record |= kTaken;
      ++counts->taken[category];
      if (++used_ * 2 > slots_.size()) Grow();
    }
  }

  // Lets go of each record whose entry the table holds in BattleNet's
  // group.
  void PruneGroup(uint64_t* const* records, size_t count, SortCounts* counts) {
    Prefetch(records, count, [](uint64_t) { return unsigned{kBattleNetGroup}; });
    for (size_t i = 0; i < count; ++i) {
      uint64_t& record = *records[i];
      size_t slot = 0;
      if (!Find(record, kBattleNetGroup, kBannedOrDeniedGroup, &slot)) continue;
      record &= ~kTaken;
      --counts->taken[(record >> kCategoryShift) & 3];
      ++counts->pruned;
    }
  }

  // Doubles the table: a share with more entries than planned.
  void Grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const uint64_t value : old) {
      if (value == 0) continue;
      size_t i = Home(value, (value >> 41) & 3);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = value;
    }
  }

  std::string_view text_;
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

// The number of threads that `plan` gives `text`: 1 when the calling
// thread does it alone.
size_t ThreadsFor(std::string_view text, const SortPlan& plan) {
  if (text.size() < plan.min_threaded_size) return 1;
  return plan.threads > 0 ? plan.threads : platform::UsableProcessors();
}

void Add(SortCounts* sum, const SortCounts& counts) {
  sum->lines += counts.lines;
  sum->without_entry += counts.without_entry;
  for (size_t i = 0; i < 4; ++i) sum->taken[i] += counts.taken[i];
  sum->repeats += counts.repeats;
  sum->pruned += counts.pruned;
}

}  // namespace

void SortedEntries::Sort(std::string_view text, const SortPlan& plan) {
  if (text.size() >= kOffsetMask) throw std::bad_alloc();
  Clear();
  text_ = text;

  const size_t threads = ThreadsFor(text, plan);
  std::unique_ptr<ThreadPool> pool;
  if (threads > 1) {
    pool = std::make_unique<ThreadPool>(threads);
    if (pool->size() < 2) pool.reset();
  }
  const size_t workers = pool ? pool->size() : 1;

  // The text's parts: a few per thread, each starting at the first line
  // start at or after a multiple of 64 bytes, so that each part's marks
  // are whole words of their own.
  const size_t words = (text.size() + 63) / 64;
  const size_t parts = std::max<size_t>(1, std::min(words, workers == 1 ? 1 : 4 * workers));
  std::vector<size_t> word_at(parts + 1), start(parts + 1);
  for (size_t p = 0; p <= parts; ++p) {
    word_at[p] = words * p / parts;
    start[p] = LineStartAtOrAfter(text, word_at[p] * 64);
  }

  // The shares: about plan.share_entries entries each, judging by the
  // size of the text (lines of about 16 bytes), and a power of two.
  const size_t share_entries = std::max<size_t>(1, plan.share_entries);
  unsigned share_bits = 0;
  while (share_bits < kMostShareBits && (text.size() / 16 >> share_bits) > share_entries) {
    ++share_bits;
  }
  const size_t shares = size_t{1} << share_bits;
  const auto share_of = [share_bits](uint64_t hash) {
    return share_bits == 0 ? size_t{0} : static_cast<size_t>(hash >> (64 - share_bits));
  };

  // Each part counts its entries by share, and its lines.
  std::vector<size_t> place(parts * shares, 0);  // [part * shares + share]
  std::vector<SortCounts> part_counts(parts);
  ShareOut(pool.get(), parts, [&](size_t part, size_t) {
    size_t* counts = &place[part * shares];
    SortCounts& lines = part_counts[part];
    for (size_t at = start[part]; at < start[part + 1];) {
      const ScannedLine line = ScanLine(text, at);
      ++lines.lines;
      if (line.has_entry) {
        ++counts[share_of(line.hash)];
      } else {
        ++lines.without_entry;
      }
      at = line.next;
    }
  });
  // Where each part's records of each share go: the shares one after
  // the other, each in file order.
  std::vector<size_t> share_start(shares + 1, 0);
  size_t entries = 0;
  for (size_t s = 0; s < shares; ++s) {
    share_start[s] = entries;
    for (size_t part = 0; part < parts; ++part) {
      const size_t count = place[part * shares + s];
      place[part * shares + s] = entries;
      entries += count;
    }
  }
  share_start[shares] = entries;

  // The records, and the marks, which each part clears for itself.
  std::unique_ptr<uint64_t[]> records(new uint64_t[std::max<size_t>(entries, 1)]);
  std::unique_ptr<uint64_t[]> marks(new uint64_t[std::max<size_t>(words, 1)]);
  ShareOut(pool.get(), parts, [&](size_t part, size_t) {
    std::fill(marks.get() + word_at[part], marks.get() + word_at[part + 1], 0);
    size_t* next = &place[part * shares];
    for (size_t at = start[part]; at < start[part + 1];) {
      const ScannedLine line = ScanLine(text, at);
      if (line.has_entry) {
        records[next[share_of(line.hash)]++] = (line.hash & kTagMask) << kTagShift |
                                               uint64_t{line.category} << kCategoryShift | at;
      }
      at = line.next;
    }
  });

  // Each share judged in file order, on whichever thread takes it.
  std::vector<SortCounts> share_counts(workers);
  {
    std::vector<std::unique_ptr<ShareTable>> tables(workers);
    ShareOut(pool.get(), shares, [&](size_t s, size_t thread) {
      if (!tables[thread]) tables[thread] = std::make_unique<ShareTable>(text);
      const size_t count = share_start[s + 1] - share_start[s];
      if (count == 0) return;
      tables[thread]->Reset(std::min(count, 2 * share_entries));
      tables[thread]->Judge(records.get() + share_start[s], count, &share_counts[thread]);
    });
  }

  // The marks: each part sets those of its own lines, share by share.
  ShareOut(pool.get(), parts, [&](size_t part, size_t) {
    for (size_t s = 0; s < shares; ++s) {
      const size_t end = place[part * shares + s];
      const size_t begin = part == 0 ? share_start[s] : place[(part - 1) * shares + s];
      for (size_t i = begin; i < end; ++i) {
        const uint64_t record = records[i];
        if (!(record & kTaken)) continue;
        const size_t offset = static_cast<size_t>(record & kOffsetMask);
        marks[offset / 64] |= uint64_t{1} << (offset % 64);
      }
    }
  });

  marks_ = std::move(marks);
  for (const SortCounts& counts : part_counts) Add(&counts_, counts);
  for (const SortCounts& counts : share_counts) Add(&counts_, counts);
}

void SortedEntries::Clear() {
  text_ = std::string_view();
  marks_.reset();
  counts_ = SortCounts();
}
