#include "dedup/share_table.h"

#include <cstring>

#include "common/text/case_fold.h"
#include "common/text/prefetch.h"

namespace {

// True when the line that starts at `offset` equals `bytes` (letter case
// ignored). A line ends at CR or at the end of the text; `bytes` holds no
// CR, so its folded bytes can only match a line's first bytes when that
// line has no end among them.
bool SameLine(std::string_view text, size_t offset, std::string_view bytes) {
  if (text.size() - offset < bytes.size()) return false;
  const size_t end = offset + bytes.size();
  if (end < text.size() && text[end] != '\r') return false;
  return EqualIgnoringCase(text.substr(offset, bytes.size()), bytes);
}

}  // namespace

void ShareTable::Init(size_t expected) {
  slots_.assign(expected + expected / 3 + 16, 0);
  used_ = 0;
}

bool ShareTable::Insert(std::string_view text, const SlotFormat& format, uint32_t hash,
                        const Line& line) {
  const uint32_t tag = format.TagOf(hash);
  const std::string_view bytes = text.substr(line.offset, line.size);
  for (size_t i = HomeIndex(hash);; i = Next(i)) {
    const uint32_t value = slots_[i];
    if (value == 0) {
      slots_[i] = tag | (line.offset + 1);
      ++used_;
      return true;
    }
    if ((value & ~format.offset_mask) == tag &&
        SameLine(text, (value & format.offset_mask) - 1, bytes)) {
      return false;
    }
  }
}

void ShareTable::Grow(std::string_view text, const SlotFormat& format, size_t needed) {
  std::vector<uint32_t> old;
  old.swap(slots_);
  Init(needed);
  for (const uint32_t value : old) {
    if (value == 0) continue;
    // The slot keeps only where its line starts; the end is the next CR.
    const size_t offset = (value & format.offset_mask) - 1;
    const void* cr = std::memchr(text.data() + offset, '\r', text.size() - offset);
    const size_t size = cr == nullptr
                            ? text.size() - offset
                            : static_cast<size_t>(static_cast<const char*>(cr) -
                                                  (text.data() + offset));
    size_t i = HomeIndex(static_cast<uint32_t>(HashIgnoringCase(text.substr(offset, size))));
    while (slots_[i] != 0) i = Next(i);
    slots_[i] = value;
    ++used_;
  }
}

void JudgeShare(std::string_view text, const SlotFormat& format, size_t share,
                Window& window, ShareTable* table, std::vector<Pending>* pending) {
  pending->clear();
  for (size_t p = 0; p < window.count; ++p) {
    Piece& piece = window.pieces[p];
    const Entry* entry = piece.by_share.data() + piece.share_start[share];
    const Entry* const end = piece.by_share.data() + piece.share_start[share + 1];
    uint8_t* verdict = piece.verdicts.data() + piece.share_start[share];
    for (; entry != end; ++entry) pending->push_back({entry->hash, entry->line, verdict++});
  }
  const size_t count = pending->size();
  table->Prepare(text, format, count);
  // Two hints run ahead of the lookups: the first asks for the home slot of
  // a line well ahead, the second, by when that slot is in the cache, for
  // what comparing the line with the text it names reads: that text's
  // start and its end where an equal line's CR would be, and the line's
  // own start, read a window ago and since gone from the nearest caches.
  // So all of it is there when the line is judged. A hint that the
  // table's later changes make stale only costs a fetch.
  constexpr size_t kSlotsAhead = 16;
  constexpr size_t kTextsAhead = 8;
  const Pending* line = pending->data();
  const auto hint_slot = [&](size_t i) { PrefetchLine(table->HomeOf(line[i].hash)); };
  const auto hint_text = [&](size_t i) {
    const uint32_t value = *table->HomeOf(line[i].hash);
    if (value != 0 && (value & ~format.offset_mask) == format.TagOf(line[i].hash)) {
      const char* stored = ShareTable::TextOf(text, format, value);
      PrefetchLine(stored);
      PrefetchLine(stored + line[i].line.size);
      PrefetchLine(text.data() + line[i].line.offset);
    }
  };
  for (size_t i = 0; i < count && i < kSlotsAhead; ++i) hint_slot(i);
  for (size_t i = 0; i < count && i < kTextsAhead; ++i) hint_text(i);
  for (size_t i = 0; i < count; ++i) {
    if (i + kSlotsAhead < count) hint_slot(i + kSlotsAhead);
    if (i + kTextsAhead < count) hint_text(i + kTextsAhead);
    *line[i].kept = table->Insert(text, format, line[i].hash, line[i].line) ? 1 : 0;
  }
}
