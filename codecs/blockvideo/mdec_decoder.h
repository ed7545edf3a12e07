// PlayStation MDEC video: the intra-only frames of STR files, one frame per
// packet, 16x16 macroblocks of 4:2:0 in column order, each block coded with
// the MPEG-1 DC size and coefficient codes in 16-bit little-endian words.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/codec_session.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/dsp_kit.h"

// Bytes of the frame header: preamble, quantiser, version (16-bit words).
inline constexpr int MDEC_HEADER_BYTES = 8;
// Version whose DC values are 10 fixed bits; the others code DC sizes.
inline constexpr int MDEC_FIXED_DC_VERSION = 2;

struct MdecDecoderState {
    CodecSession *session;
    DspKit dsp_kit;
    Picture picture;  // decoded and returned; session->coded_picture points here
    BitReader bit_reader;  // over the byte-exchanged copy of the packet
    CoefficientScan scan;  // zig-zag through the kit's permutation
    int32_t version;
    int32_t quantiser;
    int32_t dc_predictors[3];  // luma, Cb, Cr
    int32_t macroblock_columns, macroblock_rows;
    int32_t macroblock_x, macroblock_y;
    alignas(16) int16_t blocks[6][64];  // slots 0-3 luma (raster order of the macroblock), 4 Cb, 5 Cr
    uint8_t *buffer;  // byte-exchanged packet with zero padding
    uint32_t buffer_capacity;
    int32_t last_coded_position[6];
    // Coded size the macroblock counts and quantiser table were made for.
    int32_t built_width, built_height;
};

int mdec_decoder_init(CodecSession *session);
// 4 * the 32-bit words of the packet used, or -1 (damaged or short packet,
// no picture).
int mdec_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *in, int in_size);
int mdec_decoder_close(CodecSession *session);
