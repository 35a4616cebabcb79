#include "common/base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StatusTest, MessagesStayOneLineAndShowPathsAsTheyAre) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/lists/HTTP.txt", "/lists/HTTP.txt"},
      {"", ""},
      // Backslashes as the system spells them, whatever follows them.
      {"Z:\\tmp\\lists\\HTTP.txt", "Z:\\tmp\\lists\\HTTP.txt"},
      {"C:\\new\\x41\\\\server\\t", "C:\\new\\x41\\\\server\\t"},
      {"R:\\\\CProxies.txt", "R:\\\\CProxies.txt"},
      // Bytes above ASCII (UTF-8 on Windows) and quotes inside: as they are.
      {"C:\\Users\\\xd0\x94\xd0\xbc\\HTTP.txt", "C:\\Users\\\xd0\x94\xd0\xbc\\HTTP.txt"},
      {"\xe9t\xe9", "\xe9t\xe9"},
      {"/a \"b\"", "/a \"b\""},
      // A control byte quotes the whole text, with C's escapes inside, so
      // that it is never read as a text shown as it is.
      {"/a\nb/HTTP.txt", "\"/a\\nb/HTTP.txt\""},
      {"/a\rb\t\x01\x7f", "\"/a\\rb\\t\\x01\\x7f\""},
      {"/a\\n\n", "\"/a\\\\n\\n\""},
      {"/\"q\"\n", "\"/\\\"q\\\"\\n\""},
      // So does a leading quote, which a plain text never has.
      {"\"/a\\nb\"", "\"\\\"/a\\\\nb\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OneLine(c.text), c.shown) << c.text;
  }
  EXPECT_EQ(Status::Error("cannot read", "Z:\\tmp\\lists\\HTTP.txt", "why\nnot").ToString(),
            "cannot read Z:\\tmp\\lists\\HTTP.txt: \"why\\nnot\"");
  EXPECT_EQ(Status::Error("cannot read", "/a\nb", "Permission denied").ToString(),
            "cannot read \"/a\\nb\": Permission denied");
}

}  // namespace
