#include "common/text/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  LineReader reader(text);
  std::string_view line;
  while (reader.Next(&line)) lines.emplace_back(line);
  return lines;
}
}  // namespace

TEST(LineReaderTest, SplitsAtCrAndCrLfOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},                              // last line without an end
      {"a\r\n", {"a"}},                          // no empty line after the end
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},                    // CR alone ends a line
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\nb\n", {"a\nb\n"}},                    // LF stays in the text
      {"a\n\r\nb", {"a\n", "b"}},
      {"\n", {"\n"}},
      {"a \t\r\n", {"a \t"}},                    // nothing trimmed
      {"x\0y\r\n"s, {"x\0y"s}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinesOf(c.text), c.lines) << "text: " << c.text;
    EXPECT_EQ(CountLines(c.text), c.lines.size()) << "text: " << c.text;
  }
}
