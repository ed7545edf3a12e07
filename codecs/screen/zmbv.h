// ZMBV (Zip Motion Blocks Video): screen capture as key frames of whole
// pictures and inter frames of per-block motion vectors with XOR
// corrections, all payloads of a key-frame interval one zlib stream.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct ZmbvDecoderState;
using ZmbvBlockRoutine = int (*)(ZmbvDecoderState *z);

struct ZmbvDecoderState {
    CodecSession *session;
    Picture picture;
    int32_t bits_per_pixel;
    int32_t work_size;
    uint8_t *work;  // the packet's payload after inflating
    uint8_t palette[768];
    uint8_t *previous, *current;  // packed frames in the stream's pixel format
    int32_t frame_bytes;          // bytes of previous and current
    int32_t width, height;
    int32_t format, compression;
    int32_t flags;
    int32_t block_width, block_height;
    int32_t blocks_across, blocks_down;
    int32_t decoded_length;
    z_stream stream;
    int32_t stream_ready;
    // Both null until a key frame is accepted, and again after a key frame or
    // an inflate fails: nothing can be decoded until the next key frame.
    ZmbvBlockRoutine decode_intra, decode_inter;
};

struct ZmbvEncoderState {
    CodecSession *session;
    Picture picture;
    int32_t search_range;
    int32_t level;  // zlib's
    uint8_t *packed;
    uint8_t *work;
    uint8_t palette_rgb[768];
    uint32_t palette_words[256];
    uint8_t *previous;
    int32_t previous_stride;
    int32_t packed_size;
    int32_t key_interval;
    int32_t frame_counter;  // frames since the last key frame; 0: the next is one
    z_stream stream;
    int32_t stream_ready;
};

// Key-frame header values of the format.
inline constexpr int ZMBV_FORMAT_PAL8 = 4, ZMBV_FORMAT_RGB555 = 5, ZMBV_FORMAT_RGB565 = 6, ZMBV_FORMAT_RGB32 = 8;
inline constexpr int ZMBV_KEY_HEADER_SIZE = 7;
// Vector components are 7-bit: -64..63.
inline constexpr int ZMBV_MAX_SEARCH_RANGE = 64;

extern Codec zmbv_decoder;
extern Codec zmbv_encoder;
