/*
 * Holds the code words, DC size codes and quantiser scales for MPEG-4 block decoding, and turns
 * the constant ones into lookup tables at run time. mpeg4_tables_init runs build_tables once,
 * which expands run and level lists, builds the VLCs, borrows the H.263 coefficient table for
 * inter blocks, and derives escape limits from both run-level tables. Until that call has
 * succeeded, the inter pointer stays null and the VLCs and limits stay zeroed, so it must come
 * before any decoding.
 */
#include "codecs/blockvideo/mpeg4_tables.h"

#include <cstring>
#include <mutex>

#include "codecs/blockvideo/h263_tables.h"
#include "util/common.h"

namespace {

// Table B-16 in the standard's order: last 0 then last 1, by run, by level.
// Codes without their sign bit; index 102 is the escape.
constexpr uint16_t INTRA_CODES[103][2] = {
    // last 0, run 0, levels 1..27
    {0x2, 2}, {0x6, 3}, {0xf, 4}, {0xd, 5}, {0xc, 5}, {0x15, 6}, {0x13, 6}, {0x12, 6}, {0x17, 7},
    {0x1f, 8}, {0x1e, 8}, {0x1d, 8}, {0x25, 9}, {0x24, 9}, {0x23, 9}, {0x21, 9}, {0x21, 10}, {0x20, 10},
    {0xf, 10}, {0xe, 10}, {0x7, 11}, {0x6, 11}, {0x20, 11}, {0x21, 11}, {0x50, 12}, {0x51, 12}, {0x52, 12},
    // run 1, levels 1..10
    {0xe, 4}, {0x14, 6}, {0x16, 7}, {0x1c, 8}, {0x20, 9}, {0x1f, 9}, {0xd, 10}, {0x22, 11}, {0x53, 12}, {0x55, 12},
    // run 2, levels 1..5
    {0xb, 5}, {0x15, 7}, {0x1e, 9}, {0xc, 10}, {0x56, 12},
    // run 3, levels 1..4
    {0x11, 6}, {0x1b, 8}, {0x1d, 9}, {0xb, 10},
    // runs 4..7, levels 1..3
    {0x10, 6}, {0x22, 9}, {0xa, 10},
    {0xd, 6}, {0x1c, 9}, {0x8, 10},
    {0x12, 7}, {0x1b, 9}, {0x54, 12},
    {0x14, 7}, {0x1a, 9}, {0x57, 12},
    // runs 8, 9, levels 1..2
    {0x19, 8}, {0x9, 10},
    {0x18, 8}, {0x23, 11},
    // runs 10..14, level 1
    {0x17, 8}, {0x19, 9}, {0x18, 9}, {0x7, 10}, {0x58, 12},
    // last 1, run 0, levels 1..8
    {0x7, 4}, {0xc, 6}, {0x16, 8}, {0x17, 9}, {0x6, 10}, {0x5, 11}, {0x4, 11}, {0x59, 12},
    // run 1, levels 1..3
    {0xf, 6}, {0x16, 9}, {0x5, 10},
    // runs 2..6, levels 1..2
    {0xe, 6}, {0x4, 10},
    {0x11, 7}, {0x24, 11},
    {0x10, 7}, {0x25, 11},
    {0x13, 7}, {0x5a, 12},
    {0x15, 8}, {0x5b, 12},
    // runs 7..20, level 1
    {0x14, 8}, {0x13, 8}, {0x1a, 8}, {0x15, 9}, {0x14, 9}, {0x13, 9}, {0x12, 9}, {0x11, 9}, {0x26, 11},
    {0x27, 11}, {0x5c, 12}, {0x5d, 12}, {0x5e, 12}, {0x5f, 12},
    // escape
    {0x3, 7},
};

// Index of the first code with last 1: the per-run counts for last 0 add up to 67, those for last
// 1 to 35, giving 102 codes before the escape.
constexpr int INTRA_LAST_START = 67;

// Levels per run of the intra table (runs above the list have none).
constexpr uint8_t INTRA_LEVELS_PER_RUN[2][21] = {
    {27, 10, 5, 4, 3, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1},
    {8, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

uint8_t intra_runs[102];
uint8_t intra_levels[102];
uint8_t intra_index_store[RUN_LEVEL_INDEX_STORE_SIZE];

const auto &DC_LUMA_CODES = mpeg4_dc_size_codes[0];
const auto &DC_CHROMA_CODES = mpeg4_dc_size_codes[1];

std::once_flag tables_once;
int tables_result = ResultCode::Ok;

// Finds the largest level for each last and run, and the largest run for each last and level. In
// the intra table, last 0 with run 0 gives 27, and last 0 with level 1 gives run 14.
void derive_limits(Mpeg4EscapeLimits *limits, const RunLevelTable *rl) {
    std::memset(limits, 0, sizeof(*limits));
    for (int i = 0; i < rl->count; ++i) {
        int last = i >= rl->last_start;
        int run = rl->runs[i], level = rl->levels[i];
        // Both values index the limit arrays, so larger ones must be dropped before the writes
        // below.
        if (run > 63 || level > 64) continue;
        if (level > limits->level_max[last][run]) limits->level_max[last][run] = (uint8_t)level;
        // A maximum run of 0 is ambiguous: intra level 27 with last 0 occurs only at run 0, while
        // level 28 has no code, yet both read 0.
        if (run > limits->run_max[last][level]) limits->run_max[last][level] = (uint8_t)run;
    }
}

void build_tables() {
    int k = 0;
    for (int last = 0; last < 2; ++last)
        for (int run = 0; run < 21; ++run)
            for (int level = 1; level <= INTRA_LEVELS_PER_RUN[last][run]; ++level) {
                // k must advance in exactly the order of INTRA_CODES: index 27 becomes run 1,
                // level 1, whose code is {0xe, 4}.
                intra_runs[k] = (uint8_t)run;
                intra_levels[k] = (uint8_t)level;
                ++k;
            }
    int r = run_level_table_init(&mpeg4_intra_run_level, intra_index_store);
    if (r >= 0) r = run_level_init_vlc(&mpeg4_intra_run_level, 1);
    // After a failure the later builds are skipped and r keeps the first error. Each pair is code
    // then length, hence the stride of 2 bytes.
    if (r >= 0)
        r = vlc_table_build(&mpeg4_dc_size_luma_vlc, MPEG4_DC_SIZE_VLC_BITS, 13, &DC_LUMA_CODES[0][1], 2, 1,
                            &DC_LUMA_CODES[0][0], 2, 1, nullptr, 0, 0, VlcFlag::Static);
    if (r >= 0)
        r = vlc_table_build(&mpeg4_dc_size_chroma_vlc, MPEG4_DC_SIZE_VLC_BITS, 13, &DC_CHROMA_CODES[0][1], 2, 1,
                            &DC_CHROMA_CODES[0][0], 2, 1, nullptr, 0, 0, VlcFlag::Static);
    const H263Tables &h263 = h263_tables();
    if (r >= 0 && !h263.ok) r = ResultCode::Invalid;
    if (r >= 0) {
        // Points into the H.263 tables without copying them.
        mpeg4_inter_run_level = &h263.tcoef;
        derive_limits(&mpeg4_intra_escape_limits, &mpeg4_intra_run_level);
        derive_limits(&mpeg4_inter_escape_limits, &h263.tcoef);
    }
    tables_result = r < 0 ? r : ResultCode::Ok;
}

}  // namespace

// The row index is the DC size: luma size 3 is {2, 3}, the bits 010.
const uint8_t mpeg4_dc_size_codes[2][13][2] = {
    {{3, 3}, {3, 2}, {2, 2}, {2, 3}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}},
    {{3, 2}, {2, 2}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {1, 12}},
};

RunLevelTable mpeg4_intra_run_level = {102, INTRA_LAST_START, INTRA_CODES, intra_runs, intra_levels, {}, {}, {}, {}, {}};
const RunLevelTable *mpeg4_inter_run_level;
VlcTable mpeg4_dc_size_luma_vlc;
VlcTable mpeg4_dc_size_chroma_vlc;
Mpeg4EscapeLimits mpeg4_intra_escape_limits;
Mpeg4EscapeLimits mpeg4_inter_escape_limits;

// Quantisers 1-4: 8; luma 2q up to 8, q + 8 up to 24, then 2q - 16;
// chroma (q + 13) / 2 up to 24, then q - 6.
const uint8_t mpeg4_luma_dc_scale_table[32] = {
    8, 8, 8, 8, 8, 10, 12, 14, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 34, 36, 38, 40, 42, 44, 46,
};
const uint8_t mpeg4_chroma_dc_scale_table[32] = {
    8, 8, 8, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14,
    14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 20, 21, 22, 23, 24, 25,
};

// Indexed by the two-bit code, hence not in numeric order.
const int8_t mpeg4_dquant_table[4] = {-1, -2, 1, 2};

int mpeg4_tables_init() {
    // Concurrent callers wait here until the build ends; a failure is kept and returned again, not
    // retried.
    std::call_once(tables_once, build_tables);
    return tables_result;
}
