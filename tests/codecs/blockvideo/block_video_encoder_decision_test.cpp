// The mode decision of the block encoder with no macroblock writer (every
// candidate costs 0 bits), so the reconstruction error alone decides under
// rate-distortion decision and the order of the candidates decides ties:
// the winner's reconstruction reaches the picture wherever it was made,
// scores that pass 31 bits still compare right, the quantiser trials try the
// changes the picture type allows, the skip trial replaces a residual that
// only hurts, and intra prediction entries follow the winner.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "block_video_encoder_macroblock_helpers.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// The slice routine's working set of the decision.
struct Trials {
    MpegVideoState backup{}, best{};
    uint8_t buffers[6][BLOCK_VIDEO_MACROBLOCK_ROOM];
};

// A state whose B-pictures predict from an earlier reference of value
// `earlier` and a later one of value `later` (all planes flat), P-pictures
// from the later one, with
// motion-search tables holding zero vectors and a source of value `source`.
struct DecisionFixture {
    EncoderMacroblockFixture fx;
    MpegVideoState *s;
    Trials trials;
    uint8_t real[4096];

    DecisionFixture(int earlier, int later, int source, int type, int decision) : fx(32, 32) {
        s = fx.s;
        fx.f.session->macroblock_decision = decision;
        fx.begin(PictureType::Intra);
        EXPECT_EQ(motion_estimation_allocate(s), 0);
        fx.finish_reference([&](int, int, int) { return earlier; });
        fx.begin(PictureType::Predicted);
        fx.finish_reference([&](int, int, int) { return later; });
        fx.begin(type);
        fx.fill_input([&](int, int, int) { return source; });
        // What the current picture held before: a value no candidate predicts.
        Picture &p = s->this_picture_ref->picture;
        for (int plane = 0; plane < 3; plane++)
            for (int y = 0; y < (plane ? 16 : 32); y++) std::memset(p.planes[plane] + y * p.line_sizes[plane], 7, plane ? 16 : 32);
        bitwriter_init(&s->bit_writer, real, sizeof real);
        fx.place(1, 1);
        s->rd_lambda_squared = 1;
    }
    ~DecisionFixture() { motion_estimation_release(s); }
    void decide(uint32_t candidates) {
        s->quantiser_change = 0;
        s->macroblock_skipped = 0;
        block_video_encoder_decide_macroblock(s, &trials.backup, &trials.best, trials.buffers, candidates);
    }
    // Every sample of the macroblock's three planes equals value.
    ::testing::AssertionResult macroblock_is(int value) {
        for (int plane = 0; plane < 3; plane++) {
            const int size = plane ? 8 : 16;
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++) {
                    const int v = fx.out(plane, size + x, size + y);
                    if (v != value)
                        return ::testing::AssertionFailure() << "plane " << plane << " (" << x << "," << y << ") holds " << v;
                }
        }
        return ::testing::AssertionSuccess();
    }
};

// The later candidate wins on a lower score: the backward prediction (grey)
// beats the forward one (black) for a white source. The forward error,
// 384 samples of 255^2 shifted by 7, passes 31 bits and must not wrap into
// a winning score. The backward trial is the second and was reconstructed
// into the trial scratch, from where the commit copies it.
TEST(BlockVideoEncoderDecision, LowerErrorWinsAndReachesThePicture) {
    DecisionFixture d(0, 128, 255, PictureType::Bidirectional, MacroblockDecision::RateDistortion);
    d.decide(MacroblockCandidate::Forward | MacroblockCandidate::Backward);
    EXPECT_EQ(d.s->vector_directions, VectorDirection::Backward);
    EXPECT_TRUE(d.macroblock_is(128));

    // The other way round the first trial wins and stays where it was made.
    DecisionFixture e(128, 0, 255, PictureType::Bidirectional, MacroblockDecision::RateDistortion);
    e.decide(MacroblockCandidate::Forward | MacroblockCandidate::Backward);
    EXPECT_EQ(e.s->vector_directions, VectorDirection::Forward);
    EXPECT_TRUE(e.macroblock_is(128));
}

// Equal scores keep the candidate tried first in the fixed order; by bits
// alone the winner is reconstructed once, after the commit.
TEST(BlockVideoEncoderDecision, EqualScoresKeepTheEarlierCandidate) {
    struct Case {
        int decision;
        uint32_t candidates;
        int directions, intra;
    } cases[] = {
        {MacroblockDecision::Bits, MacroblockCandidate::Intra | MacroblockCandidate::Inter, VectorDirection::Forward, 0},
        {MacroblockDecision::RateDistortion, MacroblockCandidate::Intra | MacroblockCandidate::Skipped,
         VectorDirection::Forward, 0},
        {MacroblockDecision::Bits, MacroblockCandidate::FourVectors | MacroblockCandidate::Skipped,
         VectorDirection::Forward, 0},
    };
    for (const Case &c : cases) {
        DecisionFixture d(90, 60, 60, PictureType::Predicted, c.decision);
        d.decide(c.candidates);
        EXPECT_EQ(d.s->vector_directions, c.directions) << c.candidates;
        EXPECT_EQ(d.s->macroblock_is_intra, c.intra) << c.candidates;
        EXPECT_EQ(d.s->vector_layout, VectorLayout::Single) << c.candidates;
        EXPECT_TRUE(d.macroblock_is(60)) << c.candidates;
    }
}

// Quantiser trials: after the mode trial, the quantiser changes -1, +1, -2,
// +2 (B-pictures: only -2 and +2) that stay inside the session's range.
TEST(BlockVideoEncoderDecision, QuantiserTrialsTryTheAllowedChanges) {
    struct Case {
        int type, q_max;
        std::vector<int> quantisers;
    } cases[] = {
        {PictureType::Predicted, 31, {5, 4, 6, 3, 7}},
        {PictureType::Bidirectional, 31, {5, 3, 7}},
        {PictureType::Predicted, 6, {5, 4, 6, 3}},
    };
    for (const Case &c : cases) {
        DecisionFixture d(60, 60, 60, c.type, MacroblockDecision::RateDistortion);
        d.s->flags |= CodecFlag::QpRateDistortion;
        d.fx.f.session->max_quantiser = c.q_max;
        mpeg_video_set_qscale(d.s, 5);
        d.fx.calls.clear();
        d.decide(c.type == PictureType::Bidirectional ? MacroblockCandidate::Backward : MacroblockCandidate::Inter);
        std::vector<int> seen;
        for (const QuantiseCall &call : d.fx.calls)
            if (call.n == 0) seen.push_back(call.q);
        EXPECT_EQ(seen, c.quantisers) << c.type << " " << c.q_max;
        // Every trial scored the same: the first (the unchanged quantiser) stays.
        EXPECT_EQ(d.s->quantiser, 5);
        EXPECT_EQ(d.s->this_picture.quantiser_table[d.fx.xy(1, 1)], 5);
    }
}

// The skip trial codes the winner again without its residual when any
// block was left empty or coded beyond its DC; here the residual only adds
// error, so the empty macroblock wins.
TEST(BlockVideoEncoderDecision, SkipTrialDropsAHarmfulResidual) {
    struct Case {
        const char *name;
        bool skip_trial_flag;
        int last_index;  // what the quantiser reports for every block
        int expected_last;
    } cases[] = {
        {"residual past the DC, skip trial on", true, 5, -1},
        {"residual past the DC, skip trial off", false, 5, 5},
        {"DC-only blocks: no skip trial", true, 0, 0},
    };
    for (const Case &c : cases) {
        DecisionFixture d(100, 100, 100, PictureType::Predicted, MacroblockDecision::RateDistortion);
        if (c.skip_trial_flag) d.s->flags2 |= CodecFlag2::SkipRateDistortion;
        d.fx.answer = [&](MpegVideoState *, int16_t *block, int, int) {
            std::memset(block, 0, 64 * sizeof *block);
            block[0] = 40;  // a large DC error on a source the prediction matches
            return c.last_index;
        };
        d.decide(MacroblockCandidate::Inter | MacroblockCandidate::FourVectors);
        for (int i = 0; i < 6; i++) EXPECT_EQ(d.s->last_coded_position[i], c.expected_last) << c.name << " " << i;
        if (c.expected_last < 0) {
            EXPECT_TRUE(d.macroblock_is(100)) << c.name;
        }
    }
}

// Under AC/DC prediction the intra trial's entries stay only when intra
// wins; a losing intra candidate leaves the entries of a non-intra macroblock.
TEST(BlockVideoEncoderDecision, IntraPredictionEntriesFollowTheWinner) {
    for (bool intra_wins : {true, false}) {
        // Intra reconstructs the source exactly (its DC level); inter does
        // only when the reference equals the source.
        DecisionFixture d(0, intra_wins ? 0 : 200, 200, PictureType::Predicted, MacroblockDecision::RateDistortion);
        MpegVideoState *s = d.s;
        s->mpeg4_prediction = 1;
        d.fx.answer = [](MpegVideoState *state, int16_t *block, int, int) {
            std::memset(block, 0, 64 * sizeof *block);
            if (!state->macroblock_is_intra) return -1;
            block[0] = 200;  // the H.263 intra DC step is 8: 200 * 8 / 8
            return 0;
        };
        for (int i = 0; i < 6; i++) s->dc_values[s->block_positions[i]] = 77;
        d.decide(MacroblockCandidate::Inter | MacroblockCandidate::Intra);
        EXPECT_EQ(s->macroblock_is_intra, intra_wins);
        EXPECT_EQ(s->intra_macroblock_map[d.fx.xy(1, 1)], intra_wins ? 1 : 0);
        EXPECT_TRUE(d.macroblock_is(200));
        if (!intra_wins) {
            for (int i = 0; i < 6; i++) EXPECT_EQ(s->dc_values[s->block_positions[i]], mpeg_video_dc_reset_value(s)) << i;
        }
    }
}

// The commit appends the winner's bits to the real writer and accounts them.
TEST(BlockVideoEncoderDecision, CommitKeepsTheRealWritersBits) {
    DecisionFixture d(50, 50, 50, PictureType::Predicted, MacroblockDecision::Bits);
    bitwriter_put_bits(&d.s->bit_writer, 13, 0x1abc);
    d.decide(MacroblockCandidate::Inter | MacroblockCandidate::Intra);
    EXPECT_EQ(d.s->bit_writer.start, d.real);
    EXPECT_EQ(bitwriter_bit_count(&d.s->bit_writer), 13);
    EXPECT_EQ(d.s->accounted_bits, 13);
    bitwriter_flush(&d.s->bit_writer);
    EXPECT_EQ(d.real[0], 0xd5);
    EXPECT_EQ(d.real[1], 0xe0);
}

}  // namespace
