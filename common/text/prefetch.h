// A cache hint shared by the lookups that go through many texts at once.
#ifndef COMMON_TEXT_PREFETCH_H_
#define COMMON_TEXT_PREFETCH_H_

#if defined(_MSC_VER)
#include <xmmintrin.h>
#endif

// Asks the processor to start loading the cache line at `address`. A hint
// only: it never faults, whatever the address.
inline void PrefetchLine(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
  // GCC counts a prefetch as no effect at all, finds a function that only
  // prefetches free of effects, and drops calls to it; this empty
  // statement tells it otherwise.
  asm volatile("" : : "r"(address));
#elif defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

#endif  // COMMON_TEXT_PREFETCH_H_
