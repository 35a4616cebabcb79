// The pieces of the one line each run reports of its work (sorter/
// sort_report.h, dedup/pass_report.h): counts and times written the same
// way whatever the locale, so that the line reads the same on every
// system and a script can take it apart.
#ifndef COMMON_RUN_RUN_REPORT_H_
#define COMMON_RUN_RUN_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>

// `n` in decimal, its digits grouped by threes with commas from the right:
// "0", "999", "1,000", "1,234,567".
std::string Grouped(uint64_t n);

// "<n> <one>" for 1, "<n> <many>" otherwise, `n` Grouped: "1 line",
// "1,234 lines".
std::string Counted(uint64_t n, const char* one, const char* many);

// A duration in seconds with three decimals (rounded to the millisecond),
// the whole seconds Grouped: "0.004 s", "1,234.500 s". A negative one
// reads as 0.
std::string Seconds(std::chrono::nanoseconds duration);

#endif  // COMMON_RUN_RUN_REPORT_H_
