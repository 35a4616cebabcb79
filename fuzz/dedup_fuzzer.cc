// libFuzzer target: CheckDeduplication (fuzz/checks.h) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string mismatch =
      CheckDeduplication(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!mismatch.empty()) {
    std::fprintf(stderr, "disagrees with the model: %s\n", mismatch.c_str());
    // libFuzzer treats the abort as a crash and saves the input that led to it; a mismatch that
    // was only printed would not stop the run.
    std::abort();
  }
  return 0;
}
