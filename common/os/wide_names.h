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

#include <cstddef>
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

// Paths from this length on (in UTF-16 units) are handed to Windows in
// their "\\?\" form. Shorter ones are within every call's limit: MAX_PATH
// (260) with the terminating null, and for CreateDirectoryW MAX_PATH less
// room for an 8.3 name.
constexpr size_t kLongPathFrom = 248;

// The form of the UTF-16 path `path` that Windows' calls take at any length
// (up to about 32,767 units). A path of kLongPathFrom units or more from a
// drive's root ("C:\...") or on a share ("\\server\share\...") comes in its
// "\\?\" form ("\\?\C:\...", "\\?\UNC\server\share\..."), which the system
// takes exactly as written, so it is written as the plain form would be
// read: "/" as "\", a run of separators as one. Any other path comes back
// as it is: a shorter one, one already in a "\\?\" or "\\.\" form, a
// relative one, and one with a "." or ".." part (which the plain form would
// resolve and the "\\?\" form would not).
std::wstring LongPathForm(const std::wstring& path);

// `path` (UTF-8) as the plain form of a "\\?\" path that the system handed
// out: "\\?\C:\..." as "C:\...", "\\?\UNC\server\..." as "\\server\...". Any
// other path (a volume's "\\?\Volume{...}" among them) comes back as it is.
std::string PlainPathForm(const std::string& path);

}  // namespace platform

#endif  // COMMON_OS_WIDE_NAMES_H_
