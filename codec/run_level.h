// Code tables of (run, level, last) coefficient codes.
//
// A table lists count codes: code i stands for runs[i] zero coefficients
// followed by one of magnitude levels[i] (the sign is a bit of its own);
// codes from last_start on end their block. Index count is the escape; a
// format with an end-of-block code puts it at count + 1. The index tables
// (run_level_table_init) serve the encoders; the per-quantiser lookup
// tables (run_level_init_vlc) serve the decoders.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/vlc.h"

inline constexpr int RUN_LEVEL_MAX_RUN = 64;
inline constexpr int RUN_LEVEL_MAX_LEVEL = 64;
// Bytes of the index store run_level_table_init fills.
inline constexpr int RUN_LEVEL_INDEX_STORE_SIZE = 6 * (RUN_LEVEL_MAX_RUN + 1);
// Quantisers with a lookup table of their own (0 is the undequantised one).
inline constexpr int RUN_LEVEL_QUANTISERS = 32;
// Width of the first lookup of the decoding tables.
inline constexpr int RUN_LEVEL_VLC_BITS = 9;

// One entry of a decoding table.
//  - a code: run = its run + 1, plus 192 when it ends the block; level =
//    levels[i] * qmul + qadd (qmul 2q, qadd (q - 1) | 1; quantiser 0: 1, 0);
//  - the escape: level 0, run 66;
//  - an index no code starts: level 64 (RUN_LEVEL_MAX_LEVEL), run 66, length 0,
//    so a block decoder's position passes every block end and it fails;
//  - a sub-table: length -n, level = its start (read as uint16).
struct RunLevelVlcEntry {
    int16_t level;
    int8_t length;
    uint8_t run;
};

struct RunLevelTable {
    int32_t count;               // codes; index count is the escape
    int32_t last_start;          // first code that ends its block (count: none does)
    const uint16_t (*codes)[2];  // count + 1 (or + 2) pairs of code word and length
    const uint8_t *runs;         // per code
    const uint8_t *levels;       // per code
    // Derived by run_level_table_init, [0] not-last codes, [1] last codes:
    uint8_t *run_index[2];                              // per run 0..64: first code of that run, count when none
    uint8_t *level_limit[2];                            // per run 0..64: largest level coded with it (0 when none)
    uint8_t *run_limit[2];                              // per level 0..64: largest run coded with it (0 when none)
    VlcTable vlc;                                       // the count + 1 codes, escape included
    RunLevelVlcEntry *level_vlc[RUN_LEVEL_QUANTISERS];  // per quantiser, vlc's layout
};

// Derives run_index, level_limit and run_limit into store (which must stay
// alive with the table). 0, or ResultCode::Invalid (store untouched) for a
// count outside 1..255, a last_start outside 0..count, or a run or level
// above 64.
[[nodiscard]] int run_level_table_init(RunLevelTable *rl, uint8_t store[RUN_LEVEL_INDEX_STORE_SIZE]);

// Builds vlc from codes (RUN_LEVEL_VLC_BITS index bits) and the 32
// per-quantiser tables of level_vlc. With use_static the tables are built
// once for the process (a table that has them returns 0 at once) and never
// freed; otherwise run_level_free_vlc releases them. 0, ResultCode::Invalid
// (bad codes, a run or level above 64, or a last code of run 63 or more,
// which does not fit an entry) or ResultCode::NoMemory;
// on failure nothing is left built.
[[nodiscard]] int run_level_init_vlc(RunLevelTable *rl, int use_static);

// Releases what run_level_init_vlc built without use_static.
void run_level_free_vlc(RunLevelTable *rl);

// One code of a decoding table: *level and *run as the entry gives them.
// Walks at most MaxDepth lookups; an index no code starts gives the
// unused-entry values above.
template <int MaxDepth = 2>
inline void bitreader_read_run_level(BitReader *br, const RunLevelVlcEntry *table, int bits, int *level, int *run) {
    RunLevelVlcEntry e = table[bitreader_peek(br, bits)];
    for (int depth = 1; depth < MaxDepth && e.length < 0; ++depth) {
        bitreader_consume(br, bits);
        bits = -e.length;
        e = table[(uint16_t)e.level + bitreader_peek(br, bits)];
    }
    if (e.length < 0) {
        *level = RUN_LEVEL_MAX_LEVEL;
        *run = 66;
        return;
    }
    bitreader_consume(br, e.length);
    *level = e.level;
    *run = e.run;
}
