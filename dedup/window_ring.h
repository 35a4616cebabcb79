// The collecting thread of the threaded load: it hands judged windows
// (line_window.h) to the sink in the order they were judged, while the
// pool scans and judges the next ones. The windows take turns in a ring
// of three: one is given out to be filled again once it has been
// collected. When no thread can be started for it, each window is
// collected on the calling thread as it is handed over.
//
// Calling sequence, on the thread that fills the windows:
//   NextFree (fill it, judge it) Hand ... NextFree ... Hand, then Finish.
#ifndef DEDUP_WINDOW_RING_H_
#define DEDUP_WINDOW_RING_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "dedup/line_window.h"
#include "dedup/unique_lines.h"

// Hands the kept lines of `window` to `sink`, in file order, having
// given each judged line of its pieces its verdict (Piece::verdicts), and
// then the count of the lines it dropped. Runs of kept lines that stand
// one after another with their CR LF (in a plain piece) go as spans
// (KeptLineSink::TakeSpan), the other lines one by one.
void Collect(std::string_view text, Window& window, KeptLineSink* sink);

class Collector {
 public:
  static constexpr size_t kWindows = 3;

  // REQUIRES: `text` and `sink` outlive the collector.
  Collector(std::string_view text, KeptLineSink* sink);

  // Stops the thread, if any, without collecting what is still queued.
  ~Collector();

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The window to fill next, once what it held has been collected;
  // nullptr when the sink failed, and Finish is to be called.
  Window* NextFree();

  // Hands over, judged, the first window NextFree gave that is not handed
  // over yet. What the sink throws comes out here (without a thread of its
  // own) or out of Finish.
  void Hand();

  // Waits until every window handed over has been collected, and throws
  // what the sink threw.
  void Finish();

  std::array<Window, kWindows>& windows() { return windows_; }

 private:
  void Loop();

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

#endif  // DEDUP_WINDOW_RING_H_
