// The code tables of ITU-T H.261 (Tables 1 to 5), shared by the decoder and
// the encoder. Code lists are (code word, length) pairs, the code word
// right-aligned.
#pragma once

#include <cstdint>

#include "codec/run_level.h"
#include "codec/vlc.h"

// Macroblock address: increments 1..33 as symbols 0..32, then these two.
inline constexpr int H261_MBA_STUFFING = 33;
inline constexpr int H261_MBA_START_CODE = 34;  // 15 zeros and a 1: the next group's start code
inline constexpr int H261_MBA_CODES = 35;
inline constexpr int H261_MTYPE_CODES = 10;
inline constexpr int H261_MVD_CODES = 17;  // magnitudes 0..16, the sign bit not included
inline constexpr int H261_CBP_CODES = 63;  // patterns 1..63 as symbols 0..62
// Coefficients: symbol 0 is the end of block, symbol H261_TCOEFF_ESCAPE the escape.
inline constexpr int H261_TCOEFF_CODES = 64;
inline constexpr int H261_TCOEFF_ESCAPE = H261_TCOEFF_CODES;

extern const uint8_t h261_mba_codes[H261_MBA_CODES][2];
// Types in the order of Table 2: Intra, Intra+MQUANT, Inter, Inter+MQUANT,
// MC, MC+CBP, MC+MQUANT, MC+FIL, MC+FIL+CBP, MC+FIL+MQUANT.
extern const uint8_t h261_mtype_codes[H261_MTYPE_CODES][2];
extern const int32_t h261_mtype_flags[H261_MTYPE_CODES];  // H261TypeFlag bits
extern const uint8_t h261_mvd_codes[H261_MVD_CODES][2];
extern const uint8_t h261_cbp_codes[H261_CBP_CODES][2];
extern const uint16_t h261_tcoeff_codes[H261_TCOEFF_CODES + 1][2];
extern const uint8_t h261_tcoeff_runs[H261_TCOEFF_CODES];
extern const uint8_t h261_tcoeff_levels[H261_TCOEFF_CODES];

// Table 5 as a run-level table (count 64, no last codes; entry 0, the end of
// block, stands as run 0 level 1, so the run-0 codes sit one place after
// their per-run index).
extern RunLevelTable h261_run_level;

// Decoding tables, built once per process by h261_init_vlc.
struct H261VlcTables {
    VlcTable mba;    // 9 index bits
    VlcTable mtype;  // 6
    VlcTable mvd;    // 7
    VlcTable cbp;    // 9
};
inline constexpr int H261_MBA_VLC_BITS = 9;
inline constexpr int H261_MTYPE_VLC_BITS = 6;
inline constexpr int H261_MVD_VLC_BITS = 7;
inline constexpr int H261_CBP_VLC_BITS = 9;

// 0 once the tables (and h261_run_level's decoding table) are built, else negative.
[[nodiscard]] int h261_init_vlc();
const H261VlcTables &h261_vlc_tables();
