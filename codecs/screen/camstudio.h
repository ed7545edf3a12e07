// CamStudio screen video: bottom-up bitmaps, LZO1X or zlib compressed; key
// frames are the bitmap, the others byte-wise differences added to it.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct CamStudioDecoderState {
    Picture picture;
    int32_t row_bytes;
    int32_t height;
    int32_t bits_per_pixel;
    int32_t frame_size;
    uint8_t *unpacked;  // frame_size + 12 bytes
    // The current frame, rows top-down: differences add to it, whatever
    // memory the picture callbacks hand out.
    uint8_t *screen;
};

extern Codec camstudio_decoder;
