// MPEG-1/2 decoding's own macroblock reconstruction against the generic one
// (mpeg_video_reconstruct_macroblock), which the other codecs share: the same
// samples for random macroblocks of frame and field pictures (both fields),
// 4:2:0 and 4:2:2, every vector layout, both directions, field DCT, DC-only
// and full blocks, vectors inside, across and far past the picture's edges,
// and picture sizes that are not whole macroblocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_reconstruct.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

namespace {

// A structure of 1 or 2 is a field picture starting with the top or bottom field, 3 a frame
// picture; a chroma_format of 1 is 4:2:0 and 2 is 4:2:2. For fields, width and height still
// describe the whole frame.
struct Case {
    int structure, chroma_format, type, width, height;
    bool coded_edges;  // predictions held at the coded size rather than the macroblock-aligned one
};

// Covers the macroblock-aligned area rather than the coded size, so 72 samples of width in 5
// columns fill 80. Chroma is 8 samples per column in both formats; only its height differs, hence
// the separate row count.
void fill_random(const Picture &p, int columns, int rows, int chroma_rows, std::mt19937 &rng) {
    std::uniform_int_distribution<int> sample(0, 255);
    for (int plane = 0; plane < 3; plane++) {
        const int n = plane ? chroma_rows : rows, w = plane ? 8 * columns : 16 * columns;
        const int pitch = p.line_sizes[plane ? 1 : 0];
        for (int y = 0; y < n; y++)
            for (int x = 0; x < w; x++) p.planes[plane][y * pitch + x] = static_cast<uint8_t>(sample(rng));
    }
}

// The planes the slices of a picture or field write, as the decoder points them.
void point_at_field(MpegVideoState *s) {
    // Everything is derived from the untouched frame in this_picture_ref, so calling this again
    // never shifts the bottom field by a second line.
    const Picture &frame = s->this_picture_ref->picture;
    const bool field = s->picture_structure != 3;
    for (int i = 0; i < 3; i++) {
        s->this_picture.picture.planes[i] =
            field && s->picture_structure == 2 ? frame.planes[i] + frame.line_sizes[i] : frame.planes[i];
        s->this_picture.picture.line_sizes[i] = field ? 2 * frame.line_sizes[i] : frame.line_sizes[i];
    }
    // These stay the frame's pitches even for a field, unlike the doubled line_sizes above.
    s->luma_pitch = frame.line_sizes[0];
    s->chroma_pitch = frame.line_sizes[1];
    s->edge_x = 16 * s->macroblock_columns;
    // macroblock_rows counts rows of the whole frame, so a field gets 8 lines from each: 4 rows
    // give an edge at 32 for a field and 64 for a frame.
    s->edge_y = (field ? 8 : 16) * s->macroblock_rows;
}

// One random block: empty, DC only (sometimes with the mismatch bit at the
// last position), or a few levels anywhere.
void random_block(MpegVideoState *s, int n, std::mt19937 &rng) {
    int16_t *block = s->blocks + 64 * n;
    std::memset(block, 0, 64 * sizeof *block);
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
        s->last_coded_position[n] = -1;
        return;
    }
    block[0] = static_cast<int16_t>(static_cast<int>(rng() % 1200) - 600);
    if (kind == 1) {
        s->last_coded_position[n] = 0;
        // last_coded_position stays 0 although coefficient 63 may now be set, so a DC-only
        // shortcut that trusts the position alone can give different samples.
        if (rng() % 3 == 0) block[s->dsp_kit.coefficient_permutation[63]] = 1;
        return;
    }
    int last = 0;
    // Draws one to six levels at scan positions 1 to 63. Positions may repeat, the later level
    // replacing the earlier, and a level may be 0, so last is an upper bound on the nonzero
    // positions rather than the exact one.
    for (int k = static_cast<int>(rng() % 6); k >= 0; k--) {
        const int i = 1 + static_cast<int>(rng() % 63);
        block[s->intra_scan.permutated[i]] = static_cast<int16_t>(static_cast<int>(rng() % 200) - 100);
        last = i > last ? i : last;
    }
    s->last_coded_position[n] = last;
}

// Five draws in eight stay within -16 to 16, where predictions mostly lie inside the picture; the
// rest go progressively further out.
int random_vector(std::mt19937 &rng) {
    switch (rng() % 8) {
    case 0: return static_cast<int>(rng() % 400) - 200;  // often past the edges
    case 1: return static_cast<int>(rng() % 20000) - 10000;
    // Within 3 of the int limits, so adding a macroblock position to such a vector without
    // bounding it first would overflow.
    case 2: return rng() % 2 ? INT32_MAX - static_cast<int>(rng() % 4) : INT32_MIN + static_cast<int>(rng() % 4);
    default: return static_cast<int>(rng() % 33) - 16;
    }
}

// Each trial runs one random macroblock through both reconstructions from identical samples,
// coefficients and vectors, then compares whole planes, so a stray write outside the macroblock
// fails as well as a wrong sample inside it.
TEST(Mpeg12ReconstructTest, SamplesMatchTheGenericReconstruction) {
    const Case cases[] = {
        {3, 1, PictureType::Predicted, 64, 48, false},     {3, 1, PictureType::Bidirectional, 64, 48, false},
        {3, 1, PictureType::Bidirectional, 72, 40, true}, {3, 2, PictureType::Bidirectional, 64, 48, false},
        {3, 1, PictureType::Predicted, 24, 8, true},       {1, 1, PictureType::Predicted, 64, 64, false},
        {2, 1, PictureType::Bidirectional, 64, 64, false}, {1, 2, PictureType::Predicted, 48, 64, false},
        {2, 1, PictureType::Predicted, 40, 72, false},
    };
    // The fixed seed makes failures repeatable. All cases draw from this one generator, so adding
    // or reordering cases changes the data of those that follow.
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        for (int second_field = 0; second_field < (c.structure == 3 ? 1 : 2); second_field++) {
            SCOPED_TRACE(testing::Message() << "structure " << c.structure << " chroma " << c.chroma_format
                                            << " type " << c.type << " size " << c.width << "x" << c.height
                                            << " second field " << second_field);
            CoreFixture f(c.width, c.height);
            MpegVideoState *s = f.s;
            s->output_format = MpegVideoFormat::Mpeg1;
            s->codec_id = CodecIdentifier::Mpeg2Video;
            s->chroma_format = c.chroma_format;
            f.session->pixel_layout = c.chroma_format == 2 ? PixelLayout::Planar422 : PixelLayout::Planar420;
            ASSERT_EQ(mpeg_video_allocate(s), 0);
            s->context_ready = 1;
            mpeg_video_install_dequantisers(s);
            mpeg_video_init_dc_scale(s);
            const int rows = 16 * s->macroblock_rows, chroma_rows = c.chroma_format == 2 ? rows : rows / 2;
            // Two references of random samples (their margins extended as decoded).
            for (int k = 0; k < 2; k++) {
                s->picture_structure = 3;
                // An intra picture and then a predicted one, each ended before the next begins,
                // leave the two references that bidirectional cases need.
                s->picture_type = k ? PictureType::Predicted : PictureType::Intra;
                ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
                fill_random(s->this_picture.picture, s->macroblock_columns, rows, chroma_rows, rng);
                mpeg_video_end_picture(s);
            }
            s->picture_type = c.type;
            s->picture_structure = c.structure;
            s->first_field = c.structure != 3;
            s->top_field_first = 1;
            ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
            if (second_field) {
                // The first field decoded; the second predicts from it too.
                fill_random(s->this_picture_ref->picture, s->macroblock_columns, rows, chroma_rows, rng);
                s->first_field = 0;
                // Flips the parity, 1 to 2 or 2 to 1. The picture is not begun again, because both
                // fields share one frame.
                s->picture_structure = c.structure ^ 3;
            }
            point_at_field(s);
            // Has to follow point_at_field, which sets the aligned edges, and precede
            // mpeg12_begin_reconstruction. For 72x40 the edges go from 80x48 to 72x40.
            if (c.coded_edges) {
                s->edge_x = c.width;
                s->edge_y = c.height;
            }
            // Replaces what mpeg_video_install_dequantisers set, so it must come after that call.
            s->dequantise_intra = s->dequantise_inter = mpeg_video_dequantise_passthrough;
            Mpeg12Reconstruction r;
            mpeg_video_place_macroblock(s, 0, 0);
            mpeg12_begin_reconstruction(s, &r);
            // The trials call mpeg12_reconstruct_macroblock without testing this flag again, so
            // every case has to qualify here.
            ASSERT_TRUE(r.fast);

            const Picture &frame = s->this_picture_ref->picture;
            // Full pitch times all frame rows: for a field picture this includes the other field's
            // lines, which must come out unchanged.
            const size_t sizes[3] = {size_t(frame.line_sizes[0]) * rows, size_t(frame.line_sizes[1]) * chroma_rows,
                                     size_t(frame.line_sizes[1]) * chroma_rows};
            const int field_rows = s->macroblock_rows >> (c.structure != 3 ? 1 : 0);
            const int blocks = c.chroma_format == 2 ? 8 : 6;
            std::vector<uint8_t> before[3], generic[3];
            for (int trial = 0; trial < 400; trial++) {
                const int mb_x = static_cast<int>(rng() % s->macroblock_columns);
                const int mb_y = static_cast<int>(rng() % field_rows);
                s->macroblock_x = mb_x;
                s->macroblock_y = mb_y;
                s->macroblock_is_intra = rng() % 6 == 0;
                s->macroblock_skipped = !s->macroblock_is_intra && rng() % 5 == 0;
                s->interlaced_dct = c.structure == 3 && rng() % 2;
                s->quantiser = 1 + static_cast<int>(rng() % 31);
                // Repeating an entry doubles its chance, so the commonest layout is drawn half the
                // time.
                const int layouts_frame[] = {VectorLayout::Single, VectorLayout::Single, VectorLayout::Field,
                                             VectorLayout::DualPrime};
                const int layouts_field[] = {VectorLayout::Field, VectorLayout::Field, VectorLayout::TwoHalves,
                                             VectorLayout::DualPrime};
                s->vector_layout = (c.structure == 3 ? layouts_frame : layouts_field)[rng() % 4];
                // Dual prime exists only in predicted pictures; elsewhere the draw falls back to
                // the plain layout of the structure.
                if (s->vector_layout == VectorLayout::DualPrime && c.type != PictureType::Predicted)
                    s->vector_layout = c.structure == 3 ? VectorLayout::Single : VectorLayout::Field;
                s->vector_directions = c.type == PictureType::Predicted ? VectorDirection::Forward
                                                                         : static_cast<int>(1 + rng() % 3);
                // Fills every slot, including those the chosen layout does not use, so reading a
                // wrong one is likely to show in the samples.
                for (auto &direction : s->vectors)
                    for (auto &v : direction) {
                        v[0] = random_vector(rng);
                        v[1] = random_vector(rng);
                    }
                for (auto &direction : s->field_select)
                    for (auto &select : direction) select = static_cast<int>(rng() % 2);
                for (int n = 0; n < blocks; n++) random_block(s, n, rng);
                if (s->macroblock_skipped) {
                    // Skipped macroblocks have no coefficients.
                    std::memset(s->blocks, 0, 64 * blocks * sizeof *s->blocks);
                    for (int &position : s->last_coded_position) position = -1;
                }
                // Saved because reconstruction zeroes the blocks; without the copy the second run
                // would add no residual.
                std::vector<int16_t> coefficients(s->blocks, s->blocks + 64 * blocks);
                int last[12];
                std::memcpy(last, s->last_coded_position, sizeof last);

                for (int p = 0; p < 3; p++) before[p].assign(frame.planes[p], frame.planes[p] + sizes[p]);
                mpeg_video_place_macroblock(s, mb_x, mb_y);
                mpeg_video_reconstruct_macroblock(s, s->blocks);
                for (int p = 0; p < 3; p++) {
                    generic[p].assign(frame.planes[p], frame.planes[p] + sizes[p]);
                    // Puts the old samples back, so a sample the second run fails to write cannot
                    // pass by keeping the generic result.
                    std::memcpy(frame.planes[p], before[p].data(), sizes[p]);
                }
                std::memcpy(s->blocks, coefficients.data(), coefficients.size() * sizeof coefficients[0]);
                std::memcpy(s->last_coded_position, last, sizeof last);
                mpeg_video_place_macroblock(s, mb_x, mb_y);
                mpeg12_reconstruct_macroblock(s, r);
                for (int p = 0; p < 3; p++)
                    ASSERT_EQ(std::memcmp(frame.planes[p], generic[p].data(), sizes[p]), 0)
                        << "plane " << p << " trial " << trial << " mb " << mb_x << "," << mb_y << " intra "
                        << s->macroblock_is_intra << " layout " << s->vector_layout << " directions "
                        << s->vector_directions << " field dct " << s->interlaced_dct;
                // Both leave the blocks clean for the next macroblock.
                for (int i = 0; i < 64 * blocks; i++) ASSERT_EQ(s->blocks[i], 0) << i;
            }
        }
    }
}

}  // namespace
