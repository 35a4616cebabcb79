#include "common/text/case_fold.h"

#include <bit>
#include <cstring>

#include "common/text/word_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The `n` bytes at `p` (1 <= n <= 8) packed into one word. The packing
// differs from a plain load for n < 8 but depends on nothing except the
// bytes and n, and keeps every byte whole, so folded words compare and
// hash as the bytes do (for texts of the same length). Overlapping loads
// avoid a byte-by-byte copy of the tail.
inline uint64_t LoadWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return (uint64_t{last} << 32) | first;
  }
  const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

inline uint64_t LoadWord8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// FoldCase on each of the eight bytes of `word` at once. A byte is a
// capital letter when its high bit is clear and its low seven bits lie in
// 'A'..'Z'; the additions below cannot carry from one byte into the next
// because they work on the low seven bits only.
inline uint64_t FoldWord(uint64_t word) {
  const uint64_t low = word & ~kHighBits;
  const uint64_t at_least_a = low + (0x80 - 'A') * kOnes;
  const uint64_t above_z = low + (0x80 - 'Z' - 1) * kOnes;
  const uint64_t capital = at_least_a & ~above_z & ~word & kHighBits;
  return word | (capital >> 2);  // 0x80 >> 2 == 'a' - 'A'
}

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  size_t left = a.size();
  // Most equal texts have the same letter case too: words that are equal
  // as they are need no folding.
  for (; left >= 8; left -= 8, p += 8, q += 8) {
    const uint64_t x = LoadWord8(p), y = LoadWord8(q);
    if (x != y && FoldWord(x) != FoldWord(y)) return false;
  }
  if (left == 0) return true;
  const uint64_t x = LoadWord(p, left), y = LoadWord(q, left);
  return x == y || FoldWord(x) == FoldWord(y);
}

// The hash takes the folded text eight bytes at a time, and its length at
// the end (a line's length is known only once its end is found), so that
// texts that differ only by trailing NUL bytes hash apart.
namespace {

HashKey key;

// The 128-bit product of `a` and `b`, its two halves folded into one.
inline uint64_t FoldedProduct(uint64_t a, uint64_t b) {
  __extension__ using Product = unsigned __int128;
  const Product product = static_cast<Product>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// One word of folded text into the state. Both factors are offset by the
// key: with a constant for either, a difference in the word's top bit
// would come out of the product as the same difference whatever the
// state, for the next word to cancel.
inline uint64_t TakeFolded(uint64_t h, uint64_t folded) {
  return FoldedProduct(folded ^ key.words, h ^ key.state);
}

inline uint64_t TakeWord(uint64_t h, uint64_t word) { return TakeFolded(h, FoldWord(word)); }

inline uint64_t TakeTail(uint64_t h, const char* p, size_t n) {
  return n == 0 ? h : TakeWord(h, LoadWord(p, n));
}

inline uint64_t Finish(uint64_t h, size_t size) { return Mix(h ^ size); }

}  // namespace

void SetHashKey(const HashKey& new_key) { key = new_key; }

uint64_t HashIgnoringCase(std::string_view text) {
  uint64_t h = key.start;
  const char* p = text.data();
  size_t left = text.size();
  for (; left >= 8; left -= 8, p += 8) h = TakeWord(h, LoadWord8(p));
  return Finish(TakeTail(h, p, left), text.size());
}

namespace {

#if defined(__SSE2__)

constexpr size_t kShortLine = 32;

// The positions of `byte` among the 32 bytes `low` then `high`, one bit
// each.
inline uint32_t BytesAt(__m128i low, __m128i high, char byte) {
  const __m128i wanted = _mm_set1_epi8(byte);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, wanted))) |
         (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, wanted))) << 16);
}

// A line that ends (at a CR) within the kShortLine bytes at its start,
// all of them the text's, as most lines of a list do: its end found
// sixteen bytes at a time, and the hash's state before each of its words
// computed without a branch on its length, which would go the other way
// on nearly every line.
struct ShortLine {
  __m128i low, high;  // the kShortLine bytes, for their other marks
  unsigned size;      // of the line, without its end
  uint64_t words[4];  // the kShortLine bytes folded, eight at a time
  // states[k + 1]: after the first k words, as the word loop has them;
  // states[0] is 0, the word loop's state before the first word.
  uint64_t states[5];
};

// FoldCase on each of the sixteen bytes at once (FoldWord's rule): a
// capital letter is a byte that, read as signed, lies above '@' and below
// '['; bytes of 128 and up read as negative and never do.
inline __m128i FoldBytes(__m128i bytes) {
  const __m128i capital = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('A' - 1)),
                                        _mm_cmpgt_epi8(_mm_set1_epi8('Z' + 1), bytes));
  return _mm_or_si128(bytes, _mm_and_si128(capital, _mm_set1_epi8('a' - 'A')));
}

// False when the line at `begin` is longer than a short one.
inline bool ReadShortLine(const char* begin, ShortLine* line) {
  static_assert(std::endian::native == std::endian::little);
  line->low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
  line->high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + 16));
  const uint32_t crs = BytesAt(line->low, line->high, '\r');
  if (crs == 0) return false;
  line->size = static_cast<unsigned>(std::countr_zero(crs));
  const __m128i low = FoldBytes(line->low);
  const __m128i high = FoldBytes(line->high);
  line->words[0] = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
  line->words[1] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(low, low)));
  line->words[2] = static_cast<uint64_t>(_mm_cvtsi128_si64(high));
  line->words[3] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(high, high)));
  line->states[0] = 0;
  line->states[1] = key.start;
  for (size_t i = 2; i < 5; ++i) line->states[i] = TakeFolded(line->states[i - 1], line->words[i - 2]);
  return true;
}

// HashLineAt for a short line. The same hash as the word loop's, step by
// step: the words before the one that holds the end, then the bytes of
// that one packed as LoadWord packs them (folded bytes pack as the bytes
// do, each kept whole).
inline bool HashShortLine(const char* begin, HashedLine* line) {
  ShortLine short_line;
  if (!ReadShortLine(begin, &short_line)) return false;
  const unsigned size = short_line.size;
  const uint32_t in_line = (uint32_t{1} << size) - 1;
  const unsigned full = size / 8;
  const unsigned left = size % 8;
  const uint64_t word = short_line.words[full];
  // LoadWord's packing of the word's first `left` bytes: the first four
  // and the last four from four on, else the first, middle and last.
  const auto byte = [word](unsigned i) { return (word >> (8 * (i & 7))) & 0xFF; };
  const uint64_t four = (word & 0xFFFFFFFFu) | (((word >> (8 * ((left - 4) & 7))) & 0xFFFFFFFFu) << 32);
  const uint64_t three = byte(0) | (byte(left / 2) << 8) | (byte(left - 1) << 16);
  // Chosen by masks, not by branches, which the compiler would make of
  // a choice between values.
  const uint64_t from_four = uint64_t{0} - (left >= 4);
  const uint64_t tail = (four & from_four) | (three & ~from_four);
  const uint64_t state = short_line.states[full + 1];
  const uint64_t none = uint64_t{0} - (left == 0);
  const uint64_t taken = (state & none) | (TakeFolded(state, tail) & ~none);
  line->size = size;
  line->hash = Finish(taken, size);
  line->has_tilde = (BytesAt(short_line.low, short_line.high, '~') & in_line) != 0;
  return true;
}

#endif  // __SSE2__

}  // namespace

HashedLine HashLineAt(std::string_view text, size_t offset) {
  using word_scan::BytesEqual;
  const char* const begin = text.data() + offset;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  if (static_cast<size_t>(end - begin) >= kShortLine) {
    HashedLine line;
    if (HashShortLine(begin, &line)) return line;
  }
#endif
  const char* p = begin;
  uint64_t h = key.start;
  uint64_t tildes = 0;
  while (end - p >= 8) {
    const uint64_t word = LoadWord8(p);
    const uint64_t cr = BytesEqual(word, '\r');
    if (cr != 0) {
      // The line ends in this word, after `left` more bytes.
      const size_t left = static_cast<size_t>(std::countr_zero(cr)) / 8;
      tildes |= BytesEqual(word, '~') & ((uint64_t{1} << (8 * left)) - 1);
      const size_t size = static_cast<size_t>(p - begin) + left;
      return {size, Finish(TakeTail(h, p, left), size), tildes != 0};
    }
    tildes |= BytesEqual(word, '~');
    h = TakeWord(h, word);
    p += 8;
  }
  // Fewer than eight bytes of the text are left.
  size_t left = static_cast<size_t>(end - p);
  if (left > 0) {
    if (const void* cr = std::memchr(p, '\r', left)) {
      left = static_cast<size_t>(static_cast<const char*>(cr) - p);
    }
    if (left > 0 && std::memchr(p, '~', left) != nullptr) tildes = 1;
  }
  const size_t size = static_cast<size_t>(p - begin) + left;
  return {size, Finish(TakeTail(h, p, left), size), tildes != 0};
}

namespace {

// "###" among the line's bytes whose high bits are set in `hashes`, with
// `before` the marks of the eight bytes ahead of them.
inline bool ThreeHashes(uint64_t hashes, uint64_t before) {
  return (hashes & ((hashes << 8) | (before >> 56)) & ((hashes << 16) | (before >> 48))) != 0;
}

#if defined(__SSE2__)

// HashLineEndsAt for a short line (ReadShortLine). False when the line
// is longer.
inline bool HashShortLineEnds(const char* begin, HashedLineEnds* line) {
  ShortLine short_line;
  if (!ReadShortLine(begin, &short_line)) return false;
  const unsigned size = short_line.size;
  const unsigned full = size / 8;
  // "###": three '#' in a row, the last of them within the line.
  const uint32_t hashes = BytesAt(short_line.low, short_line.high, '#');
  const uint32_t starts = ((uint32_t{1} << size) - 1) >> 2;
  line->size = size;
  line->has_three_hashes = (hashes & (hashes >> 1) & (hashes >> 2) & starts) != 0;
  line->state = short_line.states[full + 1];
  line->state_before = short_line.states[full];
  line->tail = begin + 8 * full;
  line->left = size % 8;
  return true;
}

#endif  // __SSE2__

}  // namespace

HashedLineEnds HashLineEndsAt(std::string_view text, size_t offset) {
  using word_scan::BytesEqual;
  const char* const begin = text.data() + offset;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  if (static_cast<size_t>(end - begin) >= kShortLine) {
    HashedLineEnds line;
    if (HashShortLineEnds(begin, &line)) return line;
  }
#endif
  const char* p = begin;
  uint64_t h = key.start;  // after the words before p
  uint64_t h_before = 0;  // after the words before p - 8
  uint64_t hashes_before = 0;
  bool three = false;
  size_t left = 0;  // the line's bytes at p
  for (;;) {
    if (end - p < 8) {
      // The last line of the text, fewer than eight bytes of it left.
      left = static_cast<size_t>(end - p);
      if (const void* cr = std::memchr(p, '\r', left)) {
        left = static_cast<size_t>(static_cast<const char*>(cr) - p);
      }
      uint64_t hashes = 0;
      for (size_t i = 0; i < left; ++i) {
        if (p[i] == '#') hashes |= uint64_t{0x80} << (8 * i);
      }
      three = three || ThreeHashes(hashes, hashes_before);
      break;
    }
    const uint64_t word = LoadWord8(p);
    const uint64_t hashes = BytesEqual(word, '#');
    const uint64_t cr = BytesEqual(word, '\r');
    if (cr != 0) {
      left = static_cast<size_t>(std::countr_zero(cr)) / 8;
      const uint64_t in_line = (uint64_t{1} << (8 * left)) - 1;
      if (hashes != 0) three = three || ThreeHashes(hashes & in_line, hashes_before);
      break;
    }
    // "###" ends in a word only where a '#' is.
    if (hashes != 0) three = three || ThreeHashes(hashes, hashes_before);
    hashes_before = hashes;
    h_before = h;
    h = TakeWord(h, word);
    p += 8;
  }
  HashedLineEnds line;
  line.size = static_cast<size_t>(p - begin) + left;
  line.has_three_hashes = three;
  line.state = h;
  line.state_before = h_before;
  line.tail = p;
  line.left = left;
  return line;
}

uint64_t HashOfLineLess(const HashedLineEnds& line, size_t k) {
  // The shorter text ends in the line's last word or in the one before.
  if (k <= line.left) return Finish(TakeTail(line.state, line.tail, line.left - k), line.size - k);
  return Finish(TakeTail(line.state_before, line.tail - 8, 8 + line.left - k), line.size - k);
}
