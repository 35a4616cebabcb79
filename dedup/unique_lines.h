// Finding the lines of a category file that its rewrite keeps, without
// empty lines and without repeats: the deduplicator's judging. The kept
// lines go to a sink (the deduplicator writes them out as they come) or
// to a list.
//
// Large files are shared out among threads. Their lines are hashed piece by
// piece in parallel, and the repeats are then found in parallel as well:
// each thread takes whole ranges of hash values, whose first occurrences
// it keeps in a table of its own, so that equal lines always meet in the
// same table, and each line is judged only against the lines before it.
// The kept lines then go to the sink in file order, a window at a time,
// from a thread of their own while the next windows are read and judged.
// The sink gets the same lines, in the same order and letter case,
// whatever the number of threads.
#ifndef DEDUP_UNIQUE_LINES_H_
#define DEDUP_UNIQUE_LINES_H_

#include <cstddef>
#include <string_view>

#include "common/text/item_list.h"

// How AddUniqueLines shares out its work. The defaults suit real files;
// tests give small sizes, so that texts of a few lines take the threaded
// path and cross many piece and window boundaries.
struct UniqueLinesPlan {
  // Threads in all, the calling one included; 0 for one per processor
  // this process may run on.
  size_t threads = 0;
  // Texts shorter than this are done by the calling thread alone, as are
  // texts added to a list that is not empty: for them, starting threads
  // costs more than it saves.
  size_t min_threaded_size = size_t{1} << 20;
  // Lines are hashed in pieces of at least this many bytes (cut at line
  // ends), a few pieces per thread at a time: the memory for the hashes
  // grows with this size, not with the file.
  size_t piece_size = size_t{32} << 10;
};

// Whether AddUniqueLines judges `text` on threads: otherwise the calling
// thread judges every line before the sink gets the first.
bool JudgesOnThreads(std::string_view text, const UniqueLinesPlan& plan);

// Where AddUniqueLines hands the lines it keeps: in file order, a run of
// them at a time, from one thread at a time (not always the caller's).
class KeptLineSink {
 public:
  virtual ~KeptLineSink() = default;
  // Called once before the first Take, when the number of lines (at
  // most `lines`) is known.
  virtual void Expect(size_t lines) { (void)lines; }
  // `lines` are views into the text.
  virtual void Take(const std::string_view* lines, size_t count) = 0;
  // Kept lines that stand one after another in the text, each followed
  // by CR LF: `bytes` (a view into the text) are all of them with their
  // line ends, `lines` of them. By default they are taken as lines.
  virtual void TakeSpan(std::string_view bytes, size_t lines);
  // The lines dropped so far, empty ones and repeats, since the last call:
  // called from the thread that calls Take, after the Take of the lines
  // they lie between, and at least once after the last Take.
  virtual void Dropped(size_t empty, size_t repeats) {
    (void)empty;
    (void)repeats;
  }
};

// Hands the lines of `text` (a category file's bytes) that a rewrite keeps
// to `sink`: empty lines and repeats of earlier lines are dropped, lines
// containing "~~" always kept. What `sink` throws comes out of here.
void AddUniqueLines(std::string_view text, KeptLineSink* sink,
                    const UniqueLinesPlan& plan = UniqueLinesPlan());

// Adds the lines of `text` (a category file's bytes) to `list`, dropping
// empty lines and repeats of lines already in it; lines containing "~~"
// are always added. The lines are added as views.
// REQUIRES: the bytes of `text` outlive the items added to `list`.
void AddUniqueLines(std::string_view text, ItemList* list,
                    const UniqueLinesPlan& plan = UniqueLinesPlan());

#endif  // DEDUP_UNIQUE_LINES_H_
