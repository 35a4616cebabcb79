// Counting a byte eight bytes at a time, on plain 64-bit words, for the
// passes that size a list before it is filled: about two thirds of the
// instructions of a byte loop, which the compiler leaves as it is. Where
// the processor has SSE2, CountByte takes sixteen bytes at a time.
#ifndef COMMON_TEXT_WORD_SCAN_H_
#define COMMON_TEXT_WORD_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace word_scan {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t Load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The high bit of each byte of `word` that equals `byte`, exactly.
inline uint64_t BytesEqual(uint64_t word, unsigned char byte) {
  const uint64_t x = word ^ (kOnes * byte);
  return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

}  // namespace word_scan

// How many times `byte` occurs in `text`.
size_t CountByte(std::string_view text, unsigned char byte);

#endif  // COMMON_TEXT_WORD_SCAN_H_
