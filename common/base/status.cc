#include "common/base/status.h"

namespace {

// `text` with every byte below 32 (and DEL) written as an escape, so that a
// message is always one line.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': {
        // Windows paths are full of backslashes; only one that an escape
        // could be mistaken for needs doubling.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        out += (next == 'n' || next == 'r' || next == 't' || next == 'x' || next == '\\')
                   ? "\\\\" : "\\";
        break;
      }
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string OneLine(const std::string& text) { return Escaped(text); }

std::string Status::ToString() const {
  if (ok()) return "ok";
  return Escaped(action_) + " " + Escaped(path_) + ": " + Escaped(reason_);
}

Status Status::With(const Status& more) const {
  if (more.ok() || ok()) return *this;
  return Status(code_, action_, path_,
                reason_ + "; then " + more.action_ + " " + more.path_ + ": " + more.reason_);
}
