#include "common/text/word_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

size_t CountByte(std::string_view text, unsigned char byte) {
  using word_scan::BytesEqual;
  using word_scan::Load;
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t count = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has SSE2 (every x86-64):
  // each block's matches (-1 per byte) are taken from byte counters, up
  // to 255 blocks of them before these are summed.
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
  while (end - p >= 16) {
    __m128i sums = _mm_setzero_si128();
    for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(block, wanted));
    }
    // Two sums of eight counters each, in the low 16 bits of each half.
    const __m128i halves = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(halves)) +
             static_cast<size_t>(_mm_extract_epi16(halves, 4));
  }
#endif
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
