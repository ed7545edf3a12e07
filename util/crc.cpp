#include "util/crc.h"

#include "util/common.h"

static uint32_t crc_byte_swap(uint32_t v) { return __builtin_bswap32(v); }

int crc_table_init(uint32_t *table, int little_endian, int bits, uint32_t polynomial, int table_bytes) {
    if (!table || bits < 8 || bits > 32 || table_bytes < 256 * 4) return ResultCode::Invalid;
    if (bits < 32 && (polynomial >> bits)) return ResultCode::Invalid;
    // Both orders run the same loop in crc_compute: the register shifts right and
    // the table is indexed by its low byte. For the most-significant-bit-first
    // order that holds the top-aligned register with its bytes reversed.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c;
        if (little_endian) {
            c = i;
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? polynomial : 0);
        } else {
            uint32_t top_poly = polynomial << (32 - bits);
            c = i << 24;
            for (int k = 0; k < 8; k++) c = (c << 1) ^ ((c & 0x80000000u) ? top_poly : 0);
            c = crc_byte_swap(c);
        }
        table[i] = c;
    }
    if (table_bytes >= CRC_TABLE_BYTES) table[256] = 0;
    return 0;
}

uint32_t crc_compute(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
