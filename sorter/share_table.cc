#include "sorter/share_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/text/case_fold.h"
#include "common/text/prefetch.h"

namespace {

// The repeat groups: each checks only itself.
enum RepeatGroup : unsigned { kHttpGroup = 0, kBattleNetGroup = 1, kBannedOrDeniedGroup = 2 };

unsigned GroupOf(unsigned category) { return std::min(category, 2u); }

// The bytes of the marker that follow an entry of the group on its line.
size_t MarkerLengthOf(unsigned group) {
  return group == kHttpGroup ? 2 : group == kBattleNetGroup ? 0 : 1;
}

constexpr unsigned kSlotTagShift = 43;
constexpr uint64_t kSlotTagMask = (uint64_t{1} << 21) - 1;
constexpr unsigned kSlotGroupShift = 41;
constexpr uint64_t kSlotStartMask = (uint64_t{1} << kSlotGroupShift) - 1;

}  // namespace

// A record on its way through the table.
struct EntryShareTable::Key {
  uint64_t* record = nullptr;
  size_t start = 0;        // its entry's line start in the text
  std::string_view entry;  // its entry's bytes, once needed
  uint64_t tag = 0;        // the slot's tag bits
  unsigned group = 0;      // the group it is looked up in
  size_t home = 0;

  uint64_t Stamp() const { return tag << kSlotTagShift | uint64_t{group} << kSlotGroupShift; }
};

void EntryShareTable::Reset(size_t entries) {
  size_t size = 64;
  while (size < 2 * entries) size *= 2;
  if (size == slots_.size()) {
    std::fill(slots_.begin(), slots_.end(), 0);
  } else {
    std::vector<uint64_t>().swap(slots_);
    slots_.assign(size, 0);
  }
  used_ = 0;
}

size_t EntryShareTable::Home(uint64_t tag, unsigned group) const {
  const size_t mask = slots_.size() - 1;
  // Tables of more slots than tags spread the tags out.
  const unsigned bits = static_cast<unsigned>(std::countr_zero(slots_.size()));
  const unsigned spread = bits > 21 ? bits - 21 : 0;
  return static_cast<size_t>(((tag ^ (uint64_t{group} * 0x15A4E)) << spread) & mask);
}

// True, with its slot, when the table holds the key's entry in the key's
// group; else false, with the free slot where it would go.
bool EntryShareTable::Find(const Key& key, size_t* slot) const {
  const uint64_t stamp = key.Stamp();
  const size_t mask = slots_.size() - 1;
  const size_t marker = MarkerLengthOf(key.group);
  const size_t length = key.entry.size();
  for (size_t i = key.home;; i = (i + 1) & mask) {
    const uint64_t value = slots_[i];
    if (value == 0) {
      *slot = i;
      return false;
    }
    if ((value & ~kSlotStartMask) != stamp) continue;
    // The entry there is its line less the group's marker: as long as
    // this one when its line ends right after the marker.
    const size_t start = static_cast<size_t>(value & kSlotStartMask) - 1;
    const size_t end = start + length + marker;
    if (end > text_.size() || (end < text_.size() && text_[end] != '\r')) continue;
    if (std::memchr(text_.data() + start + length, '\r', marker) != nullptr) continue;
    if (EqualIgnoringCase(std::string_view(text_.data() + start, length), key.entry)) {
      *slot = i;
      return true;
    }
  }
}

// Starts the loads of what the lookups of the keys will read: their slots,
// and both entries' bytes where a slot's tag matches.
void EntryShareTable::Prefetch(Key* keys, size_t count) const {
  for (size_t i = 0; i < count; ++i) PrefetchLine(&slots_[keys[i].home]);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t value = slots_[keys[i].home];
    if (value != 0 && (value & ~kSlotStartMask) == keys[i].Stamp()) {
      PrefetchLine(text_.data() + (value & kSlotStartMask) - 1);
      PrefetchLine(text_.data() + keys[i].start);
    }
  }
}

void EntryShareTable::Take(Key* keys, size_t count, SortCounts* counts) {
  Prefetch(keys, count);
  for (size_t i = 0; i < count; ++i) {
    Key& key = keys[i];
    size_t slot = 0;
    if (Find(key, &slot)) {
      ++counts->repeats;
      continue;
    }
    slots_[slot] = key.Stamp() | (key.start + 1);
    *key.record |= share_record::kTaken;
    ++counts->taken[share_record::CategoryOf(*key.record)];
    if (++used_ * 2 > slots_.size()) {
      Grow();
      // The later keys' homes moved.
      for (size_t k = i + 1; k < count; ++k) keys[k].home = Home(keys[k].tag, keys[k].group);
    }
  }
}

void EntryShareTable::Prune(Key* keys, size_t count, SortCounts* counts) {
  Prefetch(keys, count);
  for (size_t i = 0; i < count; ++i) {
    size_t slot = 0;
    if (!Find(keys[i], &slot)) continue;
    *keys[i].record &= ~share_record::kTaken;
    --counts->taken[share_record::CategoryOf(*keys[i].record)];
    ++counts->pruned;
  }
}

void EntryShareTable::Judge(const Stretch* stretches, size_t count, SortCounts* counts) {
  using namespace share_record;
  for (int round = 0; round < 2; ++round) {
    const bool pruning = round == 1;
    Key keys[kGroup];
    size_t n = 0;
    const auto flush = [&] {
      if (pruning) {
        Prune(keys, n, counts);
      } else {
        Take(keys, n, counts);
      }
      n = 0;
    };
    for (size_t s = 0; s < count; ++s) {
      const Stretch& stretch = stretches[s];
      for (size_t r = 0; r < stretch.count; ++r) {
        uint64_t& record = stretch.records[r];
        const unsigned category = CategoryOf(record);
        if (pruning && (category < 2 || !Taken(record))) continue;
        Key& key = keys[n];
        key.record = &record;
        key.start = stretch.base + OffsetOf(record);
        size_t length = static_cast<size_t>(record >> kLengthShift) & kLongEntry;
        const size_t own_marker = MarkerLengthOf(GroupOf(category));
        if (length == kLongEntry) {
          const char* begin = text_.data() + key.start;
          const void* end = std::memchr(begin, '\r', text_.size() - key.start);
          length = (end == nullptr ? text_.size() - key.start
                                   : static_cast<size_t>(static_cast<const char*>(end) - begin)) -
                   own_marker;
        }
        key.entry = std::string_view(text_.data() + key.start, length);
        key.tag = (record >> kTagShift) & kSlotTagMask;
        key.group = pruning ? kBattleNetGroup : GroupOf(category);
        key.home = Home(key.tag, key.group);
        if (++n == kGroup) flush();
      }
    }
    if (n > 0) flush();
  }
}

// Doubles the table: a share with more entries than planned.
void EntryShareTable::Grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const uint64_t value : old) {
    if (value == 0) continue;
    size_t i = Home((value >> kSlotTagShift) & kSlotTagMask, (value >> kSlotGroupShift) & 3);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = value;
  }
}
