// Code tables of MPEG-1 and MPEG-2 video (ISO/IEC 11172-2, ISO/IEC 13818-2
// Annex B) as plain code/length/value arrays for the writers, and the
// decoding tables built from them once for the process
// (init_mpeg1_decoder_vlcs). The PlayStation MDEC decoder reads the same DC
// size and coefficient codes.
#pragma once

#include <cstdint>

#include "codec/run_level.h"
#include "codec/vlc.h"

using Mpeg12Code = VlcCode;

// macroblock_address_increment (B-1): symbols 0..32 are the increments
// 1..33, then the escape (adds 33), the stuffing code and eight zero bits
// (the start of the next start code: the slice ends).
inline constexpr int MPEG12_ADDRESS_INCREMENT_COUNT = 36;
inline constexpr int MPEG12_ADDRESS_ESCAPE = 33;
inline constexpr int MPEG12_ADDRESS_STUFFING = 34;
inline constexpr int MPEG12_ADDRESS_END = 35;
extern const Mpeg12Code mpeg12_address_increment_codes[MPEG12_ADDRESS_INCREMENT_COUNT];

// macroblock_type. I pictures (B-2): "1" intra, "01" intra with quantiser;
// D pictures: "1" intra. P (B-3) and B (B-4) by code order, each code with
// its MacroblockType word (Size16x16 and the ZeroVector bit mark P
// macroblocks without motion compensation).
extern const Mpeg12Code mpeg12_i_macroblock_type_codes[2];
extern const Mpeg12Code mpeg12_d_macroblock_type_code;
inline constexpr int MPEG12_P_MACROBLOCK_TYPES = 7;
inline constexpr int MPEG12_B_MACROBLOCK_TYPES = 11;
extern const Mpeg12Code mpeg12_p_macroblock_type_codes[MPEG12_P_MACROBLOCK_TYPES];
extern const uint32_t mpeg12_p_macroblock_types[MPEG12_P_MACROBLOCK_TYPES];
extern const Mpeg12Code mpeg12_b_macroblock_type_codes[MPEG12_B_MACROBLOCK_TYPES];
extern const uint32_t mpeg12_b_macroblock_types[MPEG12_B_MACROBLOCK_TYPES];

// coded_block_pattern_420 (B-9), by pattern 0..63 (bit 5 = luma block 0 ...
// bit 0 = Cr); pattern 0 is MPEG-2 only.
extern const Mpeg12Code mpeg12_coded_block_pattern_codes[64];

// motion_code (B-10) by magnitude 0..16; every code but 0 is followed by a
// sign bit (1 = negative), which makes B-10's code of -m and +m.
inline constexpr int MPEG12_MOTION_CODES = 17;
extern const Mpeg12Code mpeg12_motion_codes[MPEG12_MOTION_CODES];

// dmvector (B-11), by value + 1 (-1, 0, +1).
extern const Mpeg12Code mpeg12_dmvector_codes[3];

// dct_dc_size_luminance (B-12) and dct_dc_size_chrominance (B-13), by size 0..11.
inline constexpr int MPEG12_DC_SIZES = 12;
extern const Mpeg12Code mpeg12_dc_size_luma_codes[MPEG12_DC_SIZES];
extern const Mpeg12Code mpeg12_dc_size_chroma_codes[MPEG12_DC_SIZES];

// DCT coefficients, table zero (B-14, the MPEG-1 table) and table one
// (B-15): the same 111 (run, level) pairs in the same order, by run and
// then level (levels of one run are consecutive from 1), then the escape
// (index 111, followed by a 6-bit run and the level) and the end of block
// (index 112). Codes exclude the sign bit that follows them. In table zero
// the first coefficient of a non-intra block may also be (0, 1) coded "1s";
// the table lists its other code "11s".
inline constexpr int MPEG12_RUN_LEVEL_COUNT = 111;
inline constexpr int MPEG12_RUN_LEVEL_ESCAPE = 111;
inline constexpr int MPEG12_RUN_LEVEL_END_OF_BLOCK = 112;
extern const uint16_t (*const mpeg1_run_level_codes)[2];  // count + 2 pairs of code word, length
extern const uint16_t (*const mpeg2_run_level_codes)[2];
extern const uint8_t *const mpeg12_run_level_runs;  // shared by both tables
extern const uint8_t *const mpeg12_run_level_levels;

// Default intra quantiser matrix, natural (raster) order; the default
// non-intra matrix is 16 everywhere.
extern const uint8_t mpeg1_default_intra_matrix[64];
extern const uint8_t mpeg1_default_non_intra_matrix[64];

// quantiser_scale by quantiser_scale_code for q_scale_type 1 (non-linear); entry 0 unused.
extern const uint8_t mpeg2_nonlinear_quantiser_scale[32];

// Decoding tables, filled by init_mpeg1_decoder_vlcs; read-only afterwards.
inline constexpr int MPEG12_DC_VLC_BITS = 9;
inline constexpr int MPEG12_MOTION_VLC_BITS = 9;
inline constexpr int MPEG12_ADDRESS_VLC_BITS = 9;
inline constexpr int MPEG12_PATTERN_VLC_BITS = 9;
inline constexpr int MPEG12_MACROBLOCK_TYPE_VLC_BITS = 6;
extern VlcTable mpeg12_dc_size_luma_vlc;         // symbol: size
extern VlcTable mpeg12_dc_size_chroma_vlc;       // symbol: size
extern VlcTable mpeg12_motion_vlc;               // symbol: magnitude
extern VlcTable mpeg12_address_increment_vlc;    // symbols as mpeg12_address_increment_codes
extern VlcTable mpeg12_coded_block_pattern_vlc;  // symbol: pattern
extern VlcTable mpeg12_p_macroblock_type_vlc;    // symbol: index into mpeg12_p_macroblock_types
extern VlcTable mpeg12_b_macroblock_type_vlc;    // symbol: index into mpeg12_b_macroblock_types
// Coefficient tables. level_vlc[0] holds the decoding entries, read with
// bitreader_read_run_level (RUN_LEVEL_VLC_BITS, two lookups at most):
//  - a (run, level) code: run + 1 and the level;
//  - the escape: run MPEG12_RUN_ESCAPE (65), level 0;
//  - the end of block: run 0, level MPEG12_LEVEL_END_OF_BLOCK (127);
//  - bits that start no code: run 65 (66 past a sub-table), level 64.
// A block decoder that adds run to its position and tests it against 63
// thus fails on both kinds of bad code without a test of its own.
inline constexpr int MPEG12_RUN_ESCAPE = 65;
inline constexpr int MPEG12_LEVEL_END_OF_BLOCK = 127;
extern RunLevelTable mpeg1_run_level_table;  // table zero
extern RunLevelTable mpeg2_run_level_table;  // table one (intra_vlc_format)

// The block decoders' tables, fixed at compile time from the code tables
// above: one lookup gives a whole code, its sign bit included.
//
// Coefficients. Codes that do not start with six zero bits (the escape and
// end of block among them) are found by the next 9 bits in short_codes; the
// others by the 11 bits after the six zeros in long_codes, where
// short_codes sends them (MPEG12_ADVANCE_LONG). An entry gives
//  - length: the bits it takes (code and sign);
//  - advance: the scan positions it moves (run + 1); the escape, the end of
//    block, bits that start no code (length 0) and the long codes have
//    MPEG12_ADVANCE_ESCAPE, _END, _NONE and _LONG instead, all past any
//    block, so that one test of the position against 63 finds them and runs
//    past the end together;
//  - value: the signed level as the dequantiser takes it, 2 level for intra
//    blocks and 2 level + sign for non-intra ones;
//  - bias: 31 for negative values, so that (value * weight + bias) >> 5
//    rounds toward zero as 13818-2 7.4.2.3 does.
struct Mpeg12CoefficientEntry {
    uint8_t length;
    uint8_t advance;
    int8_t value;
    uint8_t bias;
};
inline constexpr int MPEG12_ADVANCE_END = 0x80;
inline constexpr int MPEG12_ADVANCE_ESCAPE = 0x81;
inline constexpr int MPEG12_ADVANCE_NONE = 0x82;
inline constexpr int MPEG12_ADVANCE_LONG = 0x83;
inline constexpr int MPEG12_SHORT_CODE_BITS = 9;
inline constexpr int MPEG12_LONG_CODE_BITS = 11;
struct Mpeg12CoefficientTable {
    Mpeg12CoefficientEntry short_codes[1 << MPEG12_SHORT_CODE_BITS];
    Mpeg12CoefficientEntry long_codes[1 << MPEG12_LONG_CODE_BITS];
};

// DC sizes by the next 10 bits: the size code's length and the size. Both
// code spaces are full: every index has a code.
struct Mpeg12DcSizeEntry {
    uint8_t length;
    uint8_t size;
};
inline constexpr int MPEG12_DC_SIZE_BITS = 10;

struct Mpeg12BlockTables {
    Mpeg12CoefficientTable intra[2];  // table zero, table one
    Mpeg12CoefficientTable inter;     // table zero
    // short_codes for the first code of a non-intra block, where "1s" is (0, 1).
    Mpeg12CoefficientEntry first_inter[1 << MPEG12_SHORT_CODE_BITS];
    Mpeg12DcSizeEntry dc_sizes[2][1 << MPEG12_DC_SIZE_BITS];  // luma, chroma
};
extern const Mpeg12BlockTables mpeg12_block_tables;

// Builds the tables above on the first call (thread-safe); later calls
// return at once. 0, or the build's error when a table could not be built
// (those from it on then stay empty: entries null).
int init_mpeg1_decoder_vlcs();

// Builds rl->vlc over its count + 2 codes (escape, end of block) and the
// decoding entries above into rl->level_vlc[0]; with use_static once for the
// process (process-lifetime memory), otherwise released with
// run_level_free_vlc. 0, ResultCode::Invalid or ResultCode::NoMemory.
int mpeg_video_build_run_level_vlc(RunLevelTable *rl, int use_static);
