// Platform layer cases that read the same on every platform.
#include <gtest/gtest.h>

#include <string>

#include "common/platform.h"
#include "tests/test_folder.h"

namespace {

TEST(PlatformTest, CopyToNewFileNeverOverwrites) {
  TestFolder folder;
  folder.Write("from.txt", std::string("a\0b\r\n", 5));
  folder.Write("to.txt", "existing");
  EXPECT_FALSE(platform::CopyToNewFile(folder.Path("from.txt"), folder.Path("to.txt")).ok());
  EXPECT_EQ(folder.Read("to.txt"), "existing");
  ASSERT_TRUE(platform::CopyToNewFile(folder.Path("from.txt"), folder.Path("new.txt")).ok());
  EXPECT_EQ(folder.Read("new.txt"), std::string("a\0b\r\n", 5));
}

}  // namespace
