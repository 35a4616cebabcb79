// The judging of one share of an incoming list's entries (SortedEntries,
// sorted_entries.h): the records its lines gave, and the table that finds
// their repeats.
//
// A record is 8 bytes: the start of the entry's line within its part of
// the text (bits 0..30), its category (31..32: HTTP, BattleNet, IPBanned,
// Denied_Socks), whether its list takes it (33), the entry's length (34..41;
// 255 for 255 bytes or more) and 22 bits of its folded hash (42..63).
#ifndef SORTER_SHARE_TABLE_H_
#define SORTER_SHARE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sorter/sorted_entries.h"

namespace share_record {

constexpr unsigned kOffsetBits = 31;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr unsigned kCategoryShift = 31;
constexpr uint64_t kTaken = uint64_t{1} << 33;
constexpr unsigned kLengthShift = 34;
constexpr uint64_t kLongEntry = 255;
constexpr unsigned kTagShift = 42;
constexpr uint64_t kTagMask = (uint64_t{1} << 22) - 1;

// `category`: 0 HTTP, 1 BattleNet, 2 IPBanned, 3 Denied_Socks.
// REQUIRES: offset <= kOffsetMask.
inline uint64_t Make(size_t offset, unsigned category, size_t length, uint64_t hash) {
  const uint64_t shown = length < kLongEntry ? length : kLongEntry;
  return (hash & kTagMask) << kTagShift | shown << kLengthShift |
         uint64_t{category} << kCategoryShift | offset;
}
inline unsigned CategoryOf(uint64_t record) { return (record >> kCategoryShift) & 3; }
inline size_t OffsetOf(uint64_t record) { return static_cast<size_t>(record & kOffsetMask); }
inline bool Taken(uint64_t record) { return (record & kTaken) != 0; }

}  // namespace share_record

// A share's table: open addressing, a power of two of slots.
class EntryShareTable {
 public:
  // REQUIRES: the bytes of `text` outlive the table.
  explicit EntryShareTable(std::string_view text) : text_(text) {}

  // Empties the table, with room for `entries` entries at first.
  void Reset(size_t entries);

  // Judges the `count` records at `records`, whose offsets count from
  // `base` in the text, one stretch of the share after the other in file
  // order (the records of later stretches follow those of earlier ones),
  // in two rounds: the first marks each record its list takes, the first
  // of its repeat group; the second, once every BattleNet entry of the
  // share is in the table, unmarks the IPBanned and Denied_Socks records
  // whose entry BattleNet takes too. Adds to `counts` (all but lines and
  // without_entry).
  struct Stretch {
    uint64_t* records;
    size_t count;
    size_t base;
  };
  void Judge(const Stretch* stretches, size_t count, SortCounts* counts);

 private:
  // A record on its way through the table.
  struct Key {
    uint64_t* record = nullptr;
    size_t start = 0;        // its entry's line start in the text
    std::string_view entry;  // its entry's bytes
    uint64_t tag = 0;        // the slot's tag bits
    unsigned group = 0;      // the repeat group it is looked up in
    size_t home = 0;
    uint64_t Stamp() const;  // what its slot holds besides the line start
  };

  // The key of `record`, whose entry's line starts at `start`.
  Key KeyOf(uint64_t* record, size_t start) const;
  template <typename Fill, typename Decide>
  void InFlight(Fill&& fill, Decide&& decide);
  bool Take(const Key& key, SortCounts* counts);
  void Prune(const Key& key, SortCounts* counts);
  void HintTexts(const Key& key) const;
  bool Find(const Key& key, size_t* slot) const;
  size_t Home(uint64_t tag, unsigned group) const;
  void Grow();

  std::string_view text_;
  // 0 (free) or the tag (bits 43..63), the repeat group (41..42) and the
  // entry's line start in the text plus one (0..40).
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
  // The IPBanned and Denied_Socks entries the first round took, for the
  // second: each record, and its entry's line start (scratch memory, kept
  // from share to share; a quarter of a Key each, on every thread).
  struct Candidate {
    uint64_t* record;
    size_t start;
  };
  std::vector<Candidate> candidates_;
};

#endif  // SORTER_SHARE_TABLE_H_
