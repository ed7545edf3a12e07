// Fixed tables of the VC-1 decoder (generated from the table files by
// scripts/gen_vc1_tables.py) and the code tables built from them.
#pragma once

#include <cstdint>

#include "codec/vlc.h"

struct Vc1Code {
    uint32_t code;  // right-aligned, first bit read first
    uint8_t length;
    int16_t symbol;
};

struct Vc1Ratio {
    int32_t num, den;
};

struct Vc1MotionMode {
    enum : uint8_t { HalfPelBilinear = 0, QuarterPel = 1, HalfPel = 2, Mixed = 3, IntensityCompensation = 4 };
};

// Transform types of TTMB / TTBLK symbols (bit 3 of a TTMB symbol: the type
// holds for every coded block of the macroblock). The one-half kinds name the
// half that is coded.
struct Vc1Transform {
    enum : int {
        T8x8 = 0,
        T8x4 = 1,
        T4x8 = 2,
        T4x4 = 3,
        T8x4Top = 4,
        T8x4Bottom = 5,
        T4x8Left = 6,
        T4x8Right = 7,
        MacroblockLevel = 8
    };
};

// One AC coding set: codes (symbol = index; the last is the escape), the
// run and level of each non-escape index, and where the last-coefficient
// indexes start.
struct Vc1AcSet {
    const Vc1Code *codes;
    const uint8_t *run;
    const uint8_t *level;
    int count;
    int first_last;
};

extern const Vc1AcSet vc1_ac_sets[8];
extern const uint8_t vc1_delta_level[8][2][44];  // [set][last][run]
extern const uint8_t vc1_delta_run[8][2][64];    // [set][last][level]
extern const Vc1Code vc1_imode_codes[7];
extern const Vc1Code vc1_norm2_codes[4];
extern const Vc1Code vc1_norm6_codes[64];
extern const Vc1Code vc1_cbpcy_i_codes[64];
extern const Vc1Code vc1_cbpcy_p_codes[4][64];
extern const Vc1Code vc1_mvdiff_codes[4][73];
extern const uint8_t vc1_mv_size[6];
extern const uint8_t vc1_mv_offset[6];
extern const Vc1Code vc1_ttmb_codes[3][16];
extern const Vc1Code vc1_ttblk_codes[3][8];
extern const Vc1Code vc1_subblock_pattern_codes[3][15];  // symbol: coded pattern 1..15, bit 3 = sub-block 0
extern const Vc1Code vc1_dc_codes[2][2][120];            // [high motion][chroma], 119 = escape
extern const uint8_t vc1_dc_step[32];                    // by quantiser 1..31
extern const uint16_t vc1_dc_unavailable_predictor[32];  // by quantiser 1..31
extern const int32_t vc1_dq_scale[63];                   // 2^18 / (i + 1)
extern const Vc1Code vc1_bfraction_codes[23];            // fraction in 256ths; 0 BI, -1 reserved
extern const uint8_t vc1_pquant_implicit[32];
extern const uint8_t vc1_mv_mode[2][5];   // [pq <= 12][leading zeros]
extern const uint8_t vc1_mv_mode2[2][4];  // [pq <= 12][leading zeros]
extern const Vc1Ratio vc1_aspect_ratios[14];
extern const int32_t vc1_frame_rate_numerators[8];
extern const int32_t vc1_frame_rate_denominators[3];
extern const uint8_t vc1_scan_intra_normal[64];
extern const uint8_t vc1_scan_intra_horizontal[64];
extern const uint8_t vc1_scan_intra_vertical[64];
extern const uint8_t vc1_scan_8x8[64];
extern const uint8_t vc1_scan_8x4_simple[32];
extern const uint8_t vc1_scan_4x8_simple[32];
extern const uint8_t vc1_scan_8x4_advanced[32];
extern const uint8_t vc1_scan_4x8_advanced[32];
extern const uint8_t vc1_scan_4x4[16];

// The lookup tables, built once per process (first open).
struct Vc1CodeTables {
    VlcTable ac[8];
    VlcTable imode, norm2, norm6;
    VlcTable cbpcy_i, cbpcy_p[4];
    VlcTable mvdiff[4];
    VlcTable ttmb[3], ttblk[3], subblock_pattern[3];
    VlcTable dc[2][2];
    VlcTable bfraction;
};

// The tables, or null when they could not be built.
const Vc1CodeTables *vc1_code_tables();
