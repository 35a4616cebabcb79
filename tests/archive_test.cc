// The archive copy's name and the archive folder's bits; the archive step
// itself is run whole in sorter_run_test.cc and under faults in
// sweep_test.cc and pair_sweep_test.cc.
#include "sorter/archive.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/fake_platform.h"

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

TEST(MakeArchiveFolderTest, OnlyTheFolderOwnerAndItsGroupMayMakeNamesInIt) {
  // In a folder that anyone may write to, another account could otherwise
  // put a file where an archive copy is to go.
  const struct {
    uint32_t folder;
    uint32_t archive;
  } cases[] = {{01777, 01775}, {0777, 0775}, {0775, 0775}, {0755, 0755}, {0700, 0700}};
  for (const auto& c : cases) {
    FakePlatform os;
    os.SetOwner("", FakePlatform::kOwner, c.folder);
    ASSERT_TRUE(MakeArchiveFolder(os, FakePlatform::ProgramDir()).ok());
    EXPECT_EQ(os.ModeOf("Old_CProxies"), c.archive) << std::oct << c.folder;
  }
}

}  // namespace
