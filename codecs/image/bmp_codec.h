// BMP decoder (uncompressed 1-, 4-, 8-, 16-, 24- and 32-bit files) and the
// 24-bit BMP encoder.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

// State that wraps a single picture, and routines that all take the session first: decoding is
// given data with its size, encoding a caller's buffer with its capacity.
struct BmpState {
    Picture picture;
};

int bmp_decoder_init(CodecSession *session);
int bmp_encoder_init(CodecSession *session);
int bmp_decoder_close(CodecSession *session);
int bmp_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size);
int bmp_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);

extern Codec bmp_decoder;
extern Codec bmp_encoder;
