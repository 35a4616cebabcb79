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

// LineStartAtOrAfter names, from every place in a text, the next start of
// a line that the reader reads (or the end).
TEST(LineReaderTest, LineStartAtOrAfterFindsTheReadersNextLine) {
  for (const std::string& text : {"a\r\nbb\rc\n\r\n\r\r\nd"s, "\r\n\n\r"s, ""s, "abc"s, "\r\r"s}) {
    std::vector<size_t> starts;
    LineReader reader(text);
    std::string_view line;
    while (reader.Next(&line)) starts.push_back(static_cast<size_t>(line.data() - text.data()));
    for (size_t at = 0; at <= text.size() + 1; ++at) {
      size_t want = text.size();
      for (const size_t start : starts) {
        if (start >= at) {
          want = start;
          break;
        }
      }
      EXPECT_EQ(LineStartAtOrAfter(text, at), want) << at << " in " << text;
    }
  }
}

// The count runs a word at a time, with sums kept per byte: long texts
// of CR and of bytes one bit away from it (0x8D, 0x0C, 0x0F), CR at every
// position of a word, count what the reader reads.
TEST(LineReaderTest, CountLinesOnLongTextsOfBytesNearCr) {
  const char alphabet[] = {'\r', '\r', '\n', 'a', '\x8d', '\x0c', '\x0f', '\0'};
  uint32_t seed = 5;
  for (size_t length = 0; length < 6000; length += 37) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % sizeof alphabet];
    }
    EXPECT_EQ(CountLines(text), LinesOf(text).size()) << length;
    const std::string all_cr(length, '\r');
    EXPECT_EQ(CountLines(all_cr), length);
  }
}
