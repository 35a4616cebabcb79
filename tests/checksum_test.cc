// The records' checksum against the definition of CRC-32C, bit by bit, at
// every length and alignment the eight-byte steps meet, and continued
// across parts.
#include "common/durable/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

uint32_t BitByBit(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0x82F63B78u : 0u);
  }
  return ~crc;
}

TEST(Crc32cTest, MatchesTheDefinition) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>((i * 151 + 7) & 0xFF);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length = 0; start + length <= text.size(); length += 1 + length / 8) {
      const std::string part = text.substr(start, length);
      ASSERT_EQ(Crc32c(part), BitByBit(part)) << start << " " << length;
      const size_t cut = length / 3;
      ASSERT_EQ(Crc32c(part.substr(cut), Crc32c(part.substr(0, cut))), BitByBit(part));
    }
  }
}

// The CRC of two texts from the CRCs of each, wherever the cut falls and
// however long the second is (the zero bytes' factor is taken a bit of the
// size at a time); and the CRC of a large text taken on threads, in parts
// whose sizes are not multiples of eight, is the CRC of it whole.
TEST(Crc32cTest, CombinedFromPartsItIsTheWholeOnesCrc) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>((i * 151 + 7 + i / 256) & 0xFF);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{2500},
                     size_t{4999}, size_t{5000}}) {
    const std::string_view all(text);
    EXPECT_EQ(Crc32cOfBoth(Crc32c(all.substr(0, cut)), Crc32c(all.substr(cut)), text.size() - cut),
              Crc32c(all))
        << cut;
  }
  std::string large((size_t{37} << 20) + 13, '\0');
  for (size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i * 31);
  EXPECT_EQ(Crc32cOnThreads(large), Crc32c(large));
  EXPECT_EQ(Crc32cOnThreads(text), Crc32c(text));
  EXPECT_EQ(Crc32cOnThreads(""), 0u);
}

}  // namespace
