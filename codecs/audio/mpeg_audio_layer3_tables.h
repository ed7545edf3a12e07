// Constant and computed tables of the layer III decoder.
#pragma once

#include <cstdint>

#include "codec/vlc.h"

struct MpegAudioHuffmanCodes {
    int32_t xsize;  // values per dimension (codes = xsize * xsize)
    const uint16_t *codes;
    const uint8_t *bits;
};

// Code tables by slot 1-15 (slot 0 unused).
extern const MpegAudioHuffmanCodes mpeg_audio_huffman_codes[16];
// Per table_select: {slot (0 = all zero), linbits}.
extern const uint8_t mpeg_audio_huffman_select[32][2];
extern const uint8_t mpeg_audio_quad_codes[2][16];
extern const uint8_t mpeg_audio_quad_bits[2][16];

extern const uint8_t mpeg_audio_band_size_long[9][22];
extern const uint8_t mpeg_audio_band_size_short[9][13];
extern const uint8_t mpeg_audio_slen[2][16];
extern const uint8_t mpeg_audio_lsf_band_counts[6][3][4];
extern const uint8_t mpeg_audio_pretab[2][22];

// Built by mpeg_audio_layer3_tables_init.
extern VlcTable mpeg_audio_huffman_vlcs[16];
extern VlcTable mpeg_audio_quad_vlcs[2];
// Count1 quadruples by the next MPEG_AUDIO_QUAD_LOOKUP_BITS stream bits: the
// bits the code and its sign bits take, and each line's factor (1, -1 or 0)
// on its dequantised one. A failed lookup takes nothing and gives zeros.
inline constexpr int MPEG_AUDIO_QUAD_LOOKUP_BITS = 10;
struct MpegAudioQuadLookup {
    int8_t factors[1 << MPEG_AUDIO_QUAD_LOOKUP_BITS][4];
    uint8_t lengths[1 << MPEG_AUDIO_QUAD_LOOKUP_BITS];
};
extern MpegAudioQuadLookup mpeg_audio_quad_lookups[2];
extern uint16_t mpeg_audio_band_index_long[9][23];
inline constexpr int MPEG_AUDIO_POW43_SIZE = 32828;
extern uint32_t mpeg_audio_pow43_mantissa[MPEG_AUDIO_POW43_SIZE];
extern int8_t mpeg_audio_pow43_exponent[MPEG_AUDIO_POW43_SIZE];
extern int32_t mpeg_audio_dequant_table[512][16];
extern int32_t mpeg_audio_dequant_one[512];
extern int32_t mpeg_audio_intensity_table[2][16];
extern int32_t mpeg_audio_intensity_table_lsf[2][2][16];
extern int32_t mpeg_audio_antialias_fixed[8][4];
extern float mpeg_audio_antialias_float[8][4];
extern int32_t mpeg_audio_imdct_windows[8][36];
