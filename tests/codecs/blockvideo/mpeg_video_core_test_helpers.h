// A codec session and a block-video state around it, for tests of the core.
#pragma once

#include <cstddef>

#include "codec/codec_session.h"
#include "codecs/blockvideo/mpeg_video_state.h"

struct CoreFixture {
    CodecSession *session = nullptr;
    MpegVideoState *s = nullptr;
    // Session and state of a w x h H.263-family decoder, defaults applied,
    // not yet allocated; state_size for records that begin with the state.
    CoreFixture(int w, int h, size_t state_size = sizeof(MpegVideoState));
    ~CoreFixture();
    CoreFixture(const CoreFixture &) = delete;
    CoreFixture &operator=(const CoreFixture &) = delete;
};
