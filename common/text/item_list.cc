#include "common/text/item_list.h"

#include <cstring>
#include <new>

#include "common/text/case_fold.h"
#include "common/text/prefetch.h"

namespace {

constexpr size_t kMinChunk = 1 << 20;
constexpr size_t kMinSlots = 16;
// A slot names its item in index_bits_ of its 32 bits and keeps at least
// one bit of tag above them.
constexpr size_t kMostSlots = size_t{1} << 31;
constexpr size_t kMaxCompactOffset = size_t{1} << 39;
constexpr size_t kMaxCompactSize = 0xFFFFFF;

// How many texts go through the table together when lookups are started
// ahead: enough to keep the memory busy, few enough to stay in the cache.
constexpr size_t kGroup = 32;

// How many items a table of `slots` slots takes before it grows: half
// its slots, or, for the largest table, which cannot grow, as many as the
// load limit of a reserved table allows.
size_t GrowAtFor(size_t slots) { return slots == kMostSlots ? ItemList::kMostItems : slots / 2; }

}  // namespace

size_t ItemList::SlotsFor(size_t count) {
  if (count > kMostItems) throw std::bad_alloc();
  size_t slots = kMinSlots;
  while (slots / 5 * 4 < count) slots *= 2;
  return slots;
}

namespace {

unsigned Log2(size_t power_of_two) {
  unsigned bits = 0;
  while ((size_t{1} << bits) < power_of_two) ++bits;
  return bits;
}

// True when [at, at + size) lies within `text`.
bool Within(std::string_view text, const char* at, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(text.data());
  const auto where = reinterpret_cast<uintptr_t>(at);
  return where >= begin && where - begin <= text.size() &&
         size <= text.size() - (where - begin);
}

}  // namespace

ItemList::HashedText::HashedText(std::string_view text)
    : text_(text), hash_(HashIgnoringCase(text)) {}

ItemList::ItemLocation ItemList::LocationOf(std::string_view text) {
  if (Within(base_, text.data(), text.size())) {
    const size_t offset = static_cast<size_t>(text.data() - base_.data());
    if (offset < kMaxCompactOffset && text.size() <= kMaxCompactSize) {
      return (ItemLocation{offset} << 24) | text.size();
    }
  }
  outside_.push_back(text);
  return kStoredOutsideBase | (outside_.size() - 1);
}

bool ItemList::FindSlot(std::string_view text, uint64_t hash,
                        size_t* slot) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t index_mask = (uint32_t{1} << index_bits_) - 1;
  const uint32_t tag = TagOf(hash);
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

void ItemList::Index(size_t item, uint64_t hash) const {
  size_t slot;
  FindSlot(Bytes(items_[item]), hash, &slot);
  slots_[slot] = (TagOf(hash) << index_bits_) | static_cast<uint32_t>(item + 1);
}

void ItemList::Rebuild(size_t slot_count) {
  // Items removed from the front go for good here; the table then
  // indexes the list as it stands.
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  if (slot_count > kMostSlots) slot_count = kMostSlots;
  if (slot_count < SlotsFor(items_.size() + 1)) slot_count = SlotsFor(items_.size() + 1);
  slots_.assign(slot_count, 0);
  index_bits_ = Log2(slot_count);
  grow_at_ = GrowAtFor(slot_count);
  for (size_t i = 0; i < items_.size(); ++i) {
    Index(i, HashIgnoringCase(Bytes(items_[i])));
  }
  table_incomplete_ = false;
}

void ItemList::IndexItemsMissingFromTable() const {
  // As Rebuild, but in place of the items removed from the front, which
  // only a non-const call may drop: their slots would go unused anyway.
  size_t slot_count = SlotsFor(items_.size() + 1);
  if (slot_count < slots_.size()) slot_count = slots_.size();
  slots_.assign(slot_count, 0);
  index_bits_ = Log2(slot_count);
  grow_at_ = GrowAtFor(slot_count);
  for (size_t i = head_; i < items_.size(); ++i) {
    Index(i, HashIgnoringCase(Bytes(items_[i])));
  }
  table_incomplete_ = false;
}

void ItemList::Reserve(size_t count) {
  // Sized once from a known count, the table may fill further than when
  // it grows on its own: fewer slots to touch is worth a few more probes.
  if (SlotsFor(count) > slots_.size()) Rebuild(SlotsFor(count));
  if (count > grow_at_) grow_at_ = count;
  items_.reserve(count);
}

void ItemList::Append(std::string_view text, uint64_t hash) {
  EnsureLookupTable();
  if (items_.size() + 1 > grow_at_) {
    Rebuild(slots_.empty() ? kMinSlots : slots_.size() * 2);
  }
  items_.push_back(LocationOf(text));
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

void ItemList::AddView(const HashedText& hashed) { Append(hashed.text(), hashed.hash()); }

void ItemList::AddViewWithoutLookup(std::string_view text) {
  items_.push_back(LocationOf(text));
  table_incomplete_ = true;
}

void ItemList::Prefetch(const HashedText* keys, size_t count) const {
  EnsureLookupTable();
  if (slots_.empty()) return;
  // A lookup waits on up to three loads from memory, each needing the one
  // before: the slot, the item it names, the item's bytes. Each round
  // below starts one of them for a whole group, and only the hashed's first
  // slot is followed: most lookups end there.
  const size_t mask = slots_.size() - 1;
  const uint32_t index_mask = (uint32_t{1} << index_bits_) - 1;
  size_t items[kGroup];
  while (count > 0) {
    const size_t n = count < kGroup ? count : kGroup;
    for (size_t i = 0; i < n; ++i) PrefetchLine(&slots_[keys[i].hash() & mask]);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t value = slots_[keys[i].hash() & mask];
      items[i] = value != 0 && (value >> index_bits_) == TagOf(keys[i].hash())
                     ? (value & index_mask) - 1
                     : items_.size();
      if (items[i] < items_.size()) PrefetchLine(&items_[items[i]]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (items[i] < items_.size()) PrefetchLine(Bytes(items_[items[i]]).data());
    }
    keys += n;
    count -= n;
  }
}

void ItemList::AddViewsIfNew(const std::string_view* texts,
                             const bool* always, size_t count) {
  HashedText keys[kGroup];
  while (count > 0) {
    const size_t n = count < kGroup ? count : kGroup;
    for (size_t i = 0; i < n; ++i) keys[i] = HashedText(texts[i]);
    Prefetch(keys, n);
    for (size_t i = 0; i < n; ++i) {
      if (always[i] || !Contains(keys[i])) AddView(keys[i]);
    }
    texts += n;
    always += n;
    count -= n;
  }
}

void ItemList::UseCompactViewsInto(std::string_view text) { base_ = text; }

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
  return Contains(HashedText(text));
}

bool ItemList::Contains(const HashedText& hashed) const {
  EnsureLookupTable();
  if (slots_.empty()) return false;
  size_t slot;
  return FindSlot(hashed.text(), hashed.hash(), &slot);
}

void ItemList::RemoveItemsIn(const ItemList& other) {
  HashedText keys[kGroup];
  size_t kept = 0;
  for (size_t i = head_; i < items_.size();) {
    const size_t n = items_.size() - i < kGroup ? items_.size() - i : kGroup;
    for (size_t k = 0; k < n; ++k) keys[k] = HashedText(Bytes(items_[i + k]));
    other.Prefetch(keys, n);
    for (size_t k = 0; k < n; ++k) {
      if (!other.Contains(keys[k])) items_[kept++] = items_[i + k];
    }
    i += n;
  }
  items_.resize(kept);
  head_ = 0;
  // Built again only if a later call needs it.
  ReleaseLookupTable();
}

void ItemList::ReleaseLookupTable() {
  slots_.clear();
  slots_.shrink_to_fit();
  index_bits_ = 0;
  grow_at_ = 0;
  table_incomplete_ = !items_.empty();
}

std::string ItemList::Drain() {
  size_t total = 0;
  for (size_t i = head_; i < items_.size(); ++i) total += Bytes(items_[i]).size() + 2;
  std::string block;
  block.reserve(total);
  for (size_t i = head_; i < items_.size(); ++i) {
    block.append(Bytes(items_[i]));
    block.append("\r\n", 2);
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
  grow_at_ = 0;
  table_incomplete_ = false;
  outside_.clear();
  outside_.shrink_to_fit();
  chunks_.clear();
  chunk_used_ = 0;
  chunk_size_ = 0;
  base_ = std::string_view();
}
