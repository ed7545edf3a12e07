// Inter prediction of one macroblock on a small picture: a vector far outside
// the picture reads the repeated border whether the block is emulated or read
// from the reference's own border; implicit weights of 32 equal the plain
// average; weighting by the formulas of ITU-T H.264 8.4.2.3.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/h264/h264_internal.h"
#include "dsp/dsp_kit.h"
#include "dsp/motion.h"

namespace {

// Runs predict_h264_inter_macroblock on random reference pictures and compares the output planes
// with values worked out sample by sample. InterFixture owns the decoder state and the memory it
// points into; a test sets vectors, weights or margins on it and then calls predict, which may run
// again on the same pictures. The destination is the top-left of the output planes even when a
// test moves the macroblock. Luma rows are 32 + 2 * 32 = 96 bytes apart, which is the literal 96
// in the expected values.
constexpr int kBorder = 32;

// A 32x32 picture (2x2 macroblocks) with a replicated border, as the
// decoder's references carry.
struct Plane {
    // The declaration order matters: pitch is initialised from w, and mem, declared after it,
    // takes its size from pitch.
    int width, height, pitch;
    std::vector<uint8_t> mem;
    Plane(int w, int h) : width(w), height(h), pitch(w + 2 * kBorder), mem(static_cast<size_t>(pitch) * (h + 2 * kBorder)) {}
    // Sample (0, 0) of the picture proper; for luma it lies 32 * 96 + 32 = 3104 bytes into mem, so
    // coordinates down to -32 stay inside.
    uint8_t *origin() { return mem.data() + kBorder * pitch + kBorder; }
    void fill(std::mt19937 &rng) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) origin()[y * pitch + x] = static_cast<uint8_t>(rng());
        // Each border sample copies the nearest picture sample, so (-5, 40) in a 32x32 plane takes
        // (0, 31). Picture samples map to themselves, so working in place never changes a source.
        for (int y = -kBorder; y < height + kBorder; y++)
            for (int x = -kBorder; x < width + kBorder; x++) {
                const int cx = x < 0 ? 0 : (x >= width ? width - 1 : x), cy = y < 0 ? 0 : (y >= height ? height - 1 : y);
                origin()[y * pitch + x] = origin()[cy * pitch + cx];
            }
    }
};

struct Picture3 {
    Plane y{32, 32}, cb{16, 16}, cr{16, 16};
    void fill(std::mt19937 &rng) {
        y.fill(rng);
        cb.fill(rng);
        cr.fill(rng);
    }
};

// The state holds raw pointers into this object's types, emulation, scratch and picture planes, so
// a fixture has to stay where it was built and outlive each prediction. The output planes start at
// zero, while both references get random samples.
struct InterFixture {
    std::unique_ptr<H264DecoderState> h = std::make_unique<H264DecoderState>();
    Picture3 references[2];
    Picture3 out;
    std::vector<uint8_t> emulation = std::vector<uint8_t>(96 * 64), scratch = std::vector<uint8_t>(96 * 64);
    uint32_t types[4] = {};

    explicit InterFixture(std::mt19937 &rng) {
        MpegVideoState &s = h->s;
        dsp_kit_init_half_pel(&s.dsp_kit);
        dsp_kit_init_weighted_prediction(&s.dsp_kit);
        dsp_kit_init_h264_qpel(&s.dsp_kit);
        s.macroblock_columns = s.macroblock_rows = 2;
        s.macroblock_pitch = 2;
        s.this_picture.macroblock_types = types;
        s.edge_emulation_buffer = emulation.data();
        s.prediction_scratch = scratch.data();
        h->edge_emulation_width = h->edge_emulation_height = 16;
        for (int l = 0; l < 2; l++) {
            references[l].fill(rng);
            CodecPicture &r = h->ref_list[l][0];
            r.picture.planes[0] = references[l].y.origin();
            r.picture.planes[1] = references[l].cb.origin();
            r.picture.planes[2] = references[l].cr.origin();
        }
        h->macroblock_luma_pitch = out.y.pitch;
        h->macroblock_chroma_pitch = out.cb.pitch;
    }
    // Writes one vector, in quarter luma samples, to all 40 cache entries, so each partition shape
    // finds the same motion. It also resets the list's reference indices to 0; a test that wants a
    // list unused must overwrite them afterwards.
    void set_vector(int list, int mvx, int mvy) {
        for (int i = 0; i < 40; i++) {
            h->motion_vector_cache[list][i][0] = static_cast<int16_t>(mvx);
            h->motion_vector_cache[list][i][1] = static_cast<int16_t>(mvy);
            h->reference_cache[list][i] = 0;
        }
    }
    // Stores the type in entry 0 of the macroblock table before predicting. The casts are needed
    // because k is a const reference, which makes its routine tables const as well.
    void predict(uint32_t type) {
        types[0] = type;
        const DspKit &k = h->s.dsp_kit;
        predict_h264_inter_macroblock(h.get(), out.y.origin(), out.cb.origin(), out.cr.origin(),
                                      const_cast<FixedPredictionRoutine(*)[16]>(k.h264_quarter_store), k.chroma_eighth_store,
                                      const_cast<FixedPredictionRoutine(*)[16]>(k.h264_quarter_blend), k.chroma_eighth_blend,
                                      k.weighted_prediction, k.bi_weighted_prediction);
    }
};

}  // namespace

TEST(H264InterPredictionTest, FarOutsideVectorsReadTheRepeatedBorder) {
    std::mt19937 rng(11);
    for (int margins : {16, 0}) {
        // 40 samples left puts the block at columns -40 to -25, and 60 right at 60 to 75. Both
        // reach beyond the 32 stored border columns, which end at -32 and 63.
        for (int mvx : {-4 * 40, 4 * 60}) {
            InterFixture f(rng);
            f.h->edge_emulation_width = f.h->edge_emulation_height = margins;
            f.set_vector(0, mvx, 0);
            f.predict(MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First);
            // With the horizontal coordinate clamped, a whole output row equals one edge sample:
            // column 0 or 31 in luma, 0 or 15 in chroma.
            const int column = mvx < 0 ? 0 : 31;
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    ASSERT_EQ(f.out.y.origin()[y * f.out.y.pitch + x], f.references[0].y.origin()[y * 96 + column])
                        << "margins " << margins << " mvx " << mvx << " at " << x << "," << y;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(f.out.cb.origin()[y * f.out.cb.pitch + x],
                              f.references[0].cb.origin()[y * f.out.cb.pitch + column / 2])
                        << "chroma, margins " << margins;
        }
    }
}

// With and without reading the reference's border in place, every vector near
// the edges predicts the same samples.
TEST(H264InterPredictionTest, EmulationAndBorderReadsAgree) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 200; trial++) {
        InterFixture a(rng);
        // The range is -100 to 99 quarter samples, about 25 samples each way. Even with the
        // six-tap filter's two extra samples before and three after, reads span -27 to 58 at most,
        // inside the stored border of -32 to 63.
        const int mvx = static_cast<int>(rng() % 200) - 100, mvy = static_cast<int>(rng() % 200) - 100;
        a.set_vector(0, mvx, mvy);
        a.h->s.macroblock_x = trial & 1;
        a.h->s.macroblock_y = (trial >> 1) & 1;
        a.predict(MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First);
        // Copied now because the second prediction writes to the same planes. This first run uses
        // the fixture's margins of 16, the second uses 0; comparing all of mem also covers the
        // bytes around the block.
        std::vector<uint8_t> in_place = a.out.y.mem, in_place_cb = a.out.cb.mem;
        a.h->edge_emulation_width = a.h->edge_emulation_height = 0;
        a.predict(MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First);
        ASSERT_EQ(a.out.y.mem, in_place) << "mv " << mvx << "," << mvy;
        ASSERT_EQ(a.out.cb.mem, in_place_cb) << "mv " << mvx << "," << mvy;
    }
}

TEST(H264InterPredictionTest, ImplicitWeightsOf32AverageAndOthersWeight) {
    std::mt19937 rng(13);
    for (int w0 : {32, 40, 20}) {
        InterFixture f(rng);
        f.set_vector(0, 0, 0);
        f.set_vector(1, 0, 0);
        f.h->use_weight = 2;
        // List 0 gets w0 and list 1 the remaining 64 - w0. For samples 100 and 200, w0 = 40 gives
        // (4000 + 4800 + 32) >> 6 = 138, and w0 = 32 gives 150, the rounded average.
        f.h->implicit_weight[0][0] = w0;
        f.predict(MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First | MacroblockTypeFlag::List1First);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int p0 = f.references[0].y.origin()[y * 96 + x], p1 = f.references[1].y.origin()[y * 96 + x];
                // Implicit: logWD 5, offsets 0; 32/32 is (p0 + p1 + 1) >> 1.
                int want = (p0 * w0 + p1 * (64 - w0) + 32) >> 6;
                // Both weights are positive and sum to 64, so the result already fits: two samples
                // of 255 give (16320 + 32) >> 6 = 255.
                want = want < 0 ? 0 : (want > 255 ? 255 : want);
                ASSERT_EQ(f.out.y.origin()[y * f.out.y.pitch + x], want) << "w0 " << w0;
            }
    }
}

TEST(H264InterPredictionTest, ExplicitSingleListWeightsLumaAndChromaOnlyWhenAsked) {
    std::mt19937 rng(14);
    for (int chroma : {0, 1}) {
        InterFixture f(rng);
        f.set_vector(0, 0, 0);
        f.h->use_weight = 1;
        f.h->use_weight_chroma = chroma;
        f.h->luma_log2_weight_denom = 5;
        f.h->luma_weight[0][0] = 40;
        f.h->luma_offset[0][0] = -7;
        f.h->chroma_log2_weight_denom = 3;
        f.h->chroma_weight[0][0][0] = 5;
        f.h->chroma_offset[0][0][0] = 10;
        // Both 16x8 halves use list 0 with reference 0, so a single set of weights covers all
        // sixteen rows.
        f.predict(MacroblockTypeFlag::Partition16x8 | MacroblockTypeFlag::List0First | MacroblockTypeFlag::List0Second);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int p = f.references[0].y.origin()[y * 96 + x];
                // The offset is added after the rounding shift. A sample of 200 gives 250 - 7 =
                // 243; 255 gives 312 and 0 gives -7, so both clamps are exercised.
                int want = ((p * 40 + 16) >> 5) - 7;
                want = want < 0 ? 0 : (want > 255 ? 255 : want);
                ASSERT_EQ(f.out.y.origin()[y * f.out.y.pitch + x], want);
            }
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                const int p = f.references[0].cb.origin()[y * f.out.cb.pitch + x];
                // Without chroma weighting the samples must come through unchanged although luma
                // is still weighted; with it, 100 becomes (504 >> 3) + 10 = 73.
                int want = chroma ? ((p * 5 + 4) >> 3) + 10 : p;
                want = want < 0 ? 0 : (want > 255 ? 255 : want);
                ASSERT_EQ(f.out.cb.origin()[y * f.out.cb.pitch + x], want) << "chroma weighting " << chroma;
            }
    }
}

// A skipped B macroblock whose direct motion varies by 8x8 block predicts by
// the direct shape whatever the sub-macroblock words last held, and only
// from the lists whose reference index is set (spatial direct leaves list 1
// unused where no neighbour uses it).
TEST(H264InterPredictionTest, DirectMacroblocksPredictFromTheListsTheirIndicesSet) {
    std::mt19937 rng(15);
    for (int inference : {1, 0}) {
        InterFixture f(rng);
        f.h->active_sps.direct_8x8_inference_flag = inference;
        f.set_vector(0, 4, -4);  // one sample right, one up: an integer position
        f.set_vector(1, 0, 0);
        // Has to follow set_vector, which put 0 here. The macroblock type below still names both
        // lists, so only these -1 entries mark list 1 as unused.
        for (int i = 0; i < 40; i++) f.h->reference_cache[1][i] = -1;
        // Deliberately misleading leftovers: they name list 1 and an 8x16 split, which would show
        // up in the output if the direct prediction followed them.
        for (int i = 0; i < 4; i++)
            f.h->submacroblock_types[i] = MacroblockTypeFlag::Partition8x16 | MacroblockTypeFlag::List1First;
        f.predict(MacroblockTypeFlag::Skip | MacroblockTypeFlag::Direct | MacroblockTypeFlag::Partition8x8 |
                  MacroblockTypeFlag::List0 | MacroblockTypeFlag::List1);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(f.out.y.origin()[y * f.out.y.pitch + x], f.references[0].y.origin()[(y - 1) * 96 + x + 1])
                    << "inference " << inference << " at " << x << "," << y;
    }
}
