// Glimmer's wavelets: the 5/3 and 13/7 kinds invert exactly on random planes
// of odd sizes, the 9/7 kind comes back within its rounding, the strip-wise
// whole-plane inverse equals undoing the steps one at a time, and the kind and
// size checks refuse what the decoder cannot synthesise.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codecs/glimmer/glimmer_wavelet.h"

namespace {

constexpr int K97 = static_cast<int>(GlimmerWaveletKind::Lifting97);
constexpr int K53 = static_cast<int>(GlimmerWaveletKind::Lifting53);
constexpr int K137 = static_cast<int>(GlimmerWaveletKind::Lifting137);

std::vector<int32_t> random_plane(int w, int h, int stride, int range, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-range, range);
    std::vector<int32_t> p(static_cast<size_t>(stride) * h, 0x5A5A5A5A);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p[static_cast<size_t>(y) * stride + x] = d(rng);
    return p;
}

int mirror(int k, int m) {
    while (k < 0 || k >= m) k = k < 0 ? -k : 2 * (m - 1) - k;
    return k;
}

// Undoes the steps one at a time, each by its vertical synthesis over all
// rows and then the horizontal inverse of every row.
void inverse_step_by_step(int32_t *buf, int width, int height, int stride, int kind, int levels) {
    for (int d = levels - 1; d >= 0; d--) {
        const int w = width >> d, h = height >> d;
        const long s = long(stride) << d;
        auto row = [&](int y) { return buf + mirror(y, h) * s; };
        auto pass = [&](int parity, auto op) {
            for (int y = parity; y < h; y += 2)
                for (int i = 0; i < w; i++) buf[y * s + i] = op(buf[y * s + i], row(y - 1)[i], row(y + 1)[i]);
        };
        if (kind == K97) {
            pass(0, [](int32_t x, int32_t a, int32_t b) { return x - ((3 * (a + b) + 4) >> 3); });
            pass(1, [](int32_t x, int32_t a, int32_t b) { return x - (a + b); });
            pass(0, [](int32_t x, int32_t a, int32_t b) { return x + ((a + b + 4 * x + 8) >> 4); });
            pass(1, [](int32_t x, int32_t a, int32_t b) { return x + ((3 * (a + b)) >> 1); });
            for (int y = 0; y < h; y++) glimmer_horizontal_compose(buf + y * s, w);
        } else {
            pass(0, [](int32_t x, int32_t a, int32_t b) { return x - ((a + b + 2) >> 2); });
            pass(1, [](int32_t x, int32_t a, int32_t b) { return x + ((a + b) >> 1); });
            for (int y = 0; y < h; y++) glimmer_horizontal_compose_53(buf + y * s, w);
        }
    }
}

struct PlaneCase {
    int w, h, levels;
};

// Odd and even sizes, down to the smallest regions each kind allows.
const PlaneCase plane_cases[] = {
    {2, 2, 1}, {3, 5, 1}, {17, 9, 2}, {33, 17, 3}, {65, 47, 5}, {127, 65, 5}, {330, 190, 5}, {64, 64, 5},
};

TEST(GlimmerWaveletTest, ExactKindsInvertEveryOddPlane) {
    for (int kind : {K53, K137}) {
        for (const PlaneCase &c : plane_cases) {
            if (!glimmer_wavelet_levels_fit(kind, c.w, c.h, c.levels)) continue;
            const int stride = c.w + 3;
            const auto source = random_plane(c.w, c.h, stride, 1 << 16, unsigned(c.w * 131 + c.h + kind));
            auto work = source;
            glimmer_forward_transform(work.data(), c.w, c.h, stride, kind, c.levels);
            EXPECT_NE(work, source);
            glimmer_inverse_transform(work.data(), c.w, c.h, stride, kind, c.levels);
            EXPECT_EQ(work, source) << "kind " << kind << " " << c.w << "x" << c.h << " levels " << c.levels;
        }
    }
}

TEST(GlimmerWaveletTest, NineSevenComesBackWithinItsRounding) {
    for (const PlaneCase &c : plane_cases) {
        const int stride = c.w;
        // Residuals carry 8 fractional bits; the inverse's rounding may move
        // an even sample by one per step.
        const auto source = random_plane(c.w, c.h, stride, 255 << 8, unsigned(c.w * 7 + c.h));
        auto work = source;
        glimmer_forward_transform(work.data(), c.w, c.h, stride, K97, c.levels);
        glimmer_inverse_transform(work.data(), c.w, c.h, stride, K97, c.levels);
        int worst = 0;
        for (size_t i = 0; i < work.size(); i++) worst = std::max(worst, std::abs(work[i] - source[i]));
        EXPECT_LE(worst, 64) << c.w << "x" << c.h;
    }
}

TEST(GlimmerWaveletTest, StripInverseEqualsUndoingStepsOneAtATime) {
    for (int kind : {K97, K53}) {
        // Every height from 2 to 40 gives each kind of partial last strip.
        for (int h = 2; h <= 40; h++) {
            const int w = 23, levels = h >= 16 ? 3 : 1;
            const auto coefficients = random_plane(w, h, w, 1 << 14, unsigned(h * 3 + kind));
            auto strips = coefficients, reference = coefficients;
            glimmer_inverse_transform(strips.data(), w, h, w, kind, levels);
            inverse_step_by_step(reference.data(), w, h, w, kind, levels);
            ASSERT_EQ(strips, reference) << "kind " << kind << " height " << h;
        }
    }
}

TEST(GlimmerWaveletTest, ZeroLevelsLeaveTheBufferAlone) {
    for (int kind : {K97, K53, K137}) {
        const auto source = random_plane(9, 7, 9, 1000, 5);
        auto work = source;
        glimmer_forward_transform(work.data(), 9, 7, 9, kind, 0);
        glimmer_inverse_transform(work.data(), 9, 7, 9, kind, 0);
        EXPECT_EQ(work, source);
    }
}

// The 13/7 lifting forms its sums in 64 bits: samples near 2^27 still invert.
TEST(GlimmerWaveletTest, ThirteenSevenSumsDoNotOverflow) {
    const auto source = random_plane(20, 12, 20, (1 << 27) - 1, 11);
    auto work = source;
    glimmer_forward_transform(work.data(), 20, 12, 20, K137, 1);
    glimmer_inverse_transform(work.data(), 20, 12, 20, K137, 1);
    EXPECT_EQ(work, source);
}

TEST(GlimmerWaveletTest, OnlyKindsTheDecoderSynthesisesAreAccepted) {
    struct {
        int kind;
        bool ok;
    } cases[] = {{-1, false}, {-2147483647 - 1, false}, {K97, true}, {K53, true}, {K137, false}, {3, false}};
    for (const auto &c : cases) EXPECT_EQ(glimmer_wavelet_kind_invertible(c.kind), c.ok) << c.kind;
}

TEST(GlimmerWaveletTest, LevelsMustFitEveryStep) {
    struct {
        int kind, w, h, levels;
        bool fit;
    } cases[] = {
        // Five levels: the luma plane needs 32 rows and columns, so its
        // half-size chroma planes need a luma plane of at least 64 x 64.
        {K53, 32, 32, 5, true},  {K53, 31, 32, 5, false},  {K97, 32, 31, 5, false}, {K97, 64, 64, 5, true},
        {K137, 64, 64, 5, true}, {K137, 63, 64, 5, false}, {K53, 1, 1, 0, true},    {K53, 1, 8, 1, false},
        {K53, 8, 8, 9, false},   {-1, 64, 64, 1, false},   {3, 64, 64, 1, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glimmer_wavelet_levels_fit(c.kind, c.w, c.h, c.levels), c.fit)
            << c.kind << " " << c.w << "x" << c.h << " " << c.levels;
}

// The 9/7 kind's second lifting step rounds differently in its two
// directions: on a two-sample row the even sample comes back one higher when
// r = (16 x - s + 10) mod 20 is 0 or 1, one lower when it is 18 or 19, and
// unchanged otherwise (s = twice the first high-pass value).
TEST(GlimmerWaveletTest, NineSevenEvenSamplesMoveByTheStatedRounding) {
    int seen[20] = {};
    for (int x0 = -300; x0 <= 300; x0 += 7)
        for (int x1 = -300; x1 <= 300; x1 += 3) {
            int32_t row[2] = {x0, x1};
            glimmer_horizontal_decompose_97(row, 2);
            glimmer_horizontal_compose(row, 2);
            const int s = 2 * (x1 - 3 * x0);
            const int r = (((16 * x0 - s + 10) % 20) + 20) % 20;
            const int expected = r <= 1 ? 1 : r >= 18 ? -1 : 0;
            ASSERT_EQ(row[0] - x0, expected) << x0 << "," << x1 << " r " << r;
            seen[r]++;
        }
    for (int r = 0; r < 20; r += 2) EXPECT_GT(seen[r] + seen[r + 1], 0) << r;
}

}  // namespace
