// Flash Screen Video (FLV video codec 3): the picture in blocks from the
// bottom up, each either unchanged or a small zlib stream of BGR pixels.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct FlashScreenDecoderState {
    CodecSession *session;
    Picture picture;
    int32_t image_width, image_height;
    int32_t block_width, block_height;
    uint8_t *block_buffer;
    int32_t block_capacity;  // pixels
    z_stream stream;
    int32_t stream_ready;
    // The screen as the packets drew it, BGR rows top-down: unchanged
    // blocks come from here, whatever memory the picture callbacks hand out.
    uint8_t *screen;
    int32_t screen_width, screen_height;
};

struct FlashScreenEncoderState {
    CodecSession *session;
    uint8_t *previous;  // the last coded picture, packed BGR rows
    Picture picture;
    int32_t image_width, image_height;
    uint8_t *block_buffer;
    uint8_t *compressed;  // one block's zlib stream, compressBound of a block
    int32_t compressed_size;
    int32_t last_key_frame;
};

inline constexpr int FLASHSV_MAX_SIZE = 4095;

extern Codec flashsv_decoder;
extern Codec flashsv_encoder;
