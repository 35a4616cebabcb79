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

#endif  // COMMON_DURABLE_CHECKSUM_H_
