/*
 * Holds the H.261 code lists as constants and turns them into lookup tables for decoding. The
 * macroblock-level lists each go through build into one member of g_tables, while the coefficient
 * lists are tied together by h261_run_level and built with it. h261_init_vlc runs all the builds
 * once per process and reports the stored result. h261_vlc_tables only hands out the shared
 * tables, so h261_init_vlc has to succeed first.
 */
#include "codecs/blockvideo/h261_tables.h"

#include <mutex>

#include "codecs/blockvideo/h261_decoder.h"
#include "util/common.h"

// A row's index is its symbol, so the order must stay. Equal code words differ by length: {0x3, 3}
// is 011, symbol 1 (increment 2), and {0x3, 4} is 0011, symbol 3 (increment 4).
const uint8_t h261_mba_codes[H261_MBA_CODES][2] = {
    {0x1, 1},  {0x3, 3},  {0x2, 3},  {0x3, 4},  {0x2, 4},  {0x3, 5},  {0x2, 5},  {0x7, 7},  {0x6, 7},
    {0xB, 8},  {0xA, 8},  {0x9, 8},  {0x8, 8},  {0x7, 8},  {0x6, 8},  {0x17, 10}, {0x16, 10}, {0x15, 10},
    {0x14, 10}, {0x13, 10}, {0x12, 10}, {0x23, 11}, {0x22, 11}, {0x21, 11}, {0x20, 11}, {0x1F, 11}, {0x1E, 11},
    {0x1D, 11}, {0x1C, 11}, {0x1B, 11}, {0x1A, 11}, {0x19, 11}, {0x18, 11},
    {0xF, 11},  // stuffing
    {0x1, 16},  // group start code
};

// Each code is a single 1 after length - 1 zeros, so {1, 4} reads 0001 and the length alone tells
// the types apart.
const uint8_t h261_mtype_codes[H261_MTYPE_CODES][2] = {
    {1, 4}, {1, 7}, {1, 1}, {1, 5}, {1, 9}, {1, 8}, {1, 10}, {1, 3}, {1, 2}, {1, 6},
};

// Runs parallel to h261_mtype_codes, and a change of order must be made in both. Symbol 7, code
// 001, gives a vector and the loop filter but no block pattern.
const int32_t h261_mtype_flags[H261_MTYPE_CODES] = {
    H261TypeFlag::Intra,
    H261TypeFlag::Intra | H261TypeFlag::Quantiser,
    H261TypeFlag::BlockPattern,
    H261TypeFlag::Quantiser | H261TypeFlag::BlockPattern,
    H261TypeFlag::Vector,
    H261TypeFlag::Vector | H261TypeFlag::BlockPattern,
    H261TypeFlag::Quantiser | H261TypeFlag::Vector | H261TypeFlag::BlockPattern,
    H261TypeFlag::Vector | H261TypeFlag::LoopFilter,
    H261TypeFlag::Vector | H261TypeFlag::BlockPattern | H261TypeFlag::LoopFilter,
    H261TypeFlag::Quantiser | H261TypeFlag::Vector | H261TypeFlag::BlockPattern | H261TypeFlag::LoopFilter,
};

// The index is the magnitude: 4 is {0x3, 6}, or 000011.
const uint8_t h261_mvd_codes[H261_MVD_CODES][2] = {
    {0x1, 1},  {0x1, 2},  {0x1, 3},  {0x1, 4},  {0x3, 6},  {0x5, 7},  {0x4, 7},  {0x3, 7},  {0xB, 9},
    {0xA, 9},  {0x9, 9},  {0x11, 10}, {0x10, 10}, {0xF, 10}, {0xE, 10}, {0xD, 10}, {0xC, 10},
};

// Row i stands for pattern i + 1, as pattern 0 has no code here. The shortest code, 111, is row 59
// and so pattern 60.
const uint8_t h261_cbp_codes[H261_CBP_CODES][2] = {
    {0xB, 5},  {0x9, 5},  {0xD, 6},  {0xD, 4},  {0x17, 7}, {0x13, 7}, {0x1F, 8}, {0xC, 4},  {0x16, 7},
    {0x12, 7}, {0x1E, 8}, {0x13, 5}, {0x1B, 8}, {0x17, 8}, {0x13, 8}, {0xB, 4},  {0x15, 7}, {0x11, 7},
    {0x1D, 8}, {0x11, 5}, {0x19, 8}, {0x15, 8}, {0x11, 8}, {0xF, 6},  {0xF, 8},  {0xD, 8},  {0x3, 9},
    {0xF, 5},  {0xB, 8},  {0x7, 8},  {0x7, 9},  {0xA, 4},  {0x14, 7}, {0x10, 7}, {0x1C, 8}, {0xE, 6},
    {0xE, 8},  {0xC, 8},  {0x2, 9},  {0x10, 5}, {0x18, 8}, {0x14, 8}, {0x10, 8}, {0xE, 5},  {0xA, 8},
    {0x6, 8},  {0x6, 9},  {0x12, 5}, {0x1A, 8}, {0x16, 8}, {0x12, 8}, {0xD, 5},  {0x9, 8},  {0x5, 8},
    {0x5, 9},  {0xC, 5},  {0x8, 8},  {0x4, 8},  {0x4, 9},  {0x7, 3},  {0xA, 5},  {0x8, 5},  {0xC, 6},
};

// Without the sign bit. The first coefficient of an inter block has its own
// short form for run 0 level 1 (1s), read by the decoder apart.
const uint16_t h261_tcoeff_codes[H261_TCOEFF_CODES + 1][2] = {
    {0x2, 2},  // end of block
    // run 0
    {0x3, 2}, {0x4, 4}, {0x5, 5}, {0x6, 7}, {0x26, 8}, {0x21, 8}, {0xA, 10}, {0x1D, 12}, {0x18, 12}, {0x13, 12},
    {0x10, 12}, {0x1A, 13}, {0x19, 13}, {0x18, 13}, {0x17, 13},
    // run 1
    {0x3, 3}, {0x6, 6}, {0x25, 8}, {0xC, 10}, {0x1B, 12}, {0x16, 13}, {0x15, 13},
    // run 2
    {0x5, 4}, {0x4, 7}, {0xB, 10}, {0x14, 12}, {0x14, 13},
    // run 3
    {0x7, 5}, {0x24, 8}, {0x1C, 12}, {0x13, 13},
    // run 4
    {0x6, 5}, {0xF, 10}, {0x12, 12},
    // run 5
    {0x7, 6}, {0x9, 10}, {0x12, 13},
    // runs 6 to 10
    {0x5, 6}, {0x1E, 12}, {0x4, 6}, {0x15, 12}, {0x7, 7}, {0x11, 12}, {0x5, 7}, {0x11, 13}, {0x27, 8}, {0x10, 13},
    // runs 11 to 26, level 1
    {0x23, 8}, {0x22, 8}, {0x20, 8}, {0xE, 10}, {0xD, 10}, {0x8, 10}, {0x1F, 12}, {0x1A, 12}, {0x19, 12},
    {0x17, 12}, {0x16, 12}, {0x1F, 13}, {0x1E, 13}, {0x1D, 13}, {0x1C, 13}, {0x1B, 13},
    {0x1, 6},  // escape
};

// Indexed by the same symbol as h261_tcoeff_codes and h261_tcoeff_levels. Symbol 17 is code {0x6,
// 6} with run 1 and level 2. The escape, symbol 64, lies past the end and must not be looked up
// here.
const uint8_t h261_tcoeff_runs[H261_TCOEFF_CODES] = {
    0,                                                 // end of block
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  //
    1,  1,  1,  1,  1,  1,  1,                         //
    2,  2,  2,  2,  2,                                 //
    3,  3,  3,  3,                                     //
    4,  4,  4,                                         //
    5,  5,  5,                                         //
    6,  6,  7,  7,  8,  8,  9,  9,  10, 10,            //
    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
};

// Magnitudes only, rising from 1 within each run.
const uint8_t h261_tcoeff_levels[H261_TCOEFF_CODES] = {
    1,                                                       // end of block
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,       //
    1, 2, 3, 4, 5, 6, 7,                                     //
    1, 2, 3, 4, 5,                                           //
    1, 2, 3, 4,                                              //
    1, 2, 3,                                                 //
    1, 2, 3,                                                 //
    1, 2, 1, 2, 1, 2, 1, 2, 1, 2,                            //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

// Not const, because init_once passes it to run_level_init_vlc to be completed.
RunLevelTable h261_run_level = {
    H261_TCOEFF_CODES, H261_TCOEFF_CODES, h261_tcoeff_codes, h261_tcoeff_runs, h261_tcoeff_levels, {}, {}, {}, {}, {},
};

namespace {

H261VlcTables g_tables;
// Stays a failure until init_once has stored its outcome.
int g_init_result = ResultCode::Failure;

// Steps through the pairs with a stride of 2 bytes and fields of 1 byte, lengths from offset 1 and
// code words from offset 0. It therefore fits only the uint8_t lists, not the 16-bit coefficient
// codes.
int build(VlcTable *t, int bits, int count, const uint8_t (*codes)[2]) {
    return vlc_table_build(t, bits, count, &codes[0][1], 2, 1, &codes[0][0], 2, 1, nullptr, 0, 0, VlcFlag::Static);
}

void init_once() {
    int r = build(&g_tables.mba, H261_MBA_VLC_BITS, H261_MBA_CODES, h261_mba_codes);
    // After a failure the remaining builds are skipped and r keeps the first error.
    if (r >= 0) r = build(&g_tables.mtype, H261_MTYPE_VLC_BITS, H261_MTYPE_CODES, h261_mtype_codes);
    if (r >= 0) r = build(&g_tables.mvd, H261_MVD_VLC_BITS, H261_MVD_CODES, h261_mvd_codes);
    if (r >= 0) r = build(&g_tables.cbp, H261_CBP_VLC_BITS, H261_CBP_CODES, h261_cbp_codes);
    if (r >= 0) r = run_level_init_vlc(&h261_run_level, 1);
    // Positive results are folded into Ok, so callers see one success value.
    g_init_result = r < 0 ? r : ResultCode::Ok;
}

}  // namespace

int h261_init_vlc() {
    static std::once_flag once;
    // Concurrent callers wait here until the first run ends. A failed build is not tried again:
    // later calls return the same error.
    std::call_once(once, init_once);
    return g_init_result;
}

const H261VlcTables &h261_vlc_tables() { return g_tables; }
