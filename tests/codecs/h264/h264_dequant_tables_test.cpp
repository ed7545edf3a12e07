// Dequantisation factors against LevelScale4x4 / LevelScale8x8 of ITU-T
// H.264 clause 8.5.9 written out per coefficient (weightScale times
// normAdjust), for the plain transforms' raster order.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/h264/h264_internal.h"
#include "dsp/h264_transform.h"
#include "util/memory.h"

namespace {

// Gives normAdjust of a 4x4 coefficient from m = qP % 6 and its row i and column j. Two even
// coordinates take column 0, two odd ones column 1, a mixed pair column 2: for m = 1, (0, 0) gives
// 11, (1, 1) gives 18 and (0, 1) gives 14.
int norm_adjust4(int m, int i, int j) {
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    if (i % 2 == 0 && j % 2 == 0) return v[m][0];
    if (i % 2 == 1 && j % 2 == 1) return v[m][1];
    return v[m][2];
}

int norm_adjust8(int m, int i, int j) {
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    if (i % 4 == 0 && j % 4 == 0) return v[m][0];
    if (i % 2 == 1 && j % 2 == 1) return v[m][1];
    if (i % 4 == 2 && j % 4 == 2) return v[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return v[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return v[m][4];
    // What is left pairs an odd coordinate with one that is 2 modulo 4, such as (2, 1): 24 for m =
    // 0.
    return v[m][5];
}

// Owns a zeroed decoder state, so a field that a test doesn't set, such as transform_bypass in the
// first test, is 0. The plain transforms go in before the tables are built because the tests index
// factors in raster order.
struct State {
    H264DecoderState *h = static_cast<H264DecoderState *>(memory_alloc_zeroed(sizeof(H264DecoderState)));
    State() {
        h->s.dsp_kit.h264_transform4_add = h264_transform4_add_plain;
        h->s.dsp_kit.h264_transform8_add = h264_transform8_add_plain;
    }
    ~State() { memory_free(h); }
};

// The factor, applied as (level * factor + 32) >> 6, gives the standard's
// scaled coefficient (4x4: level * LevelScale << (qP / 6 - 4), rounded below
// QP 24; 8x8: << (qP / 6 - 6), rounded below QP 36).
TEST(H264DequantTables, FactorsAreTheLevelScalesOfEveryQuantiser) {
    State st;
    PictureParameterSet &pps = st.h->active_pps;
    // Weights rise with x and differ between lists. The norm is symmetric in row and column, so
    // only unequal weights can expose a transposed table: in list 0, x = 1 weighs 5 and x = 4
    // weighs 8.
    for (int i = 0; i < 6; i++)
        for (int x = 0; x < 16; x++) pps.scaling_matrix4[i][x] = uint8_t(4 + 7 * i + x);
    for (int i = 0; i < 2; i++)
        for (int x = 0; x < 64; x++) pps.scaling_matrix8[i][x] = uint8_t(8 + 3 * i + x);
    pps.transform_8x8_mode = 1;
    build_h264_dequant_tables(st.h);
    for (int list = 0; list < 6; list++)
        for (int q = 0; q < 52; q++)
            for (int x = 0; x < 16; x++) {
                // For list 0, q = 28, x = 0: 4 * 16 = 64, shifted by 4 + 2 gives 4096. Level 1
                // then scales to (4096 + 32) >> 6 = 64, the standard's 64 << 0.
                const int level_scale = pps.scaling_matrix4[list][x] * norm_adjust4(q % 6, x / 4, x % 4);
                // (level * factor + 32) >> 6 = level * LevelScale * 2^(q/6) / 16, rounded
                EXPECT_EQ(int64_t(st.h->dequant4_tables[list][q][x]), int64_t(level_scale) << (q / 6 + 2))
                    << list << " " << q << " " << x;
            }
    for (int list = 0; list < 2; list++)
        for (int q = 0; q < 52; q++)
            for (int x = 0; x < 64; x++) {
                // The shift has no + 2 here, as the 8x8 scale is level at QP 36: 8 * 20 = 160
                // becomes 10240, and (10240 + 32) >> 6 is 160 again.
                const int level_scale = pps.scaling_matrix8[list][x] * norm_adjust8(q % 6, x / 8, x % 8);
                EXPECT_EQ(int64_t(st.h->dequant8_tables[list][q][x]), int64_t(level_scale) << (q / 6))
                    << list << " " << q << " " << x;
            }
}

TEST(H264DequantTables, EqualMatricesShareOneTableAndBypassMakesQuantiserZeroExact) {
    State st;
    PictureParameterSet &pps = st.h->active_pps;
    std::memset(pps.scaling_matrix4, 16, sizeof pps.scaling_matrix4);
    std::memset(pps.scaling_matrix8, 16, sizeof pps.scaling_matrix8);
    pps.scaling_matrix4[4][3] = 20;  // list 4 alone differs; list 5 equals it
    pps.scaling_matrix4[5][3] = 20;
    pps.transform_8x8_mode = 1;
    st.h->active_sps.transform_bypass = 1;
    build_h264_dequant_tables(st.h);
    // These checks compare table addresses, not contents. List 5 matching list 4 shows that
    // sharing isn't limited to list 0's table.
    for (int i = 1; i < 4; i++) EXPECT_EQ(st.h->dequant4_tables[i], st.h->dequant4_tables[0]) << i;
    EXPECT_NE(st.h->dequant4_tables[4], st.h->dequant4_tables[0]);
    EXPECT_EQ(st.h->dequant4_tables[5], st.h->dequant4_tables[4]);
    EXPECT_EQ(st.h->dequant8_tables[1], st.h->dequant8_tables[0]);
    // A factor of 64 returns the level itself, (level * 64 + 32) >> 6, whatever the weight, so
    // lists 4 and 5 are included.
    for (int i = 0; i < 6; i++)
        for (int x = 0; x < 16; x++) EXPECT_EQ(st.h->dequant4_tables[i][0][x], 64u);
    // List 0 is enough, since list 1 was just found to share its table.
    for (int x = 0; x < 64; x++) EXPECT_EQ(st.h->dequant8_tables[0][0][x], 64u);
    // The product comes before the shift: 176 << 2 = 704.
    EXPECT_EQ(st.h->dequant4_tables[0][1][0], 16u * 11 << 2) << "QP 1 keeps its factor";
}

}  // namespace
