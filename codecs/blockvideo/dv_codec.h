// DV video (25 Mbit/s, 4:1:1 and 4:2:0): one frame per packet, coded as
// independent video segments that run as jobs on the session's workers.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"
#include "codecs/blockvideo/dv_tables.h"
#include "dsp/dsp_kit.h"

struct DvCodecState {
    const DvCodecProfile *profile;  // of the current frame; null after a refused encode
    Picture picture;  // decoder output or the encoder's input copy; session->coded_picture points here
    CodecSession *session;
    const uint8_t *frame;   // frame being decoded
    uint8_t *output_frame;  // frame being written
    const DvSharedTables *tables;
    uint8_t scan_88[64];  // zig-zag through the kit's permutation
    DspKit dsp_kit;
};

int dv_codec_setup(CodecSession *s);
int dv_codec_close(CodecSession *s);
// The profile row a frame's header names, or -1 for a 50 Mbit/s frame
// (which this codec does not read); size must be at least DV_HEADER_MIN_BYTES.
int dv_profile_of_frame(const uint8_t *frame);
int dv_decoder_decode_packet(CodecSession *s, Picture *out, int *got_picture, const uint8_t *packet, int size);
int dv_encoder_encode_picture(CodecSession *s, uint8_t *out, int out_size, const Picture *picture);
