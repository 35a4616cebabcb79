#include "common/text/case_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/text/line_reader.h"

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

// HashLineAt and HashLineEndsAt find a line's end, hash it and look for
// '~' or "###" a word at a time; walked over a text, they must give the
// lines that LineReader gives, with their HashIgnoringCase (HashLineEndsAt
// also that of the line less its last one and two bytes), wherever the
// ends, tildes and '#' fall in a word and however few bytes are left at
// the end of the text.
TEST(CaseFoldTest, HashLineAtAgreesWithLineReaderAndTheHash) {
  using namespace std::string_literals;
  std::vector<std::string> texts = {
      ""s, "\r"s, "\r\n"s, "a"s, "A\r\nb"s, "\n\r\n\r"s, "~"s, "x~\r~~~~~~~~"s,
      "Proxy-Host.EXAMPLE.net:8080\r\n1.2.3.4:80\r\r\n~~mark\r\n"s,
      "12345678\r12345678\r\n1234567\r\n123456789"s, "\0\0\r\0~"s,
  };
  // A line of every length up to 40 ending at every byte of a word, with
  // a tilde just before and just after its end; and with 32 bytes and more
  // after its start, where lines are looked at 32 bytes at a time.
  const std::string more_after = "\r\n" + std::string(40, 'm') + "\r";
  const std::string tilde_after = "\r~" + std::string(40, 'm');
  for (size_t length = 0; length <= 40; ++length) {
    for (const char* after : {"", "\r", "\r\n", "\r~", "\r\nrest of it", more_after.c_str(),
                              tilde_after.c_str()}) {
      texts.push_back(std::string(length, 'k') + after);
      if (length > 0) texts.push_back(std::string(length - 1, 'K') + "~" + after);
      // "###" and "##" across every place in a word, and a '#' at the
      // end of a line with "##" at the start of the next.
      if (length >= 3) {
        for (size_t at = 0; at + 3 <= length; ++at) {
          std::string line(length, 'k');
          line.replace(at, 3, "###");
          texts.push_back(line + after);
          line[at + 1] = 'K';
          texts.push_back(line + after + "##");
        }
      }
    }
  }
  for (const std::string& text : texts) {
    LineReader reader(text);
    std::string_view line;
    size_t at = 0;
    while (reader.Next(&line)) {
      ASSERT_EQ(static_cast<size_t>(line.data() - text.data()), at) << text;
      const HashedLine scanned = HashLineAt(text, at);
      ASSERT_EQ(scanned.size, line.size()) << text;
      ASSERT_EQ(scanned.hash, HashIgnoringCase(line)) << text;
      ASSERT_EQ(scanned.has_tilde, line.find('~') != std::string_view::npos) << text;
      const HashedLineEnds ends = HashLineEndsAt(text, at);
      ASSERT_EQ(ends.size, line.size()) << text;
      for (size_t k = 0; k < 3 && k <= line.size(); ++k) {
        ASSERT_EQ(HashOfLineLess(ends, k), HashIgnoringCase(line.substr(0, line.size() - k))) << text;
      }
      ASSERT_EQ(ends.has_three_hashes, line.find("###") != std::string_view::npos) << text;
      at += line.size();
      if (at < text.size() && ++at < text.size() && text[at] == '\n') ++at;
    }
    ASSERT_EQ(at, text.size()) << text;
  }
}
