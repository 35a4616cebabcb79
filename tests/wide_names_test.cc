// Paths between the programs' UTF-8 and Windows' UTF-16.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/os/wide_names.h"

namespace {

using platform::Narrow;
using platform::Widen;

std::wstring Units(std::initializer_list<unsigned> units) {
  std::wstring text;
  for (unsigned unit : units) text += static_cast<wchar_t>(unit);
  return text;
}

TEST(WideNamesTest, EveryNameTheSystemGivesComesBackUnchanged) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\Proxy Lists\\HTTP.txt", L"C:\\Proxy Lists\\HTTP.txt"},
      // Cyrillic (two bytes), the euro sign (three), an emoji (four bytes,
      // a surrogate pair).
      {"C:\\Users\\\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",
       Units({'C', ':', '\\', 'U', 's', 'e', 'r', 's', '\\', 0x414, 0x43c, 0x438, 0x442, 0x440,
              0x438, 0x439})},
      {"\xe2\x82\xac\xef\xbf\xbf", Units({0x20ac, 0xffff})},
      {"a\xf0\x9f\x98\x80z", Units({'a', 0xd83d, 0xde00, 'z'})},
      {"\xf4\x8f\xbf\xbf", Units({0xdbff, 0xdfff})},
      // Surrogates without their pair, as Windows names may hold them.
      {"\xed\xa0\x80.txt", Units({0xd800, '.', 't', 'x', 't'})},
      {"x\xed\xbf\xbf", Units({'x', 0xdfff})},
      {"\xed\xb0\x80\xed\xa0\x80", Units({0xdc00, 0xd800})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(WideNamesTest, BytesThatAreNoCharacterBecomeANameNoFileCanHave) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"\xff", L"?"},
      {"a\xe9t\xe9", L"a?t?"},          // Latin-1, not UTF-8
      {"\xd0", L"?"},                   // cut short at the end
      {"\xd0" "A", L"?A"},              // cut short by a character
      {"\xe2\x82", L"??"},
      {"\xc0\x80", L"??"},              // overlong forms
      {"\xe0\x80\xaf", L"???"},
      {"\xf0\x82\x82\xac", L"????"},
      {"\xf4\x90\x80\x80", L"????"},    // beyond U+10FFFF
      {"\x80\xbf", L"??"},              // continuations alone
  };
  for (const auto& c : cases) EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
}

// A path of `length` units: `start`, then names of at most 50 "a"s after
// one separator each.
std::wstring LongPath(const std::wstring& start, size_t length) {
  std::wstring path = start;
  while (path.size() + 1 < length) {
    path += L'\\';
    path += std::wstring(std::min<size_t>(50, length - path.size()), L'a');
  }
  path.resize(length, L'a');
  return path;
}

TEST(WideNamesTest, LongPathsTakeTheFormWithoutALengthLimit) {
  const std::wstring deep = LongPath(L"", 300);  // "\aaa...\aaa..."
  const std::wstring just_short = LongPath(L"C:", platform::kLongPathFrom - 1);
  const std::wstring just_long = LongPath(L"C:", platform::kLongPathFrom);
  const struct {
    std::wstring path;
    std::wstring form;
  } cases[] = {
      // Below the limit every path stays as it is, odd separators and all.
      {L"C:\\Lists\\CProxies.txt", L"C:\\Lists\\CProxies.txt"},
      {L"C:\\\\CProxies.txt", L"C:\\\\CProxies.txt"},
      {just_short, just_short},
      // From the limit on, the "\\?\" form, written as the plain form is
      // read: separators single, "/" as "\".
      {just_long, L"\\\\?\\" + just_long},
      {L"C:" + deep, L"\\\\?\\C:" + deep},
      {L"d:/" + deep.substr(1), L"\\\\?\\d:" + deep},
      {L"C:\\\\" + deep.substr(1) + L"\\\\x.txt", L"\\\\?\\C:" + deep + L"\\x.txt"},
      {L"C:" + deep + L"\\", L"\\\\?\\C:" + deep + L"\\"},
      // A share's name: the server and the share come first.
      {L"\\\\server\\share" + deep, L"\\\\?\\UNC\\server\\share" + deep},
      {L"//server/share" + deep, L"\\\\?\\UNC\\server\\share" + deep},
      // Already in a form the system takes as written.
      {L"\\\\?\\C:" + deep, L"\\\\?\\C:" + deep},
      {L"\\\\?\\UNC\\server\\share" + deep, L"\\\\?\\UNC\\server\\share" + deep},
      {L"\\\\.\\C:" + deep, L"\\\\.\\C:" + deep},
      // What the plain form would read otherwise than the "\\?\" form, or
      // names no whole path: as it is.
      {L"C:" + deep + L"\\..\\x.txt", L"C:" + deep + L"\\..\\x.txt"},
      {L"C:" + deep + L"\\.\\x.txt", L"C:" + deep + L"\\.\\x.txt"},
      {deep, deep},
      {L"C:" + deep.substr(1), L"C:" + deep.substr(1)},
      {deep.substr(1), deep.substr(1)},
      {L"\\\\" + std::wstring(300, L'a'), L"\\\\" + std::wstring(300, L'a')},
      {L"\\\\" + std::wstring(300, L'a') + L"\\", L"\\\\" + std::wstring(300, L'a') + L"\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::LongPathForm(c.path), c.form) << Narrow(c.path);
  }
}

TEST(WideNamesTest, NamesTheSystemGivesInTheLongFormComeBackPlain) {
  const struct {
    std::string path;
    std::string plain;
  } cases[] = {
      {"\\\\?\\C:\\Lists\\Mellick.exe", "C:\\Lists\\Mellick.exe"},
      {"\\\\?\\z:\\", "z:\\"},
      {"\\\\?\\UNC\\server\\share\\Lists", "\\\\server\\share\\Lists"},
      {"C:\\Lists", "C:\\Lists"},
      {"\\\\server\\share", "\\\\server\\share"},
      // No plain form names a volume by its identity.
      {"\\\\?\\Volume{0123}\\Lists", "\\\\?\\Volume{0123}\\Lists"},
      {"\\\\?\\", "\\\\?\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::PlainPathForm(c.path), c.plain) << c.path;
  }
  // The plain form of a long path's long form is the path again.
  const std::wstring path = LongPath(L"C:", 400);
  EXPECT_EQ(platform::PlainPathForm(Narrow(platform::LongPathForm(path))), Narrow(path));
  const std::wstring share = LongPath(L"\\\\server\\share", 400);
  EXPECT_EQ(platform::PlainPathForm(Narrow(platform::LongPathForm(share))), Narrow(share));
}

}  // namespace
