// Code tables of the MPEG-4 Part 2 (ISO/IEC 14496-2) macroblock and block
// layers that H.263 does not share: the intra coefficient codes, the intra
// DC size codes, the DC scalers and the escape limits of both coefficient
// tables. Inter coefficients, MCBPC, CBPY and vector codes are H.263's
// (h263_tables.h).
#pragma once

#include <cstdint>

#include "codec/run_level.h"
#include "codec/vlc.h"

// Intra TCOEF (ISO/IEC 14496-2 Table B-16); its decoding tables
// (level_vlc[0], levels unscaled) exist after mpeg4_tables_init.
extern RunLevelTable mpeg4_intra_run_level;
// H.263's TCOEF, which MPEG-4 inter blocks use (set by mpeg4_tables_init).
extern const RunLevelTable *mpeg4_inter_run_level;

// dct_dc_size_luminance / dct_dc_size_chrominance (Tables B-13, B-14):
// symbol = size 0..12.
inline constexpr int MPEG4_DC_SIZE_VLC_BITS = 9;
extern VlcTable mpeg4_dc_size_luma_vlc;
// Their code words: [luma, chroma][size] = {code, length}.
extern const uint8_t mpeg4_dc_size_codes[2][13][2];
extern VlcTable mpeg4_dc_size_chroma_vlc;

// DC quantiser steps by quantiser 0..31.
extern const uint8_t mpeg4_luma_dc_scale_table[32];
extern const uint8_t mpeg4_chroma_dc_scale_table[32];

// Escape limits of one coefficient table: the largest level coded with
// (last, run) (LMAX) and the largest run coded with (last, level) (RMAX).
struct Mpeg4EscapeLimits {
    uint8_t level_max[2][64];  // [last][run]
    uint8_t run_max[2][65];    // [last][level]
};
extern Mpeg4EscapeLimits mpeg4_intra_escape_limits;
extern Mpeg4EscapeLimits mpeg4_inter_escape_limits;

// dbquant of B macroblocks: '0' 0, '10' -2, '11' +2.
// Quantiser changes of dquant, by its two bits.
extern const int8_t mpeg4_dquant_table[4];

// Builds everything above once for the process (the H.263 inter table's
// limits included). 0, or a negative ResultCode when a table failed to build.
[[nodiscard]] int mpeg4_tables_init();
