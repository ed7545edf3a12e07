// MPEG-1/2 block layer: intra DC differentials against the slice's DC
// predictors, and the run-level coefficient codes of table zero and table
// one with the MPEG-1 (8/16-bit) and MPEG-2 (12-bit) escapes, dequantised
// as they are read (matrix, quantiser scale, MPEG-1 oddification or MPEG-2
// mismatch control, saturation to -2048..2047).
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

// How a level becomes a coefficient (ISO/IEC 11172-2 2.4.4, 13818-2 7.4).
enum class Rule { Mpeg1Intra, Mpeg1Inter, Mpeg2Intra, Mpeg2Inter };

// |coefficient| of level magnitude m at weight w, saturated to 2048 (the
// sign is applied by the caller, positive results then held to 2047).
template <Rule R>
inline int dequantise(int m, int w, int scale) {
    int v;
    if constexpr (R == Rule::Mpeg1Intra || R == Rule::Mpeg1Inter) {
        v = R == Rule::Mpeg1Intra ? (m * scale * w) >> 3 : ((2 * m + 1) * scale * w) >> 4;
        v = v ? (v - 1) | 1 : 0;  // odd, toward zero
    } else {
        v = R == Rule::Mpeg2Intra ? (m * scale * w) >> 4 : ((2 * m + 1) * scale * w) >> 5;
    }
    return v < 2048 ? v : 2048;
}

// Codes from scan index i + 1 on until the end-of-block code, dequantised
// into the block: the last scan index written (i when none), or
// BLOCK_DAMAGED. *parity collects the coefficients' low bits (MPEG-2
// mismatch control).
template <Rule R>
inline int read_coefficients(BitReader &br, const RunLevelTable &rl, const uint8_t *permutated, const uint16_t *matrix,
                             int scale, int16_t *block, int i, int *parity) {
    constexpr bool mpeg2 = R == Rule::Mpeg2Intra || R == Rule::Mpeg2Inter;
    const RunLevelVlcEntry *table = rl.level_vlc[0];
    // The reader's window and position are kept in locals, which stay in
    // registers: through the reader each code stored them back to memory.
    // The reader is brought up to date around its own refills and reads.
    uint64_t cache = br.cache;
    int32_t start = br.cache_start, position = br.bit_position;
    const auto sync = [&] {
        br.bit_position = position;
        br.cache = cache;
        br.cache_start = start;
    };
    const auto reload = [&] {
        position = br.bit_position;
        cache = br.cache;
        start = br.cache_start;
    };
    int bits = 0;
    for (;;) {
        // One window serves the code (at most two lookups, 16 bits) and
        // its sign bit, as bitreader_window(&br, 32) gives it.
        uint32_t off = static_cast<uint32_t>(position) - static_cast<uint32_t>(start);
        if (__builtin_expect(off > 32, 0)) {
            sync();
            bitreader_refill_msb(&br);
            reload();
            off = static_cast<uint32_t>(position) - static_cast<uint32_t>(start);
        }
        const uint64_t window = cache << off;
        RunLevelVlcEntry e = table[window >> (64 - RUN_LEVEL_VLC_BITS)];
        int used = 0;
        if (e.length < 0) {
            used = RUN_LEVEL_VLC_BITS;
            e = table[static_cast<uint16_t>(e.level) + ((window << used) >> (64 + e.length))];
            if (e.length < 0) {
                sync();
                return BLOCK_DAMAGED;
            }
        }
        used += e.length;
        int level = e.level;
        if (level == MPEG12_LEVEL_END_OF_BLOCK) {
            position += used;
            break;
        }
        bool negative;
        if (level) {
            i += e.run;
            if (i > 63) {  // also every code that matches nothing
                sync();
                return BLOCK_DAMAGED;
            }
            negative = (window << used) >> 63;
            position += used + 1;
        } else {
            position += used;
            sync();
            i += static_cast<int>(bitreader_read(&br, 6)) + 1;
            if (i > 63) return BLOCK_DAMAGED;
            if (mpeg2) {
                level = bitreader_read_signed(&br, 12);
            } else {
                level = bitreader_read_signed(&br, 8);
                if (level == -128)
                    level = static_cast<int>(bitreader_read(&br, 8)) - 256;
                else if (level == 0)
                    level = static_cast<int>(bitreader_read(&br, 8));
            }
            reload();
            negative = level < 0;
            level = negative ? -level : level;
        }
        const int j = permutated[i];
        const int v = dequantise<R>(level, matrix[j], scale);
        const int c = negative ? -v : (v < 2048 ? v : 2047);
        bits ^= c;
        block[j] = static_cast<int16_t>(c);
    }
    sync();
    *parity ^= bits;
    return i;
}

// The first coefficient of a non-intra block of table zero may be "1s",
// level 1 at scan index 0; the rest follow as usual.
template <Rule R>
inline int read_inter_coefficients(BitReader &br, const uint8_t *permutated, const uint16_t *matrix, int scale,
                                   int16_t *block, int *parity) {
    int i = -1;
    const uint32_t first = bitreader_peek(&br, 2);
    if (first & 2) {
        bitreader_consume(&br, 2);
        const int v = dequantise<R>(1, matrix[permutated[0]], scale);
        const int c = first & 1 ? -v : (v < 2048 ? v : 2047);
        block[permutated[0]] = static_cast<int16_t>(c);
        *parity ^= c;
        i = 0;
    }
    return read_coefficients<R>(br, mpeg1_run_level_table, permutated, matrix, scale, block, i, parity);
}

inline int mpeg2_scale(const MpegVideoState *s) {
    return s->nonlinear_quantiser ? mpeg2_nonlinear_quantiser_scale[s->quantiser & 31] : 2 * s->quantiser;
}

// MPEG-2 mismatch control: an even sum of the coefficients changes the last one by one.
inline void mismatch_control(const MpegVideoState *s, int16_t *block, int parity) {
    if (!(parity & 1)) block[s->dsp_kit.coefficient_permutation[63]] ^= 1;
}

// Chroma blocks of 4:2:2 and 4:4:4 have matrices of their own.
inline bool chroma_matrix(const MpegVideoState *s, int n) { return n >= 4 && s->chroma_format >= 2; }

}  // namespace

int mpeg1_decode_intra_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    if (decode_intra_dc(s, br, block, n) < 0) return -1;
    block[0] = static_cast<int16_t>(block[0] * 8);
    int parity = 0;
    const int last = read_coefficients<Rule::Mpeg1Intra>(br, mpeg1_run_level_table, s->intra_scan.permutated,
                                                         s->intra_quant_matrix, s->quantiser, block, 0, &parity);
    if (last < 0) return -1;
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg2_decode_intra_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    if (decode_intra_dc(s, br, block, n) < 0) return -1;
    const int precision = s->intra_dc_precision < 0 ? 0 : s->intra_dc_precision > 3 ? 3 : s->intra_dc_precision;
    block[0] = static_cast<int16_t>(block[0] << (3 - precision));
    int parity = block[0];
    const RunLevelTable &rl = s->intra_vlc_format ? mpeg2_run_level_table : mpeg1_run_level_table;
    const uint16_t *matrix = chroma_matrix(s, n) ? s->chroma_intra_quant_matrix : s->intra_quant_matrix;
    const int last =
        read_coefficients<Rule::Mpeg2Intra>(br, rl, s->intra_scan.permutated, matrix, mpeg2_scale(s), block, 0, &parity);
    if (last < 0) return -1;
    mismatch_control(s, block, parity);
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg1_decode_inter_block(MpegVideoState *s, BitReader &br, int16_t *block, int slot) {
    int parity = 0;
    const int last = read_inter_coefficients<Rule::Mpeg1Inter>(br, s->intra_scan.permutated, s->inter_quant_matrix,
                                                               s->quantiser, block, &parity);
    if (last == BLOCK_DAMAGED) return -1;
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg2_decode_inter_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    int parity = 0;
    const uint16_t *matrix = chroma_matrix(s, n) ? s->chroma_inter_quant_matrix : s->inter_quant_matrix;
    const int last = read_inter_coefficients<Rule::Mpeg2Inter>(br, s->intra_scan.permutated, matrix, mpeg2_scale(s),
                                                               block, &parity);
    if (last == BLOCK_DAMAGED) return -1;
    // A block that held nothing (damaged data) stays clean.
    if (last >= 0) mismatch_control(s, block, parity);
    s->last_coded_position[slot] = last;
    return 0;
}

int mpeg1_decode_dc_only_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    if (decode_intra_dc(s, br, block, n) < 0) return -1;
    block[0] = static_cast<int16_t>(block[0] * 8);
    s->last_coded_position[slot] = 0;
    return 0;
}
