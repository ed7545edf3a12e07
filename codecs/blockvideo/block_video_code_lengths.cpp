// Bit lengths of the H.263-family coefficient codes by (last, run, level),
// for the trellis quantiser, noise shaping and the bit-count compares. Built
// once for the process from the code tables themselves.
#include <mutex>

#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg4_tables.h"

namespace {

struct CodeTable {
    int count, last_start;
    const uint16_t (*codes)[2];
    const uint8_t *runs, *levels;
};

// Length with the sign bit of (last, run, |level|) in the table, 0 when absent.
struct TableLengths {
    uint8_t length[2][64][65] = {};
    uint8_t level_max[2][64] = {};  // LMAX by (last, run)
    uint8_t run_max[2][65] = {};    // RMAX by (last, level)
    bool run_present[2][65] = {};
    explicit TableLengths(const CodeTable &t) {
        for (int k = 0; k < t.count; k++) {
            const int last = k >= t.last_start, run = t.runs[k], level = t.levels[k];
            if (run > 63 || level < 1 || level > 64) continue;
            length[last][run][level] = static_cast<uint8_t>(t.codes[k][1] + 1);
            if (level > level_max[last][run]) level_max[last][run] = static_cast<uint8_t>(level);
            if (!run_present[last][level] || run > run_max[last][level]) run_max[last][level] = static_cast<uint8_t>(run);
            run_present[last][level] = true;
        }
    }
    int find(int last, int run, int level) const {
        return run >= 0 && run < 64 && level >= 1 && level <= 64 ? length[last][run][level] : 0;
    }
};

// ESCAPE (7 bits) + LAST + RUN (6) + LEVEL (8): ITU-T H.263 5.4.2.
constexpr int H263_ESCAPE_BITS = 22;
// ESCAPE + '11' + LAST + RUN (6) + marker + LEVEL (12) + marker: ISO/IEC 14496-2 7.4.1.3, type 3.
constexpr int MPEG4_ESCAPE_BITS = 30;
// ESCAPE (6) + RUN (6) + LEVEL: 8 bits in MPEG-1 for the levels here, 12 in MPEG-2.
constexpr int MPEG1_ESCAPE_BITS = 20;
constexpr int MPEG2_ESCAPE_BITS = 24;

void fill(BlockVideoCodeLengths *out, const CodeTable &table, bool mpeg4_escapes, int escape_bits = 0) {
    const TableLengths t(table);
    out->escape = escape_bits ? escape_bits : mpeg4_escapes ? MPEG4_ESCAPE_BITS : H263_ESCAPE_BITS;
    // Tables whose blocks end with an end-of-block code have no last codes:
    // the last coefficient costs what any other does.
    const bool no_last_codes = table.last_start >= table.count;
    for (int last = 0; last < 2; last++) {
        uint8_t *dst = last ? out->last : out->plain;
        const int kind = no_last_codes ? 0 : last;
        for (int run = 0; run < 64; run++)
            for (int level = -64; level < 64; level++) {
                const int a = level < 0 ? -level : level;
                int bits = 0;
                if (a) {
                    bits = t.find(kind, run, a);
                    if (!bits) {
                        bits = out->escape;
                        if (mpeg4_escapes) {
                            // Type 1: the level less LMAX; type 2: the run less RMAX + 1.
                            const int by_level = t.level_max[last][run] ? t.find(last, run, a - t.level_max[last][run]) : 0;
                            if (by_level && 7 + 1 + by_level < bits) bits = 7 + 1 + by_level;
                            if (t.run_present[last][a]) {
                                const int by_run = t.find(last, run - t.run_max[last][a] - 1, a);
                                if (by_run && 7 + 2 + by_run < bits) bits = 7 + 2 + by_run;
                            }
                        }
                    }
                }
                dst[run * 128 + level + 64] = static_cast<uint8_t>(bits);
            }
    }
}

BlockVideoCodeLengths tables[7];
std::once_flag tables_once;

void build_tables() {
    const CodeTable tcoef = {H263_TCOEF_COUNT, H263_TCOEF_LAST_START, h263_tcoef_codes, h263_tcoef_runs,
                             h263_tcoef_levels};
    const CodeTable aic = {H263_TCOEF_COUNT, H263_TCOEF_LAST_START, h263_intra_aic_codes, h263_intra_aic_runs,
                           h263_intra_aic_levels};
    // The MPEG-4 intra runs and levels are laid out by its table set-up;
    // should that fail, every intra level costs an escape.
    const RunLevelTable &m4 = mpeg4_intra_run_level;
    const CodeTable mpeg4_intra = {mpeg4_tables_init() >= 0 ? m4.count : 0, m4.last_start, m4.codes, m4.runs,
                                   m4.levels};
    fill(&tables[BlockVideoCodeTable::H263], tcoef, false);
    fill(&tables[BlockVideoCodeTable::H263AdvancedIntra], aic, false);
    fill(&tables[BlockVideoCodeTable::Mpeg4Inter], tcoef, true);
    fill(&tables[BlockVideoCodeTable::Mpeg4Intra], mpeg4_intra, true);
    const CodeTable zero = {MPEG12_RUN_LEVEL_COUNT, MPEG12_RUN_LEVEL_COUNT, mpeg1_run_level_codes,
                            mpeg12_run_level_runs, mpeg12_run_level_levels};
    const CodeTable one = {MPEG12_RUN_LEVEL_COUNT, MPEG12_RUN_LEVEL_COUNT, mpeg2_run_level_codes,
                           mpeg12_run_level_runs, mpeg12_run_level_levels};
    fill(&tables[BlockVideoCodeTable::Mpeg1], zero, false, MPEG1_ESCAPE_BITS);
    fill(&tables[BlockVideoCodeTable::Mpeg2Inter], zero, false, MPEG2_ESCAPE_BITS);
    fill(&tables[BlockVideoCodeTable::Mpeg2Intra], one, false, MPEG2_ESCAPE_BITS);
}

}  // namespace

const BlockVideoCodeLengths *block_video_encoder_code_lengths(int which) {
    if (which < 0 || which > BlockVideoCodeTable::Mpeg2Intra) return nullptr;
    std::call_once(tables_once, build_tables);
    return &tables[which];
}
