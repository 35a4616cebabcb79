// Reading a text file's lines, shared by both programs.
//
// A line ends at CR or at the pair CR LF; the end is not part of the line.
// A lone LF does not end a line and stays in its text. The end of the text
// is tested before each line, so text ending in a line end yields no empty
// line after it, while a last line without an end is still read. An empty
// line reads as empty text.
#ifndef COMMON_TEXT_LINE_READER_H_
#define COMMON_TEXT_LINE_READER_H_

#include <cstddef>
#include <string_view>

// The number of lines a LineReader yields for `text`, counted in one quick
// pass (for sizing a list before it is filled).
size_t CountLines(std::string_view text);

// The first place at or after `at` where a LineReader over `text` starts
// a line (right after a CR, or after the LF of a CR LF), or the text's size
// when there is none: for sharing a text's lines out by their bytes.
size_t LineStartAtOrAfter(std::string_view text, size_t at);

class LineReader {
 public:
  // REQUIRES: the bytes of `text` outlive the reader and its lines.
  explicit LineReader(std::string_view text) : text_(text) {}

  // Sets `*line` to the next line (a view into the text) and returns true,
  // or returns false at the end of the text.
  bool Next(std::string_view* line);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

#endif  // COMMON_TEXT_LINE_READER_H_
