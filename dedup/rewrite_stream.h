// The rewrite of one category file, made while its lines are judged.
//
// The kept lines arrive in file order, as a KeptLineSink. As long as each
// stands where it stood, followed by CR LF, the file's beginning is its own
// rewrite and nothing is written. At the first line that does not, the
// way of writing is chosen:
// - when what is left from there on is at most half the file
//   (RewritesTailOnly), only the end is rewritten (TailRewriter): the old
//   end is kept aside in a record, and the file cut there once the record
//   is on the disk;
// - otherwise the whole file is rewritten through a temporary file
//   (TemporaryFileWriter), and the unchanged beginning is written at once.
// Either way the rest goes in parts of a quarter megabyte as they are
// made, so that the disk writes while the lines are still being judged.
//
// The record of an end rewrite is as large as the old end, and making it
// mostly waits for the disk; so while the lines are judged on threads, a
// thread of the stream's own makes it (TailRewriter::Prepare):
// - once the first sixteenth of the file is found unchanged, for the end
//   that starts at the first empty line of the file's second half, if
//   any: the file changes there at the latest (an empty line is dropped),
//   and there exactly after a sorter run on a clean list. A rewrite that
//   begins elsewhere takes the record away again first (Withdraw);
// - otherwise once the first line that changes is known.
// Kept lines that arrive while the thread is at work are held as views of
// the text, up to about a part's worth of memory, and written once the
// file is cut. The calls on the platform still come one at a time, each
// step's after the one before it, as on one thread.
// A read-only file that would change is refused; a file with no line to
// keep, or one that holds its rewrite already, costs no write at all.
//
// The rewrite holds the file's lines, each followed by CR LF, then one
// empty line: the bytes ItemList::Drain gives, plus CR LF.
#ifndef DEDUP_REWRITE_STREAM_H_
#define DEDUP_REWRITE_STREAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "common/durable/durable_file.h"
#include "common/durable/tail_rewrite.h"
#include "common/os/platform.h"
#include "dedup/unique_lines.h"

// Whether a rewrite that keeps `kept` of a file's `size` bytes writes only
// the rest (TailRewriter) rather than the whole file: when the rest is at
// most half the file. Keeping the old end aside and writing the new one
// then costs fewer bytes than the whole file (after a sorter run, twice
// the block it appended, against the list with it).
bool RewritesTailOnly(size_t kept, size_t size);

// What a finished rewrite did to its file, for the pass's report: how it
// was written (not at all when nothing changed), and its lines: kept, and
// dropped as repeats or as empty lines, as the judging counted them
// (KeptLineSink::Dropped).
struct RewriteOutcome {
  enum class Written { kNone, kWhole, kTail };
  Written written = Written::kNone;
  size_t kept = 0;
  size_t repeats = 0;
  size_t empty = 0;
};

class RewriteStream : public KeptLineSink {
 public:
  // `text` is the whole of the file `path` as it was read, and `info`
  // describes the file that was read. `apart`: the lines are judged on
  // threads (JudgesOnThreads), so that a record made apart can be made
  // while they are; otherwise it is made when the first change is known,
  // on the thread that hands it over.
  // REQUIRES: `text` outlives the stream, unchanged.
  RewriteStream(platform::Platform& os, const std::string& path, std::string_view text,
                const platform::FileInfo& info, bool apart);
  RewriteStream(const RewriteStream&) = delete;
  RewriteStream& operator=(const RewriteStream&) = delete;
  // Waits for the record's thread, if it still runs.
  ~RewriteStream() override;

  void Take(const std::string_view* lines, size_t count) override;
  void TakeSpan(std::string_view bytes, size_t lines) override;
  void Dropped(size_t empty, size_t repeats) override;

  // After the last line: writes what is left and gives the file its new
  // contents, or leaves it as it is when nothing changes. On failure the
  // file is as it was and the temporary file is gone.
  Status Finish();

  // After a Finish that succeeded: what it did.
  RewriteOutcome outcome() const;

  // A stream destroyed without Finish (an exception went past it) closes
  // its files and leaves its temporary file, or its tail record (with the
  // file cut or not), for the next run's recovery.

 private:
  enum class Mode { kSame, kTail, kWhole, kRefused, kFailed };

  // While the beginning is unchanged: starts the record of the end that is
  // likely to change, once the time has come.
  void MaybeGuess();
  // The first line that does not stand where it stood: chooses the mode.
  void Diverge();
  // Starts a thread that prepares the end rewrite from `offset` on, or
  // from the guessed offset; false when no thread can be had.
  bool PrepareApart(uint64_t offset, bool guess);
  // Prepares the end rewrite from `offset` on, on this thread.
  void PrepareHere(uint64_t offset);
  // Takes the mode's next step, once the thread (if any) is done, or
  // `wait`ing for it: withdraws a record made for another end, prepares
  // the end rewrite (apart again, holding on), or begins the writing and
  // writes what was held.
  void Proceed(bool wait);
  // While the thread is at work: keeps `bytes` (a view of the text, or of
  // a literal) to be written once the file is cut.
  void Hold(std::string_view bytes);
  // Adds bytes of the rewrite after the unchanged beginning.
  void Emit(std::string_view bytes);
  // Hands a part to the writer of the mode.
  void Put(std::string_view part);
  // Adds a line and its CR LF: Emit of both.
  void EmitLine(std::string_view line);

  platform::Platform& os_;
  std::string path_;
  std::string_view text_;
  platform::FileInfo info_;
  Mode mode_ = Mode::kSame;
  size_t lines_ = 0;  // lines taken
  size_t kept_ = 0;   // the unchanged beginning's size (while kSame, so far)
  size_t repeats_ = 0;
  size_t empty_ = 0;
  std::string tail_;  // bytes not yet written
  TemporaryFileWriter writer_;   // kWhole
  std::optional<TailRewriter> tail_writer_;  // kTail
  Status failure_;  // kFailed: a record for another end could not be taken away

  // The thread that prepares the end rewrite, from its start until it is
  // joined: meanwhile it alone uses `tail_writer_` and the platform, and
  // sets `prepared_`, `prepared_at_` and `prepare_threw_`. `holding_`
  // while a chosen mode waits for it.
  std::thread preparer_;
  std::atomic<bool> prepared_now_{false};  // the thread is done
  const bool apart_;
  bool guessed_ = false;                   // a guess was started
  bool holding_ = false;
  bool prepared_ = false;  // Prepare was called, at `prepared_at_`
  uint64_t prepared_at_ = 0;
  std::exception_ptr prepare_threw_;
  std::vector<std::string_view> held_;
};

#endif  // DEDUP_REWRITE_STREAM_H_
