/*
 * Pairs a zeroed block-video state with the session it points to, and tears both down, state
 * first.
 */
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/memory.h"

CoreFixture::CoreFixture(int w, int h, size_t state_size) {
    session = codec_session_alloc_for_type(MediaType::Video);
    s = static_cast<MpegVideoState *>(memory_alloc_zeroed(state_size));
    // A constructor can't return failure: a null member tells the test, and the destructor checks
    // each pointer separately.
    if (!session || !s) return;
    session->pixel_layout = PixelLayout::Planar420;
    codec_session_set_dimensions(session, w, h);
    s->session = session;
    s->width = w;
    s->height = h;
    s->output_format = MpegVideoFormat::H263;
    mpeg_video_defaults_for_decoding(s);
}

CoreFixture::~CoreFixture() {
    // The state holds a pointer to the session, so it is released while that still exists.
    if (s) mpeg_video_release(s);
    if (session) codec_session_free_buffer_pool(session);
    memory_free(s);
    memory_free(session);
}
