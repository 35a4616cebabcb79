#include "common/text/line_reader.h"

#include <cstring>

#include "common/text/word_scan.h"

bool LineReader::Next(std::string_view* line) {
  if (pos_ >= text_.size()) return false;
  const char* begin = text_.data() + pos_;
  const size_t left = text_.size() - pos_;
  const void* cr = std::memchr(begin, '\r', left);
  if (cr == nullptr) {
    *line = std::string_view(begin, left);
    pos_ = text_.size();
    return true;
  }
  const size_t length = static_cast<size_t>(static_cast<const char*>(cr) - begin);
  *line = std::string_view(begin, length);
  pos_ += length + 1;
  if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  return true;
}

size_t CountLines(std::string_view text) {
  const size_t ends = CountByte(text, '\r');
  size_t after_last_end = text.rfind('\r');
  if (after_last_end == std::string_view::npos) return text.empty() ? 0 : 1;
  ++after_last_end;
  if (after_last_end < text.size() && text[after_last_end] == '\n') ++after_last_end;
  return ends + (after_last_end < text.size() ? 1 : 0);
}

size_t LineStartAtOrAfter(std::string_view text, size_t at) {
  if (at == 0 || at >= text.size()) return at < text.size() ? at : text.size();
  if (text[at - 1] == '\n' && at >= 2 && text[at - 2] == '\r') return at;
  const void* cr = std::memchr(text.data() + at - 1, '\r', text.size() - (at - 1));
  if (cr == nullptr) return text.size();
  size_t start = static_cast<size_t>(static_cast<const char*>(cr) - text.data()) + 1;
  if (start < text.size() && text[start] == '\n') ++start;
  return start;
}
