#include "common/case_fold.h"

#include <cstring>

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Up to eight bytes from `p` as one word, in the machine's byte order; missing
// bytes read as zero.
inline uint64_t LoadWord(const char* p, size_t n) {
  uint64_t word = 0;
  std::memcpy(&word, p, n);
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
  for (; left >= 8; left -= 8, p += 8, q += 8) {
    if (FoldWord(LoadWord(p, 8)) != FoldWord(LoadWord(q, 8))) return false;
  }
  return left == 0 || FoldWord(LoadWord(p, left)) == FoldWord(LoadWord(q, left));
}

uint64_t HashIgnoringCase(std::string_view text) {
  // Eight folded bytes per step; the length goes in first so that texts
  // that differ only by trailing NUL bytes hash apart.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ text.size();
  const char* p = text.data();
  size_t left = text.size();
  for (; left >= 8; left -= 8, p += 8) {
    h = (h ^ FoldWord(LoadWord(p, 8))) * 0xd6e8feb86659fd93ull;
    h ^= h >> 29;
  }
  if (left > 0) h = (h ^ FoldWord(LoadWord(p, left))) * 0xd6e8feb86659fd93ull;
  return Mix(h);
}
