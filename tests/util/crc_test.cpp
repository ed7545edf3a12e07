/*
 * Builds CRC tables for several widths, polynomials and both bit orders, and compares the computed
 * registers with known check values and with zlib. A table must be initialised before crc_compute
 * can use it, and the returned register can be passed back in to continue a message. For
 * most-significant-bit-first tables that register is byte-swapped, so those tests convert the
 * plain values or expect them swapped.
 */
#include "util/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "util/common.h"

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The register form crc_compute uses for most-significant-bit-first tables.
uint32_t table_form(uint32_t crc, int bits) { return __builtin_bswap32(crc << (32 - bits)); }

// The polynomial is written without its top term, and init and check are plain numbers that
// table_form turns into register values. For 16 bits, 0xFEE8 is shifted to 0xFEE80000 and swapped
// to 0x0000E8FE.
struct MsbCase {
    const char *name;
    int bits;
    uint32_t polynomial;
    uint32_t init;
    uint32_t check;  // published CRC of "123456789"
};

const MsbCase kMsbCases[] = {
    {"CRC-32/MPEG-2", 32, 0x04C11DB7, 0xFFFFFFFF, 0x0376E6E7},
    {"CRC-32/CKSUM before final xor", 32, 0x04C11DB7, 0, ~0x765E7680u},
    {"CRC-16/UMTS", 16, 0x8005, 0, 0xFEE8},
    {"CRC-16/XMODEM", 16, 0x1021, 0, 0x31C3},
    {"CRC-8/SMBUS", 8, 0x07, 0, 0xF4},
    {"CRC-24/OPENPGP", 24, 0x864CFB, 0xB704CE, 0x21CF02},
};

TEST(CrcTest, MostSignificantBitFirstCheckValues) {
    for (const MsbCase &c : kMsbCases) {
        SCOPED_TRACE(c.name);
        uint32_t table[CRC_TABLE_BYTES / 4];
        ASSERT_EQ(crc_table_init(table, 0, c.bits, c.polynomial, sizeof table), 0);
        uint32_t crc = crc_compute(table, table_form(c.init, c.bits), kCheck, sizeof kCheck);
        EXPECT_EQ(crc, table_form(c.check, c.bits));
        // Continued over a split gives the same register.
        uint32_t part = crc_compute(table, table_form(c.init, c.bits), kCheck, 4);
        // The first result goes back in without conversion, since it is already in register form.
        EXPECT_EQ(crc_compute(table, part, kCheck + 4, sizeof kCheck - 4), crc);
    }
}

TEST(CrcTest, SixteenBitResultHasItsBytesExchanged) {
    uint32_t table[CRC_TABLE_BYTES / 4];
    ASSERT_EQ(crc_table_init(table, 0, 16, 0x8005, CRC_TABLE_BYTES), 0);
    EXPECT_EQ(crc_compute(table, 0, kCheck, sizeof kCheck), 0xE8FEu);
}

// A message followed by its CRC, most significant byte first, leaves 0: what the
// transport stream and NUT readers check.
TEST(CrcTest, MessageWithItsCrcGivesZero) {
    uint32_t table[CRC_TABLE_BYTES / 4];
    ASSERT_EQ(crc_table_init(table, 0, 32, 0x04C11DB7, CRC_TABLE_BYTES), 0);
    std::vector<uint8_t> section = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    uint32_t crc = crc_compute(table, 0xFFFFFFFF, section.data(), section.size());
    for (int i = 0; i < 4; i++)
        section.push_back(static_cast<uint8_t>(crc >> (8 * i)));  // low byte of the register first
    EXPECT_EQ(crc_compute(table, 0xFFFFFFFF, section.data(), section.size()), 0u);
    // The CRC of the PAT of a one-program transport stream, as multiplexers write it.
    EXPECT_EQ(__builtin_bswap32(crc), 0x2AB104B2u);

    uint32_t table8[CRC_TABLE_BYTES / 4];
    ASSERT_EQ(crc_table_init(table8, 0, 8, 0x07, CRC_TABLE_BYTES), 0);
    uint8_t header[] = {0xFF, 0xF8, 0x69, 0x18, 0x00, 0x00, 0x00};
    // An 8-bit CRC sits in the low byte of the register, so it can be stored directly with no byte
    // order to settle.
    header[6] = static_cast<uint8_t>(crc_compute(table8, 0, header, 6));
    EXPECT_EQ(crc_compute(table8, 0, header, sizeof header), 0u);
}

TEST(CrcTest, LeastSignificantBitFirstMatchesZlib) {
    uint32_t table[CRC_TABLE_BYTES / 4];
    // The second argument, 1, selects least-significant-bit-first order, which takes the
    // polynomial with its bits reversed: 0x04C11DB7 becomes 0xEDB88320.
    ASSERT_EQ(crc_table_init(table, 1, 32, 0xEDB88320, CRC_TABLE_BYTES), 0);
    std::mt19937 rng(7);
    for (size_t length : {0, 1, 9, 100, 4096, 65537}) {
        std::vector<uint8_t> data(length);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        uint32_t expected = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(length)));
        // zlib inverts the register before and after its work, so here it starts as all ones and
        // the result is inverted. For length 0 both sides give 0.
        EXPECT_EQ(~crc_compute(table, 0xFFFFFFFF, data.data(), length), expected) << length;
    }
    uint32_t table16[CRC_TABLE_BYTES / 4];
    ASSERT_EQ(crc_table_init(table16, 1, 16, 0xA001, CRC_TABLE_BYTES), 0);
    EXPECT_EQ(crc_compute(table16, 0, kCheck, sizeof kCheck), 0xBB3Du);  // CRC-16/ARC
}

TEST(CrcTest, RejectsBadParameters) {
    uint32_t table[CRC_TABLE_BYTES / 4];
    EXPECT_EQ(crc_table_init(table, 0, 7, 0x07, CRC_TABLE_BYTES), ResultCode::Invalid);
    EXPECT_EQ(crc_table_init(table, 0, 33, 0x07, CRC_TABLE_BYTES), ResultCode::Invalid);
    // 0x18005 includes the top term, bit 16, and so does not fit in the 16 bits asked for.
    EXPECT_EQ(crc_table_init(table, 0, 16, 0x18005, CRC_TABLE_BYTES), ResultCode::Invalid);
    // 1020 bytes hold 255 four-byte entries, one fewer than there are byte values.
    EXPECT_EQ(crc_table_init(table, 0, 32, 0x04C11DB7, 1020), ResultCode::Invalid);
    EXPECT_EQ(crc_table_init(nullptr, 0, 32, 0x04C11DB7, CRC_TABLE_BYTES), ResultCode::Invalid);
}

}  // namespace
