// Platform layer cases that read the same on every platform.
#include <gtest/gtest.h>

#include <string>

#include "common/durable_file.h"
#include "common/platform.h"
#include "tests/test_folder.h"

namespace {

TEST(PlatformTest, CopyToNewFileNeverOverwrites) {
  TestFolder folder;
  platform::Platform& os = platform::OperatingSystem();
  folder.Write("to.txt", "existing");
  platform::FileInfo like;
  ASSERT_TRUE(os.Stat(folder.Path("to.txt"), &like).ok());
  const std::string bytes("a\0b\r\n", 5);
  EXPECT_TRUE(CopyToNewFile(os, bytes, like, folder.Path("to.txt")).IsExists());
  EXPECT_EQ(folder.Read("to.txt"), "existing");
  ASSERT_TRUE(CopyToNewFile(os, bytes, like, folder.Path("new.txt")).ok());
  EXPECT_EQ(folder.Read("new.txt"), bytes);
}

}  // namespace
