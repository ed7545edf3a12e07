// Loop and deblocking filters against references written from the standards:
// the H.261 loop filter (ITU-T H.261 3.2.3), the H.263 deblocking filter
// (ITU-T H.263 Annex J, with Table J.2) and the H.264 edge filters (ITU-T
// H.264 8.7.2, with the boundary strength of 8.7.2.1 and Tables 8-16 and
// 8-17). Planes are exactly as large as the samples a filter may touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/dsp_kit.h"
#include "dsp/dsp_tables.h"
#include "dsp/loop_filters.h"

namespace {

// A block of samples addressed by row and column whichever way its stride runs. origin points into
// this object's own storage, so a copied Plane would still point into the source's buffer, and
// resizing storage could leave origin dangling. Tests that need a duplicate copy the contents of
// storage between planes of equal size instead.
struct Plane {
    std::vector<uint8_t> storage;
    uint8_t *origin;
    int stride;
    int rows, cols;

    // With a negative stride, row 0 is the last row in memory and later rows lie at lower
    // addresses. For 4 rows of 8, origin is storage + 24 and stride is -8, so at(3, 0) is
    // storage[0]. The initialisers rely on storage being declared before origin, since members are
    // built in declaration order.
    Plane(int rows_, int cols_, bool negative)
        : storage(static_cast<size_t>(rows_ * cols_)),
          origin(storage.data() + (negative ? (rows_ - 1) * cols_ : 0)),
          stride(negative ? -cols_ : cols_),
          rows(rows_),
          cols(cols_) {}
    uint8_t &at(int y, int x) { return origin[y * stride + x]; }
};

int clip1(int v) { return std::clamp(v, 0, 255); }
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

class LoopFilterTest : public ::testing::Test {
protected:
    // The seed is fixed and gtest builds a new fixture for each test, so a test draws the same
    // samples on every run, whichever other tests run before it. A reported trial number can
    // therefore be reproduced. Adding or removing a draw changes all the later trials of that
    // test.
    std::mt19937 rng{7110};

    // A sample near black, near white or anywhere.
    int sample() {
        switch (rng() % 3) {
        case 0: return static_cast<int>(rng() % 6);
        case 1: return 250 + static_cast<int>(rng() % 6);
        default: return static_cast<int>(rng() % 256);
        }
    }
};

// ---- H.261 ------------------------------------------------------------------------

// 3.2.3: separable [1/4 1/2 1/4] taps, [0 1 0] where a tap would leave the
// block; full precision, rounded to the nearest integer with halves rounded up.
void reference_h261(const int in[8][8], int out[8][8]) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int sum = 0;  // in sixteenths
            for (int i = -1; i <= 1; i++)
                for (int j = -1; j <= 1; j++) {
                    // The two weights of each direction's taps sum to 4, so the products sum to 16
                    // over the window. An inner sample has 4 at the centre, 2 at the sides and 1
                    // at the corners. On a border row the vertical taps are 0 4 0, which leaves
                    // only the horizontal smoothing, and a corner of the block gets 16 times
                    // itself and so stays as it is.
                    int wy = (y == 0 || y == 7) ? (i == 0 ? 4 : 0) : (i == 0 ? 2 : 1);
                    int wx = (x == 0 || x == 7) ? (j == 0 ? 4 : 0) : (j == 0 ? 2 : 1);
                    // The weight test also guards the read: on the border the neighbour outside
                    // the block has weight 0, and in[-1] or in[8] must not be touched.
                    if (wy && wx) sum += wy * wx * in[y + i][x + j];
                }
            out[y][x] = (sum + 8) / 16;  // sum / 16 rounded half up (no value is negative)
        }
}

TEST_F(LoopFilterTest, H261MatchesTheStandard) {
    for (int trial = 0; trial < 300; trial++) {
        for (bool negative : {false, true}) {
            Plane p(8, 8, negative);
            int in[8][8], out[8][8];
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // Trial 0 is all white, which must stay 255 and not overflow. Trial 1 is a
                    // checkerboard of 0 and 255: away from the four corners each sum is 8 * 255 =
                    // 2040 sixteenths, exactly 127.5, so each of those samples must round up to
                    // 128. The other trials are random.
                    in[y][x] = trial == 0 ? 255 : trial == 1 ? ((x + y) & 1) * 255 : sample();
                    p.at(y, x) = static_cast<uint8_t>(in[y][x]);
                }
            // The reference works from the copy in in[][], because the filter under test
            // overwrites the plane in place.
            reference_h261(in, out);
            dsp_h261_smooth_block(p.origin, p.stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) ASSERT_EQ(p.at(y, x), out[y][x]) << trial << " " << y << "," << x;
        }
    }
}

TEST_F(LoopFilterTest, H261SingleBrightSample) {
    Plane p(8, 8, false);
    std::memset(p.storage.data(), 0, 64);
    p.at(3, 3) = 255;
    p.at(0, 0) = 200;  // a corner keeps its value (only its neighbours along the border spread)
    dsp_h261_smooth_block(p.origin, p.stride);
    // The weights give 255 * 4 = 1020 sixteenths at the centre, 510 beside it and 255 diagonally.
    // With 8 added and divided by 16 these are 64, 32 and 16. Rounding after the first pass as
    // well could shift such values, so they pin down the single rounding at the end.
    EXPECT_EQ(p.at(3, 3), 64);
    for (auto [y, x] : {std::pair{2, 3}, {4, 3}, {3, 2}, {3, 4}}) EXPECT_EQ(p.at(y, x), 32);
    for (auto [y, x] : {std::pair{2, 2}, {2, 4}, {4, 2}, {4, 4}}) EXPECT_EQ(p.at(y, x), 16);
    EXPECT_EQ(p.at(0, 0), 200);
    // Two samples away lies outside the three-tap window. A filter that read its own output while
    // working in place could carry brightness this far.
    EXPECT_EQ(p.at(5, 3), 0);
    EXPECT_EQ(p.at(3, 5), 0);
}

// ---- H.263 Annex J ----------------------------------------------------------------

// Table J.2: STRENGTH for QUANT 1..31.
const int table_j2[32] = {0, 1, 1, 2, 2, 3, 3, 4,  4,  4,  5,  5,  6,  6,  7,  7,
                          7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};

int up_down_ramp(int x, int strength) {
    // Passes x unchanged up to the strength, then falls back to 0 at twice the strength, so that
    // small steps are smoothed and large ones, likely real edges in the picture, are kept. At
    // strength 4, 3 gives 3, 5 gives 5 - 2 = 3, and 8 or more gives 0.
    return sign(x) * std::max(0, std::abs(x) - std::max(0, 2 * (std::abs(x) - strength)));
}

// J.3: A B | C D across the edge; "/" divides with truncation towards zero.
void reference_h263(int &a, int &b, int &c, int &d, int quant) {
    const int strength = table_j2[quant];
    const int delta = (a - 4 * b + 4 * c - d) / 8;
    const int d1 = up_down_ramp(delta, strength);
    const int limit = std::abs(d1 / 2);
    // The outer samples move by at most half of what the inner ones do. d2 is also no more than a
    // quarter of a - d and has its sign, so a and d only move towards each other. That is why a1
    // and d_1 need no clipping, while b and c do.
    const int d2 = std::clamp((a - d) / 4, -limit, limit);
    const int a1 = a - d2, b1 = clip1(b + d1), c1 = clip1(c - d1), d_1 = d + d2;
    // The parameters are references, so they are written only after all four results have been
    // computed from the unfiltered samples.
    a = a1, b = b1, c = c1, d = d_1;
}

TEST_F(LoopFilterTest, H263StrengthTable) {
    for (int q = 0; q < 32; q++) EXPECT_EQ(dsp_h263_loop_filter_strength[q], table_j2[q]) << q;
}

// The filtered samples lie across the edge at distance 0..3 (A..D); the
// planes hold exactly those four lines of eight samples.
TEST_F(LoopFilterTest, H263MatchesAnnexJ) {
    DspKit kit{};
    dsp_kit_init_filters(&kit, nullptr);
    for (bool vertical_edge : {false, true}) {
        for (int trial = 0; trial < 2000; trial++) {
            // Odd and even trials alternate the sign of the stride while QUANT runs through 1..31.
            // As 31 is odd, each QUANT meets both signs.
            const int quant = 1 + trial % 31;
            const bool negative = trial & 1;
            Plane p(vertical_edge ? 8 : 4, vertical_edge ? 4 : 8, negative);
            // Sample i across the edge on line k, for either edge direction. A vertical edge has
            // its four samples in a row, a horizontal edge in a column, so one set of loops fills
            // and checks both.
            auto line = [&](int k, int i) -> uint8_t & { return vertical_edge ? p.at(k, i) : p.at(i, k); };
            int expected[8][4];
            for (int k = 0; k < 8; k++) {
                // Mostly small steps, so that the ramp's every branch is reached.
                int base = sample(), step = static_cast<int>(rng() % 61) - 30;
                for (int i = 0; i < 4; i++) {
                    int v = trial % 5 == 0 ? sample()
                                           : clip1(base + (i >= 2 ? step : 0) + static_cast<int>(rng() % 5) - 2);
                    line(k, i) = static_cast<uint8_t>(v);
                    expected[k][i] = v;
                }
                // expected starts as a copy of the line and is filtered in place through the
                // references. The plane itself stays unfiltered until all eight lines are ready,
                // since one call to the filter covers them all.
                reference_h263(expected[k][0], expected[k][1], expected[k][2], expected[k][3], quant);
            }
            // The filter's pointer is C (q0) of the first line.
            uint8_t *q0 = vertical_edge ? &p.at(0, 2) : &p.at(2, 0);
            (vertical_edge ? kit.h263_deblock_vertical_edge : kit.h263_deblock_horizontal_edge)(q0, p.stride, quant);
            for (int k = 0; k < 8; k++)
                for (int i = 0; i < 4; i++)
                    ASSERT_EQ(line(k, i), expected[k][i])
                        << (vertical_edge ? "vertical" : "horizontal") << " trial " << trial << " line " << k;
        }
    }
}

TEST_F(LoopFilterTest, H263PartExample) {
    // p1 = p0 = 100, q0 = q1 = 108 at strength 4 (QUANT 7).
    Plane p(8, 4, false);
    for (int k = 0; k < 8; k++) {
        p.at(k, 0) = p.at(k, 1) = 100;
        p.at(k, 2) = p.at(k, 3) = 108;
    }
    // Here delta = (100 - 400 + 432 - 108) / 8 = 3, which is below the strength and so passes the
    // ramp. The inner samples move by 3. The outer ones would move by 8 / 4 = 2 but are limited to
    // 3 / 2 = 1, giving 101, 103, 105, 107.
    dsp_h263_deblock_vertical(&p.at(0, 2), p.stride, 7);
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(p.at(k, 0), 101);
        EXPECT_EQ(p.at(k, 1), 103);
        EXPECT_EQ(p.at(k, 2), 105);
        EXPECT_EQ(p.at(k, 3), 107);
    }
}

// ---- H.264 8.7 ----------------------------------------------------------------------

// Table 8-16: alpha' by indexA and beta' by indexB (8-bit samples).
const int table_alpha[52] = {0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  4,  4,
                             5,  6,  7,  8,  9,  10, 12,  13,  15,  17,  20,  22,  25,  28,  32,  36, 40, 45,
                             50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const int table_beta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                            2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                            11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Table 8-17: tC0' by indexA for bS = 1, 2, 3.
const int table_tc0[52][3] = {
    {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},
    {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 1},
    {0, 0, 1},  {0, 0, 1},   {0, 0, 1},   {0, 1, 1},   {0, 1, 1},    {1, 1, 1},    {1, 1, 1},   {1, 1, 1},  {1, 1, 1},
    {1, 1, 2},  {1, 1, 2},   {1, 1, 2},   {1, 1, 2},   {1, 2, 3},    {1, 2, 3},    {2, 2, 3},   {2, 2, 4},  {2, 3, 4},
    {2, 3, 4},  {3, 3, 5},   {3, 4, 6},   {3, 4, 6},   {4, 5, 7},    {4, 5, 8},    {4, 6, 9},   {5, 7, 10}, {6, 8, 11},
    {6, 8, 13}, {7, 10, 14}, {8, 11, 16}, {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

// What 8.7.2.1 looks at for the blocks holding p0 and q0 (frame pictures, no
// mixed edges, no SP/SI slices).
struct BlockSide {
    bool intra;         // in an intra-coded macroblock
    bool coefficients;  // its transform block has non-zero coefficients
    // Only compared for equality, so any numbering works as long as the same picture has the same
    // number on both sides.
    int reference;      // reference picture
    int mv_x, mv_y;     // in quarter luma samples
};

// The order of the tests matters, as the first condition met decides and the strengths fall from 4
// to 0. An intra block with coefficients must give 3 or 4, never 2. Motion counts from a
// difference of 4 quarter samples, one whole luma sample, in either direction: vectors 0 and 3
// apart give 0, 0 and 4 give 1.
int boundary_strength(const BlockSide &p, const BlockSide &q, bool macroblock_edge) {
    if ((p.intra || q.intra) && macroblock_edge) return 4;
    if (p.intra || q.intra) return 3;
    if (p.coefficients || q.coefficients) return 2;
    if (p.reference != q.reference || std::abs(p.mv_x - q.mv_x) >= 4 || std::abs(p.mv_y - q.mv_y) >= 4) return 1;
    return 0;
}

// 8.7.2.3 / 8.7.2.4 on one line of samples p[0..3] | q[0..3], with the
// thresholds and (bS below 4) the clipping value given.
void reference_h264_line(int p[4], int q[4], int bs, int alpha, int beta, int tc0, bool chroma) {
    // All comparisons are strict, so an alpha or beta of 0, as the tables hold for indices below
    // 16, switches the filter off even for a flat line.
    const bool filter = bs != 0 && std::abs(p[0] - q[0]) < alpha && std::abs(p[1] - p[0]) < beta &&
                        std::abs(q[1] - q[0]) < beta;
    if (!filter) return;
    // The unfiltered values are kept aside because later formulas need them after p[0] and q[0]
    // have been overwritten.
    const int p0 = p[0], p1 = p[1], p2 = p[2], q0 = q[0], q1 = q[1], q2 = q[2];
    if (bs < 4) {
        const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
        // In luma, each side that is smooth up to its third sample widens the clipping range by
        // one. Chroma adds a fixed one and does not depend on p2 or q2, which its callers leave at
        // 0.
        const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
        const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
        p[0] = clip1(p0 + delta);
        q[0] = clip1(q0 - delta);
        // The second sample is changed only on a smooth side, and it is clipped with tc0, not the
        // wider tc. For 100 100 100 | 104 104 104 with tc0 = 2, delta is (16 - 4 + 4) >> 3 = 2, so
        // p0 becomes 102, and p1 moves by (100 + 102 - 200) >> 1 = 1 to 101.
        if (!chroma && ap < beta) p[1] = p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0);
        if (!chroma && aq < beta) q[1] = q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0);
    } else if (chroma) {
        p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
        q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    } else {
        const int p3 = p[3], q3 = q[3];
        // The long filters need a step well below alpha: with alpha = 20 it must be under 5 + 2 =
        // 7. Each side then decides by its own smoothness, so one side may have three samples
        // changed while the other has only the one at the edge.
        const bool near = std::abs(p0 - q0) < (alpha >> 2) + 2;
        if (near && std::abs(p2 - p0) < beta) {
            p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
            p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
            p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
        } else {
            p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
        }
        if (near && std::abs(q2 - q0) < beta) {
            q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
            q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
            q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
        } else {
            q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
        }
    }
}

void reference_h264(int p[4], int q[4], int bs, int index_a, int index_b, bool chroma) {
    // The clipping table has columns for strengths 1 to 3 only. Strengths 0 and 4 must not reach
    // the bs - 1 index, and they do not use tc0, so 0 is passed for them.
    reference_h264_line(p, q, bs, table_alpha[index_a], table_beta[index_b],
                        bs > 0 && bs < 4 ? table_tc0[index_a][bs - 1] : 0, chroma);
}

enum class EdgeKind { Luma, LumaIntra, Chroma, ChromaIntra };

// One slot of the kit and how to call it. Exactly one of the two member pointers is set, and kind
// must agree with it: the tests choose the call by kind, and going through the null one is
// undefined behaviour.
struct H264Case {
    const char *name;
    EdgeKind kind;
    bool vertical_edge;
    H264DeblockRoutine DspKit::*normal;
    H264DeblockIntraRoutine DspKit::*intra;
};

const H264Case h264_cases[] = {
    {"luma horizontal", EdgeKind::Luma, false, &DspKit::h264_deblock_luma_horizontal_edge, nullptr},
    {"luma vertical", EdgeKind::Luma, true, &DspKit::h264_deblock_luma_vertical_edge, nullptr},
    {"luma intra horizontal", EdgeKind::LumaIntra, false, nullptr, &DspKit::h264_deblock_luma_intra_horizontal_edge},
    {"luma intra vertical", EdgeKind::LumaIntra, true, nullptr, &DspKit::h264_deblock_luma_intra_vertical_edge},
    {"chroma horizontal", EdgeKind::Chroma, false, &DspKit::h264_deblock_chroma_horizontal_edge, nullptr},
    {"chroma vertical", EdgeKind::Chroma, true, &DspKit::h264_deblock_chroma_vertical_edge, nullptr},
    {"chroma intra horizontal", EdgeKind::ChromaIntra, false, nullptr,
     &DspKit::h264_deblock_chroma_intra_horizontal_edge},
    {"chroma intra vertical", EdgeKind::ChromaIntra, true, nullptr, &DspKit::h264_deblock_chroma_intra_vertical_edge},
};

TEST_F(LoopFilterTest, H264MatchesTheStandard) {
    DspKit kit{};
    dsp_kit_init_filters(&kit, nullptr);
    for (const H264Case &c : h264_cases) {
        const bool luma = c.kind == EdgeKind::Luma || c.kind == EdgeKind::LumaIntra;
        const bool intra = c.kind == EdgeKind::LumaIntra || c.kind == EdgeKind::ChromaIntra;
        // depth is how many samples on each side the filter reads: the strong luma filter goes as
        // far as p3 and q3, the normal one to p2 and q2, chroma to p1 and q1. An edge has four
        // segments, each with its own strength, so a segment is 4 lines in luma and 2 in chroma.
        const int length = luma ? 16 : 8, depth = intra && luma ? 4 : (luma ? 3 : 2), per_segment = luma ? 4 : 2;
        int filtered = 0;
        for (int trial = 0; trial < 3000; trial++) {
            // Quantisers and offsets give indexA and indexB (8.7.2.2).
            const int qp_p = static_cast<int>(rng() % 52), qp_q = static_cast<int>(rng() % 52);
            // Even offsets from -12 to 12. Added to the average quantiser they can leave 0..51,
            // the size of the tables, hence the clamping of both indices below.
            const int offset_a = 2 * (static_cast<int>(rng() % 13) - 6),
                      offset_b = 2 * (static_cast<int>(rng() % 13) - 6);
            const int qp_av = (qp_p + qp_q + 1) >> 1;
            const int index_a = std::clamp(qp_av + offset_a, 0, 51), index_b = std::clamp(qp_av + offset_b, 0, 51);

            // Strengths per segment from the two blocks beside it. Intra edges are
            // macroblock edges for the strong filters and internal edges otherwise.
            int bs[4];
            for (int s = 0; s < 4; s++) {
                BlockSide sp{}, sq{};
                // For the strong filters both blocks are intra on a macroblock edge, so all four
                // strengths are 4. Otherwise edge is false and the strength cannot exceed 3: intra
                // on the p side gives 3 about once in eight, and the coefficients, references and
                // vectors spread the rest over 0 to 2.
                bool edge = intra;
                sp.intra = edge || rng() % 8 == 0;
                sq.intra = edge;
                sp.coefficients = rng() % 3 == 0;
                sq.coefficients = rng() % 3 == 0;
                sp.reference = static_cast<int>(rng() % 2);
                sq.reference = static_cast<int>(rng() % 2);
                sp.mv_x = static_cast<int>(rng() % 9);
                // Only one component is drawn for each block and the others stay 0, so the
                // differences are 0..8 in both directions and fall on either side of the limit of
                // 4.
                sq.mv_y = static_cast<int>(rng() % 9);
                bs[s] = boundary_strength(sp, sq, edge);
            }

            const bool negative = trial & 1;
            Plane p(c.vertical_edge ? length : 2 * depth, c.vertical_edge ? 2 * depth : length, negative);
            // line(k, i): sample k along the edge, i = 0..2*depth-1 across it; the edge lies at i = depth.
            auto line = [&](int k, int i) -> uint8_t & { return c.vertical_edge ? p.at(k, i) : p.at(i, k); };
            std::vector<std::array<int, 8>> expected(length);
            for (int k = 0; k < length; k++) {
                const int base = sample(), step = static_cast<int>(rng() % 41) - 20,
                          noise = 1 + static_cast<int>(rng() % 8);
                for (int i = 0; i < 2 * depth; i++) {
                    // Every seventh trial takes unrelated samples, which mostly fail the
                    // thresholds. The others have two nearly flat sides with a step of at most 20,
                    // so that many lines get past the tests and into the filter formulas.
                    int v = trial % 7 == 0 ? sample()
                                           : clip1(base + (i >= depth ? step : 0) + static_cast<int>(rng() % noise));
                    line(k, i) = static_cast<uint8_t>(v);
                }
                // Zeroed because fewer than four samples may be filled in. The reference copies
                // p[2] and q[2] even for chroma, so they must hold a defined value.
                int ps[4] = {}, qs[4] = {};
                for (int i = 0; i < depth; i++) {
                    // Index 0 is the sample next to the edge on both sides, so the p side is read
                    // backwards. The same mapping is used to put the results back into expected.
                    ps[i] = line(k, depth - 1 - i);
                    qs[i] = line(k, depth + i);
                }
                reference_h264(ps, qs, bs[k / per_segment], index_a, index_b, !luma);
                for (int i = 0; i < depth; i++) {
                    expected[k][depth - 1 - i] = ps[i];
                    expected[k][depth + i] = qs[i];
                }
            }

            // Arguments as the decoder hands them over: alpha, beta, and per
            // segment tc0 (-1 when bS is 0) or the chroma tc0 + 1 (0 when bS is 0).
            const int alpha = table_alpha[index_a], beta = table_beta[index_b];
            int8_t tc[4];
            for (int s = 0; s < 4; s++) {
                // Strength 0 has to become a value that stops the segment, since the filter is not
                // given the strengths. For luma, 0 would not do, because tc0 = 0 is a real case
                // where smooth sides can still allow a change of one. Chroma adds its one here, so
                // there 0 is free to mean no filtering.
                int t = bs[s] && bs[s] < 4 ? table_tc0[index_a][bs[s] - 1] : -1;
                tc[s] = static_cast<int8_t>(luma ? t : t + 1);
            }
            std::vector<uint8_t> before = p.storage;
            uint8_t *q0 = &line(0, depth);
            if (intra)
                (kit.*c.intra)(q0, p.stride, alpha, beta);
            else
                (kit.*c.normal)(q0, p.stride, alpha, beta, tc);
            filtered += p.storage != before;
            for (int k = 0; k < length; k++)
                for (int i = 0; i < 2 * depth; i++)
                    ASSERT_EQ(line(k, i), expected[k][i])
                        << c.name << " trial " << trial << " sample " << k << " at " << i;
        }
        EXPECT_GT(filtered, 300) << c.name;  // the cases reach the filters, not only their tests
    }
}

TEST_F(LoopFilterTest, H264SegmentsLeftAlone) {
    // Samples that pass every test: a small step across the edge.
    auto smooth = [](Plane &p, int depth, int length) {
        for (int k = 0; k < length; k++)
            for (int i = 0; i < 2 * depth; i++) p.at(k, i) = static_cast<uint8_t>(i < depth ? 100 : 104);
    };
    Plane luma(16, 6, false);
    smooth(luma, 3, 16);
    const int8_t luma_tc[4] = {-1, -1, 2, -1};
    dsp_h264_deblock_luma_vertical(&luma.at(0, 3), luma.stride, 20, 6, luma_tc);
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(luma.at(k, 1), k / 4 == 2 ? 101 : 100) << k;  // p1
        EXPECT_EQ(luma.at(k, 2), k / 4 == 2 ? 102 : 100) << k;  // p0
    }

    Plane chroma(8, 4, false);
    smooth(chroma, 2, 8);
    const int8_t chroma_tc[4] = {0, 1, -3, 0};
    dsp_h264_deblock_chroma_vertical(&chroma.at(0, 2), chroma.stride, 20, 6, chroma_tc);
    for (int k = 0; k < 8; k++) EXPECT_EQ(chroma.at(k, 1), k / 2 == 1 ? 101 : 100) << k;

    // |p0 - q0| equal to alpha is not filtered; one less is.
    const int8_t tc[4] = {3, 3, 3, 3};
    Plane edge(6, 16, true);
    for (int k = 0; k < 16; k++)
        for (int i = 0; i < 6; i++) edge.at(i, k) = static_cast<uint8_t>(i < 3 ? 100 : 104);
    std::vector<uint8_t> before = edge.storage;
    dsp_h264_deblock_luma_horizontal(&edge.at(3, 0), edge.stride, 4, 6, tc);
    EXPECT_EQ(edge.storage, before);
    dsp_h264_deblock_luma_horizontal(&edge.at(3, 0), edge.stride, 5, 6, tc);
    EXPECT_NE(edge.storage, before);
}

// The decoder's thresholds stop at 255, but the slots take any int: 256 and
// more pass every difference of 8-bit samples, even 255.
TEST_F(LoopFilterTest, H264ThresholdsAbove255PassEveryDifference) {
    DspKit kit{};
    dsp_kit_init_filters(&kit, nullptr);
    for (const H264Case &c : h264_cases)
        for (const int threshold : {256, 300, 100000}) {
            const bool luma = c.kind == EdgeKind::Luma || c.kind == EdgeKind::LumaIntra;
            const bool intra = c.kind == EdgeKind::LumaIntra || c.kind == EdgeKind::ChromaIntra;
            const int length = luma ? 16 : 8, depth = intra && luma ? 4 : (luma ? 3 : 2);
            const int bs = intra ? 4 : 2, tc0 = 4;
            Plane p(c.vertical_edge ? length : 2 * depth, c.vertical_edge ? 2 * depth : length, false);
            auto line = [&](int k, int i) -> uint8_t & { return c.vertical_edge ? p.at(k, i) : p.at(i, k); };
            std::vector<std::array<int, 8>> expected(length);
            for (int k = 0; k < length; k++) {
                // Samples alternating between 0 and 255 across the edge in
                // every other line: every difference is 255.
                for (int i = 0; i < 2 * depth; i++)
                    line(k, i) = static_cast<uint8_t>(k % 2 ? ((i % 2) ? 255 : 0) : sample());
                int ps[4] = {}, qs[4] = {};
                for (int i = 0; i < depth; i++) {
                    ps[i] = line(k, depth - 1 - i);
                    qs[i] = line(k, depth + i);
                }
                // The thresholds go straight to the line reference, as no table index yields
                // values this large.
                reference_h264_line(ps, qs, bs, threshold, threshold, tc0, !luma);
                for (int i = 0; i < depth; i++) {
                    expected[k][depth - 1 - i] = ps[i];
                    expected[k][depth + i] = qs[i];
                }
            }
            // The reference adds the chroma one itself, while the filter expects it already added,
            // so chroma gets 5 here for a tc0 of 4.
            const int8_t tc[4] = {int8_t(luma ? tc0 : tc0 + 1), int8_t(luma ? tc0 : tc0 + 1),
                                  int8_t(luma ? tc0 : tc0 + 1), int8_t(luma ? tc0 : tc0 + 1)};
            const std::vector<uint8_t> before = p.storage;
            uint8_t *q0 = &line(0, depth);
            if (intra)
                (kit.*c.intra)(q0, p.stride, threshold, threshold);
            else
                (kit.*c.normal)(q0, p.stride, threshold, threshold, tc);
            EXPECT_NE(p.storage, before) << c.name << " " << threshold;
            for (int k = 0; k < length; k++)
                for (int i = 0; i < 2 * depth; i++)
                    ASSERT_EQ(line(k, i), expected[k][i])
                        << c.name << " threshold " << threshold << " sample " << k << " at " << i;
        }
}

TEST_F(LoopFilterTest, H264StrongChromaChangesOnlyTheEdgeSamples) {
    Plane p(4, 8, false);
    for (int x = 0; x < 8; x++) {
        p.at(0, x) = 90;   // p1
        p.at(1, x) = 96;   // p0
        p.at(2, x) = 104;  // q0
        p.at(3, x) = 110;  // q1
    }
    dsp_h264_deblock_chroma_intra_horizontal(&p.at(2, 0), p.stride, 20, 10);
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(p.at(0, x), 90);
        // p0 becomes (180 + 96 + 110 + 2) >> 2 = 97 and q0 becomes (220 + 104 + 90 + 2) >> 2 =
        // 104. The line passes the tests with a step of 8 under alpha 20 and side differences of 6
        // under beta 10.
        EXPECT_EQ(p.at(1, x), (2 * 90 + 96 + 110 + 2) >> 2);
        EXPECT_EQ(p.at(2, x), (2 * 110 + 104 + 90 + 2) >> 2);
        EXPECT_EQ(p.at(3, x), 110);
    }
}

// The two-plane chroma filters: each plane comes out as the one-plane
// filter (checked against the standard above) leaves it, whatever the other holds.
TEST_F(LoopFilterTest, H264ChromaPairsFilterEachPlaneAsAlone) {
    DspKit kit{};
    dsp_kit_init_filters(&kit, nullptr);
    // Ties a one-plane slot to its two-plane counterpart. The flag intra tells which two of the
    // four member pointers are set, and the other two are null and must not be called through.
    struct PairCase {
        bool vertical_edge, intra;
        H264DeblockRoutine DspKit::*single;
        H264DeblockIntraRoutine DspKit::*single_intra;
        H264DeblockPairRoutine DspKit::*pair;
        H264DeblockPairIntraRoutine DspKit::*pair_intra;
    };
    const PairCase cases[] = {
        {false, false, &DspKit::h264_deblock_chroma_horizontal_edge, nullptr,
         &DspKit::h264_deblock_chroma_pair_horizontal_edge, nullptr},
        {true, false, &DspKit::h264_deblock_chroma_vertical_edge, nullptr,
         &DspKit::h264_deblock_chroma_pair_vertical_edge, nullptr},
        {false, true, nullptr, &DspKit::h264_deblock_chroma_intra_horizontal_edge, nullptr,
         &DspKit::h264_deblock_chroma_pair_intra_horizontal_edge},
        {true, true, nullptr, &DspKit::h264_deblock_chroma_intra_vertical_edge, nullptr,
         &DspKit::h264_deblock_chroma_pair_intra_vertical_edge},
    };
    for (const PairCase &c : cases) {
        int changed = 0;
        for (int trial = 0; trial < 2000; trial++) {
            const bool negative = trial & 1;
            const int rows = c.vertical_edge ? 8 : 4, cols = c.vertical_edge ? 4 : 8;
            // Planes 0 and 1 go through the one-plane filter, 2 and 3 are their copies for the
            // pair filter. They share size and stride direction because the pair filter takes a
            // single stride for both planes.
            Plane planes[4] = {{rows, cols, negative}, {rows, cols, negative}, {rows, cols, negative},
                               {rows, cols, negative}};
            for (int plane = 0; plane < 2; plane++)
                for (int k = 0; k < 8; k++) {
                    const int base = sample(), step = static_cast<int>(rng() % 41) - 20;
                    for (int i = 0; i < 4; i++) {
                        const int v = clip1(base + (i >= 2 ? step : 0) + static_cast<int>(rng() % 6));
                        (c.vertical_edge ? planes[plane].at(k, i) : planes[plane].at(i, k)) = static_cast<uint8_t>(v);
                    }
                }
            planes[2].storage = planes[0].storage;
            planes[3].storage = planes[1].storage;
            const std::vector<uint8_t> before = planes[0].storage;
            const int alpha = static_cast<int>(rng() % 256), beta = static_cast<int>(rng() % 19);
            int8_t tc[4];
            // Values 0..26 cover what the table can give for chroma: 0 for an unfiltered segment
            // and at most 25 + 1.
            for (int8_t &t : tc) t = static_cast<int8_t>(rng() % 27);
            auto q0 = [&](Plane &p) { return c.vertical_edge ? &p.at(0, 2) : &p.at(2, 0); };
            if (c.intra) {
                (kit.*c.single_intra)(q0(planes[0]), planes[0].stride, alpha, beta);
                (kit.*c.single_intra)(q0(planes[1]), planes[1].stride, alpha, beta);
                (kit.*c.pair_intra)(q0(planes[2]), q0(planes[3]), planes[2].stride, alpha, beta);
            } else {
                (kit.*c.single)(q0(planes[0]), planes[0].stride, alpha, beta, tc);
                (kit.*c.single)(q0(planes[1]), planes[1].stride, alpha, beta, tc);
                (kit.*c.pair)(q0(planes[2]), q0(planes[3]), planes[2].stride, alpha, beta, tc);
            }
            // The whole storage is compared, so a sample changed away from the edge or a result
            // written to the wrong plane fails too.
            ASSERT_EQ(planes[2].storage, planes[0].storage) << "Cb, trial " << trial;
            ASSERT_EQ(planes[3].storage, planes[1].storage) << "Cr, trial " << trial;
            changed += planes[0].storage != before;
        }
        // Without this count the test could pass with filters that never change a sample, since
        // two untouched planes are equal as well.
        EXPECT_GT(changed, 100);
    }
}

TEST_F(LoopFilterTest, KitHoldsThePlainFilters) {
    DspKit kit;
    // Starting from a non-zero pattern, a slot that the setup forgets holds neither the expected
    // function nor null, so its comparison fails. Zeroed memory would hide a forgotten strength
    // slot, whose expected value is null.
    std::memset(&kit, 0xA5, sizeof kit);  // the filler sets every filter slot, strength included
    dsp_kit_init_filters(&kit, nullptr);
    EXPECT_EQ(kit.h264_deblock_luma_horizontal_edge, dsp_h264_deblock_luma_horizontal);
    EXPECT_EQ(kit.h264_deblock_luma_vertical_edge, dsp_h264_deblock_luma_vertical);
    EXPECT_EQ(kit.h264_deblock_chroma_horizontal_edge, dsp_h264_deblock_chroma_horizontal);
    EXPECT_EQ(kit.h264_deblock_chroma_vertical_edge, dsp_h264_deblock_chroma_vertical);
    EXPECT_EQ(kit.h264_deblock_chroma_intra_horizontal_edge, dsp_h264_deblock_chroma_intra_horizontal);
    EXPECT_EQ(kit.h264_deblock_chroma_intra_vertical_edge, dsp_h264_deblock_chroma_intra_vertical);
    EXPECT_EQ(kit.h264_deblock_chroma_pair_horizontal_edge, dsp_h264_deblock_chroma_pair_horizontal);
    EXPECT_EQ(kit.h264_deblock_chroma_pair_vertical_edge, dsp_h264_deblock_chroma_pair_vertical);
    EXPECT_EQ(kit.h264_deblock_chroma_pair_intra_horizontal_edge, dsp_h264_deblock_chroma_pair_intra_horizontal);
    EXPECT_EQ(kit.h264_deblock_chroma_pair_intra_vertical_edge, dsp_h264_deblock_chroma_pair_intra_vertical);
    // With this setup the kit offers no strength routine, so code that uses the slot has to check
    // it for null before calling.
    EXPECT_EQ(kit.h264_deblock_strength, nullptr);
    EXPECT_EQ(kit.h263_deblock_horizontal_edge, dsp_h263_deblock_horizontal);
    EXPECT_EQ(kit.h263_deblock_vertical_edge, dsp_h263_deblock_vertical);
    EXPECT_EQ(kit.h261_smooth_block, dsp_h261_smooth_block);
}

}  // namespace
