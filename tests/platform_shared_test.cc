// Platform layer cases that read the same on every platform.
#include <gtest/gtest.h>

#include <string>

#include "common/durable/durable_file.h"
#include "common/os/platform.h"
#include "common/base/status.h"
#include "tests/test_folder.h"

namespace {

TEST(PlatformTest, CopyToNewFileNeverOverwrites) {
  platform::Platform& os = platform::OperatingSystem();
  TestFolder folder;
  folder.Write("to.txt", "existing");
  platform::FileInfo like;
  ASSERT_TRUE(os.Stat(folder.Path("to.txt"), &like).ok());
  const std::string bytes("a\0b\r\n", 5);
  EXPECT_TRUE(CopyToNewFile(os, bytes, like, folder.Path("to.txt")).IsExists());
  EXPECT_EQ(folder.Read("to.txt"), "existing");
  ASSERT_TRUE(CopyToNewFile(os, bytes, like, folder.Path("new.txt")).ok());
  EXPECT_EQ(folder.Read("new.txt"), bytes);
}

TEST(StatusTest, MessagesStayOneLine) {
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/lists/HTTP.txt", "/lists/HTTP.txt"},
      {"/a\nb/HTTP.txt", "/a\\nb/HTTP.txt"},
      {"/a\rb\t\x01\x7f", "/a\\rb\\t\\x01\\x7f"},
      {"C:\\lists\\new\\HTTP.txt", "C:\\lists\\\\new\\HTTP.txt"},
      {"\xe9t\xe9", "\xe9t\xe9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Status::Error("cannot read", c.path, "why\nnot").ToString(),
              "cannot read " + c.shown + ": why\\nnot");
  }
}

}  // namespace
