#include "codecs/h264/h264_cavlc_residual.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_cavlc_tables.h"

namespace {

class CavlcResidual : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(build_h264_cavlc_tables(), 0);
        // Every neighbour unavailable.
        std::memset(cache, 64, sizeof cache);
        std::memset(block, 0, sizeof block);
    }
    int decode(BitReader *r, int n, const uint8_t *scan, const uint32_t *scale, int max) {
        return h264_cavlc_residual_block(r, cache, block, n, scan, scale, max, H264ResidualSite{nullptr, 0, 0});
    }
    uint8_t cache[48];
    int16_t block[64];
};

// Each code of a table decodes to its own symbol and consumes its length,
// also when the code is followed by ones (the wrong sub-table would show).
void expect_table_decodes(const VlcTable &table, int count, const uint8_t *lengths, const uint8_t *codes) {
    ASSERT_NE(table.entries, nullptr);
    for (int s = 0; s < count; ++s) {
        if (!lengths[s]) continue;
        for (uint32_t tail : {0u, 0xFFFFu}) {
            H264Bits bits;
            bits.value(lengths[s], codes[s]).value(16, tail);
            BitReader r = bits.reader();
            EXPECT_EQ(bitreader_read_vlc(&r, &table), s) << "symbol " << s;
            EXPECT_EQ(bitreader_position(&r), lengths[s]) << "symbol " << s;
        }
    }
}

TEST_F(CavlcResidual, EveryTableCodeDecodesToItsValue) {
    const H264CavlcTables &t = h264_cavlc_tables;
    for (int c = 0; c < 4; ++c) {
        expect_table_decodes(t.coeff_token[c], H264_COEFF_TOKEN_SYMBOLS, &h264_coeff_token_lengths[c][0][0],
                             &h264_coeff_token_codes[c][0][0]);
        // The fixed-address copies the residual reader looks codes up in.
        VlcTable copy = t.coeff_token[c];
        copy.entries = h264_coeff_token_entries[c];
        expect_table_decodes(copy, H264_COEFF_TOKEN_SYMBOLS, &h264_coeff_token_lengths[c][0][0],
                             &h264_coeff_token_codes[c][0][0]);
    }
    expect_table_decodes(t.chroma_dc_coeff_token, H264_CHROMA_DC_COEFF_TOKEN_SYMBOLS,
                         &h264_chroma_dc_coeff_token_lengths[0][0], &h264_chroma_dc_coeff_token_codes[0][0]);
    for (int i = 0; i < 15; ++i)
        expect_table_decodes(t.total_zeros[i], 16, h264_total_zeros_lengths[i], h264_total_zeros_codes[i]);
    for (int i = 0; i < 3; ++i)
        expect_table_decodes(t.chroma_dc_total_zeros[i], 4, h264_chroma_dc_total_zeros_lengths[i],
                             h264_chroma_dc_total_zeros_codes[i]);
    for (int i = 0; i < 7; ++i)
        expect_table_decodes(t.run_before[i], 16, h264_run_before_lengths[i], h264_run_before_codes[i]);
}

// The code sets of the standard: total_zeros for TotalCoeff t codes exactly
// 0..16-t, run_before for zerosLeft z exactly 0..min(z, 14); the tables of
// the nC classes 0-2 leave one code unused, the all-zero word of 15, 13 and
// 10 bits (the 8+ table is fixed length), chroma DC none.
TEST_F(CavlcResidual, CodeSetsCoverTheStandardsRanges) {
    auto kraft = [](const uint8_t *lengths, int count) {
        double sum = 0;
        for (int i = 0; i < count; ++i)
            if (lengths[i]) sum += 1.0 / (double)(1u << lengths[i]);
        return sum;
    };
    for (int t = 1; t <= 15; ++t) {
        for (int z = 0; z < 16; ++z) EXPECT_EQ(h264_total_zeros_lengths[t - 1][z] != 0, z <= 16 - t) << t << " " << z;
        EXPECT_GT(kraft(h264_total_zeros_lengths[t - 1], 16), 0.99) << t;
    }
    for (int z = 1; z <= 7; ++z)
        for (int run = 0; run < 16; ++run)
            EXPECT_EQ(h264_run_before_lengths[z - 1][run] != 0, run <= (z < 7 ? z : 14)) << z << " " << run;
    for (int z = 1; z <= 6; ++z) EXPECT_DOUBLE_EQ(kraft(h264_run_before_lengths[z - 1], 16), 1.0) << z;
    const int unused_length[3] = {15, 13, 10};
    for (int c = 0; c < 3; ++c) {
        double k = kraft(&h264_coeff_token_lengths[c][0][0], H264_COEFF_TOKEN_SYMBOLS);
        EXPECT_DOUBLE_EQ(k, 1.0 - 1.0 / (double)(1u << unused_length[c])) << c;
        H264Bits zeros;
        BitReader r = zeros.reader();
        EXPECT_EQ(bitreader_read_vlc(&r, &h264_cavlc_tables.coeff_token[c]), -1) << c;
        for (int tc = 0; tc <= 16; ++tc)
            for (int t1 = 0; t1 < 4; ++t1)
                EXPECT_EQ(h264_coeff_token_lengths[c][tc][t1] != 0, t1 <= tc) << c << " " << tc << " " << t1;
    }
    EXPECT_DOUBLE_EQ(kraft(&h264_chroma_dc_coeff_token_lengths[0][0], H264_CHROMA_DC_COEFF_TOKEN_SYMBOLS), 1.0);
}

// The worked example of the CAVLC literature: the block
//   0 3 -1 0 / 0 -1 1 0 / 1 0 0 0 / 0 0 0 0 (nC 0) codes as
//   0000100 011 1 0010 111 10 1 1 01.
TEST_F(CavlcResidual, PublishedExampleBlock) {
    H264Bits bits;
    bits.bits("0000100 011 1 0010 111 10 1 1 01");
    BitReader r = bits.reader();
    ASSERT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), 0);
    EXPECT_EQ(bitreader_position(&r), 24);
    const int16_t expected[16] = {0, 3, -1, 0, 0, -1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], expected[i]) << i;
    EXPECT_EQ(cache[12], 5);
}

// Levels by the formulas of clause 9.2.2.1 worked by hand: one level with
// suffixLength 0 and the escapes of prefix 14 and 15 (and the longer
// prefixes of the High profiles), and the growth of suffixLength after a
// first level above 3.
TEST_F(CavlcResidual, LevelCodesAndSuffixLengthGrowth) {
    struct Case {
        const char *bits;
        int16_t at0, at1;
    };
    const Case cases[] = {
        // TotalCoeff 1, no trailing ones: 000101; prefix 14, 4-bit suffix 0101:
        // levelCode 14 + 5 + 2 = 21 -> -11; total_zeros 0: 1.
        {"000101 000000000000001 0101 1", -11, 0},
        // prefix 15, 12-bit suffix 100: levelCode 15 + 100 + 15 + 2 = 132 -> 67.
        {"000101 0000000000000001 000001100100 1", 67, 0},
        // prefix 16, 13-bit suffix 0: 15 + 15 + 4096 + 2 = 4128 -> 2065.
        {"000101 00000000000000001 0000000000000 1", 2065, 0},
        // TotalCoeff 2 (00000111): level 4 as prefix 4 (levelCode 6 - 2); then
        // suffixLength is 2, so 01 01 is levelCode 5 -> -3; total_zeros 0: 111.
        {"00000111 00001 0101 111", -3, 4},
    };
    for (const Case &c : cases) {
        SetUp();
        H264Bits bits;
        bits.bits(c.bits);
        BitReader r = bits.reader();
        ASSERT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), 0) << c.bits;
        EXPECT_EQ(block[0], c.at0) << c.bits;
        EXPECT_EQ(block[1], c.at1) << c.bits;
        int spaces = 0, length = 0;
        for (const char *p = c.bits; *p; ++p) (*p == ' ' ? spaces : length)++;
        EXPECT_EQ(bitreader_position(&r), length) << c.bits;
    }
}

// nC: both neighbours unavailable select the nC < 2 table ("1" = no
// coefficient), one unavailable neighbour with count 5 the 4 <= nC < 8
// table ("1110" = one trailing one).
TEST_F(CavlcResidual, NeighbourCountsChooseTheTable) {
    {
        H264Bits bits;
        bits.bits("1110 1 0");  // nC < 2: TotalCoeff 0, one bit
        BitReader r = bits.reader();
        ASSERT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), 0);
        EXPECT_EQ(bitreader_position(&r), 1);
        EXPECT_EQ(cache[12], 0);
    }
    {
        cache[11] = 5;  // left of block 0; the top stays unavailable
        H264Bits bits;
        bits.bits("1110 1 1");  // one trailing one, negative; total_zeros 0
        BitReader r = bits.reader();
        ASSERT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), 0);
        EXPECT_EQ(bitreader_position(&r), 6);
        EXPECT_EQ(cache[12], 1);
        EXPECT_EQ(block[0], -1);
    }
}

// Scaled blocks store (level * scale + 32) >> 6 at the scanned position;
// chroma DC uses its own token and total_zeros tables.
TEST_F(CavlcResidual, ScalingAndChromaDc) {
    uint32_t scale[16];
    for (int i = 0; i < 16; ++i) scale[i] = 100 + i;
    H264Bits bits;
    bits.bits("01 0 011");  // one trailing one (+), total_zeros 1 (011): AC scan index 1
    BitReader r = bits.reader();
    ASSERT_EQ(decode(&r, 1, h264_zigzag_scan4 + 1, scale, 15), 0);
    EXPECT_EQ(block[4], (1 * 104 + 32) >> 6);
    EXPECT_EQ(cache[13], 1);

    SetUp();
    // Chroma DC: TotalCoeff 2, one trailing one (000110): sign -, level +2
    // (levelCode 2 - 2 = 0: "1"), total_zeros 1 for TotalCoeff 2 ("01"),
    // run_before 1 with one zero left ("0").
    H264Bits dc;
    dc.bits("000110 1 1 01 0");
    r = dc.reader();
    ASSERT_EQ(decode(&r, H264_CHROMA_DC_BLOCK, h264_chroma_dc_scan, nullptr, 4), 0);
    EXPECT_EQ(bitreader_position(&r), 11);
    EXPECT_EQ(block[32], -1);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[16], 0);
}

// Damage the standard's tables let through: an AC block of one coefficient
// with 15 zeros before it (the scan has 15 entries), runs that sum past the
// zeros (7 left, run 14), and over-long level prefixes. Each fails without
// writing outside the block's scan.
TEST_F(CavlcResidual, DamagedBlocksFailInsideTheScan) {
    // A 15-entry AC scan followed by a canary position.
    uint8_t scan[16];
    for (int i = 0; i < 15; ++i) scan[i] = (uint8_t)h264_zigzag_scan4[i + 1];
    scan[15] = 0;
    {
        H264Bits bits;
        bits.bits("01 0 000000001");  // TC 1 T1 1, total_zeros 15
        BitReader r = bits.reader();
        EXPECT_EQ(decode(&r, 1, scan, nullptr, 15), -1);
        EXPECT_EQ(block[0], 0);
    }
    {
        SetUp();
        // TC 3, T1 3 (00011), signs +++, total_zeros 7 for TC 3 (011),
        // run_before with 7 zeros left: 14 (00000000001).
        H264Bits bits;
        bits.bits("00011 000 011 00000000001 1");
        BitReader r = bits.reader();
        EXPECT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), -1);
        int nonzero = 0;
        for (int i = 0; i < 16; ++i) nonzero += block[i] != 0;
        EXPECT_EQ(nonzero, 1);  // only the first level was placed
    }
    {
        SetUp();
        H264Bits bits;
        bits.bits("000101").value(21, 1).value(17, 0).bits("1");  // prefix 20
        BitReader r = bits.reader();
        EXPECT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), -1);
    }
    {
        SetUp();
        H264Bits bits;  // an all-zero token: no code of the nC < 2 table
        BitReader r = bits.reader();
        EXPECT_EQ(decode(&r, 0, h264_zigzag_scan4, nullptr, 16), -1);
    }
}

}  // namespace
