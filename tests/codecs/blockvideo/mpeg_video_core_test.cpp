// The block-video core: allocation, dequantisation by the standards'
// formulas, picture rotation over long streams and border replication.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_internal.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"
#include "codecs/blockvideo/mpeg_video_dc_only.h"
#include "dsp/loop_filters.h"
#include "util/memory.h"

namespace {

TEST(MpegVideoCoreTest, AllocatesGeometryFreeAndRefusesAbsurdSizes) {
    struct SizeCase {
        int w, h;
        bool accepted;
    };
    const SizeCase cases[] = {
        {0, 0, true},           {176, 144, true},  {8192, 16, true}, {8193, 16, false}, {16, 8193, false},
        {-16, 16, false},       {16, 0, false},    {0, 16, false},   {100000, 100000, false},
        {2147483647, 16, false},
    };
    for (const SizeCase &c : cases) {
        CoreFixture f(c.w, c.h);
        const int r = mpeg_video_allocate(f.s);
        EXPECT_EQ(r >= 0, c.accepted) << c.w << "x" << c.h;
        if (r < 0) {
            EXPECT_EQ(f.s->context_ready, 0);
            EXPECT_EQ(f.s->pictures, nullptr);
            EXPECT_EQ(f.s->dc_value_storage, nullptr);
            continue;
        }
        EXPECT_EQ(f.s->context_ready, 1);
        ASSERT_NE(f.s->pictures, nullptr);  // the driver takes a pool entry before the size is known
        ASSERT_NE(f.s->blocks, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.s->blocks) % 32, 0u);
        EXPECT_EQ(f.s->macroblock_count, ((c.w + 15) / 16) * ((c.h + 15) / 16));
        EXPECT_EQ(f.s->intra_scan.permutated[1], f.s->dsp_kit.coefficient_permutation[1]);
        if (c.w == 0) {
            EXPECT_EQ(f.s->pictures[0].macroblock_types, nullptr);
            // No picture can begin before the size is known.
            f.s->picture_type = PictureType::Intra;
            f.s->this_picture_ref = f.s->pictures;
            EXPECT_LT(mpeg_video_begin_picture(f.s, f.session), 0);
        }
        // Releasing twice is harmless; the pending bitstream and the
        // assembler's buffer go exactly once.
        f.s->pending_bitstream = static_cast<uint8_t *>(memory_alloc(64));
        f.s->pending_bitstream_size = 10;
        f.s->parse_state.buffer = static_cast<uint8_t *>(memory_alloc(64));
        mpeg_video_release(f.s);
        EXPECT_EQ(f.s->pending_bitstream, nullptr);
        EXPECT_EQ(f.s->parse_state.buffer, nullptr);
        EXPECT_EQ(f.s->context_ready, 0);
        mpeg_video_release(f.s);
    }
}

// The prediction writes whole macroblocks: pictures of a reduced size would
// be overrun, so the state is refused.
TEST(MpegVideoCoreTest, RefusesReducedSizeDecoding) {
    CoreFixture f(64, 64);
    f.session->lowres_factor = 1;
    codec_session_set_dimensions(f.session, 64, 64);
    EXPECT_LT(mpeg_video_allocate(f.s), 0);
    EXPECT_EQ(f.s->context_ready, 0);
    EXPECT_EQ(f.s->pictures, nullptr);
}

TEST(MpegVideoCoreTest, TablesHaveSpareRowAndColumnMarkedNotAvailable) {
    CoreFixture f(40, 24);  // 3 x 2 macroblocks
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    EXPECT_EQ(s->macroblock_columns, 3);
    EXPECT_EQ(s->macroblock_rows, 2);
    EXPECT_EQ(s->macroblock_pitch, 4);
    EXPECT_EQ(s->block8_pitch, 7);
    const CodecPicture &p = s->pictures[0];
    for (int x = -1; x <= 3; x++) EXPECT_TRUE(p.macroblock_types[x - s->macroblock_pitch] & MacroblockType::Intra4x4);
    for (int y = 0; y <= 2; y++) EXPECT_TRUE(p.macroblock_types[y * s->macroblock_pitch - 1] & MacroblockType::Intra4x4);
    EXPECT_EQ(p.macroblock_types[0], 0u);
    EXPECT_EQ(p.motion_vectors[0][-1][0], 0);
    EXPECT_EQ(p.motion_vectors[1][-s->block8_pitch][1], 0);
    // Positions: the first advance after a row start lands on column 0 of
    // the row, every section's spare neighbours hold the DC reset value.
    s->macroblock_x = 2;  // ignored by the row start
    s->macroblock_y = 1;
    mpeg_video_start_row(s);
    mpeg_video_advance_macroblock(s);
    EXPECT_EQ(s->block_positions[0], 2 * s->block8_pitch);
    EXPECT_EQ(s->block_positions[3], 3 * s->block8_pitch + 1);
    for (int i = 0; i < 6; i++) {
        const int pos = s->block_positions[i];
        EXPECT_EQ(s->dc_values[pos - 1], 1024) << i;
        EXPECT_EQ(s->dc_values[pos - s->block_pitches[i]], 1024) << i;
        EXPECT_EQ(s->dc_values[pos - s->block_pitches[i] - 1], 1024) << i;
    }
    // Chroma sections do not overlap the luma one or each other.
    EXPECT_GT(s->block_positions[4], 3 * s->block8_pitch + 5);
    EXPECT_GT(s->block_positions[5] - s->block_positions[4], 2 * s->macroblock_pitch);
}

// Dequantised values computed by hand from the standards' formulas.
struct DequantCase {
    const char *name;
    int codec_id;       // CodecIdentifier, or 0 for the H.263 family
    int mpeg_quantiser;
    bool intra;
    int quantiser;
    int position;       // natural order; 0 = the DC of an intra block
    int level;
    int matrix_value;   // W at the position (matrix rules)
    int expected;
    int expected_last;  // natural position 63 afterwards (mismatch control)
};

TEST(MpegVideoCoreTest, DequantisersFollowTheStandards) {
    const DequantCase cases[] = {
        // H.263: |F| = Q (2|L| + 1) for odd Q, Q (2|L| + 1) - 1 for even Q.
        {"h263 inter odd Q", 0, 0, false, 5, 1, 3, 16, 35, 0},
        {"h263 inter odd Q negative", 0, 0, false, 5, 1, -3, 16, -35, 0},
        {"h263 inter even Q", 0, 0, false, 4, 10, 3, 16, 27, 0},
        {"h263 inter even Q negative", 0, 0, false, 4, 10, -3, 16, -27, 0},
        {"h263 intra AC", 0, 0, true, 7, 9, 1, 16, 21, 0},
        {"h263 intra DC times 8", 0, 0, true, 7, 0, 100, 16, 800, 0},
        {"h263 clamped high", 0, 0, false, 31, 2, 100, 16, 2047, 0},
        {"h263 clamped low", 0, 0, false, 31, 2, -100, 16, -2048, 0},
        // MPEG-4 matrix method: inter ((2|L| + 1) W Q) / 16, intra (2|L| W Q) / 16.
        // One level 3 at W 16, Q 4 gives 28 (even sum): the last coefficient becomes 1.
        {"mpeg4 inter even sum", 13, 1, false, 4, 1, 3, 16, 28, 1},
        // Level 1 at W 16, Q 3: 9 (odd sum) leaves the last coefficient alone.
        {"mpeg4 inter odd sum", 13, 1, false, 3, 1, 1, 16, 9, 0},
        {"mpeg4 inter truncates", 13, 1, false, 3, 5, -2, 19, -17, 0},  // 5*19*3/16 = 17.8
        {"mpeg4 intra AC", 13, 1, true, 5, 8, 2, 17, 21, 0},  // 2*2*17*5/16 = 21.25 -> 21, DC 0: an odd sum
        {"mpeg4 intra DC counts in the sum", 13, 1, true, 5, 0, 3, 8, 24, 1},  // 3 x 8, even
        {"mpeg4 saturates", 13, 1, false, 31, 1, 200, 60, 2047, 0},
        // Level 3 at position 63 itself (W 16, Q 4) is 28, an even sum: it becomes 29.
        {"mpeg4 last coefficient toggles", 13, 1, false, 4, 63, 3, 16, 29, 29},
        // MPEG-1: products made odd toward zero.
        {"mpeg1 inter oddified", 1, 1, false, 4, 1, 3, 16, 27, 0},   // 28 -> 27
        {"mpeg1 intra oddified", 1, 1, true, 2, 1, -3, 16, -11, 0},  // -12 -> -11
        {"mpeg1 intra even made odd", 1, 1, true, 3, 1, 1, 16, 5, 0},  // 2*1*16*3/16 = 6 -> 5
        {"mpeg1 intra odd kept", 1, 1, true, 1, 1, 1, 24, 3, 0},       // 2*1*24*1/16 = 3
        // MPEG-2: ((2|L| + k) W 2Q) / 32 with mismatch control.
        {"mpeg2 inter even sum", 2, 1, false, 4, 1, 3, 16, 28, 1},
        {"mpeg2 intra DC precision 0", 2, 1, true, 4, 0, 50, 16, 400, 1},
    };
    for (const DequantCase &c : cases) {
        CoreFixture f(0, 0);
        f.s->codec_id = c.codec_id;
        f.s->mpeg_quantiser = c.mpeg_quantiser;
        ASSERT_EQ(mpeg_video_allocate(f.s), 0);
        mpeg_video_install_dequantisers(f.s);
        mpeg_video_set_qscale(f.s, c.quantiser);
        const uint8_t *perm = f.s->dsp_kit.coefficient_permutation;
        uint16_t *matrix = c.intra ? f.s->intra_quant_matrix : f.s->inter_quant_matrix;
        matrix[perm[c.position]] = static_cast<uint16_t>(c.matrix_value);
        int16_t block[64] = {};
        block[perm[c.position]] = static_cast<int16_t>(c.level);
        f.s->last_coded_position[0] = c.position == 0 ? 0 : 63;
        (c.intra ? f.s->dequantise_intra : f.s->dequantise_inter)(f.s, block, 0, c.quantiser);
        EXPECT_EQ(block[perm[c.position]], c.expected) << c.name;
        if (c.position != 63) {
            EXPECT_EQ(block[perm[63]], c.expected_last) << c.name;
        }
    }
}

TEST(MpegVideoCoreTest, QuantiserClampsAndSetsDcScales) {
    CoreFixture f(0, 0);
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    static const uint8_t scales[32] = {0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                       25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    static const uint8_t chroma_map[32] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 31};
    mpeg_video_set_qscale(f.s, 0);
    EXPECT_EQ(f.s->quantiser, 1);
    EXPECT_EQ(f.s->luma_dc_scale, 8);
    f.s->luma_dc_scale_table = scales;
    f.s->chroma_dc_scale_table = scales;
    f.s->chroma_quantiser_map = chroma_map;
    mpeg_video_set_qscale(f.s, 40);
    EXPECT_EQ(f.s->quantiser, 31);
    EXPECT_EQ(f.s->chroma_quantiser, 31);
    mpeg_video_set_qscale(f.s, 5);
    EXPECT_EQ(f.s->chroma_quantiser, 6);
    EXPECT_EQ(f.s->luma_dc_scale, 14);
    EXPECT_EQ(f.s->chroma_dc_scale, 15);
}

// Coding order I P B P B P ... : P pictures predict from the last reference,
// B pictures from the two around them; over a long stream no pool entry or
// session picture is lost.
TEST(MpegVideoCoreTest, ReferenceRotationOverALongStream) {
    CoreFixture f(64, 48);
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    CodecPicture *last_reference = nullptr, *reference_before = nullptr;
    for (int n = 0; n < 1000; n++) {
        const int type = n == 0 ? PictureType::Intra : (n % 2 ? PictureType::Predicted : PictureType::Bidirectional);
        s->picture_type = type;
        s->this_picture_ref = s->pictures + mpeg_video_find_free_picture(s, 0);
        ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0) << n;
        CodecPicture *cur = s->this_picture_ref;
        ASSERT_NE(cur->picture.planes[0], nullptr);
        // Mark the picture so that the reference copies can be told apart.
        cur->picture.planes[0][0] = static_cast<uint8_t>(n);
        if (type == PictureType::Bidirectional) {
            EXPECT_EQ(s->previous_reference, reference_before) << n;
            EXPECT_EQ(s->next_reference, last_reference) << n;
            EXPECT_EQ(s->next_picture.picture.planes[0], last_reference->picture.planes[0]) << n;
        } else {
            EXPECT_EQ(s->previous_reference, last_reference) << n;
            EXPECT_EQ(s->next_reference, cur) << n;
            reference_before = last_reference;
            last_reference = cur;
        }
        if (type == PictureType::Predicted && n > 1) {
            EXPECT_EQ(s->previous_picture.picture.planes[0], reference_before->picture.planes[0]) << n;
        }
        EXPECT_EQ(s->this_picture.picture.planes[0], cur->picture.planes[0]);
        EXPECT_EQ(s->this_picture.picture.picture_type, type);
        EXPECT_EQ(s->this_picture.picture.is_key, type == PictureType::Intra);
        EXPECT_LE(f.session->pooled_pictures_out, 4) << n;
        mpeg_video_end_picture(s);
    }
    EXPECT_EQ(s->coded_picture_index, 1000);
    mpeg_video_release(s);
    EXPECT_EQ(f.session->pooled_pictures_out, 0);
}

// A P picture without a reference (a stream cut before its first intra
// picture) predicts from mid-grey, and nothing is held as a reference for it.
TEST(MpegVideoCoreTest, PredictedPictureWithoutReferenceSeesGrey) {
    CoreFixture f(32, 32);
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    s->picture_type = PictureType::Predicted;
    s->this_picture_ref = s->pictures + mpeg_video_find_free_picture(s, 0);
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    EXPECT_EQ(s->previous_reference, nullptr);
    const Picture &ref = s->previous_picture.picture;
    ASSERT_NE(ref.planes[0], nullptr);
    ASSERT_NE(ref.planes[0], s->this_picture.picture.planes[0]);
    for (int y = -16; y < 48; y += 7)
        for (int x = -16; x < 48; x += 5) EXPECT_EQ(ref.planes[0][y * ref.line_sizes[0] + x], 128);
    EXPECT_EQ(ref.planes[2][20 * ref.line_sizes[2] + 20], 128);
    mpeg_video_end_picture(s);
}

// Reference pictures get their outermost valid samples copied into the
// 16-sample border: H.263 from the coded size, across the unused part of the
// last macroblocks too; MPEG-4 from the macroblock-aligned size.
TEST(MpegVideoCoreTest, EndPictureReplicatesBorders) {
    for (int codec : {int(CodecIdentifier::H263), int(CodecIdentifier::Mpeg4Part2)}) {
        CoreFixture f(40, 24);  // the coded area ends inside the last macroblock column and row
        f.s->codec_id = codec;
        ASSERT_EQ(mpeg_video_allocate(f.s), 0);
        MpegVideoState *s = f.s;
        s->picture_type = PictureType::Intra;
        s->this_picture_ref = s->pictures + mpeg_video_find_free_picture(s, 0);
        ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
        Picture &p = s->this_picture_ref->picture;
        for (int plane = 0; plane < 3; plane++) {
            const int aw = plane ? 24 : 48, ah = plane ? 16 : 32;
            for (int y = 0; y < ah; y++)
                for (int x = 0; x < aw; x++) p.planes[plane][y * p.line_sizes[plane] + x] = static_cast<uint8_t>(x * 3 + y);
        }
        mpeg_video_end_picture(s);
        const bool aligned = codec == CodecIdentifier::Mpeg4Part2;
        for (int plane = 0; plane < 3; plane++) {
            const int aw = plane ? 24 : 48, ah = plane ? 16 : 32, border = plane ? 8 : 16;
            const int w = aligned ? aw : plane ? 20 : 40, h = aligned ? ah : plane ? 12 : 24;
            const int pitch = p.line_sizes[plane];
            for (int y = -border; y < ah + border; y++) {
                for (int x = -border; x < aw + border; x++) {
                    const int cx = x < 0 ? 0 : x >= w ? w - 1 : x, cy = y < 0 ? 0 : y >= h ? h - 1 : y;
                    ASSERT_EQ(p.planes[plane][y * pitch + x], cx * 3 + cy) << codec << " " << plane << " " << x << "," << y;
                }
            }
        }
    }
}

// A picture's tables reset band by band, in any order, end as the reset of
// the whole picture leaves them, whatever the macroblocks of an earlier
// picture wrote into them.
TEST(MpegVideoCoreTest, TablesResetByRowsMatchTheWholeReset) {
    CoreFixture f(80, 64);  // 5 x 4 macroblocks
    MpegVideoState *s = f.s;
    s->codec_id = CodecIdentifier::Mpeg2Video;
    ASSERT_EQ(mpeg_video_allocate(s), 0);
    CodecPicture *by_rows = &s->pictures[0], *whole = &s->pictures[1];
    auto scribble = [&](CodecPicture *p) {
        // What decoding writes: every macroblock's type, quantiser and vectors.
        for (int y = 0; y < s->macroblock_rows; y++)
            for (int x = 0; x < s->macroblock_columns; x++) {
                const int xy = x + y * s->macroblock_pitch;
                p->macroblock_types[xy] = 0x1234u + xy;
                p->quantiser_table[xy] = static_cast<int8_t>(1 + xy % 31);
                for (int b = 0; b < 4; b++) {
                    const int v = 2 * x + (b & 1) + (2 * y + (b >> 1)) * s->block8_pitch;
                    for (int d = 0; d < 2; d++) p->motion_vectors[d][v][0] = p->motion_vectors[d][v][1] = int16_t(v + 1);
                }
            }
    };
    scribble(by_rows);
    scribble(whole);
    for (const auto &[from, to] : {std::pair{2, 3}, std::pair{0, 2}, std::pair{3, 4}})
        mpeg_video_reset_picture_table_rows(s, by_rows, from, to);
    mpeg_video_reset_picture_tables(s, whole);
    const size_t mb_entries = size_t(s->macroblock_pitch) * (s->macroblock_rows + 2) + 1;
    const size_t vector_entries = size_t(s->block8_pitch) * (2 * s->macroblock_rows + 2) + 1;
    const size_t mb_origin = s->macroblock_pitch + 1, vector_origin = s->block8_pitch + 1;
    EXPECT_EQ(std::memcmp(by_rows->macroblock_types - mb_origin, whole->macroblock_types - mb_origin,
                          mb_entries * sizeof(uint32_t)), 0);
    EXPECT_EQ(std::memcmp(by_rows->quantiser_table - mb_origin, whole->quantiser_table - mb_origin, mb_entries), 0);
    for (int d = 0; d < 2; d++)
        EXPECT_EQ(std::memcmp(by_rows->motion_vectors[d] - vector_origin, whole->motion_vectors[d] - vector_origin,
                              vector_entries * 2 * sizeof(int16_t)), 0) << d;
}

// Threads that each finish a band of macroblock rows extend that band's
// borders, in any order: together they leave every border sample as the
// outermost decoded one nearest to it, the whole aligned frame being
// decoded (MPEG-2), in 4:2:0 and 4:2:2, with the border or without.
TEST(MpegVideoCoreTest, RowsExtendedBandByBandFillTheWholeBorder) {
    struct Case {
        int width, height, chroma_format;
        bool emulated_edges;
        std::vector<int> band_starts;  // then the picture's end
        std::vector<int> order;        // of the bands
    };
    const Case cases[] = {
        {80, 64, 1, false, {0, 1, 3}, {2, 0, 1}},
        {80, 64, 2, false, {0, 2}, {1, 0}},
        {48, 48, 1, false, {0}, {0}},
        {40, 24, 1, false, {0, 1}, {0, 1}},  // coded size inside the last macroblocks
        {64, 80, 1, true, {0, 2, 4}, {1, 2, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " chroma " << c.chroma_format);
        CoreFixture f(c.width, c.height);
        MpegVideoState *s = f.s;
        s->codec_id = CodecIdentifier::Mpeg2Video;
        s->chroma_format = c.chroma_format;
        f.session->pixel_layout = c.chroma_format == 2 ? PixelLayout::Planar422 : PixelLayout::Planar420;
        if (c.emulated_edges) f.session->flags |= CodecFlag::EmulatedEdges;
        s->flags = f.session->flags;
        ASSERT_EQ(mpeg_video_allocate(s), 0);
        s->picture_type = PictureType::Intra;
        s->this_picture_ref = s->pictures + mpeg_video_find_free_picture(s, 0);
        ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
        const Picture &p = s->this_picture_ref->picture;
        const int rows = s->macroblock_rows, aligned_w = 16 * s->macroblock_columns, aligned_h = 16 * rows;
        auto value = [](int plane, int x, int y) { return static_cast<uint8_t>(x * 3 + y * 7 + plane * 50); };
        for (int plane = 0; plane < 3; plane++) {
            const int aw = plane ? aligned_w / 2 : aligned_w, ah = plane && c.chroma_format == 1 ? aligned_h / 2 : aligned_h;
            for (int y = 0; y < ah; y++)
                for (int x = 0; x < aw; x++) p.planes[plane][y * p.line_sizes[plane] + x] = value(plane, x, y);
        }
        for (int band : c.order) {
            const int end = band + 1 < int(c.band_starts.size()) ? c.band_starts[band + 1] : rows;
            mpeg_video_extend_reference_rows(s, c.band_starts[band], end);
        }
        for (int plane = 0; plane < 3; plane++) {
            const int aw = plane ? aligned_w / 2 : aligned_w, ah = plane && c.chroma_format == 1 ? aligned_h / 2 : aligned_h;
            const int bx = c.emulated_edges ? 0 : plane ? 8 : 16;
            const int by = c.emulated_edges ? 0 : plane && c.chroma_format == 1 ? 8 : 16;
            const int pitch = p.line_sizes[plane];
            for (int y = -by; y < ah + by; y++) {
                for (int x = -bx; x < aw + bx; x++) {
                    const int cx = x < 0 ? 0 : x >= aw ? aw - 1 : x, cy = y < 0 ? 0 : y >= ah ? ah - 1 : y;
                    ASSERT_EQ(p.planes[plane][y * pitch + x], value(plane, cx, cy)) << plane << " " << x << "," << y;
                }
            }
        }
        mpeg_video_end_picture(s);
    }
}

}  // namespace

namespace {

// Begins a picture of the given type on a fresh pool entry.
void begin(CoreFixture &f, int type) {
    f.s->picture_type = type;
    f.s->this_picture_ref = f.s->pictures + mpeg_video_find_free_picture(f.s, 0);
    ASSERT_EQ(mpeg_video_begin_picture(f.s, f.session), 0);
    error_resilience_begin_picture(f.s);
}

void fill_plane(const Picture &p, int plane, int w, int h, uint8_t (*value)(int x, int y)) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p.planes[plane][y * p.line_sizes[plane] + x] = value(x, y);
}

uint8_t sample(const Picture &p, int plane, int x, int y) { return p.planes[plane][y * p.line_sizes[plane] + x]; }

// Intra macroblocks whose blocks hold only a DC come out flat at DC x 8 / 8
// (clamped), by the fast path exactly as by the full transform.
TEST(MpegVideoCoreTest, IntraDcOnlyMacroblockIsFlat) {
    for (int matrix = 0; matrix < 2; matrix++) {
        CoreFixture f(48, 32);
        f.s->mpeg_quantiser = matrix;
        ASSERT_EQ(mpeg_video_allocate(f.s), 0);
        EXPECT_EQ(f.s->dc_only_exact, 3);
        mpeg_video_install_dequantisers(f.s);
        begin(f, PictureType::Intra);
        MpegVideoState *s = f.s;
        const int levels[6] = {16, 100, 200, 300, -5, 128};
        for (int pass = 0; pass < 2; pass++) {
            const int saved_exact = s->dc_only_exact;
            if (pass) s->dc_only_exact = 0;  // the full transform
            mpeg_video_set_qscale(s, 6);
            mpeg_video_place_macroblock(s, pass + 1, 1);
            s->macroblock_x = pass + 1;
            s->macroblock_y = 1;
            s->macroblock_is_intra = 1;
            for (int i = 0; i < 6; i++) {
                s->blocks[64 * i] = static_cast<int16_t>(levels[i]);
                s->last_coded_position[i] = 0;
            }
            mpeg_video_reconstruct_macroblock(s, s->blocks);
            s->dc_only_exact = saved_exact;
            for (int i = 0; i < 6 * 64; i++) ASSERT_EQ(s->blocks[i], 0) << "blocks are left cleared";
        }
        const Picture &p = s->this_picture.picture;
        for (int pass = 0; pass < 2; pass++) {
            const int x0 = 16 * (pass + 1), y0 = 16;
            for (int k = 0; k < 4; k++) {
                // Without the matrix rule a flat block of DC 8L is L; the matrix
                // rule's mismatch control leaves only nearly flat blocks when
                // the DC is even, so compare the two passes there.
                const int expected = levels[k] < 0 ? 0 : levels[k] > 255 ? 255 : levels[k];
                for (int y = 0; y < 8; y++) {
                    for (int x = 0; x < 8; x++) {
                        const int px = x0 + 8 * (k & 1) + x, py = y0 + 8 * (k >> 1) + y;
                        if (!matrix) {
                            ASSERT_EQ(sample(p, 0, px, py), expected) << k;
                        }
                        ASSERT_EQ(sample(p, 0, px, py), sample(p, 0, px + (pass ? -16 : 16), py)) << k;
                    }
                }
            }
            if (!matrix) {
                EXPECT_EQ(sample(p, 1, x0 / 2 + 3, y0 / 2 + 5), 0);
                EXPECT_EQ(sample(p, 2, x0 / 2 + 7, y0 / 2 + 7), 128);
            }
        }
        mpeg_video_end_picture(s);
    }
}

// Inter macroblocks: a one-sample forward vector copies the reference moved
// by one sample, a coded DC adds to it; a bidirectional macroblock averages
// its two references rounding up; a skipped one is the prediction alone.
TEST(MpegVideoCoreTest, InterMacroblocksPredictAndAddResidual) {
    CoreFixture f(48, 48);
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    begin(f, PictureType::Intra);
    const Picture first = s->this_picture.picture;
    fill_plane(first, 0, 48, 48, [](int x, int y) { return static_cast<uint8_t>(x * 3 + y); });
    fill_plane(first, 1, 24, 24, [](int x, int y) { return static_cast<uint8_t>(100 + x - y); });
    fill_plane(first, 2, 24, 24, [](int x, int) { return static_cast<uint8_t>(50 + x); });
    mpeg_video_end_picture(s);

    begin(f, PictureType::Predicted);
    const Picture second = s->this_picture.picture;
    fill_plane(second, 0, 48, 48, [](int, int) { return uint8_t(201); });
    fill_plane(second, 1, 24, 24, [](int, int) { return uint8_t(30); });
    fill_plane(second, 2, 24, 24, [](int, int) { return uint8_t(30); });
    // Macroblock (1, 1): vector (+1, 0) in whole samples; luma block 0 has an
    // inter DC level of 1, 2Q + (Q - 1 | 1) = 11 at Q 4, about 11 / 8 a sample.
    mpeg_video_place_macroblock(s, 1, 1);
    s->macroblock_x = s->macroblock_y = 1;
    s->macroblock_is_intra = 0;
    s->macroblock_skipped = 0;
    s->vector_directions = VectorDirection::Forward;
    s->vector_layout = VectorLayout::Single;
    s->vectors[0][0][0] = 2;  // half samples
    s->vectors[0][0][1] = 0;
    for (int i = 0; i < 6; i++) s->last_coded_position[i] = -1;
    mpeg_video_set_qscale(s, 4);
    s->blocks[0] = 1;
    s->last_coded_position[0] = 0;
    mpeg_video_reconstruct_macroblock(s, s->blocks);
    for (int y = 16; y < 32; y++) {
        for (int x = 16; x < 32; x++) {
            const int predicted = sample(first, 0, x + 1, y);
            const int got = sample(second, 0, x, y);
            if (x >= 24 || y >= 24) {
                ASSERT_EQ(got, predicted) << x << "," << y;
            } else {
                ASSERT_NEAR(got, predicted + 1, 1) << x << "," << y;
            }
        }
    }
    // The chroma vector is half a sample (H.263 rounds 1/2 sample of luma to it).
    EXPECT_EQ(sample(second, 2, 12, 9), (sample(first, 2, 12, 9) + sample(first, 2, 13, 9) + 1) >> 1);
    mpeg_video_end_picture(s);

    begin(f, PictureType::Bidirectional);
    const Picture third = s->this_picture.picture;
    mpeg_video_place_macroblock(s, 0, 2);
    s->macroblock_x = 0;
    s->macroblock_y = 2;
    s->macroblock_skipped = 1;
    s->vector_directions = VectorDirection::Forward | VectorDirection::Backward;
    s->vector_layout = VectorLayout::Single;
    std::memset(s->vectors, 0, sizeof s->vectors);
    mpeg_video_reconstruct_macroblock(s, s->blocks);
    for (int y = 32; y < 48; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(sample(third, 0, x, y), (sample(first, 0, x, y) + sample(second, 0, x, y) + 1) >> 1);
    mpeg_video_end_picture(s);
}

// Inter blocks with only a DC residual come out the same by the fast path
// as by the transform's add form, over the whole sample range.
TEST(MpegVideoCoreTest, InterDcOnlyResidualMatchesTheTransform) {
    for (int matrix = 0; matrix < 2; matrix++) {
        CoreFixture f(32, 48);
        f.s->mpeg_quantiser = matrix;
        ASSERT_EQ(mpeg_video_allocate(f.s), 0);
        mpeg_video_install_dequantisers(f.s);
        MpegVideoState *s = f.s;
        begin(f, PictureType::Intra);
        const Picture ref = s->this_picture.picture;
        // Each macroblock column of the reference alike, samples across the whole range.
        fill_plane(ref, 0, 32, 48, [](int x, int y) { return static_cast<uint8_t>(((x & 15) * 16 + y * 37) & 255); });
        for (int plane = 1; plane < 3; plane++)
            fill_plane(ref, plane, 16, 24, [](int x, int y) { return static_cast<uint8_t>(((x & 7) * 32 + y * 37) & 255); });
        mpeg_video_end_picture(s);
        begin(f, PictureType::Predicted);
        const Picture cur = s->this_picture.picture;
        const int quantisers[3] = {1, 8, 31};
        const int levels[6] = {1, -1, 7, -20, 100, -100};
        for (int y = 0; y < 3; y++) {
            for (int x = 0; x < 2; x++) {
                const int saved = s->dc_only_exact;
                if (x) s->dc_only_exact = 0;
                mpeg_video_place_macroblock(s, x, y);
                s->macroblock_x = x;
                s->macroblock_y = y;
                s->macroblock_is_intra = 0;
                s->macroblock_skipped = 0;
                s->vector_directions = VectorDirection::Forward;
                s->vector_layout = VectorLayout::Single;
                std::memset(s->vectors, 0, sizeof s->vectors);
                mpeg_video_set_qscale(s, quantisers[y]);
                for (int i = 0; i < 6; i++) {
                    s->blocks[64 * i] = static_cast<int16_t>(levels[i]);
                    s->last_coded_position[i] = 0;
                }
                mpeg_video_reconstruct_macroblock(s, s->blocks);
                s->dc_only_exact = saved;
            }
            for (int row = 0; row < 16; row++)
                for (int col = 0; col < 16; col++)
                    ASSERT_EQ(sample(cur, 0, col, 16 * y + row), sample(cur, 0, col + 16, 16 * y + row))
                        << matrix << " " << y << " " << col << "," << row;
            for (int row = 0; row < 8; row++)
                for (int col = 0; col < 8; col++)
                    for (int plane = 1; plane < 3; plane++)
                        ASSERT_EQ(sample(cur, plane, col, 8 * y + row), sample(cur, plane, col + 8, 8 * y + row));
        }
        mpeg_video_end_picture(s);
    }
}

// A transform whose DC-only output is flat for some levels only: those
// levels take the flat paths, the others must still get the transform's own
// samples, intra and inter alike.
uint8_t clamp_sample(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
// Flat unless the DC has its bit 3 (intra) or bit 1 (inter) set: then a stripe.
void striped_store(uint8_t *dst, int stride, int16_t block[64]) {
    for (int i = 0; i < 64; i++)
        dst[(i >> 3) * stride + (i & 7)] = clamp_sample((block[0] >> 3) + ((block[0] & 8) ? (i & 1) * 9 : 0));
}
void striped_add(uint8_t *dst, int stride, int16_t block[64]) {
    for (int i = 0; i < 64; i++) {
        uint8_t &d = dst[(i >> 3) * stride + (i & 7)];
        d = clamp_sample(d + (block[0] >> 3) + ((block[0] & 2) ? (i & 1) * 5 : 0));
    }
}

TEST(MpegVideoCoreTest, DcOnlyLevelsWithoutFlatOutputKeepTheTransform) {
    CoreFixture f(48, 32);
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    mpeg_video_install_dequantisers(f.s);
    MpegVideoState *s = f.s;
    s->dsp_kit.inverse_dct_store = striped_store;
    s->dsp_kit.inverse_dct_add = striped_add;
    s->dc_only_table = mpeg_video_dc_only_table(striped_store, striped_add);
    ASSERT_NE(s->dc_only_table, nullptr);
    EXPECT_EQ(s->dc_only_table, mpeg_video_dc_only_table(striped_store, striped_add)) << "one table a transform";
    s->dc_only_exact = 3;
    const auto run = [&](bool intra, const int levels[6]) {
        // Macroblock 1 by the DC-only paths, then macroblock 2 by the transform alone.
        for (int x = 1; x < 3; x++) {
            const int saved = s->dc_only_exact;
            if (x == 2) s->dc_only_exact = 0;
            mpeg_video_place_macroblock(s, x, 1);
            s->macroblock_x = x;
            s->macroblock_y = 1;
            s->macroblock_is_intra = intra;
            s->macroblock_skipped = 0;
            s->vector_directions = VectorDirection::Forward;
            s->vector_layout = VectorLayout::Single;
            std::memset(s->vectors, 0, sizeof s->vectors);
            mpeg_video_set_qscale(s, 3);
            for (int i = 0; i < 6; i++) {
                s->blocks[64 * i] = static_cast<int16_t>(levels[i]);
                s->last_coded_position[i] = 0;
            }
            mpeg_video_reconstruct_macroblock(s, s->blocks);
            s->dc_only_exact = saved;
        }
    };
    begin(f, PictureType::Intra);
    const Picture first = s->this_picture.picture;
    fill_plane(first, 0, 48, 32, [](int x, int y) { return static_cast<uint8_t>((x & 15) * 13 + y * 5); });
    for (int plane = 1; plane < 3; plane++)
        fill_plane(first, plane, 24, 16, [](int x, int y) { return static_cast<uint8_t>((x & 7) * 29 + y * 3); });
    const int intra_levels[6] = {16, 17, 100, 101, 3, 250};
    run(true, intra_levels);
    mpeg_video_end_picture(s);
    begin(f, PictureType::Predicted);
    const Picture second = s->this_picture.picture;
    const int inter_levels[6] = {1, 2, 3, -4, 7, -9};
    run(false, inter_levels);
    mpeg_video_end_picture(s);
    for (const Picture *p : {&first, &second}) {
        for (int plane = 0; plane < 3; plane++) {
            const int size = plane ? 8 : 16;
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++)
                    ASSERT_EQ(sample(*p, plane, size + x, size + y), sample(*p, plane, 2 * size + x, size + y))
                        << (p == &first ? "intra" : "inter") << " plane " << plane << " at " << x << "," << y;
        }
    }
    // Both kinds of level were met: learnt flat and learnt not flat.
    int flat[2] = {0, 0}, not_flat[2] = {0, 0};
    for (int i = 0; i < 4096; i++) {
        const int e[2] = {s->dc_only_table->samples[i].load(), s->dc_only_table->residuals[i].load()};
        for (int k = 0; k < 2; k++) {
            flat[k] += e[k] > kDcOnlyNotFlat;
            not_flat[k] += e[k] == kDcOnlyNotFlat;
        }
    }
    for (int k = 0; k < 2; k++) {
        EXPECT_GT(flat[k], 0) << k;
        EXPECT_GT(not_flat[k], 0) << k;
    }
}

// H.261 macroblocks of a FIL type have their prediction smoothed block by
// block before the residual is added; others take the prediction as it is.
TEST(MpegVideoCoreTest, H261LoopFilterSmoothsThePredictionOfFilteredTypes) {
    CoreFixture f(176, 144, sizeof(H261State));
    H261State *h = reinterpret_cast<H261State *>(f.s);
    MpegVideoState *s = f.s;
    s->output_format = MpegVideoFormat::H261;
    s->codec_id = CodecIdentifier::H261;
    ASSERT_EQ(mpeg_video_allocate(s), 0);
    begin(f, PictureType::Predicted);
    const Picture first = s->this_picture.picture;
    fill_plane(first, 0, 176, 144, [](int x, int y) { return static_cast<uint8_t>((x * x + 3 * y * y) & 255); });
    fill_plane(first, 1, 88, 72, [](int x, int y) { return static_cast<uint8_t>((x * y) & 255); });
    fill_plane(first, 2, 88, 72, [](int x, int y) { return static_cast<uint8_t>((x * 7 + y * 11) & 255); });
    mpeg_video_end_picture(s);
    begin(f, PictureType::Predicted);
    const Picture second = s->this_picture.picture;
    for (int filtered = 0; filtered < 2; filtered++) {
        const int mb_x = 2 + filtered, mb_y = 3;
        mpeg_video_place_macroblock(s, mb_x, mb_y);
        s->macroblock_x = mb_x;
        s->macroblock_y = mb_y;
        s->macroblock_is_intra = 0;
        s->macroblock_skipped = 0;
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::Single;
        std::memset(s->vectors, 0, sizeof s->vectors);
        s->vectors[0][0][0] = 2 * 3;  // whole samples, counted in halves
        s->vectors[0][0][1] = 2 * -2;
        h->macroblock_type = filtered ? H261TypeFlag::LoopFilter | H261TypeFlag::Vector : H261TypeFlag::Vector;
        for (int i = 0; i < 6; i++) s->last_coded_position[i] = -1;
        mpeg_video_reconstruct_macroblock(s, s->blocks);

        // The expected prediction: the reference block at the vector, smoothed when filtered.
        uint8_t luma[16 * 16], chroma[2][8 * 8];
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) luma[16 * y + x] = sample(first, 0, 16 * mb_x + x + 3, 16 * mb_y + y - 2);
        for (int c = 0; c < 2; c++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) chroma[c][8 * y + x] = sample(first, c + 1, 8 * mb_x + x + 1, 8 * mb_y + y - 1);
        if (filtered) {
            for (int k = 0; k < 4; k++) dsp_h261_smooth_block(luma + 8 * (k & 1) + 128 * (k >> 1), 16);
            dsp_h261_smooth_block(chroma[0], 8);
            dsp_h261_smooth_block(chroma[1], 8);
        }
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(sample(second, 0, 16 * mb_x + x, 16 * mb_y + y), luma[16 * y + x]) << filtered << " " << x << "," << y;
        for (int c = 0; c < 2; c++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(sample(second, c + 1, 8 * mb_x + x, 8 * mb_y + y), chroma[c][8 * y + x]) << filtered << " " << c;
    }
    mpeg_video_end_picture(s);
}

// A P picture whose slices reached only its first macroblock row: the rest
// is copied from the previous picture (the intact neighbours have zero
// vectors), counted, and left with inter types and zero vectors.
TEST(MpegVideoCoreTest, ConcealmentCopiesThePreviousPictureIntoLostMacroblocks) {
    CoreFixture f(64, 48);  // 4 x 3 macroblocks
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    begin(f, PictureType::Intra);
    const Picture first = s->this_picture.picture;
    fill_plane(first, 0, 64, 48, [](int x, int y) { return static_cast<uint8_t>(x * 7 + y * 3); });
    fill_plane(first, 1, 32, 24, [](int x, int y) { return static_cast<uint8_t>(x + y); });
    fill_plane(first, 2, 32, 24, [](int x, int y) { return static_cast<uint8_t>(x * 2 + y); });
    error_resilience_note_slice(s, 0, 0, -1, 3, ErrorStatus::Ended);  // everything decoded
    error_resilience_end_picture(s);
    EXPECT_EQ(s->error_count, 0);
    mpeg_video_end_picture(s);

    begin(f, PictureType::Predicted);
    const Picture second = s->this_picture.picture;
    fill_plane(second, 0, 64, 48, [](int, int) { return uint8_t(9); });
    fill_plane(second, 1, 32, 24, [](int, int) { return uint8_t(9); });
    fill_plane(second, 2, 32, 24, [](int, int) { return uint8_t(9); });
    for (int x = 0; x < 4; x++)
        s->this_picture.macroblock_types[x] = MacroblockType::Size16x16 | MacroblockType::Forward;
    // Row 0 ended; macroblock (1, 1) was decoded but damaged; the rest never arrived.
    error_resilience_note_slice(s, 0, 0, 3, 0, ErrorStatus::Ended);
    error_resilience_note_slice(s, 1, 1, 1, 1, ErrorStatus::Damaged);
    error_resilience_end_picture(s);
    EXPECT_EQ(s->error_count, 8);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            const int expected = y < 16 ? 9 : sample(first, 0, x, y);
            ASSERT_EQ(sample(second, 0, x, y), expected) << x << "," << y;
        }
    EXPECT_EQ(sample(second, 1, 20, 20), sample(first, 1, 20, 20));
    EXPECT_EQ(sample(second, 2, 3, 10), sample(first, 2, 3, 10));
    const int mb = 2 + 2 * s->macroblock_pitch;
    EXPECT_EQ(s->this_picture.macroblock_types[mb] & MacroblockType::AnyIntra, 0u);
    EXPECT_EQ(s->this_picture.motion_vectors[0][4 + 4 * s->block8_pitch][0], 0);
    mpeg_video_end_picture(s);
}

// Intra pictures: the first of a stream with nothing decoded becomes
// mid-grey; a lost macroblock between intact ones that differ from the
// previous picture is filled from them; a picture that hardly survived
// copies the previous one.
TEST(MpegVideoCoreTest, ConcealmentOfIntraPicturesInterpolatesOrCopies) {
    CoreFixture f(48, 48);
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    begin(f, PictureType::Intra);
    const Picture q = s->this_picture.picture;
    fill_plane(q, 0, 48, 48, [](int x, int y) { return static_cast<uint8_t>(x + y); });
    error_resilience_end_picture(s);
    EXPECT_EQ(s->error_count, 9);
    for (int plane = 0; plane < 3; plane++)
        for (int y = 0; y < (plane ? 24 : 48); y += 5)
            for (int x = 0; x < (plane ? 24 : 48); x += 3) ASSERT_EQ(sample(q, plane, x, y), 128);
    mpeg_video_end_picture(s);

    begin(f, PictureType::Intra);
    const Picture p = s->this_picture.picture;
    fill_plane(p, 0, 48, 48, [](int, int) { return uint8_t(77); });
    fill_plane(p, 1, 24, 24, [](int, int) { return uint8_t(60); });
    fill_plane(p, 2, 24, 24, [](int, int) { return uint8_t(61); });
    for (int y = 16; y < 32; y++) std::memset(p.planes[0] + y * p.line_sizes[0] + 16, 0, 16);
    error_resilience_note_slice(s, 0, 0, 3, 0, ErrorStatus::Ended);
    error_resilience_note_slice(s, 0, 1, 0, 1, ErrorStatus::Ended);
    error_resilience_note_slice(s, 2, 1, -1, 3, ErrorStatus::Ended);
    error_resilience_end_picture(s);
    EXPECT_EQ(s->error_count, 1);
    for (int y = 16; y < 32; y++)
        for (int x = 16; x < 32; x++) ASSERT_EQ(sample(p, 0, x, y), 77);
    EXPECT_TRUE(s->this_picture.macroblock_types[1 + s->macroblock_pitch] & MacroblockType::Intra4x4);
    mpeg_video_end_picture(s);

    begin(f, PictureType::Intra);
    const Picture r = s->this_picture.picture;
    error_resilience_note_slice(s, 0, 0, 1, 0, ErrorStatus::Ended);
    error_resilience_end_picture(s);
    EXPECT_EQ(s->error_count, 7);
    for (int y = 0; y < 48; y += 3)
        for (int x = 32; x < 48; x++) ASSERT_EQ(sample(r, 0, x, y), sample(p, 0, x, y)) << x << "," << y;
    EXPECT_EQ(sample(r, 1, 20, 20), 60);
    mpeg_video_end_picture(s);
}

// A slice found damaged far from its start keeps what it decoded before the
// damage could have begun; the rest is concealed.
TEST(MpegVideoCoreTest, DamageReachesBackABoundedWay) {
    CoreFixture f(176, 144);  // 11 x 9 macroblocks
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
    MpegVideoState *s = f.s;
    begin(f, PictureType::Intra);
    const Picture first = s->this_picture.picture;
    fill_plane(first, 0, 176, 144, [](int x, int y) { return static_cast<uint8_t>(x + 2 * y); });
    mpeg_video_end_picture(s);
    begin(f, PictureType::Predicted);
    const Picture second = s->this_picture.picture;
    fill_plane(second, 0, 176, 144, [](int, int) { return uint8_t(9); });
    error_resilience_note_slice(s, 0, 0, 4, 7, ErrorStatus::Damaged);  // found at macroblock 81
    error_resilience_end_picture(s);
    // 81 - 50 = 31: macroblocks 0..30 stay, 31..98 are concealed.
    EXPECT_EQ(s->error_count, 99 - 31);
    EXPECT_EQ(sample(second, 0, 16 * 8 + 3, 16 * 2 + 3), 9);  // macroblock 30
    EXPECT_EQ(sample(second, 0, 16 * 9 + 3, 16 * 2 + 3), sample(first, 0, 16 * 9 + 3, 16 * 2 + 3));  // 31
    mpeg_video_end_picture(s);

    // Skipped macroblocks carry no bits: the reach counts coded ones only,
    // so six skipped among them take it six further back.
    begin(f, PictureType::Predicted);
    const Picture third = s->this_picture.picture;
    fill_plane(third, 0, 176, 144, [](int, int) { return uint8_t(9); });
    for (int mb = 40; mb < 46; mb++)
        s->this_picture.macroblock_types[mb % 11 + (mb / 11) * s->macroblock_pitch] =
            MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward;
    error_resilience_note_slice(s, 0, 0, 4, 7, ErrorStatus::Damaged);
    error_resilience_end_picture(s);
    EXPECT_EQ(s->error_count, 99 - 25);
    EXPECT_EQ(sample(third, 0, 16 * 2 + 3, 16 * 2 + 3), 9);                                        // macroblock 24
    EXPECT_EQ(sample(third, 0, 16 * 3 + 3, 16 * 2 + 3), sample(second, 0, 16 * 3 + 3, 16 * 2 + 3));  // 25
    mpeg_video_end_picture(s);
}

}  // namespace
