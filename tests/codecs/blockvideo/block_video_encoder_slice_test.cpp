// The coding pass and slice coder of the block-video encoder: slice-thread
// bands, picture timing, candidate modes, packet ends, and pictures whose
// slices run out of output room.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

namespace {

// An encoding state of w x h with the given slice threads, allocated.
void make_encoder_state(CoreFixture &f, int workers) {
    f.session->worker_count = workers;
    f.s->encoding = 1;
    ASSERT_EQ(mpeg_video_allocate(f.s), 0);
}

// Begins an intra picture on a pool picture given its own planes, as the
// encode routine does.
bool begin_intra_picture(CoreFixture &f) {
    MpegVideoState *s = f.s;
    s->picture_type = PictureType::Intra;
    CodecPicture *p = s->pictures + mpeg_video_find_free_picture(s, 0);
    if (mpeg_video_attach_picture_buffers(s, p, 0) < 0) return false;
    s->this_picture_ref = p;
    return mpeg_video_begin_picture(s, f.session) == 0;
}

}  // namespace

// Bands are consecutive, the main state's first, cover every row, and there
// are never more threads than rows or slots.
TEST(BlockVideoEncoderSliceTest, SliceThreadsSplitThePictureIntoBands) {
    struct Case {
        int height, workers, expected_threads;
    } cases[] = {{288, 1, 1}, {288, 4, 4}, {288, 18, 16}, {48, 8, 3}, {16, 2, 1}, {288, 0, 1}};
    for (const Case &c : cases) {
        CoreFixture f(352, c.height);
        make_encoder_state(f, c.workers);
        MpegVideoState *s = f.s;
        ASSERT_EQ(s->slice_contexts[0], s);
        int n = 0;
        while (n < MPEG_VIDEO_MAX_SLICE_THREADS && s->slice_contexts[n]) n++;
        EXPECT_EQ(n, c.expected_threads) << c.height << "/" << c.workers;
        int row = 0;
        for (int i = 0; i < n; i++) {
            const MpegVideoState *t = s->slice_contexts[i];
            EXPECT_EQ(t->first_row, row) << i;
            EXPECT_GT(t->end_row, t->first_row) << i;
            row = t->end_row;
        }
        EXPECT_EQ(row, s->macroblock_rows);
    }
}

// Coding order I0 P3 B1 B2 P6 B4 B5 P9 at 25 pictures a second: TRD is the
// distance between references, TRB that of the B-picture from the earlier
// one, and the whole-second counts follow the references. A picture coded
// again after the encode routine's restore (reference_time = picture_time -
// reference_distance) comes out the same.
TEST(BlockVideoEncoderSliceTest, PictureTimingFollowsTheCodingOrder) {
    struct Step {
        int pts, type, trd, trb, seconds, previous_seconds;
    } steps[] = {
        {0, PictureType::Intra, 0, 0, 0, 0},          {3, PictureType::Predicted, 3, 0, 0, 0},
        {1, PictureType::Bidirectional, 3, 1, 0, 0},  {2, PictureType::Bidirectional, 3, 2, 0, 0},
        {26, PictureType::Predicted, 23, 0, 1, 0},    {24, PictureType::Bidirectional, 23, 21, 1, 0},
        {25, PictureType::Bidirectional, 23, 22, 1, 0}, {52, PictureType::Predicted, 26, 0, 2, 1},
    };
    CoreFixture f(64, 64);
    f.session->time_base = Ratio{1, 25};
    MpegVideoState *s = f.s;
    CodecPicture picture{};
    s->this_picture_ref = &picture;
    for (const Step &st : steps) {
        for (int again = 0; again < 2; again++) {
            picture.picture.pts = st.pts;
            s->picture_type = st.type;
            mpeg_video_picture_number_setup(s, st.pts);
            EXPECT_EQ(s->picture_time, st.pts) << st.pts;
            if (st.type == PictureType::Bidirectional) {
                EXPECT_EQ(s->backward_distance, st.trb) << st.pts;
                EXPECT_EQ(s->reference_distance, st.trd) << st.pts;
            } else {
                EXPECT_EQ(s->reference_distance, st.trd) << st.pts;
                EXPECT_EQ(s->time_base_count, st.seconds) << st.pts;
                EXPECT_EQ(s->previous_time_base_count, st.previous_seconds) << st.pts;
                EXPECT_EQ(s->reference_time, st.pts);
                if (again == 0) s->reference_time = s->picture_time - s->reference_distance;  // re-coding restore
            }
            if (st.type == PictureType::Bidirectional) break;
        }
    }
}

// Each candidate bit takes its vectors from its own table and direction;
// values that are not one candidate change nothing.
TEST(BlockVideoEncoderSliceTest, CandidateModesReadTheirOwnTables) {
    CoreFixture f(64, 64);
    make_encoder_state(f, 1);
    MpegVideoState *s = f.s;
    s->luma_pitch = 64 + 32;
    ASSERT_EQ(motion_estimation_allocate(s), 0);
    s->macroblock_x = 2;
    s->macroblock_y = 1;
    const int xy = s->macroblock_y * s->macroblock_pitch + s->macroblock_x;
    MotionVectorTables &t = s->motion_vector_tables;
    auto put = [&](int16_t (*table)[2], int x, int y) {
        table[xy][0] = (int16_t)x;
        table[xy][1] = (int16_t)y;
    };
    put(t.p, 3, -4);
    put(t.b_forward, 5, 6);
    put(t.b_backward, -7, 8);
    put(t.bidirectional_forward, 9, -10);
    put(t.bidirectional_backward, 11, 12);
    t.b_field_select[1][0][xy] = 1;
    t.b_field_select[1][1][xy] = 0;
    put(t.b_field[1][0][1], 13, 14);
    put(t.b_field[1][1][0], -15, 16);
    put(t.b_field[1][0][0], 99, 99);  // not selected

    struct Case {
        uint32_t candidate;
        int directions, layout, motion_x, motion_y;
        int vectors[2][2][2];  // direction, block, x/y
    } cases[] = {
        {MacroblockCandidate::Inter, VectorDirection::Forward, VectorLayout::Single, 3, -4, {{{3, -4}}}},
        {MacroblockCandidate::Forward, VectorDirection::Forward, VectorLayout::Single, 5, 6, {{{5, 6}}}},
        {MacroblockCandidate::Backward, VectorDirection::Backward, VectorLayout::Single, -7, 8, {{}, {{-7, 8}}}},
        {MacroblockCandidate::Bidirectional, VectorDirection::Forward | VectorDirection::Backward,
         VectorLayout::Single, 0, 0, {{{9, -10}}, {{11, 12}}}},
        {MacroblockCandidate::FieldBackward, VectorDirection::Backward, VectorLayout::Field, 0, 0,
         {{}, {{13, 14}, {-15, 16}}}},
    };
    for (const Case &c : cases) {
        std::memset(s->vectors, 0, sizeof s->vectors);
        s->macroblock_is_intra = 1;
        int mx = -1, my = -1;
        ASSERT_TRUE(block_video_encoder_set_candidate_mode(s, c.candidate, &mx, &my)) << c.candidate;
        EXPECT_EQ(s->vector_directions, c.directions) << c.candidate;
        EXPECT_EQ(s->vector_layout, c.layout) << c.candidate;
        EXPECT_EQ(s->macroblock_is_intra, 0) << c.candidate;
        EXPECT_EQ(mx, c.motion_x) << c.candidate;
        EXPECT_EQ(my, c.motion_y) << c.candidate;
        for (int d = 0; d < 2; d++)
            for (int k = 0; k < 2; k++)
                for (int j = 0; j < 2; j++) EXPECT_EQ(s->vectors[d][k][j], c.vectors[d][k][j]) << c.candidate;
    }
    EXPECT_EQ(s->field_select[1][0], 1);
    EXPECT_EQ(s->field_select[1][1], 0);

    for (uint32_t bad : {0u, 3u, 0x2000u, 0x110u}) {
        s->macroblock_is_intra = 1;
        s->vector_directions = 5;
        int mx = -1, my = -1;
        EXPECT_FALSE(block_video_encoder_set_candidate_mode(s, bad, &mx, &my)) << bad;
        EXPECT_EQ(s->macroblock_is_intra, 1) << bad;
        EXPECT_EQ(s->vector_directions, 5) << bad;
        EXPECT_EQ(mx, 0);
        EXPECT_EQ(my, 0);
    }
    motion_estimation_release(s);
}

// A packet end pads to a byte with zero bits and leaves the writer flushed;
// an aligned writer gains nothing. The first pass books the bits as others.
TEST(BlockVideoEncoderSliceTest, PacketEndAlignsAndFlushes) {
    CoreFixture f(64, 64);
    MpegVideoState *s = f.s;
    s->codec_id = CodecIdentifier::H263;
    s->flags = CodecFlag::Pass1;
    uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    bitwriter_init(&s->bit_writer, buffer, sizeof buffer);
    bitwriter_put_bits(&s->bit_writer, 11, 0x7FF);
    s->accounted_bits = 3;
    block_video_encoder_end_packet(s);
    EXPECT_EQ(s->bit_writer.free_bits, 32);
    EXPECT_EQ(s->bit_writer.write_pointer, buffer + 2);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0xE0);
    EXPECT_EQ(buffer[2], 0xAA);
    EXPECT_EQ(s->other_bits, 16 - 3);
    EXPECT_EQ(s->accounted_bits, 16);
    block_video_encoder_end_packet(s);
    EXPECT_EQ(s->bit_writer.write_pointer, buffer + 2);
    EXPECT_EQ(s->other_bits, 16 - 3);
}

// Two slice threads, the second with less than one macroblock's room: the
// picture fails instead of coming back cut short as a success.
TEST(BlockVideoEncoderSliceTest, PictureFailsWhenASliceRunsOutOfRoom) {
    for (int second_share : {0, 100, BLOCK_VIDEO_MACROBLOCK_ROOM - 1}) {
        CoreFixture f(64, 64);
        // A format whose header is not written here (MS-MPEG-4's comes with
        // its own encoder), so that only the room decides.
        f.s->output_format = MpegVideoFormat::H263;
        f.s->codec_id = CodecIdentifier::MsMpeg4V3;
        f.s->msmpeg4_family = 1;
        f.s->flags = CodecFlag::FixedQuality;
        f.s->fixed_quality = 1;
        f.session->min_quantiser = 2;
        f.session->max_quantiser = 31;
        make_encoder_state(f, 2);
        MpegVideoState *s = f.s;
        ASSERT_NE(s->slice_contexts[1], nullptr);
        s->picture_type = PictureType::Intra;
        ASSERT_TRUE(begin_intra_picture(f));
        ASSERT_EQ(motion_estimation_allocate(s), 0);
        s->this_picture.picture.quality = 4 * 118;
        // All rows on the second thread: no macroblock is coded anywhere.
        s->end_row = 0;
        s->slice_contexts[1]->first_row = 0;
        std::vector<uint8_t> out(4 * BLOCK_VIDEO_MACROBLOCK_ROOM + second_share);
        bitwriter_init(&s->bit_writer, out.data(), 4 * BLOCK_VIDEO_MACROBLOCK_ROOM);
        bitwriter_init(&s->slice_contexts[1]->bit_writer, out.data() + 4 * BLOCK_VIDEO_MACROBLOCK_ROOM,
                       second_share);
        EXPECT_EQ(block_video_encoder_code_picture(s, 0), -1) << second_share;
        mpeg_video_end_picture(s);
        motion_estimation_release(s);
    }
}

// Intra pictures' source statistics: per macroblock the variance of its 256
// samples (within the rounding of the fixed-point sum) and the rounded mean,
// added up over the thread's rows.
TEST(BlockVideoEncoderSliceTest, VarianceBodyMeasuresEachMacroblock) {
    CoreFixture f(48, 32);
    make_encoder_state(f, 1);
    MpegVideoState *s = f.s;
    s->picture_type = PictureType::Intra;
    ASSERT_TRUE(begin_intra_picture(f));
    const int pitch = s->luma_pitch;
    std::vector<uint8_t> luma((size_t)pitch * 32);
    uint32_t seed = 5;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 48; x++) {
            const int mb = x / 16 + 3 * (y / 16);
            seed = seed * 1103515245u + 12345u;
            const int noise = (int)((seed >> 16) % 256);
            // Flat, checkerboard, ramp, noise, half-and-half, dark noise.
            const int v[6] = {77, ((x + y) & 1) * 255, x * 5 + y, noise, x % 16 < 8 ? 10 : 200, noise / 16};
            luma[(size_t)y * pitch + x] = (uint8_t)v[mb];
        }
    s->input_picture.picture.planes[0] = luma.data();
    s->source_variance_sum = 0;
    ASSERT_EQ(block_video_encoder_measure_variance_slice(f.session, s), 0);
    int64_t total = 0;
    for (int mb = 0; mb < 6; mb++) {
        const int mx = mb % 3, my = mb / 3;
        double sum = 0, squares = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const double v = luma[(size_t)(16 * my + y) * pitch + 16 * mx + x];
                sum += v;
                squares += v * v;
            }
        const double mean = sum / 256, variance = squares / 256 - mean * mean;
        const int xy = mx + my * s->macroblock_pitch;
        EXPECT_NEAR(s->this_picture.macroblock_variances[xy], variance, 3.0) << mb;
        EXPECT_EQ(s->this_picture.macroblock_means[xy], (int)(mean + 0.5)) << mb;
        total += s->this_picture.macroblock_variances[xy];
    }
    EXPECT_EQ(s->source_variance_sum, total);
    s->input_picture.picture.planes[0] = nullptr;
    mpeg_video_end_picture(s);
}
