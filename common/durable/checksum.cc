#include "common/durable/checksum.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/os/platform.h"
#include "common/parallel/thread_pool.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#endif

namespace {

// The polynomial 0x1EDC6F41 with its bits reversed.
constexpr uint32_t kPolynomial = 0x82F63B78u;

// kTables[0][b]: the CRC of the byte b. kTables[k][b]: the CRC of b
// followed by k zero bytes, so that eight bytes are taken in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

uint32_t Byte(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The processor's own CRC-32C instruction (SSE 4.2, on every x86-64 of the
// last fifteen years), several times faster than the tables: the sorter
// checksums each list it sorts. The same CRC as the tables', without the
// inversions.
__attribute__((target("sse4.2"))) uint32_t ByInstruction(const char* p, size_t left,
                                                         uint32_t crc) {
  uint64_t wide = crc;
  for (; left >= 8; left -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = static_cast<uint32_t>(wide);
  for (; left > 0; --left, ++p) crc = _mm_crc32_u8(crc, static_cast<unsigned char>(*p));
  return crc;
}

bool HasInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#else
uint32_t ByInstruction(const char*, size_t, uint32_t crc) { return crc; }
bool HasInstruction() { return false; }
#endif

}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  crc = ~crc;
  const char* p = data.data();
  size_t left = data.size();
  if (HasInstruction()) return ~ByInstruction(p, left, crc);
  while (left >= 8) {
    // The first four bytes meet the running CRC; all eight are looked up
    // at their distance from the end of the step.
    const uint32_t low = crc ^ (Byte(p, 0) | Byte(p, 1) << 8 | Byte(p, 2) << 16 | Byte(p, 3) << 24);
    crc = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
          kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^ kTables[3][Byte(p, 4)] ^
          kTables[2][Byte(p, 5)] ^ kTables[1][Byte(p, 6)] ^ kTables[0][Byte(p, 7)];
    p += 8;
    left -= 8;
  }
  for (; left > 0; --left, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ Byte(p, 0)) & 0xFFu];
  return ~crc;
}

namespace {

// The CRC's register is a polynomial over GF(2) of degree below 32, bits
// reflected: bit 31 holds the coefficient of x^0 and bit 0 that of x^31.
// The product of two of them modulo the CRC's polynomial.
uint32_t MultiplyModulo(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int power = 0; power < 32; ++power) {
    if ((a >> (31 - power)) & 1u) product ^= b;
    b = (b & 1u) ? (b >> 1) ^ kPolynomial : b >> 1;  // b times x
  }
  return product;
}

// x to the power 8 * `bytes`, modulo the CRC's polynomial: what `bytes`
// zero bytes do to the register.
uint32_t ZeroBytesFactor(uint64_t bytes) {
  uint32_t factor = 0x80000000u;  // x^0
  uint32_t square = 0x00800000u;  // x^8, then x^16, x^32, ...
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1u) factor = MultiplyModulo(factor, square);
    square = MultiplyModulo(square, square);
  }
  return factor;
}

// Texts are taken on threads in parts of at least this many bytes.
constexpr size_t kLeastThreadedPart = size_t{4} << 20;

}  // namespace

// Going on from the first text's register over the second text equals the
// second's own CRC with the first's register carried over its zero bytes:
// the register's step is linear, and the inversions at either end cancel.
uint32_t Crc32cOfBoth(uint32_t first, uint32_t second, uint64_t second_size) {
  return second ^ MultiplyModulo(ZeroBytesFactor(second_size), first);
}

uint32_t Crc32cOnThreads(std::string_view data) {
  const size_t most = data.size() / kLeastThreadedPart;
  const size_t threads = std::min(platform::UsableProcessors(), most);
  if (threads < 2) return Crc32c(data);
  try {
    ThreadPool pool(threads);
    const size_t parts = pool.size();
    std::vector<uint32_t> crcs(parts);
    const auto size_of = [&](size_t part) {
      return part + 1 == parts ? data.size() - data.size() / parts * part : data.size() / parts;
    };
    pool.Run([&](size_t part) {
      crcs[part] = Crc32c(data.substr(data.size() / parts * part, size_of(part)));
    });
    uint32_t crc = crcs[0];
    for (size_t part = 1; part < parts; ++part) crc = Crc32cOfBoth(crc, crcs[part], size_of(part));
    return crc;
  } catch (...) {
    // No memory for the parts' CRCs, or a thread that threw (a pool job
    // that cannot fail other than so): this thread takes it all.
    return Crc32c(data);
  }
}
