// Intra predictors against the sample prediction processes of ITU-T H.264
// written per sample in the standard's notation: p[x, -1] above, p[-1, y]
// left, p[-1, -1] the corner; the 8x8 modes on the reference samples
// filtered as the standard's filtering process spells out case by case.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/h264/h264_intra_prediction.h"

namespace {

constexpr int kStride = 48;

// A picture patch: the block at (8, 8), neighbours around it.
struct Patch {
    uint8_t pix[kStride * 40];
    uint8_t *block() { return pix + 8 * kStride + 8; }
    int p(int x, int y) const { return pix[(8 + y) * kStride + 8 + x]; }
    void randomise(std::mt19937 &rng, int kind) {
        for (auto &v : pix) {
            switch (kind) {
            case 0: v = static_cast<uint8_t>(rng()); break;
            case 1: v = (rng() & 1) ? 255 : 0; break;
            default: v = static_cast<uint8_t>(120 + (rng() % 9)); break;
            }
        }
    }
};

int clip1(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Standard Intra_4x4 / Intra_8x8 prediction of one sample from reference
// samples P(x, y) (x or y = -1), block size N.
template <typename Ref>
int directional(int mode, int N, int x, int y, Ref P) {
    switch (mode) {
    case 0: return P(x, -1);
    case 1: return P(-1, y);
    case 3:
        if (x == N - 1 && y == N - 1) return (P(2 * N - 2, -1) + 3 * P(2 * N - 1, -1) + 2) >> 2;
        return (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
    case 4:
        if (x > y) return (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
        if (x < y) return (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
        return (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
    case 5: {
        const int z = 2 * x - y;
        if (z >= 0 && z % 2 == 0) return (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0) return (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1) return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
        return (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6: {
        const int z = 2 * y - x;
        if (z >= 0 && z % 2 == 0) return (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0) return (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1) return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
        return (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:
        if (y % 2 == 0) return (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8: {
        const int z = x + 2 * y;
        if (z > 2 * N - 3) return P(-1, N - 1);
        if (z == 2 * N - 3) return (P(-1, N - 2) + 3 * P(-1, N - 1) + 2) >> 2;
        if (z % 2 == 0) return (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
        return (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
    }
    }
    return -1;
}

// DC family: which sides count; mode 2 both, 9 left, 10 top, 11 neither.
template <typename Ref>
int luma_dc(int mode, int N, Ref P) {
    const int shift = N == 4 ? 2 : 3;
    int top = 0, left = 0;
    for (int i = 0; i < N; i++) top += P(i, -1), left += P(-1, i);
    switch (mode) {
    case 2: return (top + left + N) >> (shift + 1);
    case 9: return (left + (N >> 1)) >> shift;
    case 10: return (top + (N >> 1)) >> shift;
    default: return 128;
    }
}

TEST(H264IntraPredictionTest, FourByFourModesMatchTheStandard) {
    H264Intra4x4Predictor four[12];
    H264Intra8x8Predictor eight[12];
    H264BlockPredictor chroma[7], sixteen[7];
    h264_fill_intra_predictors(four, eight, chroma, sixteen);
    std::mt19937 rng(7);
    for (int run = 0; run < 600; run++) {
        Patch patch;
        patch.randomise(rng, run % 3);
        const bool right_available = run & 1;
        const int mode = (run / 2) % 12;
        Patch before = patch;
        // Top-right either from the picture or four copies of p[3, -1].
        uint8_t substitute[4];
        std::memset(substitute, before.p(3, -1), 4);
        const uint8_t *top_right =
            (mode == 3 || mode == 7) ? (right_available ? patch.block() + 4 - kStride : substitute) : nullptr;
        four[mode](patch.block(), top_right, kStride);
        auto P = [&](int x, int y) {
            if (y == -1 && x >= 4 && !right_available) return before.p(3, -1);
            return before.p(x, y);
        };
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int want = (mode == 2 || mode >= 9) ? luma_dc(mode, 4, P) : directional(mode, 4, x, y, P);
                ASSERT_EQ(patch.p(x, y), want) << "mode " << mode << " at " << x << "," << y << " run " << run;
            }
        // Nothing outside the block changes.
        for (int y = -8; y < 32; y++)
            for (int x = -8; x < 40; x++)
                if (x < 0 || x > 3 || y < 0 || y > 3) {
                    ASSERT_EQ(patch.p(x, y), before.p(x, y)) << "mode " << mode;
                }
    }
}

// Reference sample filtering for Intra_8x8 (the standard's process, case by case).
struct Filtered8 {
    int top[16], left[8], corner;
};

Filtered8 filter8(const Patch &b, bool top_left, bool top_right) {
    auto p = [&](int x, int y) {
        if (y == -1 && x >= 8 && !top_right) return b.p(7, -1);
        return b.p(x, y);
    };
    Filtered8 f;
    if (top_left)
        f.top[0] = (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2;
    else
        f.top[0] = (3 * p(0, -1) + p(1, -1) + 2) >> 2;
    for (int x = 1; x <= 14; x++) f.top[x] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
    f.top[15] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
    f.corner = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    if (top_left)
        f.left[0] = (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2;
    else
        f.left[0] = (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
    for (int y = 1; y <= 6; y++) f.left[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
    f.left[7] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    return f;
}

TEST(H264IntraPredictionTest, EightByEightModesMatchTheStandard) {
    H264Intra4x4Predictor four[12];
    H264Intra8x8Predictor eight[12];
    H264BlockPredictor chroma[7], sixteen[7];
    h264_fill_intra_predictors(four, eight, chroma, sixteen);
    std::mt19937 rng(8);
    for (int run = 0; run < 1200; run++) {
        Patch patch;
        patch.randomise(rng, run % 3);
        const int mode = run % 12;
        const bool top_left = (run / 12) & 1, top_right = (run / 24) & 1;
        Patch before = patch;
        // Samples the routine must not read are scrambled after the reference is taken.
        const Filtered8 f = filter8(before, top_left, top_right);
        if (!top_right)
            for (int x = 8; x < 16; x++) patch.block()[x - kStride] = static_cast<uint8_t>(rng());
        eight[mode](patch.block(), top_left, top_right, kStride);
        auto P = [&](int x, int y) {
            if (x == -1 && y == -1) return f.corner;
            if (y == -1) return f.top[x];
            return f.left[y];
        };
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                const int want = (mode == 2 || mode >= 9) ? luma_dc(mode, 8, P) : directional(mode, 8, x, y, P);
                ASSERT_EQ(patch.p(x, y), want) << "mode " << mode << " tl " << top_left << " tr " << top_right
                                               << " at " << x << "," << y;
            }
    }
}

// Intra_16x16 (modes in table order: 0 DC, 1 horizontal, 2 vertical, 3 plane,
// 4 left DC, 5 top DC, 6 128) and 4:2:0 chroma.
int block_reference(int mode, int N, int x, int y, const Patch &b) {
    auto p = [&](int px, int py) { return b.p(px, py); };
    switch (mode) {
    case 1: return p(-1, y);
    case 2: return p(x, -1);
    case 3: {
        const int c = N / 2 - 1;
        int H = 0, V = 0;
        for (int i = 0; i <= c; i++) {
            H += (i + 1) * (p(N / 2 + i, -1) - p(c - 1 - i, -1));
            V += (i + 1) * (p(-1, N / 2 + i) - p(-1, c - 1 - i));
        }
        const int a = 16 * (p(-1, N - 1) + p(N - 1, -1));
        const int bb = N == 16 ? (5 * H + 32) >> 6 : (34 * H + 32) >> 6;
        const int cc = N == 16 ? (5 * V + 32) >> 6 : (34 * V + 32) >> 6;
        return clip1((a + bb * (x - c) + cc * (y - c) + 16) >> 5);
    }
    case 6: return 128;
    }
    if (N == 16) {
        int top = 0, left = 0;
        for (int i = 0; i < 16; i++) top += p(i, -1), left += p(-1, i);
        if (mode == 0) return (top + left + 16) >> 5;
        if (mode == 4) return (left + 8) >> 4;
        return (top + 8) >> 4;
    }
    // Chroma DC per 4x4 block at (xO, yO) with the standard's availability rules.
    const int xo = x & 4, yo = y & 4;
    int top = 0, left = 0;
    for (int i = 0; i < 4; i++) top += p(xo + i, -1), left += p(-1, yo + i);
    const bool has_top = mode != 4, has_left = mode != 5;
    const bool corner_block = (xo == 0 && yo == 0) || (xo == 4 && yo == 4);
    if (corner_block) {
        if (has_top && has_left) return (top + left + 4) >> 3;
        if (has_left) return (left + 2) >> 2;
        return (top + 2) >> 2;
    }
    if (xo == 4) {  // top-right block prefers the top
        if (has_top) return (top + 2) >> 2;
        return (left + 2) >> 2;
    }
    if (has_left) return (left + 2) >> 2;  // bottom-left block prefers the left
    return (top + 2) >> 2;
}

TEST(H264IntraPredictionTest, SixteenAndChromaModesMatchTheStandard) {
    H264Intra4x4Predictor four[12];
    H264Intra8x8Predictor eight[12];
    H264BlockPredictor chroma[7], sixteen[7];
    h264_fill_intra_predictors(four, eight, chroma, sixteen);
    std::mt19937 rng(9);
    for (int run = 0; run < 420; run++) {
        Patch patch;
        patch.randomise(rng, run % 3);
        const int mode = (run / 3) % 7;
        const bool luma = (run / 21) & 1;
        const int N = luma ? 16 : 8;
        Patch before = patch;
        (luma ? sixteen : chroma)[mode](patch.block(), kStride);
        for (int y = 0; y < N; y++)
            for (int x = 0; x < N; x++)
                ASSERT_EQ(patch.p(x, y), block_reference(mode, N, x, y, before))
                    << (luma ? "16x16" : "chroma") << " mode " << mode << " at " << x << "," << y;
    }
}

// Plane prediction at the steepest gradients an 8-bit edge can give (0 on
// one side of the centre, 255 on the other, both directions and signs, and
// with the largest and smallest corner sums): every intermediate sum stays
// exact and each sample clamps on its own.
TEST(H264IntraPredictionTest, PlaneModesHoldAtTheSteepestEdges) {
    H264Intra4x4Predictor four[12];
    H264Intra8x8Predictor eight[12];
    H264BlockPredictor chroma[7], sixteen[7];
    h264_fill_intra_predictors(four, eight, chroma, sixteen);
    for (const int N : {8, 16})
        for (int top = -1; top <= 1; top++)
            for (int left = -1; left <= 1; left++)
                for (const int flat : {0, 255}) {
                    Patch patch;
                    std::memset(patch.pix, flat, sizeof patch.pix);
                    // -1: falling edge, 1: rising edge, 0: flat.
                    auto edge = [&](int dir, int i) {
                        return static_cast<uint8_t>(dir == 0 ? flat : ((i >= N / 2) == (dir > 0) ? 255 : 0));
                    };
                    for (int i = -1; i < N; i++) {
                        patch.block()[i - kStride] = edge(top, i);
                        patch.block()[i * kStride - 1] = edge(left, i);
                    }
                    const Patch before = patch;
                    (N == 16 ? sixteen : chroma)[3](patch.block(), kStride);
                    for (int y = 0; y < N; y++)
                        for (int x = 0; x < N; x++)
                            ASSERT_EQ(patch.p(x, y), block_reference(3, N, x, y, before))
                                << N << "x" << N << " top " << top << " left " << left << " flat " << flat << " at "
                                << x << "," << y;
                }
}

TEST(H264IntraPredictionTest, HandComputedEdgeCases) {
    H264Intra4x4Predictor four[12];
    H264Intra8x8Predictor eight[12];
    H264BlockPredictor chroma[7], sixteen[7];
    h264_fill_intra_predictors(four, eight, chroma, sixteen);

    // Down-left with the top-right replaced by four copies of p[3, -1] = 40:
    // the bottom-right sample is 40 and the lower right half flat.
    Patch patch;
    std::memset(patch.pix, 0, sizeof patch.pix);
    const uint8_t top[4] = {10, 20, 30, 40};
    std::memcpy(patch.block() - kStride, top, 4);
    uint8_t substitute[4] = {40, 40, 40, 40};
    four[3](patch.block(), substitute, kStride);
    EXPECT_EQ(patch.p(0, 0), (10 + 40 + 30 + 2) >> 2);  // 20
    EXPECT_EQ(patch.p(3, 3), 40);
    EXPECT_EQ(patch.p(2, 3), 40);
    EXPECT_EQ(patch.p(3, 2), 40);

    // A 16x16 plane from a ramp 0..255 above and a flat 255 column overshoots and clamps.
    std::memset(patch.pix, 255, sizeof patch.pix);
    for (int x = -1; x < 16; x++) patch.block()[x - kStride] = static_cast<uint8_t>(x < 0 ? 0 : 17 * x);
    sixteen[3](patch.block(), kStride);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            ASSERT_GE(patch.p(x, y), 0);
            ASSERT_LE(patch.p(x, y), 255);
        }
    EXPECT_EQ(patch.p(15, 15), 255);

    // Mode index 2 of the 16x16 table copies the row above (vertical), 0 is DC.
    for (int x = 0; x < 16; x++) patch.block()[x - kStride] = static_cast<uint8_t>(x);
    for (int y = 0; y < 16; y++) patch.block()[y * kStride - 1] = 100;
    sixteen[2](patch.block(), kStride);
    EXPECT_EQ(patch.p(5, 9), 5);
    sixteen[0](patch.block(), kStride);
    EXPECT_EQ(patch.p(5, 9), (120 + 1600 + 16) >> 5);

    // 8x8 without top-left: p'[0, -1] = (3 p[0, -1] + p[1, -1] + 2) >> 2.
    std::memset(patch.pix, 0, sizeof patch.pix);
    patch.block()[-kStride] = 100;
    patch.block()[-kStride + 1] = 0;
    patch.block()[-kStride - 1] = 255;
    eight[0](patch.block(), 0, 0, kStride);
    EXPECT_EQ(patch.p(0, 7), (300 + 2) >> 2);
    eight[0](patch.block(), 1, 0, kStride);
    EXPECT_EQ(patch.p(0, 7), (255 + 200 + 2) >> 2);
}

}  // namespace
