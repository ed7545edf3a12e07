// MPEG-1/2 block layer: intra DC differentials against the slice's DC
// predictors, and the run-level coefficient codes of table zero and table
// one with the MPEG-1 (8/16-bit) and MPEG-2 (12-bit) escapes.
#include "codec/run_level.h"
#include "codecs/blockvideo/mpeg12_internal.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "util/log.h"

namespace {

// read_coefficients' result for a damaged block (an empty one gives -1).
constexpr int BLOCK_DAMAGED = -2;

// dct_dc_differential of the size the size code gives; INT32_MIN when the
// size code matches nothing.
inline int read_dc_difference(BitReader &br, int component) {
    const VlcTable &t = component ? mpeg12_dc_size_chroma_vlc : mpeg12_dc_size_luma_vlc;
    const int size = bitreader_read_vlc<2>(&br, t.entries, MPEG12_DC_VLC_BITS);
    if (size <= 0) return size == 0 ? 0 : INT32_MIN;
    const int v = static_cast<int>(bitreader_read(&br, size));
    return (v >> (size - 1)) ? v : v - ((1 << size) - 1);
}

// The DC predictor of coded block n: luma, then Cb and Cr alternating.
inline int dc_component(int n) { return n < 4 ? 0 : 1 + ((n - 4) & 1); }

inline int decode_intra_dc(MpegVideoState *s, BitReader &br, int16_t *block, int n) {
    const int component = dc_component(n);
    const int diff = read_dc_difference(br, component);
    if (diff == INT32_MIN) {
        log_message(nullptr, LogLevel::Error, "damaged DC size code\n");
        return -1;
    }
    // A damaged stream may walk the predictor anywhere; keep it inside the
    // DC's coded range so the level stays a 16-bit value.
    int dc = s->dc_predictor[component] + diff;
    const int limit = (1 << (8 + s->intra_dc_precision)) - 1;
    dc = dc < 0 ? 0 : dc > limit ? limit : dc;
    s->dc_predictor[component] = dc;
    block[0] = static_cast<int16_t>(dc);
    return 0;
}

// Codes from scan index i + 1 on until the end-of-block code: the last scan
// index written (i when none), or BLOCK_DAMAGED. Mpeg2Escape: 12-bit escaped
// levels, else the MPEG-1 8/16-bit form.
template <bool Mpeg2Escape>
inline int read_coefficients(BitReader &br, const RunLevelTable &rl, const uint8_t *permutated, int16_t *block,
                             int i) {
    const RunLevelVlcEntry *table = rl.level_vlc[0];
    for (;;) {
        int level, run;
        bitreader_read_run_level<2>(&br, table, RUN_LEVEL_VLC_BITS, &level, &run);
        if (level == MPEG12_LEVEL_END_OF_BLOCK) break;
        if (level) {
            i += run;
            if (i > 63) return BLOCK_DAMAGED;  // also every code that matches nothing
            if (bitreader_read1(&br)) level = -level;
        } else {
            i += static_cast<int>(bitreader_read(&br, 6)) + 1;
            if (i > 63) return BLOCK_DAMAGED;
            if (Mpeg2Escape) {
                level = bitreader_read_signed(&br, 12);
            } else {
                level = bitreader_read_signed(&br, 8);
                if (level == -128)
                    level = static_cast<int>(bitreader_read(&br, 8)) - 256;
                else if (level == 0)
                    level = static_cast<int>(bitreader_read(&br, 8));
            }
        }
        block[permutated[i]] = static_cast<int16_t>(level);
    }
    return i;
}

// A non-intra block of table zero: its first code may be "1s", level 1 at
// scan index 0.
template <bool Mpeg2Escape>
inline int read_inter_coefficients(BitReader &br, const uint8_t *permutated, int16_t *block) {
    int i = -1;
    const uint32_t first = bitreader_peek(&br, 2);
    if (first & 2) {
        bitreader_consume(&br, 2);
        block[permutated[0]] = static_cast<int16_t>(first & 1 ? -1 : 1);
        i = 0;
    }
    return read_coefficients<Mpeg2Escape>(br, mpeg1_run_level_table, permutated, block, i);
}

}  // namespace

int mpeg1_decode_intra_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    if (decode_intra_dc(s, br, block, n) < 0) return -1;
    const int last = read_coefficients<false>(br, mpeg1_run_level_table, s->intra_scan.permutated, block, 0);
    if (last < 0) return -1;
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg2_decode_intra_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    if (decode_intra_dc(s, br, block, n) < 0) return -1;
    const RunLevelTable &rl = s->intra_vlc_format ? mpeg2_run_level_table : mpeg1_run_level_table;
    const int last = read_coefficients<true>(br, rl, s->intra_scan.permutated, block, 0);
    if (last < 0) return -1;
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg1_decode_inter_block(MpegVideoState *s, BitReader &br, int16_t *block, int slot) {
    const int last = read_inter_coefficients<false>(br, s->intra_scan.permutated, block);
    if (last == BLOCK_DAMAGED) return -1;
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg2_decode_inter_block(MpegVideoState *s, BitReader &br, int16_t *block, int slot) {
    const int last = read_inter_coefficients<true>(br, s->intra_scan.permutated, block);
    if (last == BLOCK_DAMAGED) return -1;
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg1_decode_dc_only_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    if (decode_intra_dc(s, br, block, n) < 0) return -1;
    s->last_coded_position[slot] = 0;
    return 0;
}
