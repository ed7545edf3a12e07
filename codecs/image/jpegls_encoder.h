// JPEG-LS encoder ("jpegls"): every picture becomes one complete stream of
// one scan, lossless, or near-lossless with the session's prediction option
// as NEAR. Grey pictures are one component (8 or 16 bits); RGB and BGR
// pictures are three line-interleaved components in the order red, green,
// blue.
#pragma once

#include "codec/codec_session.h"

struct Codec;

struct JpegLsEncoderState {
    CodecSession *session;
    Picture picture;  // copy of the picture being coded
};

extern Codec jpegls_encoder;

int jpegls_encoder_init(CodecSession *session);
int jpegls_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);
