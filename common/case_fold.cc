#include "common/case_fold.h"

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(static_cast<unsigned char>(a[i])) !=
        FoldCase(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

uint64_t HashIgnoringCase(std::string_view text) {
  // FNV-1a over the folded bytes, then a final mix so that the low bits
  // used for the table position depend on every byte.
  uint64_t h = 1469598103934665603ull;
  for (char c : text) {
    h ^= FoldCase(static_cast<unsigned char>(c));
    h *= 1099511628211ull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}
