// Code tables of H.263 (and the parts MPEG-4 Part 2 shares with it): MCBPC
// for I and P pictures, CBPY, MVD, TCOEF, the advanced intra coefficient
// table, INTRA_MODE and the PB-frame MODB codes, with the decoding tables
// built once for the process (h263_tables()).
#pragma once

#include <cstdint>

#include "codec/run_level.h"
#include "codec/vlc.h"

using H263Code = VlcCode;

// Macroblock modes of MCBPC; the decoded MCBPC symbol is (mode << 2) | CBPC
// (CBPC bit 1 = Cb coded, bit 0 = Cr coded), or H263_MCBPC_STUFFING.
struct H263MacroblockMode {
    enum : int32_t {
        Inter = 0,
        InterQ = 1,
        Inter4V = 2,
        Intra = 3,
        IntraQ = 4,
        Inter4VQ = 5,  // only with the H.263+ options that allow it
    };
};
inline constexpr int H263_MCBPC_STUFFING = 255;

// Code words, indexed by MCBPC symbol (unused symbols length 0), for writers and tests.
extern const H263Code h263_intra_mcbpc_codes[20];
extern const H263Code h263_inter_mcbpc_codes[24];
inline constexpr H263Code H263_MCBPC_STUFFING_INTRA = {1, 9};  // 0000 0000 1
inline constexpr H263Code H263_MCBPC_STUFFING_INTER = {1, 9};
// CBPY by the intra reading of the pattern (bit 3 = Y1 ... bit 0 = Y4);
// inter macroblocks code 15 - pattern.
extern const H263Code h263_cbpy_codes[16];
// MVD by magnitude in half samples (0..32); a sign bit follows every code but 0.
extern const H263Code h263_mvd_codes[33];
// TCOEF: 58 not-last codes, 44 last codes, then the escape (0000 011). A
// sign bit follows every code but the escape.
inline constexpr int H263_TCOEF_COUNT = 102;
inline constexpr int H263_TCOEF_LAST_START = 58;
extern const uint16_t (*const h263_tcoef_codes)[2];  // H263_TCOEF_COUNT + 1 pairs of code, length
extern const uint8_t *const h263_tcoef_runs;
extern const uint8_t *const h263_tcoef_levels;
// The advanced intra (and alternative inter) table: the same code words,
// other runs and levels.
extern const uint16_t (*const h263_intra_aic_codes)[2];
extern const uint8_t *const h263_intra_aic_runs;
extern const uint8_t *const h263_intra_aic_levels;
// PB frames: MODB (0: no CBPB, no MVDB; 1: MVDB; 2: CBPB and MVDB).
extern const H263Code h263_modb_codes[3];
// Improved PB frames: symbol = (prediction << 1) | CBPB present, prediction
// 0 bidirectional, 1 forward, 2 backward.
extern const H263Code h263_improved_modb_codes[6];
// Advanced intra INTRA_MODE: 0 DC only, 1 vertical (from above), 2 horizontal (from the left).
extern const H263Code h263_intra_mode_codes[3];

// Modified quantisation (Annex T): chroma quantiser per luma quantiser, and
// the quantiser after a two-bit DQUANT of 2 ("10") or 3 ("11") by the prior quantiser.
extern const uint8_t h263_modified_chroma_quantiser[32];
extern const uint8_t h263_linear_quantiser[32];  // the identity map
int h263_modified_dquant(int quantiser, int code);
// The DC scale of H.263 intra blocks: 8 for every quantiser.
extern const uint8_t h263_dc_scale[32];
// DQUANT of the plain syntax: -1, -2, 1, 2 by the two-bit code.
extern const int8_t h263_dquant[4];

struct H263Tables {
    VlcTable intra_mcbpc;  // symbols as above
    VlcTable inter_mcbpc;
    VlcTable cbpy;  // intra reading
    VlcTable mvd;   // magnitude, sign not included
    VlcTable modb;
    VlcTable improved_modb;
    VlcTable intra_mode;
    RunLevelTable tcoef;  // level_vlc[0]: quantised levels
    RunLevelTable intra_aic;
    int32_t ok;  // every table built
};

// Built on the first call (thread-safe); never freed.
const H263Tables &h263_tables();

inline constexpr int H263_MCBPC_VLC_BITS = 6;
inline constexpr int H263_CBPY_VLC_BITS = 6;
inline constexpr int H263_MVD_VLC_BITS = 9;
