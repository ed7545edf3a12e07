// TechSmith screen capture (TSCC): each frame a zlib stream of a bottom-up
// bitmap run-length code; pixels the code skips keep the previous frame.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct TsccDecoderState {
    CodecSession *session;
    Picture picture;
    int32_t bits_per_pixel;
    int32_t work_size;
    uint8_t *work;
    int32_t height;
    z_stream stream;
    int32_t stream_ready;
    // The frame as the codes drew it, rows top-down without padding; the
    // output picture is copied from it, so skipped pixels keep the previous
    // frame whatever memory the picture callbacks hand out.
    uint8_t *screen;
    uint32_t palette[256];
};

extern Codec tscc_decoder;
