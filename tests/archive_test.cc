// The archive copy's name, the archive folder's bits and whose archive
// folder a run uses; the archive step itself is run whole in
// sorter_run_test.cc and under faults in sweep_test.cc and
// pair_sweep_test.cc.
#include "sorter/archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorter/sorter_run.h"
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

TEST(MakeArchiveFolderTest, ArchiveFolderOfAnotherAccountStopsTheRunAndKeepsTheList) {
  // In a folder that anyone may write to, sticky or not, another account
  // may make the archive folder before the first run; as its owner, it may
  // rename it away in the middle of a run and put a link of its choice in
  // its place, which every later step would reach by the same name. Such
  // a folder is refused as another user's link there is; the folder's
  // owner, root and the running user are trusted with it.
  constexpr uint32_t kOwner = FakePlatform::kOwner;
  constexpr uint32_t kRoot = FakePlatform::kRoot;
  constexpr uint32_t kOther = FakePlatform::kOther;
  const struct {
    uint32_t runs_as;
    uint32_t archive_owner;
    bool used;
  } cases[] = {
      {kRoot, kOther, false}, {kOwner, kOther, false}, {kRoot, kOwner, true},
      {kOwner, kRoot, true},  {kRoot, kRoot, true},
  };
  const std::string list = "a:1~*\r\nb:2\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.runs_as) + " runs, the archive folder of " +
                 std::to_string(c.archive_owner));
    FakePlatform os;
    os.SetOwner("", kOwner, 01777);
    os.MakeFolder("Old_CProxies");
    os.SetOwner("Old_CProxies", c.archive_owner, 0777);
    ASSERT_TRUE(os.PutAs(c.archive_owner, "Old_CProxies/CProxies.txt", list));
    os.Put("CProxies.txt", list);
    os.RunAs(c.runs_as);
    const auto before = os.Everything();
    std::vector<std::string> warnings;
    const Status status = SorterRun(os, &warnings);
    EXPECT_TRUE(warnings.empty());
    if (c.used) {
      EXPECT_TRUE(status.ok()) << status.ToString();
      EXPECT_EQ(os.List("Old_CProxies").size(), 2u);
      EXPECT_FALSE(os.Has("CProxies.txt"));
      continue;
    }
    EXPECT_EQ(status.ToString(), "cannot use the folder " + FakePlatform::PathOf("Old_CProxies") +
                                     ": it belongs to another user (uid 1001)");
    // The list is where it was, and nothing was written anywhere.
    EXPECT_EQ(os.Everything(), before);
    EXPECT_TRUE(os.started().empty());
  }
}

}  // namespace
