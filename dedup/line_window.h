// A window of the threaded load: the pieces of a file that go through the
// load's steps together, and the scan that fills a piece (unique_lines.h
// says how the steps share the work).
//
// A piece is [begin, end) of the text, cut at line starts. Its scan notes
// each non-empty line's place and its verdict, which is "kept" already
// for a line that is always kept, and groups the other lines by share:
// the range of hash values whose first occurrences one table holds
// (share_table.h), so that equal lines, which hash alike, always meet in
// the same table. Offsets into the text are 32-bit: a text of 4 GiB or
// more does not come here.
#ifndef DEDUP_LINE_WINDOW_H_
#define DEDUP_LINE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/parallel/thread_pool.h"

// The rules every path applies to a line: an empty line is dropped, a line
// with "~~" is always kept, any other line is kept when no earlier kept
// line equals it with letter case ignored.
inline bool AlwaysKept(std::string_view line) {
  return line.find("~~") != std::string_view::npos;
}

constexpr unsigned kShareBits = 6;
constexpr size_t kShares = size_t{1} << kShareBits;

// The share of a line of hash `hash` (its HashIgnoringCase).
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
// first. The entry carries a copy of its Line, so that the judging reads
// a share's entries in one sweep, not the piece's lines here and there.
struct Entry {
  uint32_t hash;   // the low 32 bits of its HashIgnoringCase
  uint32_t index;  // of its Line in the piece
  Line line;
};

// One piece of a window. Its non-empty lines are kept in file order, each
// with its verdict, and the lines to judge grouped by share (in file
// order within a share). Each piece is written by one thread at a time,
// except `verdicts`, whose bytes the threads that judge different shares
// fill at once, each the run of its shares' lines; the collecting thread
// then copies them into `kept`. (Were the verdicts set in `kept` at once,
// the threads would share nearly every cache line of it, each setting
// bytes here and there.) The room after a piece keeps it off the cache
// lines of the next (PerThread, thread_pool.h).
struct Piece {
  size_t begin = 0;
  size_t end = 0;
  std::vector<Line> lines;            // in file order
  std::vector<uint8_t> kept;          // per line: 1 when the rewrite keeps it
  std::vector<Entry> by_share;        // the lines to judge, grouped by share
  std::vector<uint8_t> verdicts;      // per line of by_share: 1 when kept
  size_t empty = 0;                   // empty lines, which `lines` leaves out
  // No empty line, and every line followed by CR LF: kept lines that
  // follow one another in `lines` then stand one after another in the
  // text, each with the CR LF its rewrite gives it.
  bool plain = false;
  uint32_t share_start[kShares + 1];  // share s is by_share[start[s]..start[s+1])
  char apart[kCacheLineBytes];
};

// The pieces that go through the steps together.
struct Window {
  std::vector<Piece> pieces;
  size_t count = 0;  // pieces in use
};

// The first line start after `at`: just past the next line end, or the
// end of the text.
size_t LineStartAfter(std::string_view text, size_t at);

// Reads the lines of `piece` (its `begin` and `end` set) and fills the
// rest of it. `hashes` is scratch memory of the caller's, kept from piece
// to piece so that it is allocated once.
void ScanPiece(std::string_view text, Piece* piece, std::vector<uint64_t>* hashes);

#endif  // DEDUP_LINE_WINDOW_H_
