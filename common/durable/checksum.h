// The checksum the programs' records carry: CRC-32C (the Castagnoli
// polynomial, bits reflected), which finds every burst of up to 32 flipped
// bits and any odd number of flipped bits, and misses other damage once in
// about four billion.
#ifndef COMMON_DURABLE_CHECKSUM_H_
#define COMMON_DURABLE_CHECKSUM_H_

#include <cstdint>
#include <string_view>

// The CRC-32C of `data`, continuing from `crc` (the CRC-32C of what came
// before it; 0 to start). Crc32c("123456789") is 0xE3069283.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

// The CRC-32C of two texts one after the other, from the CRC-32C of each
// and the size of the second: Crc32c(a + b) is
// Crc32cOfBoth(Crc32c(a), Crc32c(b), b.size()).
uint32_t Crc32cOfBoth(uint32_t first, uint32_t second, uint64_t second_size);

// Crc32c(data), its parts taken on several threads when `data` is large
// (a sorted list's check). Throws nothing: where no thread can be had, it
// is taken on this one.
uint32_t Crc32cOnThreads(std::string_view data);

#endif  // COMMON_DURABLE_CHECKSUM_H_
