#include "common/run/run_report.h"

std::string Grouped(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  text.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string Counted(uint64_t n, const char* one, const char* many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

std::string Seconds(std::chrono::nanoseconds duration) {
  const int64_t ns = duration.count() < 0 ? 0 : duration.count();
  const uint64_t ms = (static_cast<uint64_t>(ns) + 500000) / 1000000;
  const std::string thousandths = std::to_string(ms % 1000);
  return Grouped(ms / 1000) + "." + std::string(3 - thousandths.size(), '0') + thousandths + " s";
}
