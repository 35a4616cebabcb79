// File names as the programs keep them and as Windows' wide ("W") calls
// take them.
//
// The programs keep every path as a std::string. On Windows that string is
// UTF-8, so that any folder name works, whatever the system's ANSI code
// page; the platform turns it into UTF-16 at each call and turns what the
// system hands back (the program's own file name, a resolved link, an
// error's text) into UTF-8. Windows allows names that are not well-formed
// UTF-16 (a surrogate without its pair); such a unit is kept as the
// three-byte sequence UTF-8 would give it were it a character (the form
// known as WTF-8), so that every name the system hands out comes back to
// it unchanged.
//
// Pure text conversion: built and tested on every platform, used on
// Windows only.
#ifndef COMMON_OS_WIDE_NAMES_H_
#define COMMON_OS_WIDE_NAMES_H_

#include <string>

namespace platform {

// `utf8` as UTF-16 units (one per wchar_t). Each byte that does not begin a
// well-formed sequence, overlong and out-of-range forms included, becomes
// '?': a character no Windows name may hold, so that a call on such a name
// fails ("invalid name") rather than reaching another file.
std::wstring Widen(const std::string& utf8);

// `utf16` (one unit per wchar_t; units above 0xFFFF are taken modulo
// 0x10000) as UTF-8, lone surrogates as WTF-8. Widen(Narrow(x)) == x.
std::string Narrow(const std::wstring& utf16);

}  // namespace platform

#endif  // COMMON_OS_WIDE_NAMES_H_
