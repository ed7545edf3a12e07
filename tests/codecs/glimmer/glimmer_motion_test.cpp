// Glimmer's block prediction against a direct evaluation of its
// interpolation (a clamped sample fetch, then the two six-tap blends) at odd
// plane sizes, every fraction, block sizes 2 to 32 and vectors off every
// edge; the half-sample kit routines; and reference counting.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/glimmer/glimmer_block.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_state.h"
#include "dsp/dsp_kit.h"
#include "signal_fixture_helpers.h"

namespace {

using namespace glimmer_signal_test;

uint8_t clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Mixes the six-tap value with the nearer whole sample for a fraction f of 0 to 15 sixteenths. The
// taps 1, -5, 20, 20, -5, 1 add up to 32, so the two weights total 256 and the shift by 8 restores
// the sample scale. f = 0 returns s[2] unchanged, f = 8 is the pure six-tap value, and above 8 the
// weight moves towards s[3]. The negative taps can overshoot: 0, 0, 255, 255, 0, 0 at f = 8 gives
// 319, so callers clip the result.
int blend(const int s[6], int f) {
    const int F = s[0] + s[5] - 5 * (s[1] + s[4]) + 20 * (s[2] + s[3]);
    return f < 8 ? (F * f + 32 * s[2] * (8 - f) + 128) >> 8 : (F * (16 - f) + 32 * s[3] * (f - 8) + 128) >> 8;
}

// The reference block: the (w + 5) x (h + 5) window from (sx, sy) with every
// sample clamped into the plane, then the kit's six-tap quarter-sample
// routine for square and 2:1 power-of-two blocks on the quarter grid, else
// the horizontal and vertical blends.
std::vector<uint8_t> reference_block(const GlimmerState *g, const uint8_t *plane, int line, int pw, int ph, int x,
                                     int y, int w, int h, const GlimmerBlock &b, int p) {
    // Puts the vector in sixteenths of a sample of this plane, with luma at twice the chroma
    // factor. With vector_scale 2 and mv_x 5, luma moves 20 / 16 = 1.25 samples and chroma 10 / 16
    // = 0.625.
    const int scale = p ? g->vector_scale : 2 * g->vector_scale;
    const int mx = b.mv_x * scale, my = b.mv_y * scale;
    // The shift rounds down and the mask keeps the remainder positive, so negative vectors split
    // correctly: -20 becomes -2 whole samples plus 12 sixteenths, which is -1.25. The further 2
    // puts the wanted sample at tap s[2].
    const int sx = x + (mx >> 4) - 2, sy = y + (my >> 4) - 2, fx = mx & 15, fy = my & 15;
    const int ww = w + 5, wh = h + 5;
    std::vector<uint8_t> window(size_t(ww) * wh);
    for (int j = 0; j < wh; j++)
        for (int i = 0; i < ww; i++) {
            const int cx = std::clamp(sx + i, 0, pw - 1), cy = std::clamp(sy + j, 0, ph - 1);
            window[j * ww + i] = plane[cy * line + cx];
        }
    std::vector<uint8_t> out(size_t(w) * h);
    const bool pow2 = w >= 2 && (w & (w - 1)) == 0;
    if ((mx & 3) == 0 && (my & 3) == 0 && pow2 && h >= 2 && (w == h || 2 * w == h || w == 2 * h)) {
        // Blocks larger than 16 and 2:1 blocks are tiled with squares: 32 x 16 takes two calls of
        // side 16, and 8 x 16 two of side 8.
        const int side = std::min(w, h) > 16 ? 16 : std::min(w, h);
        const int index = side == 16 ? 0 : side == 8 ? 1 : side == 4 ? 2 : 3;
        // The kit writes with the window's pitch.
        std::vector<uint8_t> tmp(size_t(ww) * (h + 16));
        // Tiles start two rows and two columns into the window, past the filter margin. As fy is a
        // multiple of 4 here, (fx >> 2) + fy numbers the 16 quarter positions row by row: fx 12
        // and fy 8 give 3 + 8 = 11.
        for (int j = 0; j < h; j += side)
            for (int i = 0; i < w; i += side)
                g->dsp.h264_quarter_store[index][(fx >> 2) + fy](&tmp[j * ww + i], &window[(j + 2) * ww + i + 2], ww);
        for (int j = 0; j < h; j++) std::memcpy(&out[j * w], &tmp[j * ww], w);
        return out;
    }
    // The horizontal pass covers h + 5 rows because the vertical one reads two above and three
    // below. Clipping to 8 bits between the passes is part of the expected result, so keeping more
    // precision here would change it.
    std::vector<int> horizontal(size_t(w) * wh);
    for (int j = 0; j < wh; j++)
        for (int i = 0; i < w; i++) {
            int s[6];
            for (int k = 0; k < 6; k++) s[k] = window[j * ww + i + k];
            horizontal[j * w + i] = clip(blend(s, fx));
        }
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            int s[6];
            for (int k = 0; k < 6; k++) s[k] = horizontal[(j + k) * w + i];
            out[j * w + i] = clip(blend(s, fy));
        }
    return out;
}

TEST(GlimmerMotionTest, BlocksMatchTheInterpolationAtEveryEdge) {
    Fixture f(67, 37, 1, 1, 0);  // odd plane sizes, chroma 33 x 18
    GlimmerState *g = f.g();
    f.fill_reference(0, 9);
    g->reference_count = 1;
    std::mt19937 rng(12);
    const int sizes[][2] = {{2, 2}, {4, 4},   {8, 8},   {16, 16}, {32, 32}, {8, 16}, {16, 8}, {4, 2},
                            {2, 4}, {32, 16}, {16, 32}, {3, 5},   {12, 12}, {6, 8},  {32, 9}, {1, 7}};
    std::vector<uint8_t> scratch(size_t(g->current_picture.line_sizes[0]) * 40 + 16);
    int checked = 0;
    for (int vector_scale : {2, 4}) {
        g->vector_scale = vector_scale;
        for (int p = 0; p < 3; p++) {
            const int pw = f.plane_width(p), ph = f.plane_height(p), line = g->current_picture.line_sizes[p];
            for (const auto &s : sizes) {
                const int w = s[0], h = s[1];
                for (int trial = 0; trial < 40; trial++) {
                    GlimmerBlock b{};
                    // At vector_scale 4 the luma factor is 8, so a component of 80 moves the block
                    // 40 samples, more than the 37 rows of the plane.
                    b.mv_x = int16_t(int(rng() % 161) - 80);
                    b.mv_y = int16_t(int(rng() % 161) - 80);
                    // Luma factors of 4 and 8 and the chroma factor of 4 land on the quarter grid
                    // anyway. This matters for chroma at vector_scale 2, where an odd component
                    // such as 5 gives 10 sixteenths and leads the reference to the two blends.
                    if (trial % 4 == 0) b.mv_x = int16_t(b.mv_x & ~1), b.mv_y = int16_t(b.mv_y & ~1);  // quarter grid
                    const int x = int(rng() % (pw + 8)) - 4, y = int(rng() % (ph + 8)) - 4;
                    std::vector<uint8_t> dst(size_t(line) * h, 0);
                    glimmer_predict_block(g, dst.data(), scratch.data(), line, x, y, w, h, &b, p, pw, ph);
                    const auto expected =
                        reference_block(g, g->reference_pictures[0].planes[p], line, pw, ph, x, y, w, h, b, p);
                    for (int j = 0; j < h; j++)
                        ASSERT_EQ(0, std::memcmp(&dst[j * line], &expected[j * w], w))
                            << "plane " << p << " " << w << "x" << h << " at " << x << "," << y << " mv " << b.mv_x
                            << "," << b.mv_y << " scale " << vector_scale << " row " << j;
                    checked++;
                }
            }
        }
    }
    // 2 scales, 3 planes, 16 sizes and 40 trials make 3840 checks; the bound catches loops cut
    // down by mistake.
    EXPECT_GT(checked, 3000);
}

// A plane narrower than a block plus the filter margin is never read in
// place: the guard bytes around it (0xEE) must not reach the prediction.
TEST(GlimmerMotionTest, NarrowPlanesAreReadOnlyInside) {
    Fixture f(16, 16, 1, 1, 0);  // chroma planes of 8 x 8
    GlimmerState *g = f.g();
    f.fill_reference(0, 3);
    g->reference_count = 1;
    const int line = g->current_picture.line_sizes[1];
    std::vector<uint8_t> scratch(size_t(line) * 40 + 16);
    // With its filter margin an 8 x 8 block spans 13 x 13 samples, so the window overhangs the 8 x
    // 8 plane at every vector.
    for (int mv = -12; mv <= 12; mv++) {
        GlimmerBlock b{};
        b.mv_x = int16_t(mv * 4);
        b.mv_y = int16_t(mv * 3);
        std::vector<uint8_t> dst(size_t(line) * 8, 0);
        glimmer_predict_block(g, dst.data(), scratch.data(), line, 0, 0, 8, 8, &b, 1, 8, 8);
        const auto expected = reference_block(g, g->reference_pictures[0].planes[1], line, 8, 8, 0, 0, 8, 8, b, 1);
        for (int j = 0; j < 8; j++) ASSERT_EQ(0, std::memcmp(&dst[j * line], &expected[j * 8], 8)) << mv;
    }
}

TEST(GlimmerMotionTest, IntraBlocksFillTheirColourWhateverTheVector) {
    Fixture f(64, 64, 1, 1, 0);
    GlimmerState *g = f.g();
    GlimmerBlock b{};
    b.kind = GLIMMER_BLOCK_INTRA;
    b.mv_x = 999;
    // The three colours differ, so filling a plane with another plane's colour fails the test.
    b.colour[0] = 17, b.colour[1] = 200, b.colour[2] = 3;
    std::vector<uint8_t> dst(size_t(f.line) * 16), scratch(size_t(f.line) * 40);
    for (int p = 0; p < 3; p++) {
        glimmer_predict_block(g, dst.data(), scratch.data(), f.line, 5, 5, 16, 16, &b, p, 64, 64);
        for (int j = 0; j < 16; j++)
            for (int i = 0; i < 16; i++) ASSERT_EQ(dst[j * f.line + i], b.colour[p]);
    }
}

// The half-sample kit entries interpolate with the six-tap filter.
TEST(GlimmerMotionTest, HalfSampleRoutinesAreTheSixTapBlend) {
    DspKit kit{};
    glimmer_install_motion_routines(&kit);
    const int line = 64;
    std::vector<uint8_t> src(size_t(line) * 64);
    std::mt19937 rng(2);
    for (auto &v : src) v = uint8_t(rng());
    for (int size : {16, 8})
        for (int pos = 0; pos < 4; pos++) {
            // Bit 0 of the position asks for a horizontal half sample and bit 1 for a vertical
            // one, so position 3 is the centre of four samples.
            const int fx = pos & 1 ? 8 : 0, fy = pos & 2 ? 8 : 0;
            std::vector<uint8_t> dst(size_t(line) * size);
            // Starting at row and column 10 keeps the taps, from 2 before to 3 after, inside the
            // 64 x 64 source: a 16-sample block reads rows 8 to 28.
            const uint8_t *at = &src[10 * line + 10];
            kit.half_pel_store[size == 16 ? 0 : 1][pos](dst.data(), at, line, size);
            // Compares the function pointers themselves: both tables must hold the same routine,
            // so the truncating entry rounds like the other.
            EXPECT_EQ(kit.half_pel_store[size == 16 ? 0 : 1][pos],
                      kit.half_pel_store_truncating[size == 16 ? 0 : 1][pos]);
            for (int j = 0; j < size; j++)
                for (int i = 0; i < size; i++) {
                    int col[6];
                    for (int k = 0; k < 6; k++) {
                        int s[6];
                        for (int t = 0; t < 6; t++) s[t] = at[(j + k - 2) * line + i + t - 2];
                        col[k] = clip(blend(s, fx));
                    }
                    ASSERT_EQ(dst[j * line + i], clip(blend(col, fy))) << size << " " << pos;
                }
        }
}

}  // namespace
