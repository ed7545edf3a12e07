// The block-video core's picture pool as the H.264 decoder uses it: pictures
// are kept by their reference marks, and the per-picture tables have the
// 4x4-vector and 8x8-reference geometry.
#include <gtest/gtest.h>

#include <set>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/h264/h264_decoder_state.h"
#include "codecs/h264/h264_internal.h"
#include "util/memory.h"

namespace {

struct H264PoolFixture {
    CodecSession *session = nullptr;
    H264DecoderState *h = nullptr;
    H264PoolFixture(int w, int h_) {
        session = codec_session_alloc_for_type(MediaType::Video);
        h = static_cast<H264DecoderState *>(memory_alloc_zeroed(sizeof(H264DecoderState)));
        session->pixel_layout = PixelLayout::Planar420;
        codec_session_set_dimensions(session, w, h_);
        h->s.session = session;
        h->s.width = w;
        h->s.height = h_;
        h->s.output_format = MpegVideoFormat::H264;
        mpeg_video_defaults_for_decoding(&h->s);
    }
    ~H264PoolFixture() {
        mpeg_video_release(&h->s);
        codec_session_free_buffer_pool(session);
        memory_free(h);
        memory_free(session);
    }
};

TEST(H264PicturePool, MarkedPicturesAreNeverReusedAndUnmarkedOnesAre) {
    H264PoolFixture f(48, 32);
    MpegVideoState *s = &f.h->s;
    ASSERT_EQ(mpeg_video_allocate(s), 0);
    ASSERT_EQ(s->picture_count, MPEG_VIDEO_MAX_H264_PICTURES);
    // Every picture stays a reference: each begin gives a new entry, with new planes.
    std::set<const CodecPicture *> seen;
    std::set<const uint8_t *> planes;
    for (int i = 0; i < MPEG_VIDEO_MAX_H264_PICTURES; i++) {
        s->picture_type = i ? PictureType::Predicted : PictureType::Intra;
        s->non_reference = 0;
        ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0) << i;
        EXPECT_EQ(s->this_picture_ref->picture.is_reference, 3);
        EXPECT_TRUE(seen.insert(s->this_picture_ref).second) << i;
        EXPECT_TRUE(planes.insert(s->this_picture_ref->picture.planes[0]).second) << i;
        mpeg_video_end_picture(s);
    }
    // A full pool of marked pictures refuses a new one instead of overwriting one.
    EXPECT_LT(mpeg_video_begin_picture(s, f.session), 0);
    // An unmarked picture is taken again; a non-reference picture gets mark 0.
    CodecPicture *freed = &s->pictures[5];
    freed->picture.is_reference = 0;
    s->non_reference = 1;
    s->picture_type = PictureType::Bidirectional;
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    EXPECT_EQ(s->this_picture_ref, freed);
    EXPECT_EQ(freed->picture.is_reference, 0);
}

TEST(H264PicturePool, TablesCoverEveryFourByFourBlockOfThePicture) {
    H264PoolFixture f(80, 48);  // 5 x 3 macroblocks
    MpegVideoState *s = &f.h->s;
    ASSERT_EQ(mpeg_video_allocate(s), 0);
    s->picture_type = PictureType::Intra;
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    CodecPicture *p = s->this_picture_ref;
    EXPECT_EQ(p->motion_subsample_shift, 2);
    ASSERT_NE(p->reference_indices[0], nullptr);
    ASSERT_NE(p->reference_indices[1], nullptr);
    // The last 4x4 block's vector and the last 8x8 block's index are inside
    // their tables (the sanitizer build checks), and the tables start cleared.
    const int last4 = 4 * 5 * 4 * 3 - 1, last8 = 2 * 5 * 2 * 3 - 1;
    for (int list = 0; list < 2; list++) {
        EXPECT_EQ(p->motion_vectors[list][last4][0], 0);
        EXPECT_EQ(p->motion_vectors[list][0][1], 0);
        EXPECT_EQ(p->reference_indices[list][last8], 0);
        p->motion_vectors[list][last4][1] = 7;
        p->reference_indices[list][last8] = 3;
    }
    // The two lists do not overlap.
    EXPECT_NE(static_cast<void *>(p->motion_vectors[0] + last4 + 1), static_cast<void *>(p->motion_vectors[1] + 1));
    EXPECT_LE(reinterpret_cast<uintptr_t>(p->motion_vectors[0] + last4 + 1),
              reinterpret_cast<uintptr_t>(p->motion_vectors[1]));
    EXPECT_LE(reinterpret_cast<uintptr_t>(p->reference_indices[0] + last8 + 1),
              reinterpret_cast<uintptr_t>(p->reference_indices[1]));
}

TEST(H264PicturePool, EndedPicturesReadAsClearedWhereNoMacroblockWrote) {
    // Begun pictures keep the vectors and reference indices of the entry's
    // last use; once settled, what a reader may take without a decoded
    // macroblock having written it reads zero again, and the rest is kept.
    H264PoolFixture f(64, 32);  // 4 x 2 macroblocks
    H264DecoderState *h = f.h;
    MpegVideoState *s = &h->s;
    ASSERT_EQ(mpeg_video_allocate(s), 0);
    ASSERT_EQ(allocate_h264_tables(h), 0);
    s->picture_type = PictureType::Predicted;
    s->non_reference = 1;
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    CodecPicture *p = s->this_picture_ref;
    // The entry's last use left every entry set.
    const int blocks4 = 16 * 4 * 2, blocks8 = 4 * 4 * 2;
    for (int list = 0; list < 2; list++) {
        for (int b = 0; b < blocks4; b++) p->motion_vectors[list][b][0] = p->motion_vectors[list][b][1] = 9;
        for (int b = 0; b < blocks8; b++) p->reference_indices[list][b] = 5;
    }
    mpeg_video_end_picture(s);
    // Unmarked, the entry gives its planes back when the next picture
    // begins, and the one after takes it again.
    p->picture.is_reference = 0;
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    ASSERT_NE(s->this_picture_ref, p);
    s->this_picture_ref->picture.is_reference = 0;
    mpeg_video_end_picture(s);
    ASSERT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    ASSERT_EQ(s->this_picture_ref, p);
    const int mbp = s->macroblock_pitch;
    for (int y = 0; y < 2; y++) {
        EXPECT_EQ(p->macroblock_types[y * mbp - 1], uint32_t(MacroblockTypeFlag::Intra4x4)) << y;
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(p->macroblock_types[x + y * mbp], 0u);
            EXPECT_EQ(p->quantiser_table[x + y * mbp], 0);
        }
    }
    EXPECT_EQ(p->macroblock_types[4 + mbp], uint32_t(MacroblockTypeFlag::Intra4x4));
    EXPECT_EQ(p->macroblock_types[-mbp], uint32_t(MacroblockTypeFlag::Intra4x4));
    // Decoded: (0,0) list 0, (1,0) list 1 only, (2,0) intra; the rest not.
    using T = MacroblockTypeFlag;
    p->macroblock_types[0] = T::Partition16x16 | T::List0First;
    p->macroblock_types[1] = T::Partition16x16 | T::List1First;
    p->macroblock_types[2] = T::Intra4x4;
    h->unsettled_picture = p;
    h264_settle_picture_tables(h);
    EXPECT_EQ(h->unsettled_picture, nullptr);
    auto vector = [&](int list, int x, int y, int k) {
        return p->motion_vectors[list][h->block4_index_table[x + y * mbp] + (k & 3) + (k >> 2) * h->block4_pitch];
    };
    auto reference = [&](int list, int x, int y, int k) {
        return p->reference_indices[list][h->block8_index_table[x + y * mbp] + (k & 1) + (k >> 1) * h->block8_pitch];
    };
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 4; x++) {
            const bool decoded = y == 0 && x < 3;
            for (int k = 0; k < 16; k++) {
                const int16_t *v0 = vector(0, x, y, k), *v1 = vector(1, x, y, k);
                // List 0 of the list-1 macroblock is cleared for concealment.
                const int want0 = decoded && x != 1 ? 9 : 0, want1 = decoded ? 9 : 0;
                EXPECT_EQ(v0[0], want0) << x << "," << y << " block " << k;
                EXPECT_EQ(v0[1], want0) << x << "," << y << " block " << k;
                EXPECT_EQ(v1[0], want1) << x << "," << y << " block " << k;
            }
            for (int k = 0; k < 4; k++)
                for (int list = 0; list < 2; list++)
                    EXPECT_EQ(reference(list, x, y, k), decoded ? 5 : 0) << x << "," << y << " list " << list;
        }
    }
    // Settled once: a second call has nothing to do.
    p->macroblock_types[3] = 0;
    vector(0, 3, 0, 0)[0] = 4;
    h264_settle_picture_tables(h);
    EXPECT_EQ(vector(0, 3, 0, 0)[0], 4);
    mpeg_video_end_picture(s);
    free_h264_tables(h);
}

}  // namespace
