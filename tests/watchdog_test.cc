#include "common/run/watchdog.h"

#include <gtest/gtest.h>

#include "sorter/archive.h"

TEST(WatchdogTest, EndsTheProgramAtTheThirdTick) {
  Watchdog watchdog;
  EXPECT_FALSE(watchdog.OnTick());
  EXPECT_FALSE(watchdog.OnTick());
  EXPECT_TRUE(watchdog.OnTick());
  EXPECT_TRUE(watchdog.OnTick());
}

TEST(ArchiveCopyNameTest, TickCountAsSignedDecimal) {
  EXPECT_EQ(ArchiveCopyName("12-22-2026", 0), "CP_12-22-2026_0.txt");
  EXPECT_EQ(ArchiveCopyName("01-02-2027", 2147483647), "CP_01-02-2027_2147483647.txt");
  // 2,147,483,648 ms of uptime read as a signed 32-bit number.
  EXPECT_EQ(ArchiveCopyName("01-02-2027", static_cast<int32_t>(2147483648u)),
            "CP_01-02-2027_-2147483648.txt");
  EXPECT_EQ(ArchiveCopyName("01-02-2027", -1), "CP_01-02-2027_-1.txt");
}
