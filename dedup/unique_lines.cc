#include "dedup/unique_lines.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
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
//     non-empty line's place, and its folded hash grouped by the range of
//     hash values (its share) that the line belongs to.
//  2. Judge: the threads take shares. A share's table holds the first
//     occurrence of every text of that share so far; the share's lines of
//     the window are looked up in it in file order and marked kept when
//     new. Equal texts hash alike, so they always meet in the same table.
//  3. Collect: a thread of its own hands the kept lines of the window to
//     the sink in file order, while the threads go on with the next
//     windows.
// One round of the threads judges a window and scans the next.
// Offsets into the text are 32-bit, so texts of 4 GiB and more take the
// single-thread path.

constexpr unsigned kShareBits = 6;
constexpr size_t kShares = size_t{1} << kShareBits;

inline size_t ShareOf(uint64_t hash) {
  return static_cast<size_t>(hash >> (64 - kShareBits));
}

// A non-empty line of a piece, in file order.
struct Line {
  uint32_t offset;  // into the text
  uint32_t size;
};

// A line as its share's table sees it. Its share is told by the high bits
// of its hash, and known from where the entry is kept; only the low 32
// bits are kept with it: they choose its slot in the share's table, the
// highest of them first, and give the tag that the slot keeps, the lowest
// first.
struct Entry {
  uint32_t hash;   // the low 32 bits of its HashIgnoringCase
  uint32_t index;  // of its Line in the piece
};

// One piece of a window: [begin, end) of the text, cut at line starts.
// Its non-empty lines are kept in file order, each with its verdict, and
// the lines to judge once more grouped by share (in file order within a
// share). Each piece is written by one thread at a time, except `kept`,
// whose bytes the threads that judge different shares fill at once, each
// the bytes of its shares' lines; pieces start on cache lines of their
// own.
struct alignas(64) Piece {
  size_t begin = 0;
  size_t end = 0;
  std::vector<Line> lines;            // in file order
  std::vector<uint8_t> kept;          // per line: 1 when the rewrite keeps it
  std::vector<Entry> by_share;        // the lines to judge, grouped by share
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

// `hashes` holds, while the lines are grouped, each line's hash, or 0
// for a "~~" line.
void ScanPiece(std::string_view text, Piece* piece, std::vector<uint64_t>* hashes) {
  piece->lines.clear();
  piece->kept.clear();
  hashes->clear();
  uint32_t counts[kShares] = {};
  // The piece ends at a line start, so that its last line ends in it.
  for (size_t at = piece->begin; at < piece->end;) {
    const HashedLine scanned = HashLineAt(text, at);
    const size_t offset = at;
    at += scanned.size;
    if (at < text.size() && ++at < text.size() && text[at] == '\n') ++at;
    if (scanned.size == 0) continue;
    const bool always = scanned.has_tilde && AlwaysKept(text.substr(offset, scanned.size));
    piece->lines.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(scanned.size)});
    // A line that is always kept is judged by nobody.
    piece->kept.push_back(always ? 1 : 0);
    hashes->push_back(always ? 0 : scanned.hash);
    if (!always) ++counts[ShareOf(scanned.hash)];
  }
  uint32_t start = 0;
  for (size_t s = 0; s < kShares; ++s) {
    piece->share_start[s] = start;
    start += counts[s];
  }
  piece->share_start[kShares] = start;
  piece->by_share.resize(start);
  uint32_t next[kShares];
  std::copy(piece->share_start, piece->share_start + kShares, next);
  for (size_t i = 0; i < hashes->size(); ++i) {
    if (piece->kept[i]) continue;
    const uint64_t hash = (*hashes)[i];
    piece->by_share[next[ShareOf(hash)]++] = {static_cast<uint32_t>(hash),
                                              static_cast<uint32_t>(i)};
  }
}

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

  void Init(size_t expected) {
    slots_.assign(expected + expected / 3 + 16, 0);
    used_ = 0;
  }

  // Makes room for `count` more texts.
  void Prepare(std::string_view text, const SlotFormat& format, size_t count) {
    if (used_ + count > slots_.size() / 4 * 3) Grow(text, format, 2 * (used_ + count));
  }

  const uint32_t* HomeOf(uint32_t hash) const { return &slots_[HomeIndex(hash)]; }

  // Enters `line`, of hash `hash`, unless an equal text is there; true
  // when it was new.
  // REQUIRES: Prepare made room for it.
  bool Insert(std::string_view text, const SlotFormat& format, uint32_t hash, const Line& line) {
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

  size_t HomeIndex(uint32_t hash) const {
    return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32);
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
      size_t i = HomeIndex(static_cast<uint32_t>(HashIgnoringCase(text.substr(offset, size))));
      while (slots_[i] != 0) i = Next(i);
      slots_[i] = value;
      ++used_;
    }
  }

  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

// A line of a share on its way through the share's table.
struct Pending {
  uint32_t hash;
  Line line;
  uint8_t* kept;  // its verdict
};

// Judges the lines of share `share` in `window`, in order; `pending` holds
// them meanwhile.
void JudgeShare(std::string_view text, const SlotFormat& format, size_t share,
                Window& window, ShareTable* table, std::vector<Pending>* pending) {
  pending->clear();
  for (size_t p = 0; p < window.count; ++p) {
    Piece& piece = window.pieces[p];
    const Entry* entry = piece.by_share.data() + piece.share_start[share];
    const Entry* const end = piece.by_share.data() + piece.share_start[share + 1];
    for (; entry != end; ++entry) {
      pending->push_back({entry->hash, piece.lines[entry->index], &piece.kept[entry->index]});
    }
  }
  const size_t count = pending->size();
  table->Prepare(text, format, count);
  // Two hints run ahead of the lookups: the first asks for the home slot of
  // a line well ahead, the second, by when that slot is in the cache, for
  // the text it names, so that both are there when the line is judged. A
  // hint that the table's later changes make stale only costs a fetch.
  constexpr size_t kSlotsAhead = 16;
  constexpr size_t kTextsAhead = 8;
  const Pending* line = pending->data();
  const auto hint_slot = [&](size_t i) { PrefetchLine(table->HomeOf(line[i].hash)); };
  const auto hint_text = [&](size_t i) {
    const uint32_t value = *table->HomeOf(line[i].hash);
    if (value != 0 && (value & ~format.offset_mask) == format.TagOf(line[i].hash)) {
      PrefetchLine(ShareTable::TextOf(text, format, value));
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

// Hands the kept lines of `window` to `sink`, in file order.
void Collect(std::string_view text, const Window& window, KeptLineSink* sink) {
  constexpr size_t kRun = 256;
  std::string_view run[kRun];
  size_t n = 0;
  const auto keep = [&](const Line& line) {
    run[n++] = text.substr(line.offset, line.size);
    if (n == kRun) {
      sink->Take(run, n);
      n = 0;
    }
  };
  for (size_t p = 0; p < window.count; ++p) {
    const Piece& piece = window.pieces[p];
    const size_t count = piece.lines.size();
    const uint8_t* kept = piece.kept.data();
    // Eight verdicts at a time: most lines of a large file are repeats.
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      uint64_t word;
      std::memcpy(&word, kept + i, 8);
      for (; word != 0; word &= word - 1) {
        keep(piece.lines[i + static_cast<size_t>(std::countr_zero(word)) / 8]);
      }
    }
    for (; i < count; ++i) {
      if (kept[i]) keep(piece.lines[i]);
    }
  }
  if (n > 0) sink->Take(run, n);
}

// Hands judged windows to the sink, in the order they were judged, on a
// thread of its own while the pool scans and judges the next ones; or on
// the calling thread, when no thread can be started for it. The windows
// take turns in a ring: one is reused once it has been collected.
class Collector {
 public:
  static constexpr size_t kWindows = 3;

  Collector(std::string_view text, KeptLineSink* sink) : text_(text), sink_(sink) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (...) {
      // No thread: every window is collected as it is handed over.
    }
  }

  // Stops the thread, if any, without collecting what is still queued.
  ~Collector() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    wake_collector_.notify_one();
    thread_.join();
  }

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The window to fill next, once what it held has been collected;
  // nullptr when the sink failed, and Finish is to be called.
  Window* NextFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_filler_.wait(lock, [this] { return failure_ || collected_ + kWindows > given_; });
    if (failure_) return nullptr;
    return &windows_[given_++ % kWindows];
  }

  // Hands over, judged, the first window NextFree gave that is not handed
  // over yet. What the sink throws comes out here (without a thread of its
  // own) or out of Finish.
  void Hand() {
    if (!thread_.joinable()) {
      Collect(text_, windows_[handed_ % kWindows], sink_);
      ++handed_;
      ++collected_;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++handed_;
    }
    wake_collector_.notify_one();
  }

  // Waits until every window handed over has been collected, and throws
  // what the sink threw.
  void Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
      }
      wake_collector_.notify_one();
      thread_.join();
    }
    if (failure_) std::rethrow_exception(failure_);
  }

  std::array<Window, kWindows>& windows() { return windows_; }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_collector_.wait(lock, [this] {
        return abandoned_ || finishing_ || collected_ < handed_;
      });
      if (abandoned_ || collected_ == handed_) return;  // all done, or stopped
      Window& window = windows_[collected_ % kWindows];
      lock.unlock();
      std::exception_ptr failure;
      try {
        Collect(text_, window, sink_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        failure_ = failure;
        wake_filler_.notify_one();
        return;
      }
      ++collected_;
      wake_filler_.notify_one();
    }
  }

  const std::string_view text_;
  KeptLineSink* const sink_;
  std::array<Window, kWindows> windows_;
  std::mutex mutex_;
  std::condition_variable wake_collector_;
  std::condition_variable wake_filler_;
  size_t given_ = 0;      // windows given out to be filled so far
  size_t handed_ = 0;     // of them, those handed over
  size_t collected_ = 0;  // of them, those the sink has taken
  bool finishing_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
  std::thread thread_;    // last: started once the rest is in place
};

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
  // their memory is cleared on all threads at once. A share gets its part
  // of the lines, give or take a few standard deviations, and room is made
  // for a window's lines of a share at once (a thirty-second of a share's
  // part covers them up to a few dozen processors): with that much room a
  // list without repeats hardly ever makes a table grow, which would
  // double it and read the texts of all its lines once more.
  const double mean = static_cast<double>(max_lines) / kShares;
  const size_t share_lines = static_cast<size_t>(mean + mean / 32 + 4 * std::sqrt(mean)) + 64;
  std::vector<ShareTable> tables(kShares);

  std::vector<std::vector<uint64_t>> scratch(pool->size());
  std::vector<std::vector<Pending>> pending(pool->size());
  Collector collector(text, sink);
  // Two pieces per thread in a window, but one each when that is more than
  // a fiftieth of the text: the windows in flight take memory beside the
  // text's bytes, which weighs most on the smallest texts that come here.
  const size_t per_window =
      std::max(pool->size(), std::min(2 * pool->size(), text.size() / (50 * piece_size)));
  for (Window& window : collector.windows()) window.pieces.resize(per_window);
  // Each round judges the window scanned in the round before and scans
  // the next, so that the threads meet once per window; a thread done
  // with the shares goes on with the pieces.
  std::atomic<bool> share_taken[kShares];
  Window* scanned = nullptr;
  size_t begin = 0;
  for (;;) {
    Window* next = nullptr;
    if (begin < text.size()) {
      next = collector.NextFree();
      if (next == nullptr) break;  // the sink failed: Finish tells how
      next->count = 0;
      while (next->count < next->pieces.size() && begin < text.size()) {
        Piece& piece = next->pieces[next->count++];
        piece.begin = begin;
        begin = LineStartAfter(text, begin + piece_size - 1);
        piece.end = begin;
      }
    }
    if (scanned == nullptr && next == nullptr) break;

    for (std::atomic<bool>& taken : share_taken) taken.store(false, std::memory_order_relaxed);
    std::atomic<size_t> next_piece{0};
    pool->Run([&](size_t worker) {
      // Each thread starts with shares of its own, the same in every
      // window, whose tables then stay in its cache, and goes on with any
      // share still left.
      if (scanned != nullptr) {
        const size_t own = worker * kShares / pool->size();
        for (size_t k = 0; k < kShares; ++k) {
          const size_t s = (own + k) % kShares;
          if (share_taken[s].exchange(true)) continue;
          if (!tables[s].ready()) tables[s].Init(share_lines);
          JudgeShare(text, format, s, *scanned, &tables[s], &pending[worker]);
        }
      }
      if (next != nullptr) {
        for (size_t p; (p = next_piece.fetch_add(1)) < next->count;) {
          ScanPiece(text, &next->pieces[p], &scratch[worker]);
        }
      }
    });
    if (scanned != nullptr) collector.Hand();
    scanned = next;
  }
  collector.Finish();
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
