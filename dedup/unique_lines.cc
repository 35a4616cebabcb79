#include "dedup/unique_lines.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/text/case_fold.h"
#include "common/parallel/thread_pool.h"
#include "common/text/line_reader.h"
#include "common/os/platform.h"
#include "common/text/prefetch.h"
#include "common/text/word_scan.h"

namespace {

// The lines of a file go through the same steps on every path: an empty
// line is dropped, a line with "~~" is always kept, any other line is kept
// when no earlier kept line equals it with letter case ignored.
bool AlwaysKept(std::string_view line) {
  return line.find("~~") != std::string_view::npos;
}

void AddOnThisThread(std::string_view text, ItemList* list) {
  list->Reserve(list->size() + CountLines(text));
  // The lines go to the list in groups, which lets it look up several at
  // once.
  constexpr size_t kGroup = 64;
  std::string_view lines[kGroup];
  bool always[kGroup];
  LineReader reader(text);
  std::string_view line;
  size_t n = 0;
  bool more = true;
  while (more) {
    more = reader.Next(&line);
    if (more && !line.empty()) {
      lines[n] = line;
      always[n] = AlwaysKept(line);
      ++n;
    }
    if (n == kGroup || (!more && n > 0)) {
      list->AddViewsIfNew(lines, always, n);
      n = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// The threaded path.
//
// The text goes in windows of a few pieces per thread. For each window:
//  1. Scan: the threads take pieces, read their lines and note each
//     non-empty line's place and folded hash, sorted by the range of hash
//     values (its share) that the line belongs to.
//  2. Judge: the threads take shares. A share's table holds the first
//     occurrence of every text of that share so far; the share's lines of
//     the window are looked up in it in file order and marked kept when
//     new. Equal texts hash alike, so they always meet in the same table.
//  3. Collect: one thread hands the kept lines of the window to the sink
//     in file order, while the others read the next window.
// Offsets into the text are 32-bit, so texts of 4 GiB and more take the
// single-thread path.

constexpr unsigned kShareBits = 6;
constexpr size_t kShares = size_t{1} << kShareBits;

inline size_t ShareOf(uint64_t hash) {
  return static_cast<size_t>(hash >> (64 - kShareBits));
}

struct Line {
  uint64_t hash;
  uint32_t offset;  // into the text
  uint32_t size;
};

// One piece of a window: [begin, end) of the text, cut at line starts.
// Each piece is written by one thread at a time, except `first`, whose
// ranges of different shares different threads fill at once; pieces start
// on cache lines of their own, so that no two threads write to one line
// but at the ends of those ranges.
struct alignas(64) Piece {
  size_t begin = 0;
  size_t end = 0;
  std::vector<Line> lines;            // its non-empty lines, in order
  std::vector<uint8_t> always;        // per line: 1 for a "~~" line
  std::vector<uint32_t> by_share;     // the other lines, grouped by share
  std::vector<uint8_t> first;         // per by_share entry: 1 when kept
  uint32_t share_start[kShares + 1];  // share s is by_share[start[s]..start[s+1])
};

// The pieces that go through the steps together.
struct Window {
  std::vector<Piece> pieces;
  size_t count = 0;  // pieces in use
};

// The first line start after `at`: just past the next line end.
size_t LineStartAfter(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  const void* cr = std::memchr(text.data() + at, '\r', text.size() - at);
  if (cr == nullptr) return text.size();
  size_t start = static_cast<size_t>(static_cast<const char*>(cr) - text.data()) + 1;
  if (start < text.size() && text[start] == '\n') ++start;
  return start;
}

void ScanPiece(std::string_view text, Piece* piece) {
  piece->lines.clear();
  piece->always.clear();
  uint32_t counts[kShares] = {};
  // The piece ends at a line start, so that its last line ends in it.
  for (size_t at = piece->begin; at < piece->end;) {
    const HashedLine scanned = HashLineAt(text, at);
    const size_t offset = at;
    at += scanned.size;
    if (at < text.size() && ++at < text.size() && text[at] == '\n') ++at;
    if (scanned.size == 0) continue;
    const bool always = scanned.has_tilde && AlwaysKept(text.substr(offset, scanned.size));
    const uint64_t hash = always ? 0 : scanned.hash;
    piece->lines.push_back({hash, static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(scanned.size)});
    piece->always.push_back(always ? 1 : 0);
    if (!always) ++counts[ShareOf(hash)];
  }
  uint32_t start = 0;
  for (size_t s = 0; s < kShares; ++s) {
    piece->share_start[s] = start;
    start += counts[s];
  }
  piece->share_start[kShares] = start;
  piece->by_share.resize(start);
  piece->first.resize(start);
  uint32_t next[kShares];
  std::copy(piece->share_start, piece->share_start + kShares, next);
  for (size_t i = 0; i < piece->lines.size(); ++i) {
    if (piece->always[i]) continue;  // judged by nobody
    piece->by_share[next[ShareOf(piece->lines[i].hash)]++] = static_cast<uint32_t>(i);
  }
}

// How a table slot holds a line: the line's offset + 1 in the low
// `offset_bits` bits (0 is a free slot), and in the bits above as many bits
// of its hash as fit, so that most other lines are told apart without
// reading their bytes.
struct SlotFormat {
  explicit SlotFormat(size_t text_size) {
    while (offset_bits < 32 && (uint64_t{1} << offset_bits) <= text_size) ++offset_bits;
    offset_mask = offset_bits == 32 ? ~uint32_t{0} : (uint32_t{1} << offset_bits) - 1;
  }
  uint32_t TagOf(uint64_t hash) const {
    return static_cast<uint32_t>(hash >> 26) & ~offset_mask;
  }
  unsigned offset_bits = 1;
  uint32_t offset_mask = 0;
};

// The first occurrences of one share's texts: open addressing with linear
// probing, at most three quarters of the slots used. A line's home slot
// scales the low 32 bits of its hash to the number of slots, which need
// not be a power of two: a table sized for a known count takes no more
// than that count needs.
class ShareTable {
 public:
  bool ready() const { return !slots_.empty(); }

  void Init(size_t expected) {
    slots_.assign(expected + expected / 3 + 16, 0);
    used_ = 0;
  }

  // Makes room for `count` more texts.
  void Prepare(std::string_view text, const SlotFormat& format, size_t count) {
    if (used_ + count > slots_.size() / 4 * 3) Grow(text, format, 2 * (used_ + count));
  }

  const uint32_t* HomeOf(uint64_t hash) const { return &slots_[HomeIndex(hash)]; }

  // Enters `line` unless an equal text is there; true when it was new.
  // REQUIRES: Prepare made room for it.
  bool Insert(std::string_view text, const SlotFormat& format, const Line& line) {
    const uint32_t tag = format.TagOf(line.hash);
    const std::string_view bytes = text.substr(line.offset, line.size);
    for (size_t i = HomeIndex(line.hash);; i = Next(i)) {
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

  // Where the text of a slot's line starts, for a cache hint.
  static const char* TextOf(std::string_view text, const SlotFormat& format,
                            uint32_t value) {
    return text.data() + ((value & format.offset_mask) - 1);
  }

 private:
  // True when the line that starts at `offset` equals `bytes` (letter case
  // ignored). A line ends at CR or at the end of the text; `bytes` holds no
  // CR, so its folded bytes can only match a line's first bytes when that
  // line has no end among them.
  static bool SameLine(std::string_view text, size_t offset, std::string_view bytes) {
    if (text.size() - offset < bytes.size()) return false;
    const size_t end = offset + bytes.size();
    if (end < text.size() && text[end] != '\r') return false;
    return EqualIgnoringCase(text.substr(offset, bytes.size()), bytes);
  }

  size_t HomeIndex(uint64_t hash) const {
    return static_cast<size_t>(((hash & 0xFFFFFFFFu) * slots_.size()) >> 32);
  }
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  void Grow(std::string_view text, const SlotFormat& format, size_t needed) {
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
      size_t i = HomeIndex(HashIgnoringCase(text.substr(offset, size)));
      while (slots_[i] != 0) i = Next(i);
      slots_[i] = value;
      ++used_;
    }
  }

  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

// Judges the lines of share `share` in `pieces`, in order.
void JudgeShare(std::string_view text, const SlotFormat& format, size_t share,
                Window& window, ShareTable* table) {
  // Lines go through the table in groups: the slots of a whole group, and
  // then the texts they name, are on their way into the cache before the
  // first of them is compared.
  constexpr size_t kGroup = 16;
  for (size_t p = 0; p < window.count; ++p) {
    Piece& piece = window.pieces[p];
    const uint32_t* index = piece.by_share.data() + piece.share_start[share];
    size_t left = piece.share_start[share + 1] - piece.share_start[share];
    while (left > 0) {
      const size_t n = left < kGroup ? left : kGroup;
      table->Prepare(text, format, n);
      for (size_t k = 0; k < n; ++k) PrefetchLine(table->HomeOf(piece.lines[index[k]].hash));
      for (size_t k = 0; k < n; ++k) {
        const Line& line = piece.lines[index[k]];
        const uint32_t value = *table->HomeOf(line.hash);
        if (value != 0 && (value & ~format.offset_mask) == format.TagOf(line.hash)) {
          PrefetchLine(ShareTable::TextOf(text, format, value));
        }
      }
      uint8_t* first = piece.first.data() + (index - piece.by_share.data());
      for (size_t k = 0; k < n; ++k) {
        first[k] = table->Insert(text, format, piece.lines[index[k]]) ? 1 : 0;
      }
      index += n;
      left -= n;
    }
  }
}

// Hands the kept lines of `window` to `sink`, in file order.
void Collect(std::string_view text, const Window& window, KeptLineSink* sink) {
  constexpr size_t kRun = 256;
  std::string_view run[kRun];
  size_t n = 0;
  for (size_t p = 0; p < window.count; ++p) {
    const Piece& piece = window.pieces[p];
    // by_share holds each share's lines in file order, so the verdicts
    // of a share are met in the order of its lines.
    uint32_t next[kShares];
    std::copy(piece.share_start, piece.share_start + kShares, next);
    for (size_t i = 0; i < piece.lines.size(); ++i) {
      const Line& line = piece.lines[i];
      if (piece.always[i] || piece.first[next[ShareOf(line.hash)]++]) {
        run[n++] = text.substr(line.offset, line.size);
        if (n == kRun) {
          sink->Take(run, n);
          n = 0;
        }
      }
    }
  }
  if (n > 0) sink->Take(run, n);
}

void AddOnThreads(std::string_view text, KeptLineSink* sink, ThreadPool* pool,
                  size_t piece_size) {
  const SlotFormat format(text.size());

  // Line ends counted in slices on all threads: at most one more line than
  // that, which sizes the sink and the tables once.
  constexpr size_t kSlice = size_t{1} << 20;
  const size_t slices = (text.size() + kSlice - 1) / kSlice;
  std::atomic<size_t> next_slice{0};
  std::atomic<size_t> line_ends{0};
  pool->Run([&](size_t) {
    size_t ends = 0;
    for (size_t s; (s = next_slice.fetch_add(1)) < slices;) {
      const char* begin = text.data() + s * kSlice;
      const size_t size = std::min(kSlice, text.size() - s * kSlice);
      ends += CountByte(std::string_view(begin, size), '\r');
    }
    line_ends.fetch_add(ends);
  });
  const size_t max_lines = line_ends.load() + 1;
  sink->Expect(max_lines);
  // Each table is made by the first thread that judges its share, so that
  // their memory is cleared on all threads at once.
  std::vector<ShareTable> tables(kShares);

  // Two windows take turns: while the threads scan one, one of them
  // hands the kept lines of the other, judged before, to the sink.
  Window windows[2];
  for (Window& window : windows) window.pieces.resize(2 * pool->size());
  Window* judged = nullptr;
  std::atomic<bool> share_taken[kShares];
  size_t begin = 0;
  for (int turn = 0;; turn ^= 1) {
    Window& window = windows[turn];
    window.count = 0;
    while (window.count < window.pieces.size() && begin < text.size()) {
      Piece& piece = window.pieces[window.count++];
      piece.begin = begin;
      begin = LineStartAfter(text, begin + piece_size - 1);
      piece.end = begin;
    }
    if (window.count == 0 && judged == nullptr) break;

    std::atomic<size_t> next_piece{0};
    std::atomic<bool> collecting{false};
    pool->Run([&](size_t) {
      if (judged != nullptr && !collecting.exchange(true)) Collect(text, *judged, sink);
      for (size_t p; (p = next_piece.fetch_add(1)) < window.count;) {
        ScanPiece(text, &window.pieces[p]);
      }
    });
    judged = nullptr;
    if (window.count == 0) break;

    // Each thread starts with shares of its own, the same in every window,
    // whose tables then stay in its cache, and goes on with any share
    // still left.
    for (std::atomic<bool>& taken : share_taken) taken.store(false, std::memory_order_relaxed);
    pool->Run([&](size_t worker) {
      const size_t own = worker * kShares / pool->size();
      for (size_t k = 0; k < kShares; ++k) {
        const size_t s = (own + k) % kShares;
        if (share_taken[s].exchange(true)) continue;
        if (!tables[s].ready()) tables[s].Init(max_lines / kShares + 1);
        JudgeShare(text, format, s, window, &tables[s]);
      }
    });
    judged = &window;
  }
}

}  // namespace

namespace {

// The number of threads that `plan` gives `text`, or 0 when the calling
// thread does it alone.
size_t ThreadsFor(std::string_view text, const UniqueLinesPlan& plan) {
  size_t threads = plan.threads;
  if (threads == 0) threads = platform::UsableProcessors();
  const size_t piece_size = plan.piece_size > 0 ? plan.piece_size : 1;
  // No more threads than pieces to go round.
  threads = std::min(threads, text.size() / piece_size + 1);
  if (threads < 2 || text.size() < plan.min_threaded_size || text.size() > 0xFFFFFFFEu) return 0;
  return threads;
}

// Runs the threaded path when the plan and the machine give threads;
// false when the caller is to do the work alone.
bool AddOnThreadsIfAny(std::string_view text, KeptLineSink* sink,
                       const UniqueLinesPlan& plan) {
  const size_t threads = ThreadsFor(text, plan);
  if (threads == 0) return false;
  ThreadPool pool(threads);
  if (pool.size() < 2) return false;
  AddOnThreads(text, sink, &pool, plan.piece_size > 0 ? plan.piece_size : 1);
  return true;
}

// The list as a sink: its lines were judged already.
class ListSink : public KeptLineSink {
 public:
  explicit ListSink(ItemList* list) : list_(list) {}
  void Expect(size_t lines) override { list_->ReserveItems(list_->size() + lines); }
  void Take(const std::string_view* lines, size_t count) override {
    for (size_t i = 0; i < count; ++i) list_->AddViewWithoutLookup(lines[i]);
  }

 private:
  ItemList* list_;
};

}  // namespace

void AddUniqueLines(std::string_view text, KeptLineSink* sink, const UniqueLinesPlan& plan) {
  if (AddOnThreadsIfAny(text, sink, plan)) return;
  ItemList list;
  list.UseCompactViewsInto(text);
  AddOnThisThread(text, &list);
  sink->Expect(list.size());
  constexpr size_t kRun = 256;
  std::string_view run[kRun];
  for (size_t i = 0; i < list.size(); i += kRun) {
    const size_t n = std::min(kRun, list.size() - i);
    for (size_t k = 0; k < n; ++k) run[k] = list.ItemAt(i + k);
    sink->Take(run, n);
  }
}

void AddUniqueLines(std::string_view text, ItemList* list, const UniqueLinesPlan& plan) {
  // Lines added to a list that holds some already are judged against
  // those too, which only the list's own lookup does.
  ListSink sink(list);
  if (list->size() == 0 && AddOnThreadsIfAny(text, &sink, plan)) return;
  AddOnThisThread(text, list);
}
