/*
 * Holds the CAVLC code lists and coefficient scans as constants and turns the code lists into
 * lookup tables at run time. build_h264_cavlc_tables runs build_all once per process; that feeds
 * each pair of length and code lists through build into h264_cavlc_tables, then copies the
 * coeff_token tables into h264_coeff_token_entries, where the residual reader looks them up. The
 * build has to succeed before a block is decoded. The scans need no build, and the two luma DC
 * scans are checked against the 4x4 scans at compile time.
 */
#include "codecs/h264/h264_cavlc_tables.h"

#include <cstring>
#include <mutex>

#include "util/common.h"

// clang-format off
const uint8_t h264_coeff_token_lengths[4][17][4] = {
    {   // 0 <= nC < 2
        { 1, 0, 0, 0}, { 6, 2, 0, 0}, { 8, 6, 3, 0}, { 9, 8, 7, 5}, {10, 9, 8, 6},
        {11,10, 9, 7}, {13,11,10, 8}, {13,13,11, 9}, {13,13,13,10}, {14,14,13,11},
        {14,14,14,13}, {15,15,14,14}, {15,15,15,14}, {16,15,15,15}, {16,16,16,15},
        {16,16,16,16}, {16,16,16,16},
    },
    {   // 2 <= nC < 4
        { 2, 0, 0, 0}, { 6, 2, 0, 0}, { 6, 5, 3, 0}, { 7, 6, 6, 4}, { 8, 6, 6, 4},
        { 8, 7, 7, 5}, { 9, 8, 8, 6}, {11, 9, 9, 6}, {11,11,11, 7}, {12,11,11, 9},
        {12,12,12,11}, {12,12,12,11}, {13,13,13,12}, {13,13,13,13}, {13,14,13,13},
        {14,14,14,13}, {14,14,14,14},
    },
    {   // 4 <= nC < 8
        { 4, 0, 0, 0}, { 6, 4, 0, 0}, { 6, 5, 4, 0}, { 6, 5, 5, 4}, { 7, 5, 5, 4},
        { 7, 5, 5, 4}, { 7, 6, 6, 4}, { 7, 6, 6, 4}, { 8, 7, 7, 5}, { 8, 8, 7, 6},
        { 9, 8, 8, 7}, { 9, 9, 8, 8}, { 9, 9, 9, 8}, {10, 9, 9, 9}, {10,10,10,10},
        {10,10,10,10}, {10,10,10,10},
    },
    {   // 8 <= nC: six-bit fixed-length codes
        { 6, 0, 0, 0}, { 6, 6, 0, 0}, { 6, 6, 6, 0}, { 6, 6, 6, 6}, { 6, 6, 6, 6},
        { 6, 6, 6, 6}, { 6, 6, 6, 6}, { 6, 6, 6, 6}, { 6, 6, 6, 6}, { 6, 6, 6, 6},
        { 6, 6, 6, 6}, { 6, 6, 6, 6}, { 6, 6, 6, 6}, { 6, 6, 6, 6}, { 6, 6, 6, 6},
        { 6, 6, 6, 6}, { 6, 6, 6, 6},
    },
};

// Same indexing as the lengths, which say how many bits of each value count. In the first class
// TotalCoeff 1 with TrailingOnes 1 has length 2 and code 1, so its bits are 01. The last class is
// regular: the code is 4 * (TotalCoeff - 1) + TrailingOnes, and TotalCoeff 0 takes 3, the value
// that one coefficient with three trailing ones would have had.
const uint8_t h264_coeff_token_codes[4][17][4] = {
    {
        { 1, 0, 0, 0}, { 5, 1, 0, 0}, { 7, 4, 1, 0}, { 7, 6, 5, 3}, { 7, 6, 5, 3},
        { 7, 6, 5, 4}, {15, 6, 5, 4}, {11,14, 5, 4}, { 8,10,13, 4}, {15,14, 9, 4},
        {11,10,13,12}, {15,14, 9,12}, {11,10,13, 8}, {15, 1, 9,12}, {11,14,13, 8},
        { 7,10, 9,12}, { 4, 6, 5, 8},
    },
    {
        { 3, 0, 0, 0}, {11, 2, 0, 0}, { 7, 7, 3, 0}, { 7,10, 9, 5}, { 7, 6, 5, 4},
        { 4, 6, 5, 6}, { 7, 6, 5, 8}, {15, 6, 5, 4}, {11,14,13, 4}, {15,10, 9, 4},
        {11,14,13,12}, { 8,10, 9, 8}, {15,14,13,12}, {11,10, 9,12}, { 7,11, 6, 8},
        { 9, 8,10, 1}, { 7, 6, 5, 4},
    },
    {
        {15, 0, 0, 0}, {15,14, 0, 0}, {11,15,13, 0}, { 8,12,14,12}, {15,10,11,11},
        {11, 8, 9,10}, { 9,14,13, 9}, { 8,10, 9, 8}, {15,14,13,13}, {11,14,10,12},
        {15,10,13,12}, {11,14, 9,12}, { 8,10,13, 8}, {13, 7, 9,12}, { 9,12,11,10},
        { 5, 8, 7, 6}, { 1, 4, 3, 2},
    },
    {
        { 3, 0, 0, 0}, { 0, 1, 0, 0}, { 4, 5, 6, 0}, { 8, 9,10,11}, {12,13,14,15},
        {16,17,18,19}, {20,21,22,23}, {24,25,26,27}, {28,29,30,31}, {32,33,34,35},
        {36,37,38,39}, {40,41,42,43}, {44,45,46,47}, {48,49,50,51}, {52,53,54,55},
        {56,57,58,59}, {60,61,62,63},
    },
};

const uint8_t h264_chroma_dc_coeff_token_lengths[5][4] = {
    { 2, 0, 0, 0}, { 6, 1, 0, 0}, { 6, 6, 3, 0}, { 6, 7, 7, 6}, { 6, 8, 8, 7},
};
// A zero here is a real code wherever the length is not zero: the last entry, four coefficients
// with three trailing ones, is seven zero bits.
const uint8_t h264_chroma_dc_coeff_token_codes[5][4] = {
    { 1, 0, 0, 0}, { 7, 1, 0, 0}, { 4, 6, 1, 0}, { 3, 3, 2, 5}, { 2, 3, 2, 0},
};

// The row for TotalCoeff has 17 - TotalCoeff codes, and the rest of it is zero-filled, so those
// symbols have no code. There is no row for 16 coefficients, since a full block leaves no room for
// zeros and the reader skips the lookup. The longest code equals the 9-bit lookup width, so one
// lookup is enough.
const uint8_t h264_total_zeros_lengths[15][16] = {
    {1,3,3,4,4,5,5,6,6,7,7,8,8,9,9,9},
    {3,3,3,3,3,4,4,4,4,5,5,6,6,6,6},
    {4,3,3,3,4,4,3,3,4,5,5,6,5,6},
    {5,3,4,4,3,3,3,4,3,4,5,5,5},
    {4,4,4,3,3,3,3,3,4,5,4,5},
    {6,5,3,3,3,3,3,3,4,3,6},
    {6,5,3,3,3,2,3,4,3,6},
    {6,4,5,3,2,2,3,3,6},
    {6,6,4,2,2,3,2,5},
    {5,5,3,2,2,2,4},
    {4,4,3,3,1,3},
    {4,4,2,1,3},
    {3,3,1,2},
    {2,2,1},
    {1,1},
};
const uint8_t h264_total_zeros_codes[15][16] = {
    {1,3,2,3,2,3,2,3,2,3,2,3,2,3,2,1},
    {7,6,5,4,3,5,4,3,2,3,2,3,2,1,0},
    {5,7,6,5,4,3,4,3,2,3,2,1,1,0},
    {3,7,5,4,6,5,4,3,3,2,2,1,0},
    {5,4,3,7,6,5,4,3,2,1,1,0},
    {1,1,7,6,5,4,3,2,1,1,0},
    {1,1,5,4,3,3,2,1,1,0},
    {1,1,1,3,3,2,2,1,0},
    {1,0,1,3,2,1,1,1},
    {1,0,1,3,2,1,1},
    {0,1,1,2,1,3},
    {0,1,1,1,1},
    {0,1,1,1},
    {0,1,1},
    {0,1},
};

const uint8_t h264_chroma_dc_total_zeros_lengths[3][4] = {
    {1,2,3,3},
    {1,2,2},
    {1,1},
};
const uint8_t h264_chroma_dc_total_zeros_codes[3][4] = {
    {1,1,1,0},
    {1,1,0},
    {1,0},
};

// The first six rows stop at 3 bits. The last serves every zerosLeft above 6 and holds runs up to
// 14, so a decoded run can exceed the zeros left, which the reader has to check for itself.
const uint8_t h264_run_before_lengths[7][16] = {
    {1,1},
    {1,2,2},
    {2,2,2,2},
    {2,2,2,3,3},
    {2,2,3,3,3,3},
    {2,3,3,3,3,3,3},
    {3,3,3,3,3,3,3,4,5,6,7,8,9,10,11},
};
// In the last row, runs from 7 up are a single 1 after a growing row of zeros, run - 3 bits in
// all: run 7 is 0001 and run 14 is ten zeros and a 1.
const uint8_t h264_run_before_codes[7][16] = {
    {1,0},
    {1,1,0},
    {3,2,1,0},
    {3,2,1,1,0},
    {3,2,3,2,1,0},
    {3,0,1,3,2,5,4},
    {7,6,5,4,3,2,1,1,1,1,1,1,1,1,1},
};

// Uses the same thresholds as h264_coeff_token_class_of_sum, but is indexed by nC itself: nC 5
// gives class 2 here, as does a neighbour sum of 9 there.
const uint8_t h264_coeff_token_class[32] = {
    0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
};

// constexpr, like the field scan below, because dc_scans_match reads it at compile time.
constexpr uint8_t h264_zigzag_scan4[16] = {
    0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15,
};
constexpr uint8_t h264_field_scan4[16] = {
    0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
};
const uint8_t h264_zigzag_scan8[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
const uint8_t h264_field_scan8[64] = {
     0,  8, 16,  1,  9, 24, 32, 17,  2, 25, 40, 48, 56, 33, 10,  3,
    18, 41, 49, 57, 26, 11,  4, 19, 34, 42, 50, 58, 27, 12,  5, 20,
    35, 43, 51, 59, 28, 13,  6, 21, 36, 44, 52, 60, 29, 14, 22, 37,
    45, 53, 61, 30,  7, 15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63,
};
// clang-format on

constexpr uint8_t h264_luma_dc_zigzag_scan[16] = {0, 16, 32, 128, 48, 64, 80, 96, 144, 160, 176, 192, 112, 208, 224, 240};
constexpr uint8_t h264_luma_dc_field_scan[16] = {0, 32, 16, 128, 160, 48, 144, 176, 64, 96, 192, 224, 80, 112, 208, 240};
// Four entries suffice because the reader rejects a chroma DC block whose coefficients and zeros
// together exceed its limit of 4.
const uint8_t h264_chroma_dc_scan[4] = {0, 16, 32, 48};

namespace {

// Luma 4x4 block number in decoding order of the block at column x, row y.
constexpr int luma_block_at(int x, int y) { return 8 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1); }

// The DC orders are the 4x4 scans applied to the array of block DCs.
constexpr bool dc_scans_match() {
    for (int k = 0; k < 16; ++k) {
        // Splits each raster position into column (low two bits) and row. For k = 3 the zig-zag
        // gives 8, column 0 and row 2, which is block 8 in decoding order, so the DC entry must be
        // 128.
        int f = h264_zigzag_scan4[k], g = h264_field_scan4[k];
        if (h264_luma_dc_zigzag_scan[k] != 16 * luma_block_at(f & 3, f >> 2)) return false;
        if (h264_luma_dc_field_scan[k] != 16 * luma_block_at(g & 3, g >> 2)) return false;
    }
    return true;
}
// A mistyped DC scan entry stops the compile instead of putting a DC value into the wrong block.
static_assert(dc_scans_match());

}  // namespace

H264CavlcTables h264_cavlc_tables;
// The first index is the nC class. A table shorter than the stride leaves the end of its row
// unused.
VlcEntry h264_coeff_token_entries[4][H264_COEFF_TOKEN_TABLE_STRIDE];

namespace {

// Starts as a failure and is replaced when build_all finishes. It is written inside call_once, so
// callers returning from there read the final value without a lock.
int g_build_result = ResultCode::Failure;

// Passes the lists as flat byte arrays with no separate symbol list. The reader relies on the
// decoded value being the list index: coeff_token index 4 * TotalCoeff + TrailingOnes comes apart
// again with token >> 2 and token & 3.
int build(VlcTable *t, int bits, int count, const uint8_t *lengths, const uint8_t *codes) {
    return vlc_table_build(t, bits, count, lengths, 1, 1, codes, 1, 1, nullptr, 0, 0, VlcFlag::Static);
}

void build_all() {
    H264CavlcTables &t = h264_cavlc_tables;
    // Carries the latest result through all the steps; once it is negative, each later loop or
    // build is skipped and the first error is kept.
    int r = 0;
    for (int i = 0; i < 4 && r >= 0; ++i)
        r = build(&t.coeff_token[i], H264_COEFF_TOKEN_VLC_BITS, H264_COEFF_TOKEN_SYMBOLS,
                  &h264_coeff_token_lengths[i][0][0], &h264_coeff_token_codes[i][0][0]);
    // Sub-tables are addressed from the table's start, so a copy reads alike.
    for (int i = 0; i < 4 && r >= 0; ++i) {
        // Must come before the copy: a table larger than the stride would run over the next
        // class's row, or past the array for the last class.
        if (t.coeff_token[i].table_size > H264_COEFF_TOKEN_TABLE_STRIDE) {
            r = ResultCode::Failure;
            break;
        }
        std::memcpy(h264_coeff_token_entries[i], t.coeff_token[i].entries,
                    sizeof(VlcEntry) * t.coeff_token[i].table_size);
    }
    if (r >= 0)
        r = build(&t.chroma_dc_coeff_token, H264_CHROMA_DC_COEFF_TOKEN_VLC_BITS, H264_CHROMA_DC_COEFF_TOKEN_SYMBOLS,
                  &h264_chroma_dc_coeff_token_lengths[0][0], &h264_chroma_dc_coeff_token_codes[0][0]);
    // The count is 16 for every row, since the zero lengths that pad the shorter rows mark symbols
    // without a code.
    for (int i = 0; i < 15 && r >= 0; ++i)
        r = build(&t.total_zeros[i], H264_TOTAL_ZEROS_VLC_BITS, 16, h264_total_zeros_lengths[i],
                  h264_total_zeros_codes[i]);
    for (int i = 0; i < 3 && r >= 0; ++i)
        r = build(&t.chroma_dc_total_zeros[i], H264_CHROMA_DC_TOTAL_ZEROS_VLC_BITS, 4,
                  h264_chroma_dc_total_zeros_lengths[i], h264_chroma_dc_total_zeros_codes[i]);
    // The widths must match those the reader passes for the same row. With codes of up to 11 bits
    // the last table needs a second lookup after its 6-bit one, hence the reader's two-level read
    // there.
    for (int i = 0; i < 7 && r >= 0; ++i)
        r = build(&t.run_before[i], i < 6 ? H264_RUN_VLC_BITS : H264_RUN7_VLC_BITS, 16, h264_run_before_lengths[i],
                  h264_run_before_codes[i]);
    g_build_result = r < 0 ? r : ResultCode::Ok;
}

}  // namespace

int build_h264_cavlc_tables() {
    static std::once_flag once;
    // Concurrent first callers wait here until the build is done. build_all returns normally even
    // on failure, so a failed build is not tried again and later calls get the same error.
    std::call_once(once, build_all);
    return g_build_result;
}
