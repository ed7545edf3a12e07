// Index tables and per-quantiser decoding tables of run-level codes.
#include "codec/run_level.h"

#include <cstring>

#include "codec/tracked_alloc.h"
#include "util/common.h"
#include "util/memory.h"

namespace {

// Prepares a list of run-level codes for fast lookup in both directions. One step scans the list
// into byte arrays in the caller's store: the first code and largest level of each run, and the
// largest run of each level, separately for codes below and from last_start. The other builds a
// variable-length code table and expands it into one table per quantiser with levels already
// scaled.
constexpr int RUN_ENTRIES = RUN_LEVEL_MAX_RUN + 1;
constexpr int ESCAPE_RUN = 66;  // past every block end, so a decoder stops

}  // namespace

int run_level_table_init(RunLevelTable *rl, uint8_t store[RUN_LEVEL_INDEX_STORE_SIZE]) {
    // run_index marks a run without codes by storing count in a byte, hence the limit of 255.
    // Checking precedes writing, so a refused table leaves the store untouched.
    if (!rl || !store || !rl->runs || !rl->levels || rl->count < 1 || rl->count > 255 || rl->last_start < 0 ||
        rl->last_start > rl->count)
        return ResultCode::Invalid;
    for (int i = 0; i < rl->count; ++i)
        if (rl->runs[i] > RUN_LEVEL_MAX_RUN || rl->levels[i] > RUN_LEVEL_MAX_LEVEL) return ResultCode::Invalid;

    for (int last = 0; last < 2; ++last) {
        uint8_t *level_limit = store + (3 * last + 0) * RUN_ENTRIES;
        // This array is indexed by level but has the width of the run arrays, so the level bound
        // must not exceed the run bound.
        uint8_t *run_limit = store + (3 * last + 1) * RUN_ENTRIES;
        uint8_t *run_index = store + (3 * last + 2) * RUN_ENTRIES;
        std::memset(level_limit, 0, RUN_ENTRIES);
        std::memset(run_limit, 0, RUN_ENTRIES);
        std::memset(run_index, rl->count, RUN_ENTRIES);
        int begin = last ? rl->last_start : 0;
        int end = last ? rl->count : rl->last_start;
        for (int i = begin; i < end; ++i) {
            int run = rl->runs[i];
            int level = rl->levels[i];
            // Only the first code of a run is recorded. With runs 0, 0, 1 and levels 1, 2, 1, run
            // 0 gets index 0 and level limit 2, and run 1 gets index 2.
            if (run_index[run] == rl->count) run_index[run] = (uint8_t)i;
            if (level > level_limit[run]) level_limit[run] = (uint8_t)level;
            if (run > run_limit[level]) run_limit[level] = (uint8_t)run;
        }
        // The record points into store, which must therefore outlive it.
        rl->level_limit[last] = level_limit;
        rl->run_limit[last] = run_limit;
        rl->run_index[last] = run_index;
    }
    return ResultCode::Ok;
}

int run_level_init_vlc(RunLevelTable *rl, int use_static) {
    if (!rl) return ResultCode::Invalid;
    // A static table is built once; later calls find it and stop.
    if (use_static && rl->level_vlc[0]) return ResultCode::Ok;
    if (!rl->codes || !rl->runs || !rl->levels || rl->count < 1 || rl->last_start < 0 || rl->last_start > rl->count)
        return ResultCode::Invalid;
    // The byte stored per code is run + 1, plus 192 from last_start on, so those codes can have a
    // run of at most 62.
    for (int i = 0; i < rl->count; ++i)
        if (rl->runs[i] > RUN_LEVEL_MAX_RUN || rl->levels[i] > RUN_LEVEL_MAX_LEVEL ||
            rl->runs[i] + 1 + (i >= rl->last_start ? 192 : 0) > 255)
            return ResultCode::Invalid;

    VlcTable vlc{};
    int flags = use_static ? VlcFlag::Static : 0;
    // One code more than count is read: the escape, whose symbol is count.
    int result = vlc_table_build(&vlc, RUN_LEVEL_VLC_BITS, rl->count + 1, &rl->codes[0][1], 4, 2, &rl->codes[0][0], 4,
                                 2, nullptr, 0, 0, flags);
    if (result < 0) return result;

    size_t per_table = (size_t)vlc.table_size * sizeof(RunLevelVlcEntry);
    size_t bytes = per_table * RUN_LEVEL_QUANTISERS;
    uint8_t *block = static_cast<uint8_t *>(use_static ? tracked_alloc_zeroed((uint32_t)bytes) : memory_alloc(bytes));
    if (!block) {
        vlc_table_free(&vlc);
        return ResultCode::NoMemory;
    }
    for (int q = 0; q < RUN_LEVEL_QUANTISERS; ++q) {
        // For q = 5 a level of 3 becomes 3 * 10 + 5 = 35; for q = 4 it becomes 3 * 8 + 3 = 27. q =
        // 0 leaves levels unscaled.
        int qmul = q ? 2 * q : 1;
        int qadd = q ? (q - 1) | 1 : 0;
        auto *table = reinterpret_cast<RunLevelVlcEntry *>(block + per_table * q);
        for (int i = 0; i < vlc.table_size; ++i) {
            int code = vlc.entries[i].symbol;
            int len = vlc.entries[i].length;
            RunLevelVlcEntry e;
            e.length = (int8_t)len;
            if (len == 0) {
                e.level = RUN_LEVEL_MAX_LEVEL;
                e.run = ESCAPE_RUN;
            } else if (len < 0) {
                // The symbol is kept unscaled. Run 0 sets the entry apart, since real codes store
                // at least 1.
                e.level = (int16_t)code;
                e.run = 0;
            } else if (code == rl->count) {
                // Level 0 tells the escape from an unused entry, which has the same run but the
                // maximum level.
                e.level = 0;
                e.run = ESCAPE_RUN;
            } else {
                e.level = (int16_t)(rl->levels[code] * qmul + qadd);
                e.run = (uint8_t)(rl->runs[code] + 1 + (code >= rl->last_start ? 192 : 0));
            }
            table[i] = e;
        }
        rl->level_vlc[q] = table;
    }
    // Stored last, so a failure above leaves the record as it was.
    rl->vlc = vlc;
    return ResultCode::Ok;
}

void run_level_free_vlc(RunLevelTable *rl) {
    if (!rl || !rl->level_vlc[0] || rl->vlc.is_static) return;
    // The quantiser tables share one block, which starts at the first. Clearing the pointers makes
    // a repeated call harmless.
    memory_free(rl->level_vlc[0]);
    for (auto &table : rl->level_vlc) table = nullptr;
    vlc_table_free(&rl->vlc);
}
