// The archive copy's name; the archive step itself is run whole in
// sorter_run_test.cc and under faults in sweep_test.cc.
#include "sorter/archive.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ArchiveCopyNameTest, TickCountAsSignedDecimal) {
  const struct {
    const char* date;
    int32_t ticks;
    const char* name;
  } cases[] = {
      {"12-22-2026", 0, "CP_12-22-2026_0.txt"},
      {"01-02-2027", 2147483647, "CP_01-02-2027_2147483647.txt"},
      // 2,147,483,648 ms of uptime read as a signed 32-bit number.
      {"01-02-2027", static_cast<int32_t>(2147483648u), "CP_01-02-2027_-2147483648.txt"},
      {"01-02-2027", -1, "CP_01-02-2027_-1.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveCopyName(c.date, c.ticks), c.name);
}

}  // namespace
