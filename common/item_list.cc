#include "common/item_list.h"

#include <cstring>

#include "common/case_fold.h"

namespace {
constexpr size_t kMinChunk = 1 << 20;
constexpr size_t kMinSlots = 16;
}  // namespace

std::string_view ItemList::CopyIntoArena(std::string_view text) {
  if (chunks_.empty() || chunk_size_ - chunk_used_ < text.size()) {
    chunk_size_ = text.size() > kMinChunk ? text.size() : kMinChunk;
    chunks_.emplace_back(new char[chunk_size_]);
    chunk_used_ = 0;
  }
  char* copy = chunks_.back().get() + chunk_used_;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  chunk_used_ += text.size();
  return std::string_view(copy, text.size());
}

size_t ItemList::FindSlot(std::string_view text, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == nullptr) return i;
    if (slot.hash == hash &&
        EqualIgnoringCase(std::string_view(slot.key, slot.key_size), text)) {
      return i;
    }
  }
}

void ItemList::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? kMinSlots : old.size() * 2, Slot());
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == nullptr) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].key != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void ItemList::Add(std::string_view text) {
  // Keep the table at most half full so that probes stay short.
  if ((used_slots_ + 1) * 2 > slots_.size()) Grow();
  const std::string_view item = CopyIntoArena(text);
  items_.push_back(item);
  const uint64_t hash = HashIgnoringCase(item);
  Slot& slot = slots_[FindSlot(item, hash)];
  if (slot.key == nullptr) {
    slot.hash = hash;
    slot.key = item.data();
    slot.key_size = item.size();
    ++used_slots_;
  }
  ++slot.count;
}

std::string_view ItemList::ItemAt(size_t index) const {
  if (index >= size()) return std::string_view();
  return items_[head_ + index];
}

void ItemList::Forget(std::string_view item) {
  --slots_[FindSlot(item, HashIgnoringCase(item))].count;
}

void ItemList::RemoveAt(size_t index) {
  Forget(items_[head_ + index]);
  if (index == 0) {
    ++head_;
  } else {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(head_ + index));
  }
  if (head_ == items_.size()) {
    Clear();
  }
}

bool ItemList::Contains(std::string_view text) const {
  if (slots_.empty()) return false;
  const Slot& slot = slots_[FindSlot(text, HashIgnoringCase(text))];
  return slot.key != nullptr && slot.count > 0;
}

std::string ItemList::Drain() {
  size_t total = 0;
  for (size_t i = head_; i < items_.size(); ++i) total += items_[i].size() + 2;
  std::string block;
  block.reserve(total);
  for (size_t i = head_; i < items_.size(); ++i) {
    block.append(items_[i]);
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
  used_slots_ = 0;
  chunks_.clear();
  chunk_used_ = 0;
  chunk_size_ = 0;
}
