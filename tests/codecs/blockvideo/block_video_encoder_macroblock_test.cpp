// Macroblock coding of the block encoder, seen through a recording quantiser:
// the samples fetched at the picture's edge, the residual against each
// prediction direction, the skip test at its limits, frame or field lines,
// grey pictures, the quantiser change each format can code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "block_video_encoder_macroblock_helpers.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/dsp_choices.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// Sample (x, y) of block n of macroblock (mb_x, mb_y) in its plane, frame lines.
void block_origin(int n, int mb_x, int mb_y, int *plane, int *x, int *y) {
    *plane = n < 4 ? 0 : n - 3;
    *x = n < 4 ? 16 * mb_x + 8 * (n & 1) : 8 * mb_x;
    *y = n < 4 ? 16 * mb_y + 8 * (n >> 1) : 8 * mb_y;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// A macroblock reaching past the right or bottom edge is coded from a copy
// whose missing samples repeat the nearest ones of the picture.
TEST(BlockVideoEncoderMacroblock, SourcePastThePictureEdgeRepeatsItsBorder) {
    EncoderMacroblockFixture fx(40, 24);  // 3 x 2 macroblocks, the last column and row partly outside
    fx.begin(PictureType::Intra);
    std::mt19937 rng(7);
    fx.fill_input([&](int, int, int) { return int(rng() % 256); });
    const int limits[3][2] = {{40, 24}, {20, 12}, {20, 12}};
    for (int mb_y = 0; mb_y < 2; mb_y++) {
        for (int mb_x = 0; mb_x < 3; mb_x++) {
            fx.calls.clear();
            fx.place(mb_x, mb_y);
            fx.s->macroblock_is_intra = 1;
            block_video_encoder_code_macroblock(fx.s, 0, 0);
            ASSERT_EQ(fx.calls.size(), 6u);
            for (const QuantiseCall &c : fx.calls) {
                int plane, x0, y0;
                block_origin(c.n, mb_x, mb_y, &plane, &x0, &y0);
                for (int i = 0; i < 64; i++) {
                    const int x = clamp(x0 + (i & 7), 0, limits[plane][0] - 1);
                    const int y = clamp(y0 + (i >> 3), 0, limits[plane][1] - 1);
                    ASSERT_EQ(c.block[i], fx.in(plane, x, y)) << mb_x << "," << mb_y << " block " << c.n << " " << i;
                }
            }
        }
    }
}

// The residual is the source minus the prediction of the directions set:
// the earlier reference, the later one, or their average rounded up.
TEST(BlockVideoEncoderMacroblock, ResidualAgainstEachPredictionDirection) {
    EncoderMacroblockFixture fx(48, 32);
    auto earlier = [](int p, int x, int y) { return 20 + (3 * x + 5 * y + 40 * p) % 200; };
    auto later = [](int p, int x, int y) { return 30 + (7 * x + 2 * y + 11 * p) % 190; };
    fx.begin(PictureType::Intra);
    fx.finish_reference(earlier);
    fx.begin(PictureType::Predicted);
    fx.finish_reference(later);
    fx.begin(PictureType::Bidirectional);
    fx.fill_input([](int p, int x, int y) { return (x * y + 17 * p) % 256; });
    struct Case {
        int directions;
        int vector[2];  // half samples, both directions
    } cases[] = {
        {VectorDirection::Forward, {0, 0}},
        {VectorDirection::Backward, {0, 0}},
        {VectorDirection::Forward | VectorDirection::Backward, {0, 0}},
        // (4, -2) luma samples; the H.263 chroma rule halves it to (2, -1).
        {VectorDirection::Forward, {8, -4}},
    };
    for (const Case &c : cases) {
        fx.calls.clear();
        fx.place(1, 1);
        fx.s->macroblock_is_intra = 0;
        fx.s->vector_directions = c.directions;
        fx.s->vector_layout = VectorLayout::Single;
        for (int d = 0; d < 2; d++) {
            fx.s->vectors[d][0][0] = c.vector[0];
            fx.s->vectors[d][0][1] = c.vector[1];
        }
        block_video_encoder_code_macroblock(fx.s, c.vector[0], c.vector[1]);
        ASSERT_EQ(fx.calls.size(), 6u);
        for (const QuantiseCall &call : fx.calls) {
            int plane, x0, y0;
            block_origin(call.n, 1, 1, &plane, &x0, &y0);
            const int dx = plane ? c.vector[0] / 4 : c.vector[0] / 2, dy = plane ? c.vector[1] / 4 : c.vector[1] / 2;
            for (int i = 0; i < 64; i++) {
                const int x = x0 + (i & 7), y = y0 + (i >> 3);
                const int e = earlier(plane, x + dx, y + dy), l = later(plane, x + dx, y + dy);
                const int pred = c.directions == VectorDirection::Forward    ? e
                                 : c.directions == VectorDirection::Backward ? l
                                                                             : (e + l + 1) >> 1;
                ASSERT_EQ(call.block[i], fx.in(plane, x, y) - pred) << c.directions << " block " << call.n << " " << i;
            }
        }
    }
}

// Blocks of a macroblock whose residual variance lies below 2 q^2 are left
// uncoded when their absolute residual stays below 20 q; both limits are strict.
TEST(BlockVideoEncoderMacroblock, SkipTestLimits) {
    EncoderMacroblockFixture fx(32, 32);
    fx.begin(PictureType::Intra);
    fx.finish_reference([](int, int, int) { return 100; });
    fx.begin(PictureType::Predicted);
    // q = 4: block 0 differs from the prediction by 79 in all, block 1 by 80,
    // the others not at all.
    fx.fill_input([](int p, int x, int y) {
        if (p || y >= 8 || x >= 16) return 100;
        const int i = y * 8 + (x & 7);
        const int twos = x < 8 ? 15 : 16;  // 15 * 2 + 49 = 79, 16 * 2 + 48 = 80
        return 100 + (i < twos ? 2 : 1);
    });
    struct Case {
        int variance;
        bool skip_tested;
    } cases[] = {{31, true}, {32, false}, {0, true}};
    for (const Case &c : cases) {
        fx.set_variances(c.variance);
        fx.calls.clear();
        fx.place(0, 0);
        fx.s->macroblock_is_intra = 0;
        fx.s->vector_directions = VectorDirection::Forward;
        fx.s->vector_layout = VectorLayout::Single;
        fx.s->vectors[0][0][0] = fx.s->vectors[0][0][1] = 0;
        mpeg_video_set_qscale(fx.s, 4);
        block_video_encoder_code_macroblock(fx.s, 0, 0);
        std::vector<int> coded;
        for (const QuantiseCall &call : fx.calls) coded.push_back(call.n);
        if (c.skip_tested)
            EXPECT_EQ(coded, (std::vector<int>{1})) << c.variance;
        else
            EXPECT_EQ(coded, (std::vector<int>{0, 1, 2, 3, 4, 5})) << c.variance;
        for (int i = 0; i < 6; i++) EXPECT_EQ(fx.s->last_coded_position[i], -1);
    }
}

// Field lines are taken when the field score beats the frame score after
// the bias; a frame score of 0 keeps frame lines.
TEST(BlockVideoEncoderMacroblock, FrameOrFieldLines) {
    struct Case {
        const char *name;
        bool intra;
        int (*source)(int x, int y);
        int field;
    } cases[] = {
        {"intra, two fields of different brightness", true, [](int, int y) { return y & 1 ? 200 : 50; }, 1},
        {"intra, flat", true, [](int, int) { return 90; }, 0},
        {"intra, smooth vertical ramp", true, [](int, int y) { return 40 + 6 * y; }, 0},
        {"inter, fields against a flat prediction", false, [](int x, int y) { return y & 1 ? 180 + x : 60; }, 1},
        {"inter, equal to the prediction", false, [](int, int) { return 128; }, 0},
    };
    for (const Case &c : cases) {
        EncoderMacroblockFixture fx(16, 16);
        fx.s->flags |= CodecFlag::InterlacedDct;
        ASSERT_EQ(dsp_kit_select_compare(&fx.s->dsp_kit, fx.s->dsp_kit.chosen_interlace_compare, CompareKind::VerticalAbs), 0);
        fx.begin(PictureType::Intra);
        fx.finish_reference([](int, int, int) { return 128; });
        fx.begin(c.intra ? PictureType::Intra : PictureType::Predicted);
        fx.fill_input([&](int p, int x, int y) { return p ? 128 : c.source(x, y); });
        fx.place(0, 0);
        fx.s->macroblock_is_intra = c.intra;
        fx.s->vector_directions = c.intra ? 0 : VectorDirection::Forward;
        fx.s->vector_layout = VectorLayout::Single;
        fx.s->vectors[0][0][0] = fx.s->vectors[0][0][1] = 0;
        block_video_encoder_code_macroblock(fx.s, 0, 0);
        EXPECT_EQ(fx.s->interlaced_dct, c.field) << c.name;
        ASSERT_GE(fx.calls.size(), 4u) << c.name;
        // Luma block 2 holds lines 8..15 (frame) or the odd lines 1..15 (field).
        for (const QuantiseCall &call : fx.calls) {
            if (call.n != 2) continue;
            for (int i = 0; i < 64; i++) {
                const int line = c.field ? 2 * (i >> 3) + 1 : 8 + (i >> 3);
                const int expected = c.source(i & 7, line) - (c.intra ? 0 : 128);
                ASSERT_EQ(call.block[i], expected) << c.name << " " << i;
            }
        }
    }
}

// With skip_residual every block is left empty and none is quantised.
TEST(BlockVideoEncoderMacroblock, SkipResidualCodesNoBlock) {
    EncoderMacroblockFixture fx(32, 16);
    fx.begin(PictureType::Intra);
    fx.finish_reference([](int, int x, int) { return x; });
    fx.begin(PictureType::Predicted);
    fx.fill_input([](int, int x, int y) { return 255 - x - y; });
    fx.place(1, 0);
    fx.s->macroblock_is_intra = 0;
    fx.s->vector_directions = VectorDirection::Forward;
    fx.s->vector_layout = VectorLayout::Single;
    fx.s->skip_residual = 1;
    block_video_encoder_code_macroblock(fx.s, 0, 0);
    EXPECT_TRUE(fx.calls.empty());
    for (int i = 0; i < 6; i++) EXPECT_EQ(fx.s->last_coded_position[i], -1) << i;
}

// Grey pictures: intra chroma is a flat mid-grey DC, inter chroma is not coded.
TEST(BlockVideoEncoderMacroblock, GrayPicturesCodeNoChroma) {
    for (bool intra : {true, false}) {
        EncoderMacroblockFixture fx(16, 16);
        fx.s->flags |= CodecFlag::Gray;
        fx.begin(PictureType::Intra);
        fx.finish_reference([](int, int, int) { return 70; });
        fx.begin(intra ? PictureType::Intra : PictureType::Predicted);
        fx.fill_input([](int p, int x, int y) { return p ? 255 : 3 * x + 5 * y; });
        fx.place(0, 0);
        for (int q : {2, 13}) {
            mpeg_video_set_qscale(fx.s, q);
            fx.s->chroma_dc_scale = q + 3;  // a scale of its own, as MPEG-4's tables give
            fx.calls.clear();
            fx.s->macroblock_is_intra = intra;
            fx.s->vector_directions = intra ? 0 : VectorDirection::Forward;
            fx.s->vector_layout = VectorLayout::Single;
            fx.s->vectors[0][0][0] = fx.s->vectors[0][0][1] = 0;
            block_video_encoder_code_macroblock(fx.s, 0, 0);
            for (const QuantiseCall &call : fx.calls) EXPECT_LT(call.n, 4) << intra;
            EXPECT_EQ(fx.calls.size(), 4u);
            for (int n = 4; n < 6; n++) {
                const int16_t *block = fx.s->blocks + 64 * n;
                if (!intra) {
                    EXPECT_EQ(fx.s->last_coded_position[n], -1);
                    continue;
                }
                EXPECT_EQ(fx.s->last_coded_position[n], 0);
                EXPECT_EQ(block[0], (1024 + (q + 3) / 2) / (q + 3)) << q;
                for (int i = 1; i < 64; i++) EXPECT_EQ(block[i], 0);
            }
        }
    }
}

// The per-macroblock quantiser: the picture's table, the change held to
// what the format codes (H.263 family +-2; MPEG-4 none in direct and
// four-vector macroblocks and only even ones in B-pictures), or the change
// the quantiser trials set.
TEST(BlockVideoEncoderMacroblock, PerMacroblockQuantiserChange) {
    struct Case {
        const char *name;
        int codec_id, format, type, intra, layout, directions, table_q, expected;
    } cases[] = {
        {"H.263 step up held to 2", CodecIdentifier::H263, MpegVideoFormat::H263, PictureType::Predicted, 0, 0, 2, 15, 12},
        {"H.263 step down held to 2", CodecIdentifier::H263, MpegVideoFormat::H263, PictureType::Predicted, 0, 0, 2, 6, 8},
        {"H.263 step of 1", CodecIdentifier::H263, MpegVideoFormat::H263, PictureType::Predicted, 0, 0, 2, 11, 11},
        {"MPEG-4 odd step in a B-picture", CodecIdentifier::Mpeg4Part2, MpegVideoFormat::H263, PictureType::Bidirectional, 0, 0, 2, 11, 10},
        {"MPEG-4 even step in a B-picture", CodecIdentifier::Mpeg4Part2, MpegVideoFormat::H263, PictureType::Bidirectional, 0, 0, 2, 12, 12},
        {"MPEG-4 direct macroblock", CodecIdentifier::Mpeg4Part2, MpegVideoFormat::H263, PictureType::Bidirectional, 0, 1, 7, 12, 10},
        {"MPEG-4 four vectors", CodecIdentifier::Mpeg4Part2, MpegVideoFormat::H263, PictureType::Predicted, 0, 1, 2, 9, 10},
        {"MPEG-4 odd step in a P-picture", CodecIdentifier::Mpeg4Part2, MpegVideoFormat::H263, PictureType::Predicted, 0, 0, 2, 11, 11},
        {"MPEG-4 intra with the four-vector layout left over", CodecIdentifier::Mpeg4Part2, MpegVideoFormat::H263, PictureType::Predicted, 1, 1, 0, 12, 12},
        {"MPEG-1 any step", CodecIdentifier::Mpeg1Video, MpegVideoFormat::Mpeg1, PictureType::Predicted, 0, 0, 2, 20, 20},
    };
    for (const Case &c : cases) {
        EncoderMacroblockFixture fx(32, 32);
        MpegVideoState *s = fx.s;
        fx.begin(PictureType::Intra);
        s->codec_id = c.codec_id;
        s->output_format = c.format;
        s->picture_type = c.type;
        s->per_macroblock_quantiser = 1;
        std::vector<int32_t> lambdas(size_t(s->macroblock_rows + 2) * s->macroblock_pitch + 1, 118 * 10);
        s->macroblock_lambdas = lambdas.data() + s->macroblock_pitch + 1;
        fx.place(1, 1);
        s->this_picture.quantiser_table[fx.xy(1, 1)] = int8_t(c.table_q);
        s->macroblock_is_intra = c.intra;
        s->vector_layout = c.layout;
        s->vector_directions = c.directions;
        mpeg_video_set_qscale(s, 10);
        block_video_encoder_set_macroblock_quantiser(s);
        EXPECT_EQ(s->quantiser, c.expected) << c.name;
        EXPECT_EQ(s->quantiser_change, c.expected - 10) << c.name;
        EXPECT_EQ(s->rd_lambda, 1180) << c.name;
        EXPECT_EQ(s->rd_lambda_squared, (1180 * 1180 + 64) >> 7) << c.name;
        s->macroblock_lambdas = nullptr;
    }
}

// Lambdas give the quantiser (lambda * 139 + 8192) >> 14 within the
// session's range; under quantiser trials the trial's change is applied to
// the quantiser before the macroblock, whatever the picture's table says.
TEST(BlockVideoEncoderMacroblock, QuantiserFromLambdaAndTrialChange) {
    EncoderMacroblockFixture fx(16, 16, CodecIdentifier::None);
    MpegVideoState *s = fx.s;
    fx.begin(PictureType::Predicted);
    s->output_format = MpegVideoFormat::Mpeg1;  // no limit on the change
    s->per_macroblock_quantiser = 1;
    std::vector<int32_t> lambdas(size_t(s->macroblock_rows + 2) * s->macroblock_pitch + 1, 0);
    s->macroblock_lambdas = lambdas.data() + s->macroblock_pitch + 1;
    fx.place(0, 0);
    fx.f.session->min_quantiser = 3;
    fx.f.session->max_quantiser = 20;
    s->flags |= CodecFlag::QpRateDistortion;
    struct Case {
        int lambda, change, expected;
    } cases[] = {{118 * 6, 0, 6}, {118 * 6, -2, 4}, {10, 1, 7}, {118 * 40, 2, 8}};
    for (const Case &c : cases) {
        s->macroblock_lambdas[0] = c.lambda;
        s->this_picture.quantiser_table[0] = 25;  // not read under the trials
        mpeg_video_set_qscale(s, 6);
        s->quantiser_change = c.change;
        block_video_encoder_set_macroblock_quantiser(s);
        EXPECT_EQ(s->quantiser, c.expected) << c.lambda << " " << c.change;
        EXPECT_EQ(s->rd_lambda, c.lambda);
    }
    // Without the trials the lambda's quantiser, held to the range, is only
    // the starting point; the table decides.
    s->flags &= ~uint32_t(CodecFlag::QpRateDistortion);
    s->per_macroblock_quantiser = 0;
    s->quantiser_change = 5;
    mpeg_video_set_qscale(s, 6);
    block_video_encoder_set_macroblock_quantiser(s);
    EXPECT_EQ(s->quantiser, 6);
    s->macroblock_lambdas = nullptr;
}

}  // namespace
