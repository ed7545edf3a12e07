// Reconstruction of single macroblocks on a 3x3-macroblock picture: the
// lossless path (residuals added modulo 256, accumulated along the prediction
// direction of vertical and horizontal intra modes as ITU-T H.264 8.5.15
// does, across block edges for Intra_16x16 and chroma) and the Intra_16x16
// luma DC transform with its dequantisation (8.5.10).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_intra_prediction.h"
#include "dsp/dsp_kit.h"
#include "dsp/h264_transform.h"

namespace {

constexpr int kPitch = 80, kChromaPitch = 48;

struct Fixture {
    std::unique_ptr<H264DecoderState> h = std::make_unique<H264DecoderState>();
    std::vector<uint8_t> y = std::vector<uint8_t>(kPitch * 80), cb = std::vector<uint8_t>(kChromaPitch * 40),
                         cr = std::vector<uint8_t>(kChromaPitch * 40), top_borders = std::vector<uint8_t>(32 * 3);
    uint32_t types[16] = {};
    int8_t qps[16] = {};
    uint8_t slices[32];

    explicit Fixture(std::mt19937 &rng) {
        MpegVideoState &s = h->s;
        for (auto *plane : {&y, &cb, &cr})
            for (auto &v : *plane) v = static_cast<uint8_t>(rng());
        s.dsp_kit.h264_transform4_add = h264_transform4_add_plain;
        s.dsp_kit.h264_dc4_add = h264_dc4_add_plain;
        s.dsp_kit.h264_transform8_add = h264_transform8_add_plain;
        s.dsp_kit.h264_dc8_add = h264_dc8_add_plain;
        h264_fill_intra_predictors(h->intra4x4_predictors, h->intra8x8_predictors, h->chroma_predictors,
                                   h->intra16x16_predictors);
        s.macroblock_columns = s.macroblock_rows = 3;
        s.macroblock_pitch = 4;
        s.luma_pitch = kPitch;
        s.chroma_pitch = kChromaPitch;
        s.this_picture.picture.planes[0] = y.data() + 16 * kPitch + 16;
        s.this_picture.picture.planes[1] = cb.data() + 8 * kChromaPitch + 8;
        s.this_picture.picture.planes[2] = cr.data() + 8 * kChromaPitch + 8;
        s.this_picture.macroblock_types = types;
        s.this_picture.quantiser_table = qps;
        std::memset(slices, 0, sizeof slices);
        h->slice_table = slices + 8;
        h->saved_top_borders[0] = top_borders.data();
        for (int n = 0; n < 16; n++) {
            const int bx = (n & 1) | ((n >> 1) & 2), by = ((n >> 1) & 1) | ((n >> 2) & 2);
            h->block_offsets[n] = 4 * bx + 4 * by * kPitch;
        }
        for (int k = 0; k < 8; k++) h->block_offsets[16 + k] = 4 * (k & 1) + 4 * ((k >> 1) & 1) * kChromaPitch;
        h->top_right_sample_mask = h->top_left_sample_mask = 0xFFFF;
        s.macroblock_x = s.macroblock_y = 1;
    }
    int xy() const { return 1 + 1 * 4; }
    uint8_t *luma(int x, int row) { return h->s.this_picture.picture.planes[0] + 16 + 16 * kPitch + row * kPitch + x; }
    uint8_t *chroma(int x, int row) {
        return h->s.this_picture.picture.planes[1] + 8 + 8 * kChromaPitch + row * kChromaPitch + x;
    }
    // Residual of luma sample (x, y) of the macroblock in its 4x4 block.
    int16_t &luma_residual(int x, int row) {
        const int bx = x >> 2, by = row >> 2;
        const int n = (bx & 1) + 2 * (by & 1) + 4 * ((bx >> 1) + 2 * (by >> 1));
        return h->macroblock_coefficients[16 * n + 4 * (row & 3) + (x & 3)];
    }
    int16_t &cb_residual(int x, int row) {
        const int k = (x >> 2) + 2 * (row >> 2);
        return h->macroblock_coefficients[16 * (16 + k) + 4 * (row & 3) + (x & 3)];
    }
};

// 0 none, 1 horizontal, 2 vertical accumulation; mode indices of each table.
struct LosslessCase {
    const char *name;
    uint32_t type;
    int luma_mode;    // 4x4 table, or 16x16 table for Intra16x16
    int chroma_mode;  // chroma table
    int luma_direction, chroma_direction;
};

TEST(H264ReconstructTest, LosslessResidualsAccumulateAlongTheirPrediction) {
    const LosslessCase cases[] = {
        {"4x4 vertical", MacroblockTypeFlag::Intra4x4, 0, 0, 2, 0},
        {"4x4 horizontal", MacroblockTypeFlag::Intra4x4, 1, 2, 1, 2},
        {"4x4 DC", MacroblockTypeFlag::Intra4x4, 2, 1, 0, 1},
        {"16x16 vertical", MacroblockTypeFlag::Intra16x16, 2, 3, 2, 0},
        {"16x16 horizontal", MacroblockTypeFlag::Intra16x16, 1, 1, 1, 1},
        {"16x16 plane", MacroblockTypeFlag::Intra16x16, 3, 2, 0, 2},
    };
    std::mt19937 rng(21);
    for (const LosslessCase &c : cases) {
        Fixture f(rng);
        f.types[f.xy()] = c.type;
        f.h->s.quantiser = 0;
        f.h->active_sps.transform_bypass = 1;
        f.h->intra16x16_prediction_mode = c.luma_mode;
        f.h->chroma_prediction_mode = c.chroma_mode;
        for (int i = 0; i < 40; i++) f.h->intra4x4_mode_cache[i] = static_cast<int8_t>(c.luma_mode);
        for (int row = 0; row < 16; row++)
            for (int x = 0; x < 16; x++) f.luma_residual(x, row) = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
        for (int row = 0; row < 8; row++)
            for (int x = 0; x < 8; x++) f.cb_residual(x, row) = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
        for (int i = 0; i < 48; i++) f.h->non_zero_count_cache[i] = 16;

        // Expected luma: prediction from the unchanged neighbours (vertical:
        // the row above, horizontal: the left column; DC and plane computed by
        // the predictor itself into a copy), plus the accumulated residual.
        Fixture copy(rng);
        std::memcpy(copy.y.data(), f.y.data(), f.y.size());
        std::memcpy(copy.cb.data(), f.cb.data(), f.cb.size());
        int expect[16][16], expect_cb[8][8];
        for (int row = 0; row < 16; row++)
            for (int x = 0; x < 16; x++) {
                int r = 0;
                if (c.luma_direction == 2) {
                    const int top = c.type == MacroblockTypeFlag::Intra16x16 ? 0 : row & ~3;
                    for (int k = top; k <= row; k++) r += f.luma_residual(x, k);
                } else if (c.luma_direction == 1) {
                    const int left = c.type == MacroblockTypeFlag::Intra16x16 ? 0 : x & ~3;
                    for (int k = left; k <= x; k++) r += f.luma_residual(k, row);
                } else {
                    r = f.luma_residual(x, row);
                }
                expect[row][x] = r;
            }
        for (int row = 0; row < 8; row++)
            for (int x = 0; x < 8; x++) {
                int r = 0;
                if (c.chroma_direction == 2)
                    for (int k = 0; k <= row; k++) r += f.cb_residual(x, k);
                else if (c.chroma_direction == 1)
                    for (int k = 0; k <= x; k++) r += f.cb_residual(k, row);
                else
                    r = f.cb_residual(x, row);
                expect_cb[row][x] = r;
            }
        // The prediction alone: 4x4 blocks predict from the reconstructed
        // blocks before them, so the reference sample values come out of the
        // reconstruction step by step for directional modes.
        reconstruct_h264_macroblock(f.h.get());
        if (c.type == MacroblockTypeFlag::Intra16x16) {
            copy.h->intra16x16_predictors[c.luma_mode](copy.luma(0, 0), kPitch);
            for (int row = 0; row < 16; row++)
                for (int x = 0; x < 16; x++)
                    ASSERT_EQ(*f.luma(x, row), static_cast<uint8_t>(*copy.luma(x, row) + expect[row][x]))
                        << c.name << " at " << x << "," << row;
        } else {
            // 4x4 blocks: vertical and horizontal predict from the samples of
            // the blocks above and left, reconstructed already.
            for (int row = 0; row < 16; row++)
                for (int x = 0; x < 16; x++) {
                    int pred;
                    if (c.luma_mode == 0)
                        pred = (row & ~3) ? *f.luma(x, (row & ~3) - 1) : *copy.luma(x, -1);
                    else if (c.luma_mode == 1)
                        pred = (x & ~3) ? *f.luma((x & ~3) - 1, row) : *copy.luma(-1, row);
                    else {
                        const int bx = x & ~3, by = row & ~3;
                        int sum = 4;
                        for (int k = 0; k < 4; k++)
                            sum += (by ? *f.luma(bx + k, by - 1) : *copy.luma(bx + k, -1)) +
                                   (bx ? *f.luma(bx - 1, by + k) : *copy.luma(-1, by + k));
                        pred = sum >> 3;
                    }
                    ASSERT_EQ(*f.luma(x, row), static_cast<uint8_t>(pred + expect[row][x]))
                        << c.name << " at " << x << "," << row;
                }
        }
        copy.h->chroma_predictors[c.chroma_mode](copy.chroma(0, 0), kChromaPitch);
        for (int row = 0; row < 8; row++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(*f.chroma(x, row), static_cast<uint8_t>(*copy.chroma(x, row) + expect_cb[row][x]))
                    << c.name << " chroma at " << x << "," << row;
    }
}

// Intra_16x16 with DC levels only: every 4x4 block gets the DC add of its
// transformed and dequantised DC, f = H D H and (f * scale + 128) >> 8 with
// scale = LevelScale(QP % 6, 0, 0) << (QP / 6 + 2) for flat matrices.
TEST(H264ReconstructTest, LumaDcTransformFeedsDcOnlyBlocks) {
    std::mt19937 rng(22);
    for (int qp : {0, 13, 28, 51}) {
        Fixture f(rng);
        static constexpr int v0[6] = {10, 11, 13, 14, 16, 18};
        uint32_t table[52][16] = {};
        table[qp][0] = static_cast<uint32_t>(16 * v0[qp % 6]) << (qp / 6 + 2);
        for (int i = 0; i < 6; i++) f.h->dequant4_tables[i] = table;
        f.types[f.xy()] = MacroblockTypeFlag::Intra16x16;
        f.h->s.quantiser = qp;
        f.h->intra16x16_prediction_mode = 6;  // 128
        f.h->chroma_prediction_mode = 6;
        int D[4][4];
        for (int row = 0; row < 4; row++)
            for (int x = 0; x < 4; x++) {
                // Levels a conforming stream can carry at this QP (results within 16 bits).
                const int range = qp >= 36 ? 1 : 20;
                D[row][x] = static_cast<int>(rng() % (2 * range + 1)) - range;
                f.luma_residual(4 * x, 4 * row) = static_cast<int16_t>(D[row][x]);
            }
        reconstruct_h264_macroblock(f.h.get());
        static constexpr int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
        for (int row = 0; row < 4; row++)
            for (int x = 0; x < 4; x++) {
                int fsum = 0;
                for (int a = 0; a < 4; a++)
                    for (int b = 0; b < 4; b++) fsum += H[row][a] * D[a][b] * H[b][x];
                // Standard form: QP >= 36: (f LevelScale << (QP/6)) >> 6, else with rounding.
                const int level_scale = 16 * v0[qp % 6];
                const int dc = qp >= 36 ? (fsum * level_scale << (qp / 6)) >> 6
                                        : (fsum * level_scale + (1 << (5 - qp / 6))) >> (6 - qp / 6);
                int want = 128 + ((dc + 32) >> 6);
                want = want < 0 ? 0 : (want > 255 ? 255 : want);
                for (int k = 0; k < 16; k++)
                    ASSERT_EQ(*f.luma(4 * x + (k & 3), 4 * row + (k >> 2)), want) << "qp " << qp << " block " << x << "," << row;
            }
    }
}

}  // namespace
