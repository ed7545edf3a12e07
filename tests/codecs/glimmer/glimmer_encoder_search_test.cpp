// The encoder's search side: references carry their edge samples over the
// whole 16-aligned area the motion search may read, whatever the picture
// size; the refinement's group cost renders the very areas it compares; and
// the block costs see a perfect prediction as free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/glimmer/glimmer_block_refinement.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_state.h"
#include "signal_fixture_helpers.h"
#include "util/memory.h"

namespace {

using namespace glimmer_signal_test;

// 330 x 190 is no multiple of 16: the search reads up to the aligned
// 336 x 192 plus 16 (8 in chroma), which must hold edge samples, not what the
// pool's memory last held.
TEST(GlimmerEncoderSearchTest, ReferencesAreExtendedOverTheAlignedArea) {
    CodecSession *s = codec_session_alloc();
    ASSERT_NE(s, nullptr);
    s->width = 330;
    s->height = 190;
    s->pixel_layout = PixelLayout::Planar420;
    auto g = std::make_unique<GlimmerState>();
    g->session = s;
    g->reference_limit = 2;
    g->is_key_picture = 1;
    ASSERT_EQ(glimmer_start_picture(g.get()), 0);
    for (int p = 0; p < 3; p++) {
        const int w = p ? 165 : 330, h = p ? 95 : 190;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                g->current_picture.planes[p][y * g->current_picture.line_sizes[p] + x] =
                    uint8_t(3 + x * 7 + y * 11 + p);
    }
    ASSERT_EQ(glimmer_start_picture(g.get()), 0);
    const Picture &ref = g->reference_pictures[0];
    for (int p = 0; p < 3; p++) {
        const int w = p ? 165 : 330, h = p ? 95 : 190, border = p ? 8 : 16;
        const int aw = p ? 168 : 336, ah = p ? 96 : 192, line = ref.line_sizes[p];
        int wrong = 0;
        for (int y = -border; y < ah + border; y++)
            for (int x = -border; x < aw + border; x++) {
                const int cx = std::clamp(x, 0, w - 1), cy = std::clamp(y, 0, h - 1);
                wrong += ref.planes[p][y * line + x] != ref.planes[p][cy * line + cx];
            }
        EXPECT_EQ(wrong, 0) << "plane " << p;
    }
    for (Picture *p : {&g->current_picture, &g->reference_pictures[0], &g->reference_pictures[1]})
        if (p->planes[0]) s->release_picture(s, p);
    codec_session_free_buffer_pool(s);
    memory_free(s);
}

// A picture whose blocks all predict the source exactly: every window the
// group cost compares must have been rendered, so with no rate weight the
// cost is 0. Rendering the area of corner (x2, y2) for a window at
// (bw x2 + bw / 2, ...) leaves the compared samples stale.
TEST(GlimmerEncoderSearchTest, GroupCostComparesTheAreasItRenders) {
    for (int depth : {0, 1}) {
        Fixture f(96, 80, 1, 1, depth);
        GlimmerState *g = f.g();
        g->motion_state.dsp_kit = g->dsp;
        g->reference_count = 1;
        g->rd_lambda = g->rd_lambda_squared = 0;
        f.fill_reference(0, 21);
        // The source: the same samples as the reference, border included.
        PictureMemory source;
        source.bytes = f.references[0].bytes;
        g->input_pictures[1] = g->reference_pictures[0];
        g->input_pictures[1].planes[0] = source.bytes.data() +
                                         (g->reference_pictures[0].planes[0] - f.references[0].bytes.data());
        std::fill(f.current.bytes.begin(), f.current.bytes.end(), 0x55);
        const int n = (g->block_columns << depth) * (g->block_rows << depth);
        for (int i = 0; i < n; i++) g->blocks[i] = GlimmerBlock{};
        const int w = g->block_columns << depth, h = g->block_rows << depth;
        for (int y = 0; y + 1 < h; y += 2)
            for (int x = 0; x + 1 < w; x += 2)
                EXPECT_EQ(glimmer_encoder_group_cost(g, x, y, 0), 0) << depth << " " << x << "," << y;
    }
}

// The block cost of a block predicting the source exactly, with its
// neighbours doing the same, is 0 without a rate weight, and grows when the
// block's vector moves off.
TEST(GlimmerEncoderSearchTest, BlockCostSeesAPerfectPrediction) {
    Fixture f(96, 80, 1, 1, 0);
    GlimmerState *g = f.g();
    g->motion_state.dsp_kit = g->dsp;
    g->reference_count = 1;
    g->rd_lambda = g->rd_lambda_squared = 0;
    f.fill_reference(0, 22);
    PictureMemory source;
    source.bytes = f.references[0].bytes;
    g->input_pictures[1] = g->reference_pictures[0];
    g->input_pictures[1].planes[0] = source.bytes.data() +
                                     (g->reference_pictures[0].planes[0] - f.references[0].bytes.data());
    for (int p = 1; p < 3; p++)
        g->input_pictures[1].planes[p] = source.bytes.data() +
                                         (g->reference_pictures[0].planes[p] - f.references[0].bytes.data());
    const int n = g->block_columns * g->block_rows;
    for (int i = 0; i < n; i++) g->blocks[i] = GlimmerBlock{};
    const uint8_t *window = glimmer_obmc_window(0);
    for (int y = 1; y + 1 < g->block_rows; y++)
        for (int x = 1; x + 1 < g->block_columns; x++) {
            glimmer_estimate_block_colour(g, x, y, 0);  // leaves the neighbours' share for the cost
            EXPECT_EQ(glimmer_encoder_block_cost(g, x, y, 0, window), 0) << x << "," << y;
            g->blocks[x + y * g->block_columns].mv_x = 6;
            EXPECT_GT(glimmer_encoder_block_cost(g, x, y, 0, window), 0) << x << "," << y;
            g->blocks[x + y * g->block_columns].mv_x = 0;
        }
}

}  // namespace
