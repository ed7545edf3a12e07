// Glimmer's quantiser and dequantisers against their formulas on a table of
// cases (dead zone, rounding, bias, clamped scale), coefficient placement
// from entry lists, the LL median prediction, the quality scale, and a
// complexity that neither wraps nor shrinks on large pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/glimmer/glimmer_quantiser.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "codecs/glimmer/glimmer_state.h"
#include "signal_fixture_helpers.h"

namespace {

using namespace glimmer_signal_test;

TEST(GlimmerQuantiserTest, StepTableIsOneOctaveFromTheIdentity) {
    glimmer_build_quantiser_steps();
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(glimmer_quantiser_steps[i], int(std::nearbyint(128 * std::pow(2.0, i / 32.0)))) << i;
    struct {
        int base, offset, step;
    } cases[] = {
        {0, 0, 128},         {-5, 0, 128},        {32, 0, 256},           {64, -32, 256},
        {511, 1, 128 << 16}, {600, 0, 128 << 16}, {-128, 700, 128 << 16}, {33, 0, glimmer_quantiser_steps[1] << 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glimmer_quantiser_step(c.base, c.offset), c.step) << c.base << "+" << c.offset;
}

struct QuantCase {
    int qlog, truncate, value, expected;
};

// step(qlog 64) = 512: truncation has a dead zone up to 3, then floor(128 m /
// 512); biased rounding adds 3/8 of a step (192) and its dead zone ends at
// ((512 - 192) >> 7) - 1 = 1. qlog 600 clamps to 512: step 2^23.
const QuantCase quant_cases[] = {
    {64, 1, 3, 0}, {64, 1, 4, 1},      {64, 1, 7, 1},      {64, 1, 8, 2},          {64, 1, -8, -2},
    {64, 0, 1, 0}, {64, 0, 2, 0},      {64, 0, 3, 1},      {64, 0, 5, 1},          {64, 0, 6, 1},
    {64, 0, 7, 2}, {64, 0, -7, -2},    {64, 0, 1000, 250}, {0, 1, 77, 77},         {0, 0, -77, -77},
    {64, 1, 0, 0}, {600, 1, 65535, 0}, {600, 1, 65536, 1}, {600, 1, 1 << 25, 512}, {64, 0, 2147483647, 536870912},
};

TEST(GlimmerQuantiserTest, QuantiserFollowsItsFormulas) {
    Fixture f(64, 64, 1, 5, 0);
    GlimmerState *g = f.g();
    GlimmerSubband b{};
    b.width = 1;
    b.height = 1;
    for (const QuantCase &c : quant_cases) {
        g->base_quality_log = c.qlog;
        int32_t v = c.value;
        glimmer_quantise_subband(g, &b, &v, 1, c.truncate);
        EXPECT_EQ(v, c.expected) << "qlog " << c.qlog << " truncate " << c.truncate << " value " << c.value;
    }
    g->base_quality_log = GLIMMER_LOSSLESS_QLOG;
    int32_t v = 12345;
    glimmer_quantise_subband(g, &b, &v, 1, 0);
    EXPECT_EQ(v, 12345);
}

TEST(GlimmerQuantiserTest, DequantisersAddTheBiasInEighthsOfAStep) {
    Fixture f(64, 64, 1, 5, 0);
    GlimmerState *g = f.g();
    struct {
        int qlog, bias, value, expected;
    } cases[] = {
        {64, 0, 3, 12}, {64, 0, -3, -12}, {64, 2, 3, 13}, {64, 2, -3, -13}, {64, 2, 0, 0},
        {0, 0, 5, 5},   {0, 4, 5, 5},     {96, 1, 1, 9},  {-128, 2, 9, 9},
    };
    GlimmerSubband b{};
    b.width = b.height = 1;
    for (const auto &c : cases) {
        g->base_quality_log = c.qlog;
        g->quantiser_bias = c.bias;
        // (add + |v| step) >> 7 with the sign put back; add = step * bias >> 3.
        int32_t whole = c.value;
        glimmer_dequantise_subband(g, &b, &whole, 1);
        EXPECT_EQ(whole, c.expected) << c.qlog << " " << c.bias << " " << c.value;
    }
}

TEST(GlimmerQuantiserTest, PlacementWritesEntriesAndZeroesTheRest) {
    Fixture f(64, 64, 1, 5, 0);
    GlimmerState *g = f.g();
    g->base_quality_log = 64;                         // step 512
    g->quantiser_bias = 2;                            // add 128
    GlimmerSubband &b = g->planes[0].subbands[4][1];  // finest level, right half
    std::vector<GlimmerCodedEntry> list = {
        {0, 2 * 3},
        {5, 2 * 1 + 1},
        {int16_t(b.width), 0},  // row 0: 3 at 0, -1 at 5
        {int16_t(b.width), 0},  // row 1: empty
        {int16_t(b.width - 1), 2 * 2},
        {int16_t(b.width + 7), 0},  // row 2: 2 at the last column
    };
    b.coded_entries = list.data();
    b.coded_entry_capacity = int32_t(list.size());
    GlimmerSliceBuffer *pool = &g->line_pool;
    for (int y = 0; y < 3; y++) {
        int32_t *line = glimmer_line_pool_fetch(pool, y * b.row_step + b.row_offset);
        for (int i = 0; i < 64; i++) line[i] = 0x77;
    }
    int position = 99;
    ASSERT_EQ(glimmer_place_subband_rows(g, &b, pool, 0, 2, &position), 0);
    EXPECT_EQ(position, 4);
    ASSERT_EQ(glimmer_place_subband_rows(g, &b, pool, 2, 3, &position), 0);
    EXPECT_EQ(position, 6);
    auto at = [&](int y, int x) {
        return glimmer_line_pool_fetch(pool, y * b.row_step + b.row_offset)[b.column_offset + x];
    };
    EXPECT_EQ(at(0, 0), (3 * 512 + 128) >> 7);
    EXPECT_EQ(at(0, 5), -((512 + 128) >> 7));
    EXPECT_EQ(at(0, 1), 0);
    for (int x = 0; x < b.width; x++) EXPECT_EQ(at(1, x), 0);
    EXPECT_EQ(at(2, b.width - 1), (2 * 512 + 128) >> 7);
    // Columns outside the subband are left alone.
    EXPECT_EQ(glimmer_line_pool_fetch(pool, b.row_offset)[0], 0x77);
    // A list without the row's terminator is damaged.
    b.coded_entry_capacity = 2;
    EXPECT_EQ(glimmer_place_subband_rows(g, &b, pool, 0, 1, &position), -1);
    glimmer_line_pool_flush(pool);
}

int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

TEST(GlimmerQuantiserTest, LlPredictionIsTheMedianOfItsNeighbours) {
    struct {
        int w, h;
    } sizes[] = {{1, 6}, {6, 1}, {5, 4}, {9, 9}};
    std::mt19937 rng(8);
    for (const auto &s : sizes) {
        GlimmerSubband b{};
        b.width = s.w;
        b.height = s.h;
        const int stride = s.w + 2;
        std::vector<int32_t> v(size_t(stride) * s.h);
        for (auto &x : v) x = int(rng() % 2001) - 1000;
        auto work = v;
        glimmer_predict_ll(&b, work.data(), stride);
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++) {
                const int L = x ? v[y * stride + x - 1] : 0, T = y ? v[(y - 1) * stride + x] : 0;
                const int TL = x && y ? v[(y - 1) * stride + x - 1] : 0;
                const int p = !x && !y ? 0 : !x ? T : !y ? L : median(L, T, L + T - TL);
                ASSERT_EQ(work[y * stride + x], v[y * stride + x] - p) << s.w << "x" << s.h << " at " << x << "," << y;
            }
        glimmer_unpredict_ll(&b, work.data(), stride);
        EXPECT_EQ(work, v);
    }
}

TEST(GlimmerQuantiserTest, QualityScaleDoublesTheStepPerDoubling) {
    EXPECT_EQ(glimmer_quality_to_qlog(118), 288);
    EXPECT_EQ(glimmer_quality_to_qlog(236), 320);
    EXPECT_EQ(glimmer_quality_to_qlog(59), 256);
    EXPECT_EQ(glimmer_quality_to_qlog(0), GLIMMER_LOSSLESS_QLOG);
    int previous = glimmer_quality_to_qlog(1);
    for (int q = 2; q < 20000; q += 37) {
        const int v = glimmer_quality_to_qlog(q);
        EXPECT_GE(v, previous);
        previous = v;
    }
}

// A 1920 x 1088 luma plane of large coefficients: 32-bit sums wrap and give
// a small complexity; the rate control must see the largest one instead.
TEST(GlimmerQuantiserTest, ComplexityDoesNotWrapAtHighDefinition) {
    Fixture f(1920, 1088, 1, 5, 0);
    GlimmerState *g = f.g();
    uint32_t previous = 0;
    for (int32_t magnitude : {0, 3, 300, 30000, 3000000, 300000000}) {
        for (auto &v : f.transform) v = magnitude;
        const uint32_t c = glimmer_luma_complexity(g);
        EXPECT_GE(c, previous) << magnitude;
        EXPECT_LT(c, 2147483647u);
        previous = c;
    }
    EXPECT_EQ(previous, 2147483646u);
}

}  // namespace
