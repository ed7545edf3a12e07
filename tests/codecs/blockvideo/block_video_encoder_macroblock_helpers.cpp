/*
 * Builds an encoder state whose quantise hook copies each block it is handed into a list that
 * tests compare with expected samples. The hook finds its fixture through a file-wide pointer set
 * by the constructor, so the fixture built last receives the blocks. A test begins a picture, then
 * either fills and ends it as a reference or fills the source planes, places a macroblock and runs
 * the coder.
 */
#include "block_video_encoder_macroblock_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// The fixture whose quantiser is running (tests run one at a time per process).
EncoderMacroblockFixture *current_fixture = nullptr;

int recording_quantise(MpegVideoState *s, int16_t *block, int n, int q, int *overflow) {
    EncoderMacroblockFixture *fx = current_fixture;
    QuantiseCall call{n, q, s->macroblock_is_intra, {}};
    // Copied before the answer or the default clearing below can overwrite the block in place.
    std::memcpy(call.block.data(), block, sizeof call.block);
    fx->calls.push_back(call);
    *overflow = 0;
    if (fx->answer) return fx->answer(s, block, n, q);
    std::memset(block, 0, 64 * sizeof *block);
    return s->macroblock_is_intra ? 0 : -1;
}

}  // namespace

EncoderMacroblockFixture::EncoderMacroblockFixture(int w, int h, int codec_id) : f(w, h) {
    s = f.s;
    mpeg_video_defaults_for_encoding(s);
    s->codec_id = codec_id;
    f.session->min_quantiser = 1;
    f.session->max_quantiser = 31;
    // EXPECT, because ASSERT returns from its function and cannot be used in a constructor.
    EXPECT_EQ(mpeg_video_allocate(s), 0);
    mpeg_video_install_dequantisers(s);
    s->quantise = recording_quantise;
    current_fixture = this;
    mpeg_video_set_qscale(s, 4);
    // Residual variances too large for the skip test unless a test sets them.
    variances.assign(size_t(s->macroblock_rows + 2) * s->macroblock_pitch + 1, 65535);
}

void EncoderMacroblockFixture::begin(int type) {
    s->picture_type = type;
    s->this_picture_ref = s->pictures + mpeg_video_find_free_picture(s, 0);
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(mpeg_video_attach_picture_buffers(s, s->this_picture_ref, 0), 0);
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    if (input[0].empty()) {
        const int rows = 16 * s->macroblock_rows;
        input[0].assign(size_t(s->luma_pitch) * rows, 0);
        input[1].assign(size_t(s->chroma_pitch) * rows / 2, 0);
        input[2].assign(size_t(s->chroma_pitch) * rows / 2, 0);
    }
    for (int i = 0; i < 3; i++) {
        s->input_picture.picture.planes[i] = input[i].data();
        s->input_picture.picture.line_sizes[i] = i ? s->chroma_pitch : s->luma_pitch;
    }
    // Skips one row and one entry, so neighbours above and to the left stay inside the vector.
    // With pitch 3 and one row it has 10 entries, and indexes -4 to 5 are valid.
    s->this_picture.compensated_variances = variances.data() + s->macroblock_pitch + 1;
}

void EncoderMacroblockFixture::finish_reference(const std::function<int(int, int, int)> &value) {
    Picture &p = s->this_picture_ref->picture;
    for (int plane = 0; plane < 3; plane++) {
        // The shift applies after the product: 3 macroblock columns give 48 luma and 24 chroma
        // samples.
        const int w = 16 * s->macroblock_columns >> (plane ? 1 : 0), h = 16 * s->macroblock_rows >> (plane ? 1 : 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) p.planes[plane][y * p.line_sizes[plane] + x] = uint8_t(value(plane, x, y));
    }
    mpeg_video_end_picture(s);
}

void EncoderMacroblockFixture::fill_input(const std::function<int(int, int, int)> &value) {
    for (int plane = 0; plane < 3; plane++) {
        const int w = 16 * s->macroblock_columns >> (plane ? 1 : 0), h = 16 * s->macroblock_rows >> (plane ? 1 : 0);
        // Calls run in raster order, plane by plane, so a seeded generator gives a repeatable
        // source.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) in(plane, x, y) = uint8_t(value(plane, x, y));
    }
}

uint8_t &EncoderMacroblockFixture::in(int plane, int x, int y) {
    return input[plane][size_t(y) * (plane ? s->chroma_pitch : s->luma_pitch) + x];
}

uint8_t EncoderMacroblockFixture::out(int plane, int x, int y) const {
    const Picture &p = s->this_picture.picture;
    return p.planes[plane][y * p.line_sizes[plane] + x];
}

void EncoderMacroblockFixture::place(int mb_x, int mb_y) {
    s->macroblock_x = mb_x;
    s->macroblock_y = mb_y;
    mpeg_video_place_macroblock(s, mb_x, mb_y);
}

void EncoderMacroblockFixture::set_variances(int value) {
    // Covers the border entries too; values above 65535 wrap.
    for (uint16_t &v : variances) v = uint16_t(value);
}
