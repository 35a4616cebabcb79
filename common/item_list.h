// ItemList: the in-memory list that every step of both programs works on.
//
// An ordered list of texts (insertion order, never sorted) with one lookup:
// is a text present, letter case ignored (A to Z only, see case_fold.h).
// Texts are opaque bytes; NUL and bytes above 127 are ordinary. The list
// itself accepts repeats; callers that want none ask Contains first.
//
// Lists of millions of entries are normal. Contains runs in expected
// constant time through a hash index over the folded text that follows
// every Add, RemoveAt, RemoveWhere and Drain. The list keeps its own copy
// of each text, so callers may pass views of buffers they later free.
#ifndef COMMON_ITEM_LIST_H_
#define COMMON_ITEM_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ItemList {
 public:
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  // Appends `text` as the new last item.
  void Add(std::string_view text);

  // The item at 0-based position `index`, or empty text for a position at
  // or beyond the end (callers read that as the end of the list).
  std::string_view ItemAt(size_t index) const;

  // Removes the item at `index`; the items behind it move up one place.
  // Removing the first item takes constant time.
  // REQUIRES: index < size().
  void RemoveAt(size_t index);

  // True when an item equals `text` with letter case ignored, whole text
  // against whole text.
  bool Contains(std::string_view text) const;

  // Removes, in one pass, every item for which `remove(item)` is true; the
  // rest keep their order.
  template <class Predicate>
  void RemoveWhere(Predicate remove);

  // Turns the list into its block: every item followed by CR LF, in list
  // order ("" for an empty list). The list is empty afterwards.
  std::string Drain();

  size_t size() const { return items_.size() - head_; }

 private:
  // One slot per distinct folded text ever added; `count` is how many of
  // the list's items fold to it (0: present in the table but not in the
  // list). `key` points into the arena, which outlives every removal.
  struct Slot {
    uint64_t hash = 0;
    const char* key = nullptr;
    size_t key_size = 0;
    size_t count = 0;
  };

  std::string_view CopyIntoArena(std::string_view text);
  size_t FindSlot(std::string_view text, uint64_t hash) const;
  void Forget(std::string_view item);
  void Grow();
  void Clear();

  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0;
  size_t chunk_size_ = 0;

  std::vector<std::string_view> items_;  // items_[head_..] are the list
  size_t head_ = 0;

  std::vector<Slot> slots_;  // open addressing, size a power of two
  size_t used_slots_ = 0;
};

template <class Predicate>
void ItemList::RemoveWhere(Predicate remove) {
  size_t kept = 0;
  for (size_t i = head_; i < items_.size(); ++i) {
    if (remove(items_[i])) {
      Forget(items_[i]);
    } else {
      items_[kept++] = items_[i];
    }
  }
  items_.resize(kept);
  head_ = 0;
}

#endif  // COMMON_ITEM_LIST_H_
