// The CAVLC code tables of ITU-T H.264 clause 9.2 and the coefficient scans
// of clause 8.5.6, typed in from the standard. Code lists give, per symbol,
// the code length and the code word right-aligned (length 0: no such code).
#pragma once

#include <cstdint>

#include "codec/vlc.h"

// coeff_token symbols are 4 * TotalCoeff + TrailingOnes.
inline constexpr int H264_COEFF_TOKEN_SYMBOLS = 17 * 4;
inline constexpr int H264_CHROMA_DC_COEFF_TOKEN_SYMBOLS = 5 * 4;

// Table 9-5, one list per nC class (0-1, 2-3, 4-7, 8 and up), indexed
// [TotalCoeff][TrailingOnes].
extern const uint8_t h264_coeff_token_lengths[4][17][4];
extern const uint8_t h264_coeff_token_codes[4][17][4];
// Table 9-5, nC = -1 (4:2:0 chroma DC).
extern const uint8_t h264_chroma_dc_coeff_token_lengths[5][4];
extern const uint8_t h264_chroma_dc_coeff_token_codes[5][4];
// Tables 9-7 and 9-8, indexed [TotalCoeff - 1][total_zeros].
extern const uint8_t h264_total_zeros_lengths[15][16];
extern const uint8_t h264_total_zeros_codes[15][16];
// Table 9-9 (a), indexed [TotalCoeff - 1][total_zeros].
extern const uint8_t h264_chroma_dc_total_zeros_lengths[3][4];
extern const uint8_t h264_chroma_dc_total_zeros_codes[3][4];
// Table 9-10, indexed [min(zerosLeft, 7) - 1][run_before].
extern const uint8_t h264_run_before_lengths[7][16];
extern const uint8_t h264_run_before_codes[7][16];

// nC (0..16, indexed by nC & 31) to its coeff_token class.
extern const uint8_t h264_coeff_token_class[32];

// Lookup widths of the decoding tables.
inline constexpr int H264_COEFF_TOKEN_VLC_BITS = 8;
inline constexpr int H264_CHROMA_DC_COEFF_TOKEN_VLC_BITS = 8;
inline constexpr int H264_TOTAL_ZEROS_VLC_BITS = 9;
inline constexpr int H264_CHROMA_DC_TOTAL_ZEROS_VLC_BITS = 3;
inline constexpr int H264_RUN_VLC_BITS = 3;
inline constexpr int H264_RUN7_VLC_BITS = 6;

// The 30 decoding tables, built once per process.
struct H264CavlcTables {
    VlcTable coeff_token[4];
    VlcTable chroma_dc_coeff_token;
    VlcTable total_zeros[15];            // by TotalCoeff - 1
    VlcTable chroma_dc_total_zeros[3];   // by TotalCoeff - 1
    VlcTable run_before[7];              // by zerosLeft - 1, the last for zerosLeft > 6
};

// The four coeff_token tables again, copied one fixed stride apart once
// built: the nC class then picks its table without a pointer load.
inline constexpr int H264_COEFF_TOKEN_TABLE_STRIDE = 1024;
extern VlcEntry h264_coeff_token_entries[4][H264_COEFF_TOKEN_TABLE_STRIDE];

// Builds the tables on the first call (thread-safe); 0 once they are built,
// negative when a build failed.
int build_h264_cavlc_tables();
extern H264CavlcTables h264_cavlc_tables;

// Scans as raster positions (x + 4y, x + 8y) of the standard's coefficient
// orders: frame (zig-zag) and field scans of 4x4 and 8x8 blocks.
extern const uint8_t h264_zigzag_scan4[16];
extern const uint8_t h264_field_scan4[16];
extern const uint8_t h264_zigzag_scan8[64];
extern const uint8_t h264_field_scan8[64];
// Intra 16x16 luma DC values in scan order to their coefficient in the
// macroblock's blocks (16 * luma block number in decoding order), frame and
// field; and the 2x2 chroma DC values to the first coefficient of chroma
// blocks 0-3 of their component.
extern const uint8_t h264_luma_dc_zigzag_scan[16];
extern const uint8_t h264_luma_dc_field_scan[16];
extern const uint8_t h264_chroma_dc_scan[4];
