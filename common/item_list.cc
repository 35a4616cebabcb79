#include "common/item_list.h"

#include <cstring>
#if defined(_MSC_VER)
#include <xmmintrin.h>
#endif

#include "common/case_fold.h"

namespace {

constexpr size_t kMinChunk = 1 << 20;
constexpr size_t kMinSlots = 16;
constexpr size_t kMaxCompactOffset = size_t{1} << 39;
constexpr size_t kMaxCompactSize = 0xFFFFFF;

// The smallest table that holds `count` items within the load limit.
size_t SlotsFor(size_t count) {
  size_t slots = kMinSlots;
  while (slots / 5 * 4 < count) slots *= 2;
  return slots;
}

// Asks the processor to start loading the cache line at `address`.
inline void PrefetchLine(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#elif defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

unsigned Log2(size_t power_of_two) {
  unsigned bits = 0;
  while ((size_t{1} << bits) < power_of_two) ++bits;
  return bits;
}

}  // namespace

ItemList::Ref ItemList::MakeRef(std::string_view text) {
  const auto begin = reinterpret_cast<uintptr_t>(text_.data());
  const auto at = reinterpret_cast<uintptr_t>(text.data());
  if (at >= begin && at - begin <= text_.size() &&
      text.size() <= text_.size() - (at - begin) &&
      at - begin < kMaxCompactOffset && text.size() <= kMaxCompactSize) {
    return (Ref{at - begin} << 24) | text.size();
  }
  outside_.push_back(text);
  return kOutside | (outside_.size() - 1);
}

bool ItemList::FindSlot(std::string_view text, uint64_t hash,
                        size_t* slot) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t index_mask = (uint32_t{1} << index_bits_) - 1;
  const uint32_t tag = static_cast<uint32_t>(hash >> 32) >> index_bits_;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t value = slots_[i];
    if (value == 0) {
      *slot = i;
      return false;
    }
    if ((value >> index_bits_) != tag) continue;
    const size_t item = (value & index_mask) - 1;
    if (item >= head_ && EqualIgnoringCase(Bytes(items_[item]), text)) {
      *slot = i;
      return true;
    }
  }
}

void ItemList::Index(size_t item, uint64_t hash) {
  size_t slot;
  FindSlot(Bytes(items_[item]), hash, &slot);
  const uint32_t tag = static_cast<uint32_t>(hash >> 32) >> index_bits_;
  slots_[slot] = (tag << index_bits_) | static_cast<uint32_t>(item + 1);
}

void ItemList::Rebuild(size_t slot_count) {
  // Items removed from the front go for good here; the table then
  // indexes the list as it stands.
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  if (slot_count < SlotsFor(items_.size() + 1)) slot_count = SlotsFor(items_.size() + 1);
  slots_.assign(slot_count, 0);
  index_bits_ = Log2(slot_count);
  for (size_t i = 0; i < items_.size(); ++i) {
    Index(i, HashIgnoringCase(Bytes(items_[i])));
  }
}

void ItemList::Reserve(size_t count) {
  if (SlotsFor(count) > slots_.size()) Rebuild(SlotsFor(count));
  items_.reserve(count);
}

void ItemList::Append(std::string_view text, uint64_t hash) {
  if (items_.size() + 1 > slots_.size() / 5 * 4) {
    Rebuild(slots_.empty() ? kMinSlots : slots_.size() * 2);
  }
  items_.push_back(MakeRef(text));
  Index(items_.size() - 1, hash);
}

void ItemList::Add(std::string_view text) {
  if (chunks_.empty() || chunk_size_ - chunk_used_ < text.size()) {
    chunk_size_ = text.size() > kMinChunk ? text.size() : kMinChunk;
    chunks_.emplace_back(new char[chunk_size_]);
    chunk_used_ = 0;
  }
  char* copy = chunks_.back().get() + chunk_used_;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  chunk_used_ += text.size();
  AddView(std::string_view(copy, text.size()));
}

void ItemList::AddView(std::string_view text) {
  Append(text, HashIgnoringCase(text));
}

void ItemList::AddViewsIfNew(const std::string_view* texts,
                             const bool* always, size_t count) {
  // A lookup in a long list waits on up to three loads from memory: its
  // slot, the item the slot names and that item's bytes. The texts go in
  // small groups, and each step below starts the next load for the whole
  // group before any of it is needed.
  constexpr size_t kGroup = 16;
  uint64_t hashes[kGroup];
  size_t candidates[kGroup];
  while (count > 0) {
    const size_t n = count < kGroup ? count : kGroup;
    if (slots_.empty()) Rebuild(kMinSlots);
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = HashIgnoringCase(texts[i]);
      PrefetchLine(&slots_[hashes[i] & mask]);
    }
    const uint32_t index_mask = (uint32_t{1} << index_bits_) - 1;
    for (size_t i = 0; i < n; ++i) {
      candidates[i] = 0;
      if (always[i]) continue;
      const uint32_t tag = static_cast<uint32_t>(hashes[i] >> 32) >> index_bits_;
      const uint32_t value = slots_[hashes[i] & mask];
      if (value != 0 && (value >> index_bits_) == tag) {
        candidates[i] = value & index_mask;
        PrefetchLine(&items_[candidates[i] - 1]);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (candidates[i] != 0 && candidates[i] - 1 < items_.size()) {
        PrefetchLine(Bytes(items_[candidates[i] - 1]).data());
      }
    }
    for (size_t i = 0; i < n; ++i) {
      size_t slot;
      if (always[i] || !FindSlot(texts[i], hashes[i], &slot)) {
        Append(texts[i], hashes[i]);
      }
    }
    texts += n;
    always += n;
    count -= n;
  }
}

std::string_view ItemList::TakeText(std::string text) {
  text_ = std::move(text);
  return text_;
}

std::string_view ItemList::ItemAt(size_t index) const {
  if (index >= size()) return std::string_view();
  return Bytes(items_[head_ + index]);
}

void ItemList::RemoveAt(size_t index) {
  if (index == 0) {
    ++head_;
  } else {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(head_ + index));
  }
  if (head_ == items_.size()) {
    Clear();
  } else if (index != 0) {
    Rebuild(slots_.size());
  }
}

bool ItemList::Contains(std::string_view text) const {
  if (slots_.empty()) return false;
  size_t slot;
  return FindSlot(text, HashIgnoringCase(text), &slot);
}

bool ItemList::CanDrainInPlace(size_t* block_size) const {
  // Item i goes to offset w, the sum of the lengths before it plus two
  // bytes each. Moving the items up in order overwrites nothing still to
  // be read as long as every item that lies in text_ starts at or after
  // its w: all earlier writes end before w.
  const auto begin = reinterpret_cast<uintptr_t>(text_.data());
  size_t w = 0;
  for (size_t i = head_; i < items_.size(); ++i) {
    const std::string_view item = Bytes(items_[i]);
    const auto at = reinterpret_cast<uintptr_t>(item.data());
    if (at >= begin && at - begin < text_.size() && at - begin < w) return false;
    w += item.size() + 2;
  }
  *block_size = w;
  return w <= text_.size();
}

std::string ItemList::Drain() {
  std::string block;
  size_t total = 0;
  if (!text_.empty() && CanDrainInPlace(&total)) {
    char* out = &text_[0];
    for (size_t i = head_; i < items_.size(); ++i) {
      const std::string_view item = Bytes(items_[i]);
      std::memmove(out, item.data(), item.size());
      out += item.size();
      *out++ = '\r';
      *out++ = '\n';
    }
    text_.resize(total);
    block = std::move(text_);
  } else {
    for (size_t i = head_; i < items_.size(); ++i) total += Bytes(items_[i]).size() + 2;
    block.reserve(total);
    for (size_t i = head_; i < items_.size(); ++i) {
      block.append(Bytes(items_[i]));
      block.append("\r\n", 2);
    }
  }
  Clear();
  return block;
}

void ItemList::Clear() {
  items_.clear();
  items_.shrink_to_fit();
  head_ = 0;
  slots_.clear();
  slots_.shrink_to_fit();
  index_bits_ = 0;
  outside_.clear();
  outside_.shrink_to_fit();
  chunks_.clear();
  chunk_used_ = 0;
  chunk_size_ = 0;
  text_ = std::string();
}
