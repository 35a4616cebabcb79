#include "dedup/unique_lines.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "common/os/platform.h"
#include "common/parallel/thread_pool.h"
#include "common/text/line_reader.h"
#include "common/text/word_scan.h"
#include "dedup/line_window.h"
#include "dedup/share_table.h"
#include "dedup/window_ring.h"

namespace {

// The lines of a text that AddOnThisThread read.
struct LinesRead {
  size_t empty = 0;
  size_t other = 0;
};

LinesRead AddOnThisThread(std::string_view text, ItemList* list) {
  list->Reserve(list->size() + CountLines(text));
  LinesRead read;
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
    if (more && line.empty()) ++read.empty;
    if (more && !line.empty()) {
      ++read.other;
      lines[n] = line;
      always[n] = AlwaysKept(line);
      ++n;
    }
    if (n == kGroup || (!more && n > 0)) {
      list->AddViewsIfNew(lines, always, n);
      n = 0;
    }
  }
  return read;
}

// ---------------------------------------------------------------------------
// The threaded path.
//
// The text goes in windows of a few pieces per thread (line_window.h). For
// each window:
//  1. Scan: the threads take pieces, read their lines and note each
//     non-empty line's place, and its folded hash grouped by the range of
//     hash values (its share) that the line belongs to.
//  2. Judge: the threads take shares (share_table.h). A share's table
//     holds the first occurrence of every text of that share so far; the
//     share's lines of the window are looked up in it in file order and
//     marked kept when new. Equal texts hash alike, so they always meet in
//     the same table.
//  3. Collect: a thread of its own (window_ring.h) hands the kept lines of
//     the window to the sink in file order, while the threads go on with
//     the next windows.
// One round of the threads judges a window and scans the next.
// Offsets into the text are 32-bit, so texts of 4 GiB and more take the
// single-thread path.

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

  std::vector<PerThread<std::vector<uint64_t>>> scratch(pool->size());
  std::vector<PerThread<std::vector<Pending>>> pending(pool->size());
  Collector collector(text, sink);
  // Two pieces per thread in a window, and on few threads enough pieces
  // for a megabyte of text: the threads meet once a window, and a share's
  // lines of a window go through its table in one run of lookups, whose
  // cache hints get going only a few lines in. But one piece each when
  // more is more than a fiftieth of the text: the windows in flight take
  // memory beside the text's bytes, which weighs most on the smallest
  // texts that come here.
  constexpr size_t kWindowBytes = size_t{1} << 20;
  const size_t per_window =
      std::max(pool->size(), std::min(std::max(2 * pool->size(), kWindowBytes / piece_size),
                                      text.size() / (50 * piece_size)));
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
          JudgeShare(text, format, s, *scanned, &tables[s], &pending[worker].value);
        }
      }
      if (next != nullptr) {
        for (size_t p; (p = next_piece.fetch_add(1)) < next->count;) {
          ScanPiece(text, &next->pieces[p], &scratch[worker].value);
        }
      }
    });
    if (scanned != nullptr) collector.Hand();
    scanned = next;
  }
  collector.Finish();
}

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

bool JudgesOnThreads(std::string_view text, const UniqueLinesPlan& plan) {
  return ThreadsFor(text, plan) > 0;
}

void KeptLineSink::TakeSpan(std::string_view bytes, size_t lines) {
  (void)lines;
  // A line holds no CR: each ends at the next one, followed by LF.
  constexpr size_t kRun = 256;
  std::string_view run[kRun];
  size_t n = 0;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\r');
    run[n++] = bytes.substr(0, end);
    bytes.remove_prefix(end + 2);
    if (n == kRun) {
      Take(run, n);
      n = 0;
    }
  }
  if (n > 0) Take(run, n);
}

void AddUniqueLines(std::string_view text, KeptLineSink* sink, const UniqueLinesPlan& plan) {
  if (AddOnThreadsIfAny(text, sink, plan)) return;
  ItemList list;
  list.UseCompactViewsInto(text);
  const LinesRead read = AddOnThisThread(text, &list);
  sink->Expect(list.size());
  constexpr size_t kRun = 256;
  std::string_view run[kRun];
  for (size_t i = 0; i < list.size(); i += kRun) {
    const size_t n = std::min(kRun, list.size() - i);
    for (size_t k = 0; k < n; ++k) run[k] = list.ItemAt(i + k);
    sink->Take(run, n);
  }
  // Every other line is kept or a repeat of a kept one.
  sink->Dropped(read.empty, read.other - list.size());
}

void AddUniqueLines(std::string_view text, ItemList* list, const UniqueLinesPlan& plan) {
  // Lines added to a list that holds some already are judged against
  // those too, which only the list's own lookup does.
  ListSink sink(list);
  if (list->size() == 0 && AddOnThreadsIfAny(text, &sink, plan)) return;
  (void)AddOnThisThread(text, list);  // the list counts what it holds
}
