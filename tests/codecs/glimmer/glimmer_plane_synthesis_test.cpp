// The decoder's slice-wise reconstruction over the line pool gives the same
// picture as placing every coefficient in a whole plane, dequantising, undoing
// the LL prediction, running the whole-plane inverse and predicting the plane
// as the encoder does; it refuses kinds and sizes it cannot synthesise and
// leaves the pool complete.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_plane_synthesis.h"
#include "codecs/glimmer/glimmer_quantiser.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "codecs/glimmer/glimmer_wavelet.h"
#include "signal_fixture_helpers.h"

namespace {

using namespace glimmer_signal_test;

constexpr int K97 = static_cast<int>(GlimmerWaveletKind::Lifting97);
constexpr int K53 = static_cast<int>(GlimmerWaveletKind::Lifting53);
constexpr int K137 = static_cast<int>(GlimmerWaveletKind::Lifting137);

// Random quantised coefficients of every subband of the plane, written both
// as coded-entry lists and into the whole-plane buffer.
struct Coefficients {
    std::vector<std::vector<GlimmerCodedEntry>> lists;

    Coefficients(GlimmerState *g, int p, std::mt19937 &rng, int magnitude) {
        GlimmerPlane &plane = g->planes[p];
        std::memset(g->transform_buffer, 0, sizeof(int32_t) * plane.width * plane.height);
        for (int lv = 0; lv < g->level_count; lv++)
            for (int o = lv ? 1 : 0; o < 4; o++) {
                GlimmerSubband *b = &plane.subbands[lv][o];
                std::vector<GlimmerCodedEntry> list;
                for (int y = 0; y < b->height; y++) {
                    for (int x = 0; x < b->width; x++) {
                        if (rng() % 3) continue;
                        const int v = int(rng() % (2 * magnitude + 1)) - magnitude;
                        if (!v) continue;
                        b->samples[y * b->stride + x] = v;
                        list.push_back({int16_t(x), uint16_t(2 * std::abs(v) + (v < 0))});
                    }
                    list.push_back({int16_t(b->width), 0});
                }
                lists.push_back(list);
                b->coded_entries = lists.back().data();
                b->coded_entry_capacity = int32_t(lists.back().size());
            }
    }
};

// What the encoder reconstructs from the same coefficients.
void whole_plane_reference(GlimmerState *g, int p, std::vector<uint8_t> *pixels, int line) {
    GlimmerPlane &plane = g->planes[p];
    GlimmerSubband *ll = &plane.subbands[0][0];
    glimmer_unpredict_ll(ll, ll->samples, ll->stride);
    for (int lv = 0; lv < g->level_count; lv++)
        for (int o = lv ? 1 : 0; o < 4; o++) {
            GlimmerSubband *b = &plane.subbands[lv][o];
            glimmer_dequantise_subband(g, b, b->samples, b->stride);
        }
    const int W = plane.width, H = plane.height;
    glimmer_inverse_transform(g->transform_buffer, W, H, W, g->transform_kind, g->level_count);
    if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG)
        for (int i = 0; i < W * H; i++) g->transform_buffer[i] *= 256;
    pixels->assign(size_t(line) * H, 0);
    if (g->is_key_picture) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const int v = (g->transform_buffer[y * W + x] + 32896) >> 8;
                (*pixels)[y * line + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        return;
    }
    GlimmerAreaTarget target{nullptr, g->transform_buffer, W, pixels->data(), line};
    ASSERT_EQ(glimmer_predict_plane(g, p, GlimmerAreaAdd, target), 0);
}

struct Case {
    int w, h, kind, depth;
    bool key, lossless;
};

TEST(GlimmerPlaneSynthesisTest, SlicesEqualTheWholePlaneInverse) {
    const Case cases[] = {
        {64, 64, K53, 0, true, false},    {65, 67, K97, 0, true, false},   {97, 71, K53, 1, true, true},
        {176, 144, K97, 1, false, false}, {130, 95, K53, 0, false, false}, {130, 95, K97, 1, false, false},
        {75, 130, K53, 1, false, true},   {64, 64, K97, 0, false, false},
    };
    for (const Case &c : cases) {
        Fixture f(c.w, c.h, c.kind, 5, c.depth);
        GlimmerState *g = f.g();
        std::mt19937 rng(unsigned(c.w * 1000 + c.h + c.kind));
        g->is_key_picture = c.key;
        g->base_quality_log = c.lossless ? GLIMMER_LOSSLESS_QLOG : 20;
        g->quantiser_bias = c.key ? 0 : 2;
        g->reference_count = 2;
        f.fill_reference(0, 1);
        f.fill_reference(1, 2);
        f.random_blocks(rng, 40, 2);
        for (int p = 0; p < 3; p++) {
            Coefficients coefficients(g, p, rng, c.lossless ? 3 : 40);
            ASSERT_EQ(glimmer_reconstruct_plane(g, p), 0) << c.w << "x" << c.h << " plane " << p;
            EXPECT_TRUE(glimmer_line_pool_complete(&g->line_pool));
            const int line = g->current_picture.line_sizes[p];
            std::vector<uint8_t> expected;
            whole_plane_reference(g, p, &expected, line);
            int mismatches = 0;
            for (int y = 0; y < f.plane_height(p); y++)
                for (int x = 0; x < f.plane_width(p); x++)
                    mismatches += g->current_picture.planes[p][y * line + x] != expected[y * line + x];
            EXPECT_EQ(mismatches, 0) << c.w << "x" << c.h << " kind " << c.kind << " depth " << c.depth << " key "
                                     << c.key << " plane " << p;
        }
    }
}

// 13/7 pictures cannot be synthesised slice by slice: they are refused, not
// passed off as decoded; so are negative and unknown kinds.
TEST(GlimmerPlaneSynthesisTest, KindsItCannotSynthesiseAreRefused) {
    for (int kind : {K137, -1, 3}) {
        Fixture f(64, 64, K53, 5, 0);
        GlimmerState *g = f.g();
        g->is_key_picture = 1;
        std::mt19937 rng(3);
        Coefficients coefficients(g, 0, rng, 10);
        g->transform_kind = kind;
        EXPECT_EQ(glimmer_reconstruct_plane(g, 0), -1) << kind;
        EXPECT_TRUE(glimmer_line_pool_complete(&g->line_pool));
    }
}

// Five levels need a 64 x 64 luma plane: its chroma planes then still give
// every step two rows and columns.
TEST(GlimmerPlaneSynthesisTest, PlanesTooSmallForTheLevelsAreRefused) {
    struct {
        int w, h;
        bool ok;
    } cases[] = {{64, 64, true}, {63, 64, false}, {64, 48, false}, {48, 48, false}};
    for (const auto &c : cases) {
        Fixture f(c.w, c.h, K53, 5, 0);
        GlimmerState *g = f.g();
        g->is_key_picture = 1;
        std::mt19937 rng(4);
        int failures = 0;
        for (int p = 0; p < 3; p++) {
            Coefficients coefficients(g, p, rng, 10);
            failures += glimmer_reconstruct_plane(g, p) < 0;
        }
        EXPECT_EQ(failures == 0, c.ok) << c.w << "x" << c.h;
    }
}

// A coded-entry list that runs out before its rows end is damaged.
TEST(GlimmerPlaneSynthesisTest, TruncatedEntryListsAreRefused) {
    Fixture f(64, 64, K97, 5, 0);
    GlimmerState *g = f.g();
    g->is_key_picture = 1;
    std::mt19937 rng(5);
    Coefficients coefficients(g, 0, rng, 10);
    g->planes[0].subbands[4][3].coded_entry_capacity /= 2;
    EXPECT_EQ(glimmer_reconstruct_plane(g, 0), -1);
    EXPECT_TRUE(glimmer_line_pool_complete(&g->line_pool));
}

}  // namespace
