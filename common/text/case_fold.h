// Letter-case folding for every lookup in the system.
//
// Only the ASCII letters A to Z fold (to a to z). Every other byte,
// including NUL and bytes above 127, compares as itself: entries are opaque
// bytes in whatever 8-bit code page the files were written in.
#ifndef COMMON_TEXT_CASE_FOLD_H_
#define COMMON_TEXT_CASE_FOLD_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

inline unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A'))
                                : c;
}

// True when `a` and `b` have the same length and equal bytes after folding.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// A 64-bit hash of the folded bytes: texts that EqualIgnoringCase hash
// alike.
uint64_t HashIgnoringCase(std::string_view text);

// The hash is keyed. Under a key known ahead, lines can be written that
// all share one hash (a few bits flipped in step between two words), and
// every lookup of a judging table would then compare its line with all of
// them: a list of a million such lines would take hours. Under a key
// drawn for the run, which nobody who writes a list can know, they hash
// apart. Each word of the text is multiplied with the hash's state, both
// offset by the key, so how a flipped bit spreads depends on the key.
struct HashKey {
  uint64_t words = 0x9e3779b97f4a7c15ull;  // offsets every word
  uint64_t state = 0xd6e8feb86659fd93ull;  // offsets the state
  uint64_t start = 0x2545f4914f6cdd1dull;  // the state before the first word
};

// Sets the key of every hash above. A program sets the key drawn for its
// run once, before any thread hashes, and keeps it to its end: hashes are
// never kept beyond a run, so a run's key changes no file. Until then the
// key is HashKey's fixed one (tests, fuzzing).
void SetHashKey(const HashKey& key);

// The line that starts at `offset` in `text`: it ends at the next CR (not
// part of it) or at the end of the text.
struct HashedLine {
  size_t size = 0;         // of the line, without its end
  uint64_t hash = 0;       // HashIgnoringCase of the line
  bool has_tilde = false;  // whether the line holds a '~'
};

// Finds the end of the line at `offset`, hashes it and looks for '~', all
// in one pass over its bytes.
// REQUIRES: offset <= text.size().
HashedLine HashLineAt(std::string_view text, size_t offset);

// The line that starts at `offset`, as HashLineAt finds it, ready to be
// hashed less a few of its last bytes (HashOfLineLess), for callers whose
// key is the line without a short suffix that only its end tells.
struct HashedLineEnds {
  size_t size = 0;                // of the line, without its end
  bool has_three_hashes = false;  // whether the line holds "###"
  // Where the hash stands: after the words before `tail` and after those
  // before tail - 8, with `left` of the line's bytes at `tail`.
  uint64_t state = 0, state_before = 0;
  const char* tail = nullptr;
  size_t left = 0;
};

// Finds the end of the line at `offset`, hashes it and looks for "###",
// all in one pass over its bytes.
// REQUIRES: offset <= text.size().
HashedLineEnds HashLineEndsAt(std::string_view text, size_t offset);

// HashIgnoringCase of the line less its last `k` bytes.
// REQUIRES: k <= 2 and k <= line.size.
uint64_t HashOfLineLess(const HashedLineEnds& line, size_t k);

#endif  // COMMON_TEXT_CASE_FOLD_H_
