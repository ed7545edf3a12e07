// The deblocking filter of one macroblock on a two-macroblock picture,
// against the filtering of ITU-T H.264 clause 8.7 written out per line here:
// strong intra edges, edges whose two sides name one picture through two
// reference indices, the Cr quantiser offset, slice edges under
// disable_deblocking_filter_idc 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/media_enums.h"
#include "codecs/h264/h264_deblock_tables.h"
#include "codecs/h264/h264_internal.h"
#include "dsp/dsp_kit.h"

namespace {

int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Two macroblocks side by side, (0, 0) and (1, 0); the filter runs on (1, 0).
struct TwoMacroblocks {
    std::unique_ptr<H264DecoderState> h = std::make_unique<H264DecoderState>();
    static constexpr int kLumaPitch = 64, kChromaPitch = 32;
    std::vector<uint8_t> luma = std::vector<uint8_t>(kLumaPitch * 48), cb = std::vector<uint8_t>(kChromaPitch * 24),
                         cr = std::vector<uint8_t>(kChromaPitch * 24);
    uint32_t types[8] = {};
    int8_t qps[8] = {};
    uint8_t slices[16];
    uint8_t reference_plane_a = 0, reference_plane_b = 0;

    TwoMacroblocks() {
        MpegVideoState &s = h->s;
        dsp_kit_init_filters(&s.dsp_kit, nullptr);
        s.macroblock_columns = 2;
        s.macroblock_rows = 1;
        s.macroblock_pitch = 3;
        s.this_picture.macroblock_types = types + 3;  // row above for the top neighbour
        s.this_picture.quantiser_table = qps + 3;
        std::memset(slices, 0xFF, sizeof slices);
        h->slice_table = slices + 4;
        h->slice_table[0] = h->slice_table[1] = 0;
        h->deblocking_filter = 1;
        h->top_macroblock_index = 1 - 3;
        h->list_count = 1;
        h->ref_count[0] = 2;
        h->ref_list[0][0].picture.planes[0] = &reference_plane_a;
        h->ref_list[0][1].picture.planes[0] = &reference_plane_a;  // a weighted duplicate
        h->ref_list[0][2].picture.planes[0] = &reference_plane_b;
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 40; i++) h->reference_cache[l][i] = -1;
    }
    uint8_t *y(int x, int row) { return luma.data() + 16 * kLumaPitch + row * kLumaPitch + 16 + x; }
    uint8_t *c(std::vector<uint8_t> &plane, int x, int row) { return plane.data() + 8 * kChromaPitch + row * kChromaPitch + 8 + x; }
    void run() {
        h->s.macroblock_x = 1;
        note_h264_slice_references(h.get(), 1);
        deblock_h264_macroblock(h.get(), 1, 0, y(0, 0), c(cb, 0, 0), c(cr, 0, 0), kLumaPitch, kChromaPitch);
    }
};

// Left edge of macroblock 1 in every row: p samples at x = -1.., q at x = 0...
void fill_edge_rows(TwoMacroblocks &t, std::mt19937 &rng, int spread) {
    for (int row = 0; row < 16; row++) {
        const int base = 60 + static_cast<int>(rng() % 100);
        for (int x = -16; x < 16; x++) *t.y(x, row) = static_cast<uint8_t>(base + (x < 0 ? 0 : spread) + rng() % 3);
    }
    for (int row = 0; row < 8; row++)
        for (int x = -8; x < 8; x++) {
            *t.c(t.cb, x, row) = static_cast<uint8_t>(100 + (x < 0 ? 0 : spread) + rng() % 2);
            *t.c(t.cr, x, row) = static_cast<uint8_t>(100 + (x < 0 ? 0 : spread) + rng() % 2);
        }
}

TEST(H264DeblockTest, IntraLeftEdgeGetsTheStrongFilter) {
    TwoMacroblocks t;
    std::mt19937 rng(3);
    fill_edge_rows(t, rng, 6);
    t.types[3] = t.types[4] = MacroblockTypeFlag::Intra16x16;
    t.qps[3] = t.qps[4] = 36;
    // The reference: the strong luma filter of every line of the left edge.
    std::vector<uint8_t> expect(t.luma);
    const int index = 36, alpha = h264_deblock_alpha[index], beta = h264_deblock_beta[index];
    for (int row = 0; row < 16; row++) {
        uint8_t *q = expect.data() + (t.y(0, row) - t.luma.data());
        const int p0 = q[-1], p1 = q[-2], p2 = q[-3], p3 = q[-4], q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
        if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) continue;
        const bool small_gap = std::abs(p0 - q0) < ((alpha >> 2) + 2);
        if (small_gap && std::abs(p2 - p0) < beta) {
            q[-1] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            q[-2] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
            q[-3] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            q[-1] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (small_gap && std::abs(q2 - q0) < beta) {
            q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            q[1] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
            q[2] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
    const std::vector<uint8_t> before = t.luma;
    t.run();
    // Columns -4..3 of each row hold the left-edge result; the inner edges
    // (strength 3) change columns 1..14 as well, so compare the outer ones.
    int changed = 0;
    for (int row = 0; row < 16; row++)
        for (int x = -4; x < 0; x++) {
            const size_t at = t.y(x, row) - t.luma.data();
            EXPECT_EQ(t.luma[at], expect[at]) << "row " << row << " x " << x;
            changed += expect[at] != before[at];
        }
    EXPECT_GT(changed, 0);
}

// Two inter macroblocks of one 16x16 partition each, with no coefficients:
// the left edge has strength 0 when both sides name one picture (whatever
// the indices), 1 otherwise.
TEST(H264DeblockTest, StrengthComparesPicturesNotIndices) {
    struct Case {
        int left_ref, right_ref, left_mvx, right_mvx;
        bool filtered;
    };
    const Case cases[] = {
        {0, 1, 0, 0, false},  // indices differ, one picture
        {0, 2, 0, 0, true},   // two pictures
        {0, 0, 0, 3, false},  // vectors three quarter samples apart
        {0, 0, 0, 4, true},   // four apart
        {1, 0, -2, 2, true},
    };
    for (const Case &c : cases) {
        TwoMacroblocks t;
        std::mt19937 rng(5);
        fill_edge_rows(t, rng, 3);
        t.types[3] = t.types[4] = MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First;
        t.qps[3] = t.qps[4] = 40;
        for (int row = 0; row < 5; row++)
            for (int col = 3; col < 8; col++) {
                const int pos = col + 8 * row;
                const bool left = col == 3;
                t.h->reference_cache[0][pos] = static_cast<int8_t>(left ? c.left_ref : c.right_ref);
                t.h->motion_vector_cache[0][pos][0] = static_cast<int16_t>(left ? c.left_mvx : c.right_mvx);
            }
        const std::vector<uint8_t> before = t.luma;
        t.run();
        bool any = false;
        for (int row = 0; row < 16; row++)
            for (int x = -3; x < 3; x++) {
                const size_t at = t.y(x, row) - t.luma.data();
                any = any || t.luma[at] != before[at];
            }
        EXPECT_EQ(any, c.filtered) << "refs " << c.left_ref << "/" << c.right_ref << " mvx " << c.left_mvx << "/"
                                   << c.right_mvx;
    }
}

// Cb and Cr thresholds come from their own quantiser offsets.
TEST(H264DeblockTest, CrUsesTheSecondChromaOffset) {
    TwoMacroblocks t;
    std::mt19937 rng(6);
    fill_edge_rows(t, rng, 4);
    t.types[3] = t.types[4] = MacroblockTypeFlag::Intra16x16;
    t.qps[3] = t.qps[4] = 20;
    t.h->active_pps.chroma_qp_index_offset = -12;        // Cb QP 8: alpha 0
    t.h->active_pps.second_chroma_qp_index_offset = 12;  // Cr QP 29: alpha 22
    const std::vector<uint8_t> cb = t.cb, cr = t.cr;
    t.run();
    EXPECT_EQ(t.cb, cb);
    EXPECT_NE(t.cr, cr);
    // The intra chroma filter of the first Cr line.
    const int index = h264_chroma_qp(20, 12);
    const uint8_t *line = cr.data() + (t.c(t.cr, 0, 0) - t.cr.data());
    const int p0 = line[-1], p1 = line[-2], q0 = line[0], q1 = line[1];
    if (std::abs(p0 - q0) < h264_deblock_alpha[index] && std::abs(p1 - p0) < h264_deblock_beta[index] &&
        std::abs(q1 - q0) < h264_deblock_beta[index]) {
        EXPECT_EQ(*t.c(t.cr, -1, 0), (2 * p1 + p0 + q1 + 2) >> 2);
        EXPECT_EQ(*t.c(t.cr, 0, 0), (2 * q1 + q0 + p1 + 2) >> 2);
    }
}

TEST(H264DeblockTest, SliceEdgeLeftAloneUnderIdcTwo) {
    for (int filter : {1, 2}) {
        TwoMacroblocks t;
        std::mt19937 rng(7);
        fill_edge_rows(t, rng, 4);
        t.types[3] = t.types[4] = MacroblockTypeFlag::Intra4x4;
        t.qps[3] = t.qps[4] = 40;
        t.h->slice_table[0] = 0;
        t.h->slice_table[1] = 1;
        t.h->slice_number = 1;
        t.h->deblocking_filter = filter;
        const std::vector<uint8_t> before = t.luma;
        t.run();
        bool left_changed = false;
        for (int row = 0; row < 16; row++) left_changed = left_changed || *t.y(-1, row) != before[t.y(-1, row) - t.luma.data()];
        EXPECT_EQ(left_changed, filter == 1) << "filter " << filter;
    }
}

// The luma samples after the normal filter of the left edge (strength 2),
// by the clause's formulas.
std::vector<uint8_t> normal_left_edge(TwoMacroblocks &t, int qp, int alpha_offset, int beta_offset) {
    std::vector<uint8_t> expect(t.luma);
    const int index_a = clip3(0, 51, qp + alpha_offset), index_b = clip3(0, 51, qp + beta_offset);
    const int alpha = h264_deblock_alpha[index_a], beta = h264_deblock_beta[index_b];
    const int tc0 = h264_deblock_tc0[index_a][1];
    for (int row = 0; row < 16; row++) {
        uint8_t *q = expect.data() + (t.y(0, row) - t.luma.data());
        const int p0 = q[-1], p1 = q[-2], p2 = q[-3], q0 = q[0], q1 = q[1], q2 = q[2];
        if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) continue;
        const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
        const int tc = tc0 + (ap < beta) + (aq < beta);
        const int delta = clip3(-tc, tc, ((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3));
        q[-1] = static_cast<uint8_t>(clip3(0, 255, p0 + delta));
        q[0] = static_cast<uint8_t>(clip3(0, 255, q0 - delta));
        if (ap < beta) q[-2] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
        if (aq < beta) q[1] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
    }
    return expect;
}

// Coefficients in the first block column of macroblock 1: strength 2 on the left edge.
void code_left_column(TwoMacroblocks &t) {
    t.types[3] = t.types[4] = MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First;
    for (int row = 1; row < 5; row++) {
        for (int col = 3; col < 8; col++) t.h->reference_cache[0][col + 8 * row] = 0;
        t.h->non_zero_count_cache[12 + 8 * (row - 1)] = 3;
    }
}

// The normal luma filter with tC0 from the table (strength 2, coefficients on
// one side), against the clause's formulas.
TEST(H264DeblockTest, CodedBlockEdgeUsesTheNormalFilter) {
    TwoMacroblocks t;
    std::mt19937 rng(8);
    fill_edge_rows(t, rng, 5);
    code_left_column(t);
    t.qps[3] = 30;
    t.qps[4] = 34;
    t.h->slice_alpha_c0_offset = 4;
    t.h->slice_beta_offset = -2;
    const std::vector<uint8_t> expect = normal_left_edge(t, (30 + 34 + 1) >> 1, 4, -2);
    t.run();
    // Column 2 belongs to the inner edge at 4 as well.
    for (int row = 0; row < 16; row++)
        for (int x = -3; x < 2; x++) {
            const size_t at = t.y(x, row) - t.luma.data();
            ASSERT_EQ(t.luma[at], expect[at]) << "row " << row << " x " << x;
        }
}

// Slices of one picture bring their own offsets: one decoder state filters
// a run of them, each with the thresholds of its own offsets.
TEST(H264DeblockTest, ThresholdsFollowEachSlicesOffsets) {
    struct Case {
        int alpha_offset, beta_offset, qp;
    };
    // Neighbours differ in one offset only (beta -12 at QP 26: no filtering).
    const Case cases[] = {{4, -2, 32}, {4, 6, 32},  {-4, 6, 32},   {12, 12, 26},
                          {12, -12, 26}, {-12, -12, 44}, {0, 0, 36}, {4, -2, 32}};
    TwoMacroblocks t;
    code_left_column(t);
    std::mt19937 rng(9);
    int filtered = 0;
    for (const Case &c : cases) {
        fill_edge_rows(t, rng, 5);
        t.qps[3] = t.qps[4] = static_cast<int8_t>(c.qp);
        t.h->slice_alpha_c0_offset = c.alpha_offset;
        t.h->slice_beta_offset = c.beta_offset;
        const std::vector<uint8_t> before = t.luma;
        const std::vector<uint8_t> expect = normal_left_edge(t, c.qp, c.alpha_offset, c.beta_offset);
        t.run();
        for (int row = 0; row < 16; row++)
            for (int x = -3; x < 2; x++) {
                const size_t at = t.y(x, row) - t.luma.data();
                ASSERT_EQ(t.luma[at], expect[at]) << "offsets " << c.alpha_offset << "/" << c.beta_offset << " row "
                                                  << row << " x " << x;
                filtered += t.luma[at] != before[at];
            }
    }
    EXPECT_GT(filtered, 0);
}

}  // namespace
