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
// The same object, for the inline bin decoders below.
extern const CabacTables h264_cabac_table_data;

// Builds the constant tables once; cheap on later calls.
void cabac_decoder_prepare(CabacDecoder *decoder);
// Starts decoding at data (the first byte after the slice header's alignment).
void cabac_decoder_start(CabacDecoder *decoder, const uint8_t *data, int size);
// True once the engine has consumed more than two bytes past `end`.
bool cabac_decoder_overrun(const CabacDecoder *decoder);
// The first byte after the bits the engine has consumed (after a terminate
// bin of 1 this is where I_PCM samples begin); may lie past `end`.
const uint8_t *cabac_decoder_byte_position(const CabacDecoder *decoder);

// The next two bytes as (b0 << 9) | (b1 << 1), zeros past the end. Keeps
// read_pointer within four bytes past `end`.
[[gnu::cold, gnu::noinline]] uint32_t cabac_decoder_load_tail(CabacDecoder *decoder);
inline uint32_t cabac_decoder_load_pair(CabacDecoder *decoder) {
    const uint8_t *p = decoder->read_pointer;
    if (__builtin_expect(decoder->end - p >= 2, 1)) {
        decoder->read_pointer = p + 2;
        return (uint32_t(p[0]) << 9) | (uint32_t(p[1]) << 1);
    }
    return cabac_decoder_load_tail(decoder);
}

// After a shift moved the marker out of the low 16 bits: the new bytes go
// just above the marker's position.
inline void cabac_decoder_refill_after_shift(CabacDecoder *decoder) {
    const uint32_t low = decoder->low;
    const int position = 7 - h264_cabac_table_data.renorm_shift[(low ^ (low - 1)) >> 15];
    decoder->low = low + ((cabac_decoder_load_pair(decoder) - 0xFFFF) << position);
}

inline int cabac_decoder_decode_decision(CabacDecoder *decoder, uint8_t *state) {
    const CabacTables &t = h264_cabac_table_data;
    int s = *state;
    const uint32_t lps = t.lps_range[2 * (decoder->range & 0xC0) + s];
    uint32_t range = uint32_t(decoder->range) - lps;
    const uint32_t scaled = range << 17;
    uint32_t low = decoder->low;
    // All ones on the LPS path (low >= scaled).
    const uint32_t lps_mask = ~uint32_t(int32_t(low - scaled) >> 31);
    low -= scaled & lps_mask;
    range += (lps - range) & lps_mask;
    s ^= int(lps_mask);
    const int bin = s & 1;
    *state = t.transition[128 + s];
    const int shift = t.renorm_shift[range];
    decoder->range = int32_t(range << shift);
    decoder->low = low << shift;
    if (!(decoder->low & 0xFFFF)) cabac_decoder_refill_after_shift(decoder);
    return bin;
}

inline int decode_h264_cabac_bypass(CabacDecoder *decoder) {
    uint32_t low = decoder->low << 1;
    if (!(low & 0xFFFF)) low += cabac_decoder_load_pair(decoder) - 0xFFFF;
    const uint32_t scaled = uint32_t(decoder->range) << 17;
    // All ones when low < scaled: bin 0.
    const uint32_t zero_mask = uint32_t(int32_t(low - scaled) >> 31);
    decoder->low = low - (scaled & ~zero_mask);
    return int(zero_mask + 1);
}

inline int decode_h264_cabac_terminate(CabacDecoder *decoder) {
    const int32_t range = decoder->range - 2;
    if (decoder->low < uint32_t(range) << 17) {
        const int shift = range < 256;
        decoder->range = range << shift;
        decoder->low <<= shift;
        if (!(decoder->low & 0xFFFF)) decoder->low += cabac_decoder_load_pair(decoder) - 0xFFFF;
        return 0;
    }
    decoder->range = range;
    return 1;
}

// Sets all 460 context states from the m, n tables for the slice's type,
// cabac_init_idc and QP (h->s.quantiser at the slice start).
void init_h264_cabac_states(H264DecoderState *h);
// The same for one slice type (PictureType) and cabac_init_idc at qp, into states.
void init_h264_cabac_states(uint8_t states[H264_CABAC_STATES], int slice_type, int cabac_init_idc, int qp);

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
