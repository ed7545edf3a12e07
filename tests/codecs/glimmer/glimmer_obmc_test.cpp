// Glimmer's overlapped-block prediction against a direct evaluation of its
// area formula (edge rule, clipping, window quadrants) at odd sizes, one
// block wide and at both block depths, in the encoder's adding and
// subtracting modes and the decoder's pool mode; the windows' weights; and
// the intra colour estimate, whose sums must not wrap.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/glimmer/glimmer_block.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "codecs/glimmer/glimmer_state.h"
#include "signal_fixture_helpers.h"

namespace {

using namespace glimmer_signal_test;

uint8_t clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The four quadrants of a window, b samples apart, are the weights that four overlapping blocks
// give to one sample. A total of 256 lets the shift by 8 bring a flat area back to its own value.
// For index 1, b is 8 and K is 16, so entries 0, 8, 128 and 136 are added.
TEST(GlimmerObmcTest, QuadrantWeightsAddUpTo256) {
    for (int index = 0; index < 4; index++) {
        const int b = 16 >> index, K = 2 * b;
        const uint8_t *w = glimmer_obmc_window(index);
        for (int j = 0; j < b; j++)
            for (int i = 0; i < b; i++)
                ASSERT_EQ(w[j * K + i] + w[j * K + i + b] + w[(j + b) * K + i] + w[(j + b) * K + i + b], 256)
                    << index << " " << i << "," << j;
    }
}

// P + r of every sample of the plane, area by area as the formula says.
std::vector<int> reference_plane(GlimmerState *g, int p, const std::vector<int32_t> &residual) {
    // Block side b and the window index must move together, as the window is 2 * b wide: chroma at
    // depth 1 has b = 8 >> 1 = 4 and index 2, which is 16 >> 2 = 4.
    const int depth = g->block_depth, b = (p ? 8 : 16) >> depth, K = 2 * b;
    const int NX = g->block_columns << depth, NY = g->block_rows << depth;
    const int W = g->planes[p].width, H = g->planes[p].height, L = g->current_picture.line_sizes[p];
    const uint8_t *window = glimmer_obmc_window(depth + (p ? 1 : 0));
    // -1 marks a sample that no area has written yet, which the overlap check below relies on.
    std::vector<int> out(size_t(W) * H, -1);
    std::vector<uint8_t> pred[4], scratch(size_t(L) * 40 + 16);
    for (auto &v : pred) v.assign(size_t(L) * 16, 0);
    // Areas are centred on block corners, not on blocks, so there is one more of them than blocks
    // in each direction.
    for (int n = 0; n <= NY; n++)
        for (int m = 0; m <= NX; m++) {
            int c[4][2] = {{m - 1, n - 1}, {m, n - 1}, {m - 1, n}, {m, n}};  // lt, rt, lb, rb
            // A block missing at an edge is replaced by its neighbour across the corner, first by
            // column and then by row. At m = 0, n = 0 the column step leaves the upper pair still
            // outside, and the row step then copies the lower pair over it, so all four become
            // block (0, 0).
            if (m - 1 < 0) {
                std::memcpy(c[0], c[1], sizeof c[0]);
                std::memcpy(c[2], c[3], sizeof c[0]);
            } else if (m >= NX) {
                std::memcpy(c[1], c[0], sizeof c[0]);
                std::memcpy(c[3], c[2], sizeof c[0]);
            }
            if (n - 1 < 0) {
                std::memcpy(c[0], c[2], sizeof c[0]);
                std::memcpy(c[1], c[3], sizeof c[0]);
            } else if (n >= NY) {
                std::memcpy(c[2], c[0], sizeof c[0]);
                std::memcpy(c[3], c[1], sizeof c[0]);
            }
            int x = m * b - b / 2, y = n * b - b / 2, wx = 0, wy = 0;
            // The far edges are taken before a negative start is moved to 0. With b = 16 and m =
            // 0, x is -8 and x1 is 8, so the area keeps 8 columns and wx = 8 skips the window's
            // cut-off half; clamping x first would give 16.
            const int x1 = std::min(x + b, W), y1 = std::min(y + b, H);
            if (x < 0) wx = -x, x = 0;
            if (y < 0) wy = -y, y = 0;
            // The block grid can reach past the plane, and such areas have nothing to predict.
            if (x1 <= x || y1 <= y) continue;
            for (int k = 0; k < 4; k++)
                glimmer_predict_block(g, pred[k].data(), scratch.data(), L, x, y, x1 - x, y1 - y,
                                      &g->blocks[c[k][1] * NX + c[k][0]], p, W, H);
            for (int j = 0; j < y1 - y; j++)
                for (int i = 0; i < x1 - x; i++) {
                    const int t = (wy + j) * K + wx + i, o = j * L + i;
                    // The lower right block pairs with the window's first quadrant and the upper
                    // left with its last, because each window is centred on its own block and this
                    // area touches the block's opposite side.
                    const int P = window[t] * pred[3][o] + window[t + b] * pred[2][o] + window[t + b * K] * pred[1][o] +
                                  window[t + b * K + b] * pred[0][o];
                    int &dst = out[(y + j) * W + x + i];
                    EXPECT_EQ(dst, -1) << "areas overlap";
                    dst = P + residual[(y + j) * W + x + i];
                }
        }
    return out;
}

struct Case {
    int w, h, depth;
};

TEST(GlimmerObmcTest, AreasFollowTheirFormulaInEveryMode) {
    // The 13-wide picture is narrower than one 16-sample block, so left and right edge rules act
    // on the same block column.
    const Case cases[] = {{13, 21, 0}, {64, 64, 0}, {67, 37, 1}, {90, 50, 0}, {33, 17, 1}};
    for (const Case &c : cases) {
        Fixture f(c.w, c.h, 1, 1, c.depth);
        GlimmerState *g = f.g();
        f.fill_reference(0, 5);
        f.fill_reference(1, 6);
        g->reference_count = 2;
        std::mt19937 rng(unsigned(c.w + c.h * 7));
        f.random_blocks(rng, 30, 2);
        for (int p = 0; p < 3; p++) {
            const int W = f.plane_width(p), H = f.plane_height(p), line = g->current_picture.line_sizes[p];
            std::vector<int32_t> residual(size_t(W) * H);
            // Residuals share the prediction's scale of 256 per grey level, so 4000 is about 15.6
            // levels.
            for (auto &r : residual) r = int(rng() % 8001) - 4000;
            const auto expected = reference_plane(g, p, residual);
            for (int v : expected) ASSERT_GE(v, -100000) << "a sample belongs to no area";

            // Adding mode: pixels of the prediction plus the residual.
            std::vector<uint8_t> pixels(size_t(line) * H, 0);
            GlimmerAreaTarget add{nullptr, residual.data(), W, pixels.data(), line};
            ASSERT_EQ(glimmer_predict_plane(g, p, GlimmerAreaAdd, add), 0);
            // Subtracting mode: the residual less the prediction.
            auto subtracted = residual;
            // Works on a copy because this mode overwrites the residual it is given, and the
            // decoder mode below still needs the original.
            GlimmerAreaTarget sub{nullptr, subtracted.data(), W, nullptr, 0};
            ASSERT_EQ(glimmer_predict_plane(g, p, GlimmerAreaSubtract, sub), 0);
            // Decoder mode: through the kit slot on pool lines.
            std::vector<uint8_t> decoded(size_t(line) * H, 0);
            GlimmerAreaTarget dec{&g->line_pool, nullptr, 0, decoded.data(), line};
            const int nx = g->block_columns << c.depth, ny = g->block_rows << c.depth;
            for (int n = 0; n <= ny; n++) {
                const int b = (p ? 8 : 16) >> c.depth;
                for (int y = std::max(0, n * b - b / 2); y < std::min(H, n * b + b / 2); y++) {
                    int32_t *row = glimmer_line_pool_fetch(&g->line_pool, y);
                    ASSERT_NE(row, nullptr);
                    std::memcpy(row, &residual[y * W], sizeof(int32_t) * W);
                }
                for (int m = 0; m <= nx; m++) ASSERT_EQ(glimmer_predict_area(g, m, n, p, GlimmerAreaDecode, dec), 0);
                glimmer_line_pool_flush(&g->line_pool);
            }
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const int e = expected[y * W + x];
                    ASSERT_EQ(pixels[y * line + x], clip((e + 128) >> 8))
                        << c.w << "x" << c.h << " p" << p << " " << x << "," << y;
                    ASSERT_EQ(decoded[y * line + x], clip((e + 128) >> 8)) << x << "," << y;
                    // As e is P + r, 2 * r - e is r - P. With P = 25600 and r = 1000, e is 26600
                    // and the result is -24600; the pixel modes round the same e to 104.
                    ASSERT_EQ(subtracted[y * W + x], 2 * residual[y * W + x] - e) << x << "," << y;
                }
        }
    }
}

// The least-squares colour of an intra block: flat surroundings of the
// source's own colour give that colour back, and a bright source over dark
// neighbours must reach 255 even though its weighted sums pass 2^31.
TEST(GlimmerObmcTest, IntraColourEstimateFitsTheSource) {
    // Block (0, 0) brings in the edge rule, and (3, 2) is the last of the 4 x 3 blocks of 16
    // samples in a 64 x 48 picture. With dark neighbours the block alone must explain the bright
    // source under weights below one, so the fit goes past 255 and has to be held there.
    struct {
        int neighbours, source, bx, by, expected;
    } cases[] = {
        {150, 150, 1, 1, 150}, {150, 150, 0, 0, 150}, {40, 40, 3, 2, 40}, {0, 255, 1, 1, 255}, {0, 255, 0, 0, 255},
    };
    for (const auto &c : cases) {
        Fixture f(64, 48, 1, 1, 0);
        GlimmerState *g = f.g();
        PictureMemory source;
        source.attach(&g->input_pictures[1], 64, 48, f.line, 0);
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < f.plane_height(p); y++)
                std::memset(g->input_pictures[1].planes[p] + y * g->input_pictures[1].line_sizes[p], c.source,
                            f.plane_width(p));
        const int n = g->block_columns * g->block_rows;
        // The block under test gets the neighbours' colour too, so an estimate that merely
        // returned the stored colour would fail in the 0 and 255 cases.
        for (int i = 0; i < n; i++) {
            g->blocks[i] = GlimmerBlock{};
            g->blocks[i].kind = GLIMMER_BLOCK_INTRA;
            for (int p = 0; p < 3; p++) g->blocks[i].colour[p] = uint8_t(c.neighbours);
        }
        for (int p = 0; p < 3; p++)
            EXPECT_NEAR(glimmer_estimate_block_colour(g, c.bx, c.by, p), c.expected, 2)
                << c.neighbours << " " << c.source << " plane " << p;
        // Checked after all three estimates, since the other blocks' predictions must not inherit
        // a trial value left in the grid.
        EXPECT_EQ(g->blocks[c.by * g->block_columns + c.bx].colour[0], c.neighbours) << "the block is restored";
    }
}

}  // namespace
