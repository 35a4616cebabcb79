#include "common/line_reader.h"

#include <cstring>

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
