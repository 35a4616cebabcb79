// ItemList: the in-memory list that every step of both programs works on.
//
// An ordered list of texts (insertion order, never sorted) with one lookup:
// is a text present, letter case ignored (A to Z only, see case_fold.h).
// Texts are opaque bytes; NUL and bytes above 127 are ordinary. The list
// itself accepts repeats; callers that want none ask Contains first.
//
// Lists of millions of entries are normal, and the list is built for them:
// - Contains runs in expected constant time through an open-addressing
//   table of 4-byte slots over the folded text, kept up to date by every
//   change to the list. Batch calls (AddViewsIfNew, RemoveItemsIn, and
//   Prefetch for callers with lookups of their own) start the memory
//   loads of several lookups at once, which is where the time goes once a
//   table outgrows the processor's caches.
// - Add keeps its own copy of the text. AddView keeps only a view, for
//   callers whose bytes outlive the item anyway; views into a text named
//   with UseCompactViewsInto cost 8 bytes per item.
// So a file read once and filled in with AddView needs little more memory
// than the file's own bytes.
// - AddViewWithoutLookup leaves the table out: a caller that has found its
//   repeats by other means fills the list without it, and the table is
//   built, in one pass, only if a later call needs it.
#ifndef COMMON_TEXT_ITEM_LIST_H_
#define COMMON_TEXT_ITEM_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ItemList {
 public:
  // A text together with its folded hash, worked out once: for asking
  // several lists about the same text, and for Prefetch.
  class HashedText {
   public:
    HashedText() : HashedText(std::string_view()) {}
    explicit HashedText(std::string_view text);
    std::string_view text() const { return text_; }
    uint64_t hash() const { return hash_; }

   private:
    std::string_view text_;
    uint64_t hash_;
  };

  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  // Appends a copy of `text` as the new last item.
  void Add(std::string_view text);

  // Appends `text` as the new last item without copying its bytes.
  // REQUIRES: the bytes of `text` stay alive and unchanged while the list
  // holds the item.
  void AddView(std::string_view text);
  void AddView(const HashedText& hashed);

  // For each of the `count` texts at `texts`, in order: appends it as
  // AddView does when `always[i]` is true or when the list holds no text
  // equal to it (letter case ignored), counting the texts appended before
  // it. The same as Contains and AddView for each text in turn, only
  // faster on long lists: the lookups of a few texts ahead are started
  // before the earlier ones are finished, so that their memory is on its
  // way into the cache. Same REQUIRES as AddView.
  void AddViewsIfNew(const std::string_view* texts, const bool* always,
                     size_t count);

  // Appends `text` as AddView does but without entering it into the
  // lookup table: the next call that needs the table (Contains, Prefetch,
  // an Add, a removal other than of the first item) builds it first, over
  // the whole list. Same REQUIRES as AddView.
  void AddViewWithoutLookup(std::string_view text);

  // Makes room for `count` items in all, as Reserve does, but leaves the
  // lookup table alone; for lists filled with AddViewWithoutLookup.
  void ReserveItems(size_t count) { items_.reserve(count); }

  // Tells the list that the views it is about to get lie mostly in
  // `text`, which the caller keeps alive: those take 8 bytes per item
  // instead of 24. Only an optimisation.
  // REQUIRES: the list is empty.
  void UseCompactViewsInto(std::string_view text);

  // The most items a list holds: its lookup table has at most 2^31 slots.
  // A change that would take it past them throws std::bad_alloc, before
  // anything is changed.
  static constexpr size_t kMostItems = (size_t{1} << 31) / 5 * 4;

  // The slots of the smallest table that holds `count` items within the
  // load limit of a reserved table (4/5); std::bad_alloc beyond kMostItems.
  static size_t SlotsFor(size_t count);

  // Prepares the lookup for `count` items in all, so that filling the list
  // up to that size never rebuilds it. Only an optimisation, but for
  // the limit: std::bad_alloc when `count` passes kMostItems.
  void Reserve(size_t count);

  // Starts loading into the cache what Contains and AddView will read for
  // the `count` keys at `keys`: their table slots, the items these name
  // and those items' bytes. Changes nothing; only an optimisation, for
  // callers that go through many texts of a long list: asked right after,
  // the lookups find their memory on its way instead of waiting for each
  // load in turn.
  void Prefetch(const HashedText* keys, size_t count) const;

  // The item at 0-based position `index`, or empty text for a position at
  // or beyond the end (callers read that as the end of the list).
  std::string_view ItemAt(size_t index) const;

  // Removes the item at `index`; the items behind it move up one place.
  // Removing the first item takes constant time, any other linear time.
  // REQUIRES: index < size().
  void RemoveAt(size_t index);

  // True when an item equals `text` with letter case ignored, whole text
  // against whole text.
  bool Contains(std::string_view text) const;
  bool Contains(const HashedText& hashed) const;

  // Removes every item that `other` holds (letter case ignored); the rest
  // keep their order. One pass, with the lookups in `other` started a few
  // items ahead.
  void RemoveItemsIn(const ItemList& other);

  // Turns the list into its block: every item followed by CR LF, in list
  // order ("" for an empty list). The list is empty afterwards.
  std::string Drain();

  // Lets go of the lookup table's memory; a later call that needs the
  // table builds it again. For a list whose lookups are done (before
  // Drain, which needs no table).
  void ReleaseLookupTable();

  size_t size() const { return items_.size() - head_; }

  // Empties the list without building its block.
  void Clear();

 private:
  // Where an item's bytes are. With kStoredOutsideBase clear: bits 24..62 are the
  // offset into base_ and bits 0..23 the length. With kStoredOutsideBase set: the
  // low bits index outside_, for copies and for views elsewhere.
  using ItemLocation = uint64_t;
  static constexpr ItemLocation kStoredOutsideBase = ItemLocation{1} << 63;

  ItemLocation LocationOf(std::string_view text);
  std::string_view Bytes(ItemLocation location) const {
    if (location & kStoredOutsideBase) return outside_[location & ~kStoredOutsideBase];
    return std::string_view(base_.data() + (location >> 24), location & 0xFFFFFF);
  }

  void Append(std::string_view text, uint64_t hash);
  bool FindSlot(std::string_view text, uint64_t hash, size_t* slot) const;
  uint32_t TagOf(uint64_t hash) const {
    return static_cast<uint32_t>(hash >> 32) >> index_bits_;
  }
  void Index(size_t item, uint64_t hash) const;
  void Rebuild(size_t slot_count);
  // Builds the table when items were added without it (table_incomplete_).
  void EnsureLookupTable() const {
    if (table_incomplete_) IndexItemsMissingFromTable();
  }
  void IndexItemsMissingFromTable() const;

  std::string_view base_;  // the text given to UseCompactViewsInto
  std::vector<std::unique_ptr<char[]>> chunks_;  // copies made by Add
  size_t chunk_used_ = 0;
  size_t chunk_size_ = 0;
  std::vector<std::string_view> outside_;

  std::vector<ItemLocation> items_;  // items_[head_..] are the list
  size_t head_ = 0;

  // Open addressing with linear probing, size a power of two (at most
  // 2^31 slots, so a list holds at most about 1.7 billion items). It grows
  // when the list would pass grow_at_ items: half the slots, or up to 4/5
  // of them for a size given to Reserve. A slot is 0 (free) or
  // (tag << index_bits_) | (i + 1): item i is the latest item added with
  // the slot's folded text, and the tag is more of its hash, so that most
  // other texts are told apart without looking at their bytes. Items only ever leave the front of
  // items_ between rebuilds, so a slot whose item lies before head_ has no
  // item left in the list.
  //
  // The table is derived from items_ alone, so it is mutable: a const
  // lookup may build it after AddViewWithoutLookup (the list is used from one
  // thread at a time, like any container).
  mutable std::vector<uint32_t> slots_;
  mutable unsigned index_bits_ = 0;
  mutable size_t grow_at_ = 0;
  mutable bool table_incomplete_ = false;  // items_ holds items the table lacks
};

#endif  // COMMON_TEXT_ITEM_LIST_H_
