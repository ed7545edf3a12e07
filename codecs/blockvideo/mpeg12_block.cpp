// MPEG-1/2 block layer: intra DC differentials against the slice's DC
// predictors, and the run-level coefficient codes of table zero and table
// one with the MPEG-1 (8/16-bit) and MPEG-2 (12-bit) escapes, dequantised
// as they are read (matrix, quantiser scale, MPEG-1 oddification or MPEG-2
// mismatch control, saturation to -2048..2047).
#include <cstring>

#include "codecs/blockvideo/mpeg12_internal.h"
#include "codecs/blockvideo/mpeg12_tables.h"

namespace {

// read_coefficients' result for a damaged block (an empty one gives -1).
constexpr int BLOCK_DAMAGED = -2;

// The reader's window and the bits taken of it in locals, which stay in
// registers (through the reader each code would store its position back to
// memory). The reader keeps the window's start: a refill stores it, sync
// the window and the position.
struct Window {
    BitReader &br;
    uint64_t cache;
    uint32_t off;  // bits of the window taken

    explicit Window(BitReader &r)
        : br(r), cache(r.cache), off(static_cast<uint32_t>(r.bit_position) - static_cast<uint32_t>(r.cache_start)) {}

    int32_t position() const { return static_cast<int32_t>(static_cast<uint32_t>(br.cache_start) + off); }
    void sync() const {
        br.bit_position = position();
        br.cache = cache;
        br.cache_start_lsb = BITREADER_NO_WINDOW;
    }
    // At least 32 bits ahead in the window: a code and its sign, an escape
    // with its run and level, or a DC size code and its differential.
    void need32() {
        if (__builtin_expect(off > 32, 0)) refill();
    }
    void refill() {
        const int32_t pos = position();
        // A negative position gives a huge byte index and so takes the reader's path.
        const uint64_t byte = static_cast<uint32_t>(pos) >> 3;
        if (__builtin_expect(byte + 8 <= static_cast<uint64_t>(br.data_end - br.data), 1)) {
            cache = bitreader_load_be64(br.data + byte);
            br.cache_start = pos & ~7;
            off = static_cast<uint32_t>(pos & 7);
            return;
        }
        // Near or past the end: the reader's own refill, which holds the position back.
        sync();
        bitreader_refill_msb(&br);
        cache = br.cache;
        off = static_cast<uint32_t>(br.bit_position) - static_cast<uint32_t>(br.cache_start);
    }
    uint64_t bits() const { return cache << off; }
    void skip(int n) { off += static_cast<uint32_t>(n); }
};

// Window's work where the buffer holds more than the blocks to be read can
// take (see room_ahead): no test of the buffer's end, and no branch
// on the bits left, which goes as the code lengths go and so is often
// guessed wrong. Each look at the bits also loads the window again at the
// byte they start in; the next code's look takes that window, loaded while
// this code is looked up, so the load waits on nothing in the codes' chain.
// A look thus starts at most 7 bits into its window, plus the 28 bits of the
// longest code read since (the MPEG-1 escape): 29 bits or more lie ahead,
// enough for any code with its escape's run and level or a DC.
struct AheadWindow {
    BitReader &br;
    const uint8_t *at;  // the window's first byte
    uint64_t cache;     // 64 bits from at
    uint32_t off;       // bits of the window taken

    explicit AheadWindow(BitReader &r) : br(r) {
        const uint32_t pos = static_cast<uint32_t>(r.bit_position);
        at = r.data + (pos >> 3);
        off = pos & 7;
        cache = bitreader_load_be64(at);
    }

    int32_t position() const { return static_cast<int32_t>(8 * (at - br.data) + off); }
    void sync() const {
        br.bit_position = position();
        br.cache = cache;
        br.cache_start = static_cast<int32_t>(8 * (at - br.data));
        br.cache_start_lsb = BITREADER_NO_WINDOW;
    }
    void need32() {}
    // The bits from the position; the window moves on to its byte.
    uint64_t bits() {
        const uint64_t b = cache << off;
        at += off >> 3;
        off &= 7;
        cache = bitreader_load_be64(at);
        return b;
    }
    void skip(int n) { off += static_cast<uint32_t>(n); }
};

// The most bits one block can take: a DC (22 bits) and at most 64 codes of
// at most 28 bits (the MPEG-1 escape) and the end of block, each code moving
// on at least one position.
constexpr uint64_t BLOCK_BITS = 22 + 64 * 28 + 2;

// True when the reader has room for `blocks` such blocks and the eight bytes
// an AheadWindow loads at its last position, so that one may read them.
inline bool room_ahead(const BitReader &br, int blocks) {
    // A negative position gives a huge byte index and so takes the checked path.
    const uint64_t byte = static_cast<uint32_t>(br.bit_position) >> 3;
    const uint64_t need = (static_cast<uint64_t>(blocks) * BLOCK_BITS + 7) / 8 + 16;
    return byte + need <= static_cast<uint64_t>(br.data_end - br.data);
}

// The DC predictor of coded block n: luma, then Cb and Cr alternating.
inline int dc_component(int n) { return n < 4 ? 0 : 1 + ((n - 4) & 1); }

// The DC level predicted from *predictor (dct_dc_size then the
// differential, with the chroma size codes when chroma), which it moves;
// every bit string starts a size code. limit is the DC's coded range.
template <typename W>
inline int read_dc(W &w, bool chroma, int *predictor, int limit) {
    w.need32();
    const uint64_t bits = w.bits();
    const Mpeg12DcSizeEntry e = mpeg12_block_tables.dc_sizes[chroma][bits >> (64 - MPEG12_DC_SIZE_BITS)];
    const int size = e.size;
    int diff = 0;
    if (size) {
        const uint64_t t = bits << e.length;
        const int v = static_cast<int>(t >> (64 - size));
        diff = static_cast<int64_t>(t) < 0 ? v : v + 1 - (1 << size);
    }
    w.skip(e.length + size);
    // A damaged stream may walk the predictor anywhere; keep it inside the
    // DC's coded range so the level stays a 16-bit value.
    int dc = *predictor + diff;
    dc = dc < 0 ? 0 : dc > limit ? limit : dc;
    *predictor = dc;
    return dc;
}

inline int dc_limit(const MpegVideoState *s) { return (1 << (8 + s->intra_dc_precision)) - 1; }

// The predicted DC level of block n.
inline int read_intra_dc(MpegVideoState *s, Window &w, int n) {
    const int component = dc_component(n);
    return read_dc(w, component != 0, &s->dc_predictor[component], dc_limit(s));
}

// How a level becomes a coefficient (ISO/IEC 11172-2 2.4.4, 13818-2 7.4).
// value is 2 level for intra blocks, 2 level + sign for non-intra ones,
// weight the matrix entry times the quantiser scale.
template <bool Mpeg2>
inline int dequantise(int value, int weight) {
    if constexpr (Mpeg2) {
        // Toward zero: negative products round up.
        const int c = (value * weight + ((value >> 31) & 31)) >> 5;
        return c < -2048 ? -2048 : c > 2047 ? 2047 : c;
    } else {
        const bool negative = value < 0;
        int v = ((negative ? -value : value) * weight) >> 4;
        v = v ? (v - 1) | 1 : 0;  // odd, toward zero
        v = v < 2048 ? v : 2048;
        return negative ? -v : (v < 2048 ? v : 2047);
    }
}

// Codes from scan index i + 1 on until the end-of-block code, dequantised
// into the block: the last scan index written (i when none), or
// BLOCK_DAMAGED. *parity collects the coefficients' low bits (MPEG-2
// mismatch control). The first code is looked up in short_codes, the rest
// in table's (they differ for the first code of a non-intra block).
template <bool Mpeg2, bool Intra, bool Saturate, typename W>
inline int read_coefficients(W &w, const Mpeg12CoefficientEntry *short_codes, const Mpeg12CoefficientTable &table,
                             const uint8_t *permutated, const uint16_t *weights, int16_t *block, intptr_t i,
                             int *parity) {
    int sum = 0;
    for (;;) {
        w.need32();
        const uint64_t bits = w.bits();
        const Mpeg12CoefficientEntry *e = &short_codes[bits >> (64 - MPEG12_SHORT_CODE_BITS)];
        if constexpr (!Intra) short_codes = table.short_codes;
        int c;
        if (__builtin_expect(i + e->advance > 63, 0)) {
            if (e->advance == MPEG12_ADVANCE_LONG) e = &table.long_codes[bits >> (64 - 6 - MPEG12_LONG_CODE_BITS)];
            if (i + e->advance > 63) {
                if (e->advance == MPEG12_ADVANCE_END) {
                    w.skip(e->length);
                    break;
                }
                // Bits that start no code, or a run past the block's end.
                if (e->advance != MPEG12_ADVANCE_ESCAPE) {
                    w.sync();
                    return BLOCK_DAMAGED;
                }
                // The escape, a 6-bit run and the level, all in the window.
                i += static_cast<intptr_t>((bits << 6) >> 58) + 1;
                w.skip(12);
                if (i > 63) {
                    w.sync();
                    return BLOCK_DAMAGED;
                }
                int level;
                if constexpr (Mpeg2) {
                    level = static_cast<int>(static_cast<int64_t>(bits << 12) >> 52);
                    w.skip(12);
                } else {
                    level = static_cast<int>(static_cast<int64_t>(bits << 12) >> 56);
                    w.skip(8);
                    if (level == -128 || level == 0) {
                        level = static_cast<int>((bits << 20) >> 56) - (level ? 256 : 0);
                        w.skip(8);
                    }
                }
                const int j = permutated[i];
                c = dequantise<Mpeg2>(2 * level + (Intra ? 0 : level < 0 ? -1 : 1), weights[j]);
                sum ^= c;
                block[j] = static_cast<int16_t>(c);
                continue;
            }
        }
        i += e->advance;
        w.skip(e->length);
        const int j = permutated[i];
        if constexpr (Mpeg2) {
            c = (e->value * weights[j] + e->bias) >> 5;
            if (Saturate && __builtin_expect(static_cast<unsigned>(c + 2048) > 4095, 0)) c = c < 0 ? -2048 : 2047;
        } else {
            c = dequantise<false>(e->value, weights[j]);
        }
        sum ^= c;
        block[j] = static_cast<int16_t>(c);
    }
    *parity ^= sum;
    return static_cast<int>(i);
}

// The weights of matrix kind (0 intra, 1 inter, +2 chroma of 4:2:2 and
// 4:4:4) at the current quantiser; *bounded when no table code can reach
// the saturation with them.
template <bool Mpeg2>
inline const uint16_t *block_weights(MpegVideoState *s, int kind, bool *bounded) {
    uint16_t *weights = s->block_weights[kind];
    if (__builtin_expect(s->block_weight_quantisers[kind] != s->quantiser, 0)) {
        const int q = s->quantiser & 31;
        const int scale = !Mpeg2 ? q : s->nonlinear_quantiser ? mpeg2_nonlinear_quantiser_scale[q] : 2 * q;
        const uint16_t *matrices[4] = {s->intra_quant_matrix, s->inter_quant_matrix, s->chroma_intra_quant_matrix,
                                       s->chroma_inter_quant_matrix};
        const uint16_t *matrix = matrices[kind];
        uint16_t made[64];
        int top = 0;
        for (int k = 0; k < 64; k++) {
            made[k] = static_cast<uint16_t>(matrix[k] * scale);
            top = made[k] > top ? made[k] : top;
        }
        std::memcpy(weights, made, sizeof made);
        s->block_weight_quantisers[kind] = s->quantiser;
        // Table levels reach 40 (2 * 40 + 1 as the dequantiser takes them).
        s->block_weights_bounded[kind] = Mpeg2 && 81 * top + 31 < 2048 * 32;
    }
    *bounded = s->block_weights_bounded[kind];
    return weights;
}

// Chroma blocks of MPEG-2 4:2:2 and 4:4:4 have matrices of their own.
template <bool Mpeg2>
inline int chroma_kind(const MpegVideoState *s, int n) {
    return Mpeg2 && n >= 4 && s->chroma_format >= 2 ? 2 : 0;
}

// MPEG-2 mismatch control: an even sum of the coefficients changes the last one by one.
inline void mismatch_control(const MpegVideoState *s, int16_t *block, int parity) {
    if (!(parity & 1)) block[s->dsp_kit.coefficient_permutation[63]] ^= 1;
}

// All blocks of an intra macroblock in one pass: one window, the weights
// looked up once, the DC predictors held in locals.
template <bool Mpeg2, typename W>
int decode_intra_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int blocks) {
    W w(br);
    bool bounded[2];
    const uint16_t *weights[2];
    weights[0] = weights[1] = block_weights<Mpeg2>(s, 0, &bounded[0]);
    bounded[1] = bounded[0];
    if (chroma_kind<Mpeg2>(s, 4)) weights[1] = block_weights<Mpeg2>(s, 2, &bounded[1]);
    const Mpeg12CoefficientTable *table = &mpeg12_block_tables.intra[0];
    int shift = 3;
    if constexpr (Mpeg2) {
        const int precision = s->intra_dc_precision < 0 ? 0 : s->intra_dc_precision > 3 ? 3 : s->intra_dc_precision;
        shift = 3 - precision;
        if (s->intra_vlc_format) table = &mpeg12_block_tables.intra[1];
    }
    const int limit = dc_limit(s);
    const uint8_t *scan = s->intra_scan.permutated;
    const int swap = s->swap_chroma ? 1 : 0;
    int predictors[3] = {s->dc_predictor[0], s->dc_predictor[1], s->dc_predictor[2]};
    int r = 0;
    for (int n = 0; n < blocks; n++) {
        const int k = n >= 4;
        const int slot = k ? n ^ swap : n;
        int16_t *block = storage + 64 * slot;
        const int dc = read_dc(w, k, &predictors[k ? 1 + ((n - 4) & 1) : 0], limit);
        block[0] = static_cast<int16_t>(dc << shift);
        int parity = Mpeg2 ? block[0] : 0;
        const int last = bounded[k] ? read_coefficients<Mpeg2, true, false>(w, table->short_codes, *table, scan,
                                                                            weights[k], block, 0, &parity)
                                    : read_coefficients<Mpeg2, true, true>(w, table->short_codes, *table, scan,
                                                                           weights[k], block, 0, &parity);
        if (last < 0) {
            r = -1;
            break;
        }
        if constexpr (Mpeg2) mismatch_control(s, block, parity);
        s->last_coded_position[slot] = last;
    }
    // A damaged block has synced the reader already, at the code it refused.
    if (r == 0) w.sync();
    for (int c = 0; c < 3; c++) s->dc_predictor[c] = predictors[c];
    return r;
}

// The coded blocks of a non-intra macroblock in one pass: one window, the
// weights looked up once.
template <bool Mpeg2, typename W>
int decode_inter_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int pattern, int blocks) {
    W w(br);
    bool bounded[2];
    const uint16_t *weights[2];
    weights[0] = weights[1] = block_weights<Mpeg2>(s, 1, &bounded[0]);
    bounded[1] = bounded[0];
    if (chroma_kind<Mpeg2>(s, 4)) weights[1] = block_weights<Mpeg2>(s, 3, &bounded[1]);
    const Mpeg12BlockTables &t = mpeg12_block_tables;
    const uint8_t *scan = s->intra_scan.permutated;
    const int swap = s->swap_chroma ? 1 : 0;
    // Coded blocks from the top bit down.
    for (uint32_t rest = static_cast<uint32_t>(pattern) << (32 - blocks); rest;) {
        const int n = __builtin_clz(rest);
        rest &= 0x7FFFFFFFu >> n;
        const int slot = n >= 4 ? n ^ swap : n;
        int16_t *block = storage + 64 * slot;
        const int k = n >= 4;
        int parity = 0;
        const int last = bounded[k] ? read_coefficients<Mpeg2, false, false>(w, t.first_inter, t.inter, scan,
                                                                             weights[k], block, -1, &parity)
                                    : read_coefficients<Mpeg2, false, true>(w, t.first_inter, t.inter, scan, weights[k],
                                                                            block, -1, &parity);
        if (last == BLOCK_DAMAGED) return -1;
        // A block that held nothing (damaged data) stays clean.
        if constexpr (Mpeg2)
            if (last >= 0) mismatch_control(s, block, parity);
        s->last_coded_position[slot] = last;
    }
    w.sync();
    return 0;
}

}  // namespace

void mpeg12_forget_block_weights(MpegVideoState *s) {
    for (int32_t &q : s->block_weight_quantisers) q = 0;
}

int mpeg1_decode_intra_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int blocks) {
    return room_ahead(br, blocks) ? decode_intra_blocks<false, AheadWindow>(s, br, storage, blocks)
                                  : decode_intra_blocks<false, Window>(s, br, storage, blocks);
}

int mpeg2_decode_intra_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int blocks) {
    return room_ahead(br, blocks) ? decode_intra_blocks<true, AheadWindow>(s, br, storage, blocks)
                                  : decode_intra_blocks<true, Window>(s, br, storage, blocks);
}

int mpeg1_decode_inter_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int pattern, int blocks) {
    return room_ahead(br, blocks) ? decode_inter_blocks<false, AheadWindow>(s, br, storage, pattern, blocks)
                                  : decode_inter_blocks<false, Window>(s, br, storage, pattern, blocks);
}

int mpeg2_decode_inter_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int pattern, int blocks) {
    return room_ahead(br, blocks) ? decode_inter_blocks<true, AheadWindow>(s, br, storage, pattern, blocks)
                                  : decode_inter_blocks<true, Window>(s, br, storage, pattern, blocks);
}

int mpeg1_decode_dc_only_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot) {
    Window w(br);
    block[0] = static_cast<int16_t>(read_intra_dc(s, w, n) * 8);
    w.sync();
    s->last_coded_position[slot] = 0;
    return 0;
}
