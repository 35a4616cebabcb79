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
  static constexpr unsigned char kLength[] = {2, 0, 1};  // by RepeatGroup
  return kLength[group];
}

// How far ahead of its lookups the judging asks for what they will read:
// the records of the stretch kStretchesAhead on, the home slot of the key
// kInFlight on and the bytes of the key kTextsAhead on.
constexpr size_t kStretchesAhead = 8;
constexpr size_t kInFlight = 16;
constexpr size_t kTextsAhead = 8;

constexpr unsigned kSlotTagShift = 43;
constexpr uint64_t kSlotTagMask = (uint64_t{1} << 21) - 1;
constexpr unsigned kSlotGroupShift = 41;
constexpr uint64_t kSlotStartMask = (uint64_t{1} << kSlotGroupShift) - 1;

}  // namespace

uint64_t EntryShareTable::Key::Stamp() const {
  return tag << kSlotTagShift | uint64_t{group} << kSlotGroupShift;
}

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
    // The marker's bytes (at most two) hold no line end.
    const char* after = text_.data() + start + length;
    if ((marker > 0 && after[0] == '\r') || (marker > 1 && after[1] == '\r')) continue;
    if (EqualIgnoringCase(std::string_view(text_.data() + start, length), key.entry)) {
      *slot = i;
      return true;
    }
  }
}

// Asks for the bytes that the key's lookup will compare when its home slot
// (asked for some keys before) names an entry of the same stamp: that
// entry's and the key's own.
void EntryShareTable::HintTexts(const Key& key) const {
  const uint64_t value = slots_[key.home];
  if (value != 0 && (value & ~kSlotStartMask) == key.Stamp()) {
    PrefetchLine(text_.data() + (value & kSlotStartMask) - 1);
    PrefetchLine(text_.data() + key.start);
  }
}

// The first round's verdict on a key: taken when no earlier entry of its
// group is the same. A taken IPBanned or Denied_Socks entry becomes a
// candidate of the second round. True when the table grew, which moves
// every home.
bool EntryShareTable::Take(const Key& key, SortCounts* counts) {
  size_t slot = 0;
  if (Find(key, &slot)) {
    ++counts->repeats;
    return false;
  }
  slots_[slot] = key.Stamp() | (key.start + 1);
  *key.record |= share_record::kTaken;
  ++counts->taken[share_record::CategoryOf(*key.record)];
  if (key.group == kBannedOrDeniedGroup) candidates_.push_back({key.record, key.start});
  if (++used_ * 2 <= slots_.size()) return false;
  Grow();
  return true;
}

// The second round's: untaken when BattleNet took the same entry.
void EntryShareTable::Prune(const Key& key, SortCounts* counts) {
  size_t slot = 0;
  if (!Find(key, &slot)) return;
  *key.record &= ~share_record::kTaken;
  --counts->taken[share_record::CategoryOf(*key.record)];
  ++counts->pruned;
}

// Runs the keys that `fill` gives (false when there are no more) through
// the table in order, `decide` judging each; `decide` returns true when it
// made the table grow. Each key's home slot is asked for as it comes in,
// the bytes its slot names kTextsAhead keys later, and it is judged
// kInFlight keys later, by when both are in the cache. A hint that the
// table's later changes make stale only costs a fetch.
template <typename Fill, typename Decide>
void EntryShareTable::InFlight(Fill&& fill, Decide&& decide) {
  Key keys[kInFlight];
  size_t added = 0, judged = 0;
  const auto judge_oldest = [&] {
    if (decide(keys[judged++ % kInFlight])) {
      // The table grew: the later keys' homes moved.
      for (size_t k = judged; k < added; ++k) {
        Key& later = keys[k % kInFlight];
        later.home = Home(later.tag, later.group);
      }
    }
  };
  for (;;) {
    if (added - judged == kInFlight) judge_oldest();
    Key& key = keys[added % kInFlight];
    if (!fill(&key)) break;
    key.home = Home(key.tag, key.group);
    PrefetchLine(&slots_[key.home]);
    ++added;
    if (added > kTextsAhead) HintTexts(keys[(added - 1 - kTextsAhead) % kInFlight]);
  }
  // The last keys: those not hinted yet, then all of them judged.
  for (size_t k = added > kTextsAhead ? added - kTextsAhead : judged; k < added; ++k) {
    HintTexts(keys[k % kInFlight]);
  }
  while (judged < added) judge_oldest();
}

EntryShareTable::Key EntryShareTable::KeyOf(uint64_t* record, size_t start) const {
  using namespace share_record;
  Key key;
  key.record = record;
  key.start = start;
  key.group = GroupOf(CategoryOf(*record));
  size_t length = static_cast<size_t>(*record >> kLengthShift) & kLongEntry;
  if (length == kLongEntry) {
    const char* begin = text_.data() + start;
    const void* end = std::memchr(begin, '\r', text_.size() - start);
    length = (end == nullptr ? text_.size() - start
                             : static_cast<size_t>(static_cast<const char*>(end) - begin)) -
             MarkerLengthOf(key.group);
  }
  key.entry = std::string_view(text_.data() + start, length);
  key.tag = (*record >> kTagShift) & kSlotTagMask;
  return key;
}

void EntryShareTable::Judge(const Stretch* stretches, size_t count, SortCounts* counts) {
  using namespace share_record;
  candidates_.clear();
  // The first round: every record, in file order.
  size_t s = 0, r = 0;
  InFlight(
      [&](Key* key) {
        while (s < count && r == stretches[s].count) {
          ++s;
          r = 0;
          // A share's stretches lie in parts far apart: the records of a
          // stretch a few ahead are asked for before they are needed.
          if (s + kStretchesAhead < count) PrefetchLine(stretches[s + kStretchesAhead].records);
        }
        if (s == count) return false;
        const Stretch& stretch = stretches[s];
        uint64_t* record = &stretch.records[r++];
        *key = KeyOf(record, stretch.base + OffsetOf(*record));
        return true;
      },
      [&](const Key& key) { return Take(key, counts); });
  // The second round, once every BattleNet entry of the share is in the
  // table: the IPBanned and Denied_Socks entries the first one took.
  size_t next = 0;
  InFlight(
      [&](Key* key) {
        if (next == candidates_.size()) return false;
        const Candidate& candidate = candidates_[next++];
        *key = KeyOf(candidate.record, candidate.start);
        key->group = kBattleNetGroup;
        return true;
      },
      [&](const Key& key) {
        Prune(key, counts);
        return false;
      });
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
