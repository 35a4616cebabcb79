#include "common/base/status.h"

namespace {

// True for a byte that would break a message's line or make it print
// oddly: below 32, and DEL.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `text` as it is when it holds no control byte and does not begin with a
// double quote; otherwise quoted, with its control bytes, backslashes and
// double quotes escaped as in C. A text shown as it is is therefore never
// read as an escaped one, and a Windows path (whose names can hold neither
// control characters nor quotes) always shows as it is, backslashes and
// all.
std::string Escaped(const std::string& text) {
  bool plain = text.empty() || text[0] != '"';
  for (const char c : text) plain = plain && !IsControl(static_cast<unsigned char>(c));
  if (plain) return text;

  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsControl(c)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += byte;
        }
    }
  }
  out += '"';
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
