// An encoder-side block-video state with pool pictures, a source picture of
// its own and a recording quantiser, for tests of macroblock coding and the
// mode decision. The recording quantiser stands in for the transform and
// quantiser: it keeps each block it is handed (samples or residual, before
// any transform) with its block number and quantiser, and answers with a
// chosen result, so the tests see exactly what the macroblock coder fetched.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

struct QuantiseCall {
    int n, q, intra;
    std::array<int16_t, 64> block;
};

struct EncoderMacroblockFixture {
    CoreFixture f;
    MpegVideoState *s;
    std::vector<uint8_t> input[3];
    std::vector<uint16_t> variances;
    std::vector<QuantiseCall> calls;
    // What the recording quantiser does with a block: by default it clears
    // it and returns 0 for intra blocks, -1 (empty) for inter ones.
    std::function<int(MpegVideoState *, int16_t *, int, int)> answer;

    // codec_id None: no macroblock writer runs.
    EncoderMacroblockFixture(int w, int h, int codec_id = 0);
    // Begins a picture of the type on a fresh pool entry; the source planes
    // are (re)made at its pitches on the first call.
    void begin(int type);
    // Fills the current picture (aligned size) with f(plane, x, y) and ends it,
    // so that it becomes a reference.
    void finish_reference(const std::function<int(int, int, int)> &value);
    void fill_input(const std::function<int(int, int, int)> &value);
    uint8_t &in(int plane, int x, int y);
    uint8_t out(int plane, int x, int y) const;
    // Places the macroblock: block positions and output planes.
    void place(int mb_x, int mb_y);
    // compensated_variances of the current picture, all entries value.
    void set_variances(int value);
    int xy(int mb_x, int mb_y) const { return mb_x + mb_y * s->macroblock_pitch; }
};
