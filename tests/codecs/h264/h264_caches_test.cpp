#include <gtest/gtest.h>

#include <cstring>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_macroblock_helpers.h"
#include "codecs/h264/h264_motion_prediction.h"

namespace {

using T = MacroblockTypeFlag;
constexpr uint32_t kP16x16 = T::Partition16x16 | T::List0First;

// Neighbours decoded by an earlier slice are unavailable to the first
// macroblock of the next: modes -1, counts 64, references -2, masks cleared.
TEST(H264Caches, FirstMacroblockOfASliceHasNoNeighbours) {
    H264MacroblockBench bench(3, 3);
    for (int x = 0; x < 3; ++x) bench.neighbour(x, 0, T::Intra4x4, 1);
    bench.neighbour(0, 1, T::Intra4x4, 1);
    bench.at(1, 1, 2);
    H264DecoderState &h = bench.h();
    fill_h264_neighbour_caches(&h, T::Intra4x4, 0);
    for (int p : {4, 5, 6, 7, 11, 19, 27, 35}) {
        EXPECT_EQ(h.intra4x4_mode_cache[p], -1) << p;
        EXPECT_EQ(h.non_zero_count_cache[p], 64) << p;
    }
    for (int p : {1, 2, 25, 26, 8, 16, 32, 40}) EXPECT_EQ(h.non_zero_count_cache[p], 64) << p;
    EXPECT_EQ(h.top_sample_mask, 0x33FFu);
    EXPECT_EQ(h.left_sample_mask, 0x5F5Fu);
    EXPECT_EQ(h.top_left_sample_mask, 0xB3FFu & 0xDF5F & 0x7FFF);
    EXPECT_EQ(h.top_right_sample_mask, 0x26EAu & 0xFBFF);

    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    fill_h264_neighbour_caches(&h, kP16x16, 0);
    for (int p : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35, 14, 30, 16, 24, 32}) EXPECT_EQ(h.reference_cache[0][p], -2) << p;
}

// MBAFF pairs: which left macroblock rows feed the left column, and what a
// frame macroblock beside a field pair may use for intra prediction when one
// of that pair is inter and intra prediction is constrained (its left rows
// alternate between both field macroblocks, the lower one's corner included).
TEST(H264Caches, MbaffLeftNeighboursOfMixedPairs) {
    constexpr uint32_t F = T::Interlaced;
    struct Case {
        const char *name;
        uint32_t left_top, left_bottom, current;
        int row;  // 0 top, 1 bottom of the pair
        int constrained;
        uint8_t counts[4];  // non-zero cache at 11, 19, 27, 35
        uint32_t left_mask;
        bool corner;
    };
    // Stored right-column counts: left top macroblock 10 + row, bottom 20 + row.
    const Case cases[] = {
        {"frame top beside a field pair", T::Intra16x16 | F, T::Intra16x16 | F, T::Intra16x16, 0, 0, {10, 10, 11, 11}, 0xFFFF, true},
        {"frame bottom beside a field pair", T::Intra16x16 | F, T::Intra16x16 | F, T::Intra16x16, 1, 0, {12, 12, 13, 13}, 0xFFFF, true},
        {"field beside a frame pair", T::Intra16x16, T::Intra16x16, T::Intra16x16 | F, 0, 0, {10, 12, 20, 22}, 0xFFFF, true},
        {"field bottom beside a frame pair", T::Intra16x16, T::Intra16x16, T::Intra16x16 | F, 1, 0, {10, 12, 20, 22}, 0xFFFF, true},
        {"constrained: the inter lower field hides the left", T::Intra16x16 | F, kP16x16 | F, T::Intra16x16, 0, 1, {10, 10, 11, 11}, 0x5F5F, false},
        {"constrained: and the bottom's corner", T::Intra16x16 | F, kP16x16 | F, T::Intra16x16, 1, 1, {12, 12, 13, 13}, 0x5F5F, false},
        {"constrained: intra pair, inter frame pair above", T::Intra16x16 | F, T::Intra16x16 | F, T::Intra16x16, 1, 1, {12, 12, 13, 13}, 0xFFFF, true},
    };
    for (const Case &c : cases) {
        H264MacroblockBench bench(3, 4);
        H264DecoderState &h = bench.h();
        h.mbaff_frame = 1;
        h.active_pps.constrained_intra_pred = c.constrained;
        bench.neighbour(0, 2, c.left_top);
        bench.neighbour(0, 3, c.left_bottom);
        for (int x = 0; x < 3; ++x) {
            bench.neighbour(x, 0, kP16x16);
            bench.neighbour(x, 1, kP16x16);
        }
        for (int i = 0; i < 4; ++i) {
            h.non_zero_count_table[bench.index(0, 2)][i] = (uint8_t)(10 + i);
            h.non_zero_count_table[bench.index(0, 3)][i] = (uint8_t)(20 + i);
        }
        if (c.row) bench.neighbour(1, 2, c.current);
        bench.at(1, 2 + c.row);
        fill_h264_neighbour_caches(&h, c.current, 0);
        const int positions[4] = {11, 19, 27, 35};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(h.non_zero_count_cache[positions[k]], c.counts[k]) << c.name << " " << k;
        EXPECT_EQ(h.left_sample_mask, c.left_mask) << c.name;
        EXPECT_EQ((h.top_left_sample_mask & 0x8000) != 0, c.corner) << c.name;
    }
}

// Stored modes and counts of neighbours in the same slice land at their
// cache positions; an inter neighbour is DC for intra modes, unless intra
// prediction is constrained, where it is unusable.
TEST(H264Caches, NeighboursOfTheSameSliceFeedTheCaches) {
    H264MacroblockBench bench(2, 2);
    H264DecoderState &h = bench.h();
    bench.neighbour(1, 0, T::Intra4x4);
    bench.neighbour(0, 1, kP16x16);
    const int8_t top_modes[8] = {1, 2, 3, 4, 5, 6, 7, 0};
    std::memcpy(h.intra4x4_mode_table + 8 * bench.index(1, 0), top_modes, 8);
    for (int i = 0; i < 16; ++i) {
        h.non_zero_count_table[bench.index(1, 0)][i] = (uint8_t)(i + 1);
        h.non_zero_count_table[bench.index(0, 1)][i] = (uint8_t)(20 + i);
    }
    bench.at(1, 1);
    fill_h264_neighbour_caches(&h, T::Intra4x4, 0);
    const int8_t *m = h.intra4x4_mode_cache;
    EXPECT_EQ(m[4], 5);
    EXPECT_EQ(m[5], 6);
    EXPECT_EQ(m[6], 7);
    EXPECT_EQ(m[7], 4);
    for (int p : {11, 19, 27, 35}) EXPECT_EQ(m[p], 2) << p;
    const uint8_t *nz = h.non_zero_count_cache;
    const int top_expect[][2] = {{4, 5}, {5, 6}, {6, 7}, {7, 4}, {1, 10}, {2, 9}, {25, 13}, {26, 12}};
    for (auto &e : top_expect) EXPECT_EQ(nz[e[0]], e[1]) << e[0];
    const int left_expect[][2] = {{11, 20}, {19, 21}, {27, 22}, {35, 23}, {8, 27}, {16, 28}, {32, 30}, {40, 31}};
    for (auto &e : left_expect) EXPECT_EQ(nz[e[0]], e[1]) << e[0];
    EXPECT_EQ(h.top_sample_mask, 0xFFFFu);
    EXPECT_EQ(h.left_sample_mask, 0xFFFFu);

    h.active_pps.constrained_intra_pred = 1;
    fill_h264_neighbour_caches(&h, T::Intra4x4, 0);
    for (int p : {11, 19, 27, 35}) EXPECT_EQ(m[p], -1) << p;
    EXPECT_EQ(h.left_sample_mask, 0x5F5Fu);
}

// Vectors and references of the neighbours: the top's bottom row, the
// left's right column (intra: -1), the top-right's bottom-left block, and
// -2 for the top-left outside the slice.
TEST(H264Caches, MotionNeighboursComeFromThePictureTables) {
    H264MacroblockBench bench(3, 2);
    H264DecoderState &h = bench.h();
    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    bench.neighbour(1, 0, kP16x16);
    bench.neighbour(2, 0, kP16x16);
    bench.neighbour(0, 1, T::Intra16x16);
    for (int bx = 4; bx < 8; ++bx) {
        bench.vector(0, bx, 3)[0] = (int16_t)(10 * bx);
        bench.vector(0, bx, 3)[1] = (int16_t)-bx;
    }
    bench.reference(0, 2, 1) = 0;
    bench.reference(0, 3, 1) = 1;
    bench.vector(0, 8, 3)[0] = 77;
    bench.reference(0, 4, 1) = 2;
    bench.at(1, 1);
    fill_h264_neighbour_caches(&h, kP16x16, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h.motion_vector_cache[0][4 + i][0], 10 * (4 + i));
        EXPECT_EQ(h.motion_vector_cache[0][4 + i][1], -(4 + i));
    }
    const int8_t *ref = h.reference_cache[0];
    EXPECT_EQ(ref[4], 0);
    EXPECT_EQ(ref[5], 0);
    EXPECT_EQ(ref[6], 1);
    EXPECT_EQ(ref[7], 1);
    EXPECT_EQ(ref[8], 2);
    EXPECT_EQ(h.motion_vector_cache[0][8][0], 77);
    EXPECT_EQ(ref[3], -2);
    for (int p : {11, 19, 27, 35}) {
        EXPECT_EQ(ref[p], -1) << p;
        EXPECT_EQ(h.motion_vector_cache[0][p][0], 0) << p;
    }
}

// Under CAVLC an 8x8-transform macroblock keeps its parts' counts for the
// next blocks' prediction; deblocking sees per 8x8 block whether it has
// coefficients, for the macroblock itself and its top and left neighbours.
TEST(H264Caches, DeblockingSeesWhichEightByEightBlocksHaveCoefficients) {
    H264MacroblockBench bench(2, 2);
    H264DecoderState &h = bench.h();
    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    h.active_pps.transform_8x8_mode = 1;  // the set of a slice with 8x8-transform macroblocks allows them
    const uint32_t t8 = kP16x16 | T::Transform8x8;
    bench.neighbour(1, 0, t8);
    bench.neighbour(0, 1, t8);
    h.coded_block_pattern_table[bench.index(1, 0)] = (uint16_t)(0x0F | 0x8 << 12);  // only the bottom-right coded
    h.coded_block_pattern_table[bench.index(0, 1)] = (uint16_t)(0x0F | 0x2 << 12);  // only the top-right
    bench.neighbour(1, 1, t8);
    h.coded_block_pattern_table[bench.index(1, 1)] = (uint16_t)(0x0F | 0x1 << 12);  // only the top-left
    bench.at(1, 1);
    fill_h264_neighbour_caches(&h, t8, 0);
    uint8_t *nz = h.non_zero_count_cache;
    // Parse-time counts: part 3 of the first 8x8 block had the coefficients,
    // the sum went to the block's first entry.
    std::memset(nz + 8, 0, 40);
    nz[12] = 2;
    nz[21] = 2;
    fill_h264_neighbour_caches(&h, t8, 1);
    for (int p : {12, 13, 20, 21}) EXPECT_EQ(nz[p], 1) << p;
    for (int p : {14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39}) EXPECT_EQ(nz[p], 0) << p;
    EXPECT_EQ(nz[4], 0);
    EXPECT_EQ(nz[5], 0);
    EXPECT_EQ(nz[6], 1);
    EXPECT_EQ(nz[7], 1);
    EXPECT_EQ(nz[11], 1);
    EXPECT_EQ(nz[19], 1);
    EXPECT_EQ(nz[27], 0);
    EXPECT_EQ(nz[35], 0);
}

// Motion-vector prediction on hand-set caches.
class H264VectorPrediction : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(h->reference_cache, -2, sizeof h->reference_cache);
        std::memset(h->motion_vector_cache, 0, sizeof h->motion_vector_cache);
    }
    void set(int p, int ref, int x, int y) {
        h->reference_cache[0][p] = (int8_t)ref;
        h->motion_vector_cache[0][p][0] = (int16_t)x;
        h->motion_vector_cache[0][p][1] = (int16_t)y;
    }
    H264MacroblockBench bench{2, 2};
    H264DecoderState *h = bench.state();
};

TEST_F(H264VectorPrediction, MedianRulesOfTheStandard) {
    int mx, my;
    // Top-right unavailable: the top-left stands in (median of 1, 2, 9).
    set(11, 0, 1, 1);
    set(4, 0, 2, 2);
    set(3, 0, 9, 9);
    h264_predict_motion(h, 12, 4, 0, 0, &mx, &my);
    EXPECT_EQ(mx, 2);
    EXPECT_EQ(my, 2);
    // Only the left neighbour available: its vector, not a median with zeros.
    SetUp();
    set(11, 0, 5, -3);
    h264_predict_motion(h, 12, 4, 0, 1, &mx, &my);
    EXPECT_EQ(mx, 5);
    EXPECT_EQ(my, -3);
    // One neighbour with the same reference: its vector.
    SetUp();
    set(11, 1, 4, 4);
    set(4, 0, 7, 7);
    set(8, 0, 8, 8);
    h264_predict_motion(h, 12, 4, 0, 1, &mx, &my);
    EXPECT_EQ(mx, 4);
    EXPECT_EQ(my, 4);
    h264_predict_motion(h, 12, 4, 0, 0, &mx, &my);  // two match: median of 4, 7, 8
    EXPECT_EQ(mx, 7);
}

TEST_F(H264VectorPrediction, DirectionalPartitions) {
    int mx, my;
    set(11, 0, 1, 1);
    set(4, 0, 2, 2);
    set(8, 1, 3, 3);
    set(27, 1, 6, 6);
    h264_predict_16x8_motion(h, 0, 0, 0, &mx, &my);  // top partition: the top's vector
    EXPECT_EQ(mx, 2);
    h264_predict_16x8_motion(h, 1, 0, 1, &mx, &my);  // bottom: the left of its first block
    EXPECT_EQ(mx, 6);
    h264_predict_8x16_motion(h, 0, 0, 0, &mx, &my);  // left partition: the left's vector
    EXPECT_EQ(mx, 1);
    set(6, 1, 4, 4);
    h264_predict_8x16_motion(h, 1, 0, 1, &mx, &my);  // right: its top-right (position 8)
    EXPECT_EQ(mx, 3);
}

TEST_F(H264VectorPrediction, PSkip) {
    int mx, my;
    // At a slice edge: zero.
    set(4, 0, 5, 5);
    h264_predict_p_skip(h, &mx, &my);
    EXPECT_EQ(mx, 0);
    // A still top neighbour of reference 0 gives zero whatever the left holds.
    set(11, 0, 9, 9);
    set(4, 0, 0, 0);
    h264_predict_p_skip(h, &mx, &my);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(my, 0);
    // Otherwise the 16x16 prediction of reference 0.
    set(4, 0, 3, -1);
    set(8, 0, 7, 2);
    h264_predict_p_skip(h, &mx, &my);
    EXPECT_EQ(mx, 7);
    EXPECT_EQ(my, 2);
}

}  // namespace
