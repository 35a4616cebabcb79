#include "common/base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
