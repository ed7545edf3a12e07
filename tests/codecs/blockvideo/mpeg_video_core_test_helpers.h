// A codec session and a block-video state around it, for tests of the core.
#pragma once

#include "codec/codec_session.h"
#include "codecs/blockvideo/mpeg_video_state.h"

struct CoreFixture {
    CodecSession *session = nullptr;
    MpegVideoState *s = nullptr;
    // Session and state of a w x h H.263-family decoder, defaults applied, not yet allocated.
    CoreFixture(int w, int h);
    ~CoreFixture();
    CoreFixture(const CoreFixture &) = delete;
    CoreFixture &operator=(const CoreFixture &) = delete;
};
