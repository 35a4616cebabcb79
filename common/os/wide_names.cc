#include "common/os/wide_names.h"

#include <cstdint>

namespace platform {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the well-formed sequence at `text[i]` and its length,
// or a length of 0 when none begins there. Surrogates (U+D800..U+DFFF)
// count as well-formed, for the names Narrow writes.
size_t Decode(const std::string& text, size_t i, uint32_t* point) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t least;  // the smallest code point of this length: no overlong forms
  if (lead < 0x80) {
    *point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    least = 0x80;
    *point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    least = 0x800;
    *point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    least = 0x10000;
    *point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if (!IsContinuation(c)) return 0;
    *point = (*point << 6) | (c & 0x3F);
  }
  if (*point < least || *point > 0x10FFFF) return 0;
  return length;
}

void Encode(uint32_t point, std::string* out) {
  if (point < 0x80) {
    *out += static_cast<char>(point);
  } else if (point < 0x800) {
    *out += static_cast<char>(0xC0 | (point >> 6));
    *out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    *out += static_cast<char>(0xE0 | (point >> 12));
    *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (point >> 18));
    *out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::wstring Widen(const std::string& utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    const size_t length = Decode(utf8, i, &point);
    if (length == 0) {
      out += L'?';
      ++i;
      continue;
    }
    if (point < 0x10000) {
      out += static_cast<wchar_t>(point);
    } else {
      point -= 0x10000;
      out += static_cast<wchar_t>(0xD800 | (point >> 10));
      out += static_cast<wchar_t>(0xDC00 | (point & 0x3FF));
    }
    i += length;
  }
  return out;
}

std::string Narrow(const std::wstring& utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const uint32_t unit = static_cast<uint32_t>(utf16[i]) & 0xFFFF;
    const uint32_t next =
        i + 1 < utf16.size() ? static_cast<uint32_t>(utf16[i + 1]) & 0xFFFF : 0;
    if (IsHighSurrogate(unit) && IsLowSurrogate(next)) {
      Encode(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), &out);
      ++i;
    } else {
      // A lone surrogate is written as if it were a character.
      Encode(unit, &out);
    }
  }
  return out;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Appends the names of `path` from `from` on to `out`, each after one
// separator, and a separator at the end when `path` ends in one. False when
// a name is "." or "..".
bool AppendNames(const std::wstring& path, size_t from, std::wstring* out) {
  size_t i = from;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    if (i == path.size()) break;
    size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::wstring name = path.substr(i, end - i);
    if (name == L"." || name == L"..") return false;
    *out += L'\\';
    *out += name;
    i = end;
  }
  if (IsSeparator(path.back())) *out += L'\\';
  return true;
}

}  // namespace

std::wstring LongPathForm(const std::wstring& path) {
  if (path.size() < kLongPathFrom) return path;
  std::wstring form;
  if (IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2])) {
    // "C:\..." as "\\?\C:\...".
    form = L"\\\\?\\";
    form += path.substr(0, 2);
    if (!AppendNames(path, 2, &form)) return path;
    return form;
  }
  if (IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    // "\\?\..." and "\\.\..." are already what the system takes as written.
    if ((path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3])) return path;
    // "\\server\share\..." as "\\?\UNC\server\share\...": the server and
    // the share are the first two names.
    form = L"\\\\?\\UNC";
    if (!AppendNames(path, 2, &form)) return path;
    const size_t server_end = form.find(L'\\', 8);
    if (server_end == std::wstring::npos || server_end + 1 == form.size()) return path;
    return form;
  }
  return path;
}

std::string PlainPathForm(const std::string& path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
  if (path.size() >= 6 && path.rfind("\\\\?\\", 0) == 0 &&
      IsDriveLetter(static_cast<unsigned char>(path[4])) && path[5] == ':') {
    return path.substr(4);
  }
  return path;
}

}  // namespace platform
