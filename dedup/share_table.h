// The judging of the threaded load: one table per share (line_window.h)
// holds the first occurrence of every text of that share so far, and the
// share's lines of each window are looked up in it in file order, each
// marked kept when it is new there.
#ifndef DEDUP_SHARE_TABLE_H_
#define DEDUP_SHARE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dedup/line_window.h"

// How a table slot holds a line: the line's offset + 1 in the low
// `offset_bits` bits (0 is a free slot), and in the bits above as many of
// the lowest bits of its hash as fit, so that most other lines are told
// apart without reading their bytes.
struct SlotFormat {
  explicit SlotFormat(size_t text_size) {
    while (offset_bits < 32 && (uint64_t{1} << offset_bits) <= text_size) ++offset_bits;
    offset_mask = offset_bits == 32 ? ~uint32_t{0} : (uint32_t{1} << offset_bits) - 1;
  }
  uint32_t TagOf(uint32_t hash) const {
    return static_cast<uint32_t>(uint64_t{hash} << offset_bits);
  }
  unsigned offset_bits = 1;
  uint32_t offset_mask = 0;
};

// The first occurrences of one share's texts: open addressing with linear
// probing, at most three quarters of the slots used. A line's home slot
// scales the 32 bits of its hash to the number of slots, which need
// not be a power of two: a table sized for a known count takes no more
// than that count needs.
class ShareTable {
 public:
  bool ready() const { return !slots_.empty(); }

  // Empties the table, with room for `expected` texts.
  void Init(size_t expected);

  // Makes room for `count` more texts.
  void Prepare(std::string_view text, const SlotFormat& format, size_t count) {
    if (used_ + count > slots_.size() / 4 * 3) Grow(text, format, 2 * (used_ + count));
  }

  const uint32_t* HomeOf(uint32_t hash) const { return &slots_[HomeIndex(hash)]; }

  // Enters `line`, of hash `hash`, unless an equal text is there; true
  // when it was new.
  // REQUIRES: Prepare made room for it.
  bool Insert(std::string_view text, const SlotFormat& format, uint32_t hash, const Line& line);

  // Where the text of a slot's line starts, for a cache hint.
  static const char* TextOf(std::string_view text, const SlotFormat& format,
                            uint32_t value) {
    return text.data() + ((value & format.offset_mask) - 1);
  }

 private:
  size_t HomeIndex(uint32_t hash) const {
    return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32);
  }
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  void Grow(std::string_view text, const SlotFormat& format, size_t needed);

  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

// A line of a share on its way through the share's table.
struct Pending {
  uint32_t hash;
  Line line;
  uint8_t* kept;  // its verdict
};

// Judges the lines of share `share` in `window`, in order, against
// `table`, which then holds them too; `pending` holds them meanwhile
// (scratch memory of the caller's, kept from window to window).
void JudgeShare(std::string_view text, const SlotFormat& format, size_t share,
                Window& window, ShareTable* table, std::vector<Pending>* pending);

#endif  // DEDUP_SHARE_TABLE_H_
