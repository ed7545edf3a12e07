/*
 * Checks the lookup tables of the DSP code against values worked out afresh in the tests. The clip
 * and squares tables are read through pointers set inside their storage, so negative indices are
 * legal, and the whole range is compared with the formula as well as a few fixed cases. Both
 * zig-zag tables are compared with one order generated from the anti-diagonals of the block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "dsp/dsp_tables.h"

namespace {

class DspTablesTest : public ::testing::Test {};

// Zig-zag order built from its definition: anti-diagonals of the 8x8 block,
// odd ones walked downwards from the top row, even ones upwards.
std::array<int, 64> zigzag_from_definition() {
    std::array<int, 64> order{};
    int n = 0;
    for (int s = 0; s <= 14; s++) {
        // s is row + column, and lo and hi keep both within 0..7. For s = 9 the rows are 2..7, so
        // the column s - row also stays within 2..7.
        int lo = std::max(0, s - 7), hi = std::min(s, 7);
        if (s % 2) {
            for (int row = lo; row <= hi; row++) order[n++] = row * 8 + (s - row);
        } else {
            for (int row = hi; row >= lo; row--) order[n++] = row * 8 + (s - row);
        }
    }
    return order;
}

TEST_F(DspTablesTest, ClipTableOriginAndSize) {
    EXPECT_EQ(dsp_clip_table, dsp_clip_table_storage + 1024);
    EXPECT_EQ(sizeof dsp_clip_table_storage, 2304u);
}

TEST_F(DspTablesTest, ClipTableClampsEveryIndex) {
    struct Case {
        int index;
        int expected;
    };
    const Case cases[] = {{-1024, 0}, {-1, 0},    {0, 0},     {1, 1},     {128, 128},
                          {255, 255}, {256, 255}, {300, 255}, {1279, 255}};
    for (const Case &c : cases) EXPECT_EQ(dsp_clip_table[c.index], c.expected) << "index " << c.index;
    // This range is the whole storage: 1024 entries below the origin and 1280 from it upwards,
    // 2304 in all.
    for (int x = -1024; x <= 1279; x++) ASSERT_EQ(dsp_clip_table[x], std::clamp(x, 0, 255)) << x;
}

TEST_F(DspTablesTest, SquaresTable) {
    EXPECT_EQ(dsp_squares_table, dsp_squares_table_storage + 256);
    struct Case {
        int k;
        int expected;
    };
    const Case cases[] = {{-256, 65536}, {-255, 65025}, {-1, 1}, {0, 0}, {1, 1}, {16, 256}, {255, 65025}};
    for (const Case &c : cases) EXPECT_EQ(dsp_squares_table[c.k], c.expected) << "k " << c.k;
    for (int k = -256; k <= 255; k++) ASSERT_EQ(dsp_squares_table[k], k * k);
}

TEST_F(DspTablesTest, ZigzagIsTheStandardOrder) {
    auto expected = zigzag_from_definition();
    for (int i = 0; i < 64; i++) EXPECT_EQ(dsp_zigzag_direct[i], expected[i]) << "scan position " << i;
    // The familiar opening of the JPEG order.
    const uint8_t start[] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
    EXPECT_EQ(std::memcmp(dsp_zigzag_direct, start, sizeof start), 0);
}

TEST_F(DspTablesTest, InverseZigzagHoldsOneBasedScanPositions) {
    auto order = zigzag_from_definition();
    // Natural index 8 (row 1, column 0) comes third in the scan, at i = 2, so its entry is 3.
    for (int i = 0; i < 64; i++) EXPECT_EQ(dsp_inverse_zigzag_table[order[i]], i + 1);
    struct Case {
        int natural;
        int expected;
    };
    const Case cases[] = {{0, 1}, {1, 2}, {8, 3}, {16, 4}, {2, 6}, {7, 29}, {56, 36}, {63, 64}};
    for (const Case &c : cases) EXPECT_EQ(dsp_inverse_zigzag_table[c.natural], c.expected) << c.natural;
}

}  // namespace
