#include "common/text/word_scan.h"

size_t CountByte(std::string_view text, unsigned char byte) {
  using word_scan::BytesEqual;
  using word_scan::Load;
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t count = 0;
  while (end - p >= 8) {
    // Up to 255 words add their marks, one per byte, into the bytes of
    // one word before these are summed.
    uint64_t sums = 0;
    for (int i = 0; i < 255 && end - p >= 8; ++i, p += 8) sums += BytesEqual(Load(p), byte) >> 7;
    constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
    const uint64_t pairs = (sums & kEvenBytes) + ((sums >> 8) & kEvenBytes);
    count += static_cast<size_t>((pairs * 0x0001000100010001ull) >> 48);
  }
  for (; p < end; ++p) count += static_cast<unsigned char>(*p) == byte ? 1 : 0;
  return count;
}
