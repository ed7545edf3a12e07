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

}  // namespace
