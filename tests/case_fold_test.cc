#include "common/text/case_fold.h"

#include <gtest/gtest.h>

#include <string>

// The comparison and the hash work on eight bytes at a time; they must
// agree with FoldCase for every byte, wherever it stands in a word or in
// the shorter tail.
TEST(CaseFoldTest, WordAtATimeAgreesWithTheByteRule) {
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17}) {
    for (size_t at : {size_t{0}, length / 2, length - 1}) {
      std::string x(length, 'Q');
      for (int a = 0; a < 256; ++a) {
        x[at] = static_cast<char>(a);
        std::string y = x;
        for (int b = 0; b < 256; ++b) {
          y[at] = static_cast<char>(b);
          const bool equal = FoldCase(static_cast<unsigned char>(a)) ==
                             FoldCase(static_cast<unsigned char>(b));
          ASSERT_EQ(EqualIgnoringCase(x, y), equal) << length << " " << at << " " << a << " " << b;
          if (equal) {
            ASSERT_EQ(HashIgnoringCase(x), HashIgnoringCase(y));
          }
        }
      }
    }
  }
}

TEST(CaseFoldTest, LengthAndTrailingBytesCount) {
  using namespace std::string_literals;
  EXPECT_FALSE(EqualIgnoringCase("abc", "abc\0"s));
  EXPECT_NE(HashIgnoringCase("abc"), HashIgnoringCase("abc\0"s));
  EXPECT_NE(HashIgnoringCase(""), HashIgnoringCase("\0"s));
  EXPECT_TRUE(EqualIgnoringCase("", ""));
  EXPECT_TRUE(EqualIgnoringCase("Proxy-Host.EXAMPLE.net:8080", "proxy-host.example.NET:8080"));
  EXPECT_FALSE(EqualIgnoringCase("Proxy-Host.EXAMPLE.net:8080", "proxy-host.example.NET:8081"));
}
