// LCL (LossLess Codec Library): frames of packed YUV or RGB samples, rows
// bottom-up, compressed with MSZH (a small LZ77 scheme) or zlib.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct LclState {
    CodecSession *session;
    Picture picture;
    int32_t image_type;
    int32_t compression;
    int32_t flags;
    int32_t decoded_size;  // bytes of one unpacked frame; 0 for stored MSZH frames
    uint8_t *decoded;
    int32_t decoded_capacity;  // bytes of decoded
    int32_t packed_size;
    uint8_t *packed;
    z_stream stream;
    int32_t stream_ready;
};

struct LclImageType {
    enum : int32_t { Yuv111 = 0, Yuv422 = 1, Rgb24 = 2, Yuv411 = 3, Yuv211 = 4, Yuv420 = 5 };
};

struct LclFlags {
    enum : int32_t { TwoParts = 1, Null = 2, Prediction = 4 };
};

// Bytes of one unpacked frame of the image type (0..5); -1 for others.
int64_t lcl_frame_size(int image_type, int width, int height);
// MSZH: a control byte's bits, most significant first, choose 4 literal
// bytes (0) or a back-reference (1). Stops at the end of the input, when the
// output is full, or at a back-reference before out (the count written then
// falls short). Returns the bytes written.
int lcl_mszh_unpack(const uint8_t *in, int in_size, uint8_t *out, uint8_t *out_end);

extern Codec lcl_mszh_decoder;
extern Codec lcl_zlib_decoder;
extern Codec lcl_zlib_encoder;
