#include "dedup/window_ring.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// The first index from `i` on, below `count`, whose verdict is not
// `value` (0 or 1); `count` when there is none. Eight verdicts at a time:
// most lines of a large file are repeats, or kept in long runs.
size_t RunEnd(const uint8_t* kept, size_t i, size_t count, uint8_t value) {
  const uint64_t all = value != 0 ? 0x0101010101010101ull : 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, kept + i, 8);
    if (word != all) return i + static_cast<size_t>(std::countr_zero(word ^ all)) / 8;
  }
  while (i < count && kept[i] == value) ++i;
  return i;
}

// Runs of at least this many kept lines of a plain piece go to the sink
// as one span; shorter ones as lines, which cost less one by one.
constexpr size_t kLeastSpan = 4;

}  // namespace

void Collect(std::string_view text, Window& window, KeptLineSink* sink) {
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
  size_t empty = 0;
  size_t repeats = 0;
  for (size_t p = 0; p < window.count; ++p) {
    Piece& piece = window.pieces[p];
    size_t judged_kept = 0;
    for (const uint8_t verdict : piece.verdicts) judged_kept += verdict;
    if (judged_kept == piece.by_share.size()) {
      // Every line kept, as in most pieces of a clean list.
      std::fill(piece.kept.begin(), piece.kept.end(), uint8_t{1});
    } else {
      for (size_t j = 0; j < piece.by_share.size(); ++j) {
        piece.kept[piece.by_share[j].index] = piece.verdicts[j];
      }
    }
    empty += piece.empty;
    repeats += piece.by_share.size() - judged_kept;
    const size_t count = piece.lines.size();
    const uint8_t* kept = piece.kept.data();
    for (size_t i = RunEnd(kept, 0, count, 0); i < count; i = RunEnd(kept, i, count, 0)) {
      const size_t last = RunEnd(kept, i, count, 1);
      if (piece.plain && last - i >= kLeastSpan) {
        // The lines i..last stand one after another, each with its CR LF.
        if (n > 0) sink->Take(run, n);
        n = 0;
        const Line& first = piece.lines[i];
        const Line& end = piece.lines[last - 1];
        sink->TakeSpan(text.substr(first.offset, end.offset + end.size + 2 - first.offset),
                       last - i);
      } else {
        for (; i < last; ++i) keep(piece.lines[i]);
      }
      i = last;
    }
  }
  if (n > 0) sink->Take(run, n);
  sink->Dropped(empty, repeats);
}

Collector::Collector(std::string_view text, KeptLineSink* sink) : text_(text), sink_(sink) {
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    // No thread: every window is collected as it is handed over.
  }
}

Collector::~Collector() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  wake_collector_.notify_one();
  thread_.join();
}

Window* Collector::NextFree() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_filler_.wait(lock, [this] { return failure_ || collected_ + kWindows > given_; });
  if (failure_) return nullptr;
  return &windows_[given_++ % kWindows];
}

void Collector::Hand() {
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

void Collector::Finish() {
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

void Collector::Loop() {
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
