#include "sorter/sorted_entries.h"

#include <bit>
#include <cstring>
#include <new>

#include "common/text/case_fold.h"
#include "common/text/prefetch.h"

namespace {

// Entries go through the table in groups of this many, each group's
// memory loads started before the first lookup: on lists of a million
// lines waiting for memory is most of the work, and this way the waits
// overlap.
constexpr size_t kGroup = 64;

// The repeat groups: each checks only itself.
enum RepeatGroup : unsigned { kHttpGroup = 0, kBattleNetGroup = 1, kBannedOrDeniedGroup = 2 };

RepeatGroup RepeatGroupOf(Category category) {
  switch (category) {
    case Category::kHttp: return kHttpGroup;
    case Category::kBattleNet: return kBattleNetGroup;
    default: return kBannedOrDeniedGroup;
  }
}

// The bytes of the marker that follow an entry of the group on its line.
size_t MarkerLengthOf(unsigned group) {
  return group == kHttpGroup ? 2 : group == kBattleNetGroup ? 0 : 1;
}

constexpr unsigned kOffsetBits = 40;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr unsigned kTagBits = 22;

}  // namespace

// An entry on its way through the table.
struct SortedEntries::Key {
  std::string_view entry;
  size_t line = 0;     // its line's number
  uint64_t mixed = 0;  // the folded hash, mixed with the group
  unsigned group = 0;
  size_t home = 0;     // the first slot its lookup reads

  uint64_t Stamp() const { return ((mixed >> (64 - kTagBits)) << 2 | group) << kOffsetBits; }
};

template <typename MakeKey>
void SortedEntries::FindEachLine(bool add, MakeKey&& make_key) {
  Key group[kGroup];
  size_t n = 0;
  LineReader reader(text_);
  std::string_view line;
  for (size_t number = 0; reader.Next(&line); ++number) {
    if (!make_key(number, line, &group[n])) continue;
    group[n].line = number;
    if (++n == kGroup) {
      Find(group, n, add);
      n = 0;
    }
  }
  if (n > 0) Find(group, n, add);
}

void SortedEntries::Classify(std::string_view text) {
  if (text.size() >= kOffsetMask) throw std::bad_alloc();
  Clear();
  text_ = text;
  const size_t lines = CountLines(text);
  marks_.assign((lines + 63) / 64, 0);
  // More slots than lines: never full, and at most 8/9 used.
  slots_.assign(lines + lines / 8 + 16, 0);
  counts_.lines = lines;
  FindEachLine(/*add=*/true, [this](size_t, std::string_view line, Key* key) {
    const ClassifiedLine classified = ClassifyLine(line);
    if (classified.category == Category::kNone) {
      // Few lines of a list; which kind it is, only the report asks.
      if (line.find("###") != std::string_view::npos) {
        ++counts_.comments;
      } else {
        ++counts_.without_entry;
      }
      return false;
    }
    key->entry = classified.entry;
    key->group = RepeatGroupOf(classified.category);
    return true;
  });
  for (const uint64_t word : marks_) counts_.marked += static_cast<size_t>(std::popcount(word));
}

void SortedEntries::Prune() {
  FindEachLine(/*add=*/false, [this](size_t number, std::string_view line, Key* key) {
    const Category category =
        Marked(number) ? ClassifyByMarker(line).category : Category::kNone;
    if (category != Category::kIpBanned && category != Category::kDeniedSocks) return false;
    key->entry = line.substr(0, line.size() - 1);
    key->group = kBattleNetGroup;
    return true;
  });
  std::vector<uint64_t>().swap(slots_);
}

void SortedEntries::Clear() {
  text_ = std::string_view();
  counts_ = Counts();
  std::vector<uint64_t>().swap(marks_);
  std::vector<uint64_t>().swap(slots_);
}

bool SortedEntries::Lookup(const Key& key, size_t* slot) const {
  const uint64_t stamp = key.Stamp();
  const size_t marker = MarkerLengthOf(key.group);
  for (size_t i = key.home;;) {
    const uint64_t value = slots_[i];
    if (value == 0) {
      *slot = i;
      return false;
    }
    if ((value & ~kOffsetMask) == stamp) {
      // The entry there is its line, less the marker.
      const size_t start = static_cast<size_t>(value & kOffsetMask) - 1;
      const char* begin = text_.data() + start;
      const void* end = std::memchr(begin, '\r', text_.size() - start);
      const size_t length = end == nullptr ? text_.size() - start
                                           : static_cast<const char*>(end) - begin;
      if (EqualIgnoringCase(std::string_view(begin, length - marker), key.entry)) {
        *slot = i;
        return true;
      }
    }
    if (++i == slots_.size()) i = 0;
  }
}

// With `add`: marks each entry's line unless the table holds the entry,
// which it then enters. Without: unmarks each entry's line when the table
// holds the entry.
void SortedEntries::Find(Key* keys, size_t count, bool add) {
  const size_t size = slots_.size();
  for (size_t i = 0; i < count; ++i) {
    Key& key = keys[i];
    uint64_t mixed = (HashIgnoringCase(key.entry) ^ (uint64_t{key.group + 1} << 56)) *
                     0x9E3779B97F4A7C15u;
    mixed ^= mixed >> 29;
    key.mixed = mixed;
    key.home = size < (uint64_t{1} << 32)
                   ? static_cast<size_t>(((mixed & 0xFFFFFFFFu) * size) >> 32)
                   : static_cast<size_t>(mixed % size);
    PrefetchLine(&slots_[key.home]);
  }
  // A lookup waits for the slot and then for the bytes it names; the
  // bytes of a slot that matches the tag are on their way before the
  // first lookup.
  for (size_t i = 0; i < count; ++i) {
    const uint64_t value = slots_[keys[i].home];
    if (value != 0 && (value & ~kOffsetMask) == keys[i].Stamp()) {
      PrefetchLine(text_.data() + (value & kOffsetMask) - 1);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const Key& key = keys[i];
    size_t slot = 0;
    const bool found = Lookup(key, &slot);
    if (add && !found) {
      const size_t start = static_cast<size_t>(key.entry.data() - text_.data());
      slots_[slot] = key.Stamp() | (start + 1);
      Mark(key.line, true);
    } else if (!add && found) {
      Mark(key.line, false);
    }
  }
}
