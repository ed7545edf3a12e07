// CABAC decoding for H.264 slices with entropy_coding_mode_flag set.
//
// The engine keeps codIOffset scaled by 2^17 in `low` with up to 16 look-ahead
// bits below it and a marker bit below those; when the low 16 bits of `low`
// are all zero the look-ahead is spent and two more bytes are loaded. Loads
// never pass `end`: past the slice data the engine reads zero bytes, so a
// damaged slice decodes garbage bins but never reads out of bounds (callers
// check `cabac_decoder_overrun` to stop such a slice).
//
// Context states are bytes 2 * pStateIdx + valMPS, indexed by ctxIdx 0-459.
#pragma once

#include <cstdint>

#include "codecs/h264/h264_decoder_state.h"

// The LPS range, transition and renormalisation tables; built once.
struct CabacTables {
    uint8_t lps_range[512];      // [(range & 0xC0) * 2 + state]
    uint8_t transition[256];     // MPS path at 128 + s, LPS path at 127 - s
    uint8_t renorm_shift[512];   // left shift that brings r into 256..511
};
const CabacTables &h264_cabac_tables();

// Builds the constant tables once; cheap on later calls.
void cabac_decoder_prepare(CabacDecoder *decoder);
// Starts decoding at data (the first byte after the slice header's alignment).
void cabac_decoder_start(CabacDecoder *decoder, const uint8_t *data, int size);
// True once the engine has consumed more than two bytes past `end`.
bool cabac_decoder_overrun(const CabacDecoder *decoder);

int cabac_decoder_decode_decision(CabacDecoder *decoder, uint8_t *state);
int decode_h264_cabac_bypass(CabacDecoder *decoder);
int decode_h264_cabac_terminate(CabacDecoder *decoder);

// Sets all 460 context states from the m, n tables for the slice's type,
// cabac_init_idc and QP (h->s.quantiser at the slice start).
void init_h264_cabac_states(H264DecoderState *h);

// One residual block. category 0-5 and n as the residual syntax names them;
// scan[i] is the coefficient position of scan index i; scale null for the DC
// categories 0 and 3. The block must be zeroed. Records counts and coded
// flags in the caches and the coded-block-pattern table entry.
int decode_h264_cabac_residual(H264DecoderState *h, int16_t *block, int category, int n, const uint8_t *scan,
                               const uint32_t *scale, int max_coefficients);

// One macroblock of a CABAC slice; 0 or -1.
int decode_h264_cabac_macroblock(H264DecoderState *h);
int decode_h264_cabac_skip_flag(H264DecoderState *h, int x, int y);
int decode_h264_cabac_field_flag(H264DecoderState *h);
int decode_h264_cabac_intra_mb_type(H264DecoderState *h, int context_base, int intra_slice);
int decode_h264_cabac_mvd(H264DecoderState *h, int list, int block, int component);
