// ITU-T H.261 decoding: QCIF and CIF pictures, one per packet, each predicted
// from the one before. The syntax is read here; dequantisation, transform,
// motion compensation and the loop filter are the block-video core's.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// H261State.macroblock_type bits (one set per H.261 macroblock type).
struct H261TypeFlag {
    enum : int32_t {
        Intra = 0x1,
        Vector = 0x8,            // a motion vector difference follows
        Quantiser = 0x10000,     // MQUANT follows
        BlockPattern = 0x20000,  // a coded block pattern follows
        LoopFilter = 0x800000,   // the prediction is loop-filtered (the reconstruction reads it)
    };
};

// Private state of the H.261 decoder (and of the encoder): the shared state first.
struct H261State {
    MpegVideoState s;
    int32_t current_mba;   // 1..33 within the group of blocks, 0 before the first
    int32_t previous_mba;  // encoder only
    int32_t mba_diff;      // last address increment
    int32_t macroblock_type;          // H261TypeFlag bits of the current macroblock
    int32_t current_mv_x, current_mv_y;  // predictor of the next vector difference, whole samples
    int32_t gob_number;
    int32_t gob_start_code_skipped;  // the next group's start code was read as an address
    int32_t picture_number;          // of the last picture: TR with the wraps counted above it
    // Macroblocks of the current picture that were reconstructed (raster index),
    // so that those a damaged group or a lost group never reached are filled.
    uint8_t macroblock_done[22 * 18];
};

int h261_decoder_init(CodecSession *session);
int h261_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *buf, int size);
int h261_decoder_close(CodecSession *session);
// Reconstructs as skipped (copied from the previous picture) the macroblocks
// of the current group whose zero-based addresses are first .. end - 1.
void h261_decoder_fill_skipped(H261State *h, int first, int end);
