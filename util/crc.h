// Table-driven CRCs of 8 to 32 bits, either bit order.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a table as crc_compute uses it (256 entries and one spare word).
inline constexpr int CRC_TABLE_BYTES = 1028;

// Fills table (table_bytes >= 1024) for a CRC of bits (8..32) bits.
// little_endian 0: most significant bit first, polynomial as written without its
// top term (0x04C11DB7, 0x8005, 0x07). little_endian 1: least significant bit
// first, polynomial bit-reversed (0xEDB88320). 0, or ResultCode::Invalid.
[[nodiscard]] int crc_table_init(uint32_t *table, int little_endian, int bits, uint32_t polynomial, int table_bytes);

// The CRC continued from crc over size bytes.
// For a most-significant-bit-first table the register is held with its bytes in
// reverse order, in crc and in the result alike: a 32-bit CRC is byte-swapped
// (so storing the result least significant byte first gives the CRC's bytes most
// significant first), a 16-bit CRC has its two bytes exchanged in the low 16 bits,
// an 8-bit CRC is as it is. All-ones and zero start values read the same either way,
// and a message followed by its own CRC gives 0.
uint32_t crc_compute(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t size);
