// Paths between the programs' UTF-8 and Windows' UTF-16.
#include <gtest/gtest.h>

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

}  // namespace
