#include "common/text/case_fold.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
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
  // Under the fixed key and under one drawn as a run draws it.
  HashKey drawn;
  drawn.words = 0x6a09e667f3bcc908ull;
  drawn.state = 0xbb67ae8584caa73bull;
  drawn.start = 0x3c6ef372fe94f82bull;
  for (const HashKey& key : {HashKey(), drawn}) {
  SetHashKey(key);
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
  SetHashKey(HashKey());
}

// Lines built to share one hash: pairs of words, where the first word of
// a pair may have its top bit flipped and the second word then cancels
// the difference that the flip left in the state after a multiplication
// by a constant (that top bit again, and bit 34), whatever the state was.
// `pairs` pairs give 2^pairs lines of 16 * pairs bytes, each ending in CR LF.
std::string LinesBuiltToCollide(int pairs) {
  std::string text;
  for (uint32_t line = 0; line < (uint32_t{1} << pairs); ++line) {
    for (int pair = 0; pair < pairs; ++pair) {
      std::string words = "abcdefgahijkamna";
      if ((line >> pair) & 1) {
        words[7] = static_cast<char>(words[7] ^ 0x80);
        words[15] = static_cast<char>(words[15] ^ 0x80);
        words[12] = static_cast<char>(words[12] ^ 0x04);
      }
      text += words;
    }
    text += "\r\n";
  }
  return text;
}

// Under any key, such lines hash apart: in all 64 bits, and in the low 32
// that the deduplicator's windows keep. (Under the hash of a fixed
// multiplier, every one of them had the same hash, and each lookup of a
// judging table compared its line with all the others.)
TEST(CaseFoldTest, LinesBuiltToShareAHashHashApartUnderAnyKey) {
  const std::string text = LinesBuiltToCollide(10);
  std::mt19937_64 random(2026);
  for (int round = 0; round < 4; ++round) {
    HashKey key;
    if (round > 0) {
      key.words = random();
      key.state = random();
      key.start = random();
    }
    SetHashKey(key);
    std::unordered_set<uint64_t> hashes, low_bits, of_less_one;
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
      const HashedLine line = HashLineAt(text, at);
      hashes.insert(line.hash);
      low_bits.insert(static_cast<uint32_t>(line.hash));
      // The sorter's entries: the line less a marker.
      of_less_one.insert(HashOfLineLess(HashLineEndsAt(text, at), 1));
      at += line.size + 2;  // and its CR LF
    }
    ASSERT_EQ(lines, 1024u);
    EXPECT_EQ(hashes.size(), lines) << round;
    EXPECT_GE(low_bits.size(), lines - 1) << round;
    EXPECT_EQ(of_less_one.size(), lines) << round;
  }
  SetHashKey(HashKey());
}
