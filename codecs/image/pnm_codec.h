// Netpbm formats: PBM, PGM, PPM (plain and raw), the PGM YUV variant and PAM.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct PnmState {
    const uint8_t *read_position, *buffer_start, *buffer_end;
    Picture picture;
    int32_t maxval;  // largest sample value of the file
    // Set by pnm_read_header: samples per pixel in the file, whether the
    // samples are decimal text (P1, P2, P3), and whether the file is a PAM
    // black-and-white picture (one byte a pixel, 1 = white).
    int32_t depth;
    int32_t plain;
    int32_t black_and_white;
};

// Reads the magic and the header at read_position, leaves read_position at
// the first sample byte and sets the session's width, height and layout (by
// the header and, for the PGM YUV variant, the session's codec identifier)
// and maxval. Negative on failure (logged).
int pnm_read_header(CodecSession *session, PnmState *state);

int pnm_codec_init(CodecSession *session);
int pnm_decoder_close(CodecSession *session);
int pnm_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size);
int pnm_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);
int pam_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);

extern Codec pgm_decoder, pgmyuv_decoder, ppm_decoder, pbm_decoder, pam_decoder;
extern Codec pgm_encoder, pgmyuv_encoder, ppm_encoder, pbm_encoder, pam_encoder;
