// What ZLV1's encoder and decoder share: the level tables, the context
// arrays and the line coder, which runs the same prediction, context and
// run-mode steps in both directions so that they cannot drift apart.
#include <cstring>
#include <utility>
#include <vector>

#include "codecs/lossless/zlv1.h"
#include "util/memory.h"

namespace {

// Levels grow with the size of a difference: one level for 0, then wider
// and wider bands up to 127.
constexpr int8_t level(int i, const int (&bounds)[5], int levels) {
    int v = 0;
    // The last bound reached wins, so bounds must rise. With the fine bounds 6 reaches 1, 3 and 5
    // but not 9 and gets level 3. Bounds from index levels on are not looked at, so they may be
    // padding.
    for (int k = 0; k < levels; k++)
        if (i >= bounds[k]) v = k + 1;
    return int8_t(v);
}

// A constexpr function cannot return a bare array, so the table travels in a struct.
struct Levels {
    int8_t v[256];
};

// The index is a difference modulo 256: entries 1..127 are positive and 129..255 stand for
// -127..-1, holding the negated levels. Contexts of opposite sign can be merged only because of
// this symmetry.
constexpr Levels make_levels(const int (&bounds)[5], int levels) {
    Levels t{};
    for (int i = 0; i < 128; i++) t.v[i] = level(i, bounds, levels);
    for (int i = 1; i < 128; i++) t.v[256 - i] = int8_t(-t.v[i]);
    // -128 has no positive partner and shares the level of -127.
    t.v[128] = int8_t(-t.v[127]);
    return t;
}

// Bands 0, 1-2, 3-4, 5-8, 9-20 and 21 up.
constexpr int FINE_BOUNDS[5] = {1, 3, 5, 9, 21};
// Bands 0, 1-4 and 5 up; the zeros only fill the array.
constexpr int COARSE_BOUNDS[5] = {1, 5, 0, 0, 0};
constexpr Levels FINE = make_levels(FINE_BOUNDS, 5);
constexpr Levels COARSE = make_levels(COARSE_BOUNDS, 2);

}  // namespace

// The macros spell out 256 constant initialisers, R8 eight entries and R64 eight times R8, each
// through E, which names the source table.
const int8_t zlv1_fine_levels[256] = {
#define E(i) FINE.v[i]
#define R8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef E
};
// R8 and R64 are still defined here and expand with the new E, so they now read the coarse table.
const int8_t zlv1_coarse_levels[256] = {
#define E(i) COARSE.v[i]
    R64(0), R64(64), R64(128), R64(192)
#undef E
#undef R8
#undef R64
};

// Run chunks double every four steps at first, then every two, then every
// step; the last covers 32768 samples, wider than any line.
const uint8_t zlv1_run_exponents[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,  2,  3,  3,  3,  3,
                                        4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Arrays only grow, and growing discards their contents, so zlv1_reset_contexts must run before
// the next line is coded. Both callers ensure it: the decoder resets after each header, and the
// encoder's first picture is a key picture.
int zlv1_allocate_contexts(Zlv1State *s) {
    for (int p = 0; p < s->plane_count; p++) {
        Zlv1PlaneContext &pc = s->planes[p];
        const int n = pc.context_count;
        if (s->coder_kind) {
            if (pc.symbol_capacity < n) {
                memory_free(pc.symbol_contexts);
                pc.symbol_contexts = static_cast<SymbolContext *>(memory_alloc(sizeof(SymbolContext) * size_t(n)));
                // After a failed allocation the capacity is 0, so later calls neither clear nor
                // reuse the null array.
                pc.symbol_capacity = pc.symbol_contexts ? n : 0;
                if (!pc.symbol_contexts) return -1;
            }
        } else if (pc.golomb_capacity < n) {
            memory_free(pc.golomb_contexts);
            pc.golomb_contexts = static_cast<GolombContext *>(memory_alloc(sizeof(GolombContext) * size_t(n)));
            pc.golomb_capacity = pc.golomb_contexts ? n : 0;
            if (!pc.golomb_contexts) return -1;
        }
    }
    return 0;
}

// Works on the capacity rather than the context count, so the whole array is in its starting state
// even if a former header needed more contexts.
void zlv1_reset_contexts(Zlv1State *s) {
    for (int p = 0; p < s->plane_count; p++) {
        Zlv1PlaneContext &pc = s->planes[p];
        if (pc.symbol_contexts) std::memset(pc.symbol_contexts, 128, sizeof(SymbolContext) * size_t(pc.symbol_capacity));
        // Starts with an error sum of 4 over a count of 1, for which golomb_k gives 2. The count
        // must not start at 0, as golomb_k doubles it until it reaches the error sum.
        for (int i = 0; i < pc.golomb_capacity; i++) pc.golomb_contexts[i] = {0, 4, 0, 1};
    }
}

int zlv1_codec_close(CodecSession *session) {
    auto *s = static_cast<Zlv1State *>(session->private_state);
    for (auto &pc : s->planes) {
        memory_free_and_clear(&pc.symbol_contexts);
        memory_free_and_clear(&pc.golomb_contexts);
        pc.symbol_capacity = pc.golomb_capacity = 0;
    }
    // Only the decoder acquired its picture. The encoder's is a copy of the caller's struct, whose
    // planes are not ours to release.
    if (!session->codec->encode && s->picture.planes[0]) {
        session->release_picture(session, &s->picture);
        s->picture.planes[0] = nullptr;
    }
    return 0;
}

namespace {

// Orders a and b, caps the larger at c, then takes the greater of the two: 9, 4, 6 becomes 4, 9,
// then 4, 6, and gives 6.
inline int median3(int a, int b, int c) {
    if (a > b) std::swap(a, b);
    if (b > c) b = c;
    return a > b ? a : b;
}

// Wraps a difference into the signed range of Depth bits: 200 becomes -56 at 8 bits, 300 becomes
// -212 at 9. Nothing is lost, because the decoder masks prediction plus residual to the same
// depth.
template <int Depth>
inline int fold(int d) {
    if (Depth == 8) return int8_t(d);
    return ((d + 256) & 511) - 256;
}

// Learns from v, the residual after the bias is taken off. The bias moves by at most one per
// sample, and drift is brought back into -count + 1..0 each time. Encoder and decoder must call
// this with the same v, after the code has been written or read.
inline void golomb_update(GolombContext *g, int v) {
    g->error_sum = uint16_t(g->error_sum + (v < 0 ? -v : v));
    int drift = g->drift + v;
    int count = g->count;
    // Halving at 128 lets old samples fade, so the context follows changes in the picture, and it
    // bounds the sums and the 8-bit count.
    if (count == 128) {
        count = 64;
        drift >>= 1;
        g->error_sum >>= 1;
    }
    count++;
    // With a count of 4 and a drift of -5 the bias drops by one and the drift becomes -1. If one
    // correction is not enough, the drift is clamped to the end of its range.
    if (drift <= -count) {
        if (g->bias > -128) g->bias--;
        drift += count;
        if (drift <= -count) drift = 1 - count;
    } else if (drift > 0) {
        if (g->bias < 127) g->bias++;
        drift -= count;
        if (drift > 0) drift = 0;
    }
    g->drift = int16_t(drift);
    g->count = uint8_t(count);
}

// The smallest k for which count << k reaches the error sum, roughly the log2 of the mean residual
// size: a count of 10 and a sum of 65 go 10, 20, 40, 80 and give 3.
inline int golomb_k(const GolombContext *g) {
    int k = 0;
    for (int i = g->count; i < g->error_sum; i *= 2) k++;
    return k;
}

template <int Depth>
inline void golomb_put(BitWriter *bw, GolombContext *g, int d) {
    const int v = fold<Depth>(d - g->bias);
    const int k = golomb_k(g);
    // When the mean drift is below -1/2, ~v swaps 0 with -1, 1 with -2 and so on, so that the
    // likelier negative values get the shorter codes.
    const int code = 2 * g->drift + g->count < 0 ? ~v : v;
    // Interleaves the signs: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4.
    const uint32_t u = code >= 0 ? uint32_t(2 * code) : uint32_t(-2 * code - 1);
    if ((u >> k) < 12) {
        // The quotient is sent as that many zeros and a 1, then the k low bits: u = 13 with k = 2
        // is 0001 followed by 01.
        bitwriter_put_bits(bw, int(u >> k) + 1, 1);
        if (k) bitwriter_put_bits(bw, k, u & ((1u << k) - 1));
    } else {
        // Twelve zeros announce an escape, which limits a code to 12 + Depth bits. Here u is at
        // least 12, so u - 11 is never negative.
        bitwriter_put_bits(bw, 12, 0);
        bitwriter_put_bits(bw, Depth, u - 11);
    }
    golomb_update(g, v);
}

template <int Depth>
inline int golomb_get(BitReader *br, GolombContext *g) {
    const int k = golomb_k(g);
    const uint32_t w = bitreader_peek(br, 32);
    // __builtin_clz is undefined for 0, hence the separate case; 32 zeros lead to the escape
    // branch like any count from 12 up.
    const int z = w ? __builtin_clz(w) : 32;
    uint32_t u;
    if (z < 12) {
        bitreader_consume(br, z + 1);
        u = (uint32_t(z) << k) + (k ? bitreader_read(br, k) : 0);
    } else {
        bitreader_consume(br, 12);
        u = bitreader_read(br, Depth) + 11;
    }
    // Undoes the interleaving: u = 3 gives 2 and, being odd, -2; u = 4 gives 2.
    int code = int((u + 1) >> 1);
    if (u & 1) code = -code;
    // Must test the context before golomb_update changes it, as the encoder chose its mapping from
    // the same values.
    const int v = 2 * g->drift + g->count < 0 ? ~code : code;
    const int d = fold<Depth>(v + g->bias);
    golomb_update(g, v);
    return d;
}

// One line: cur, above and two_above point at sample 0 of buffers with
// three spare samples on each side. The encoder's cur holds the samples;
// the decoder fills it.
template <bool Encode, bool Range, int Depth, bool Large>
void code_line(Zlv1State *s, int16_t *cur, int16_t *above, const int16_t *two_above, int w, int set) {
    const int16_t *q0 = s->quant_tables[0], *q1 = s->quant_tables[1], *q2 = s->quant_tables[2];
    const int16_t *q3 = s->quant_tables[3], *q4 = s->quant_tables[4];
    constexpr int mask = (1 << Depth) - 1;
    // The left neighbour of the first sample is the one above it, and the missing neighbour above
    // and to the right of the last sample repeats the last one above. Both land in the spare
    // samples, and cur[-1] later serves the next line as its LT.
    cur[-1] = above[0];
    above[w] = above[w - 1];
    SymbolContext *sym = s->planes[set].symbol_contexts;
    GolombContext *gol = s->planes[set].golomb_contexts;
    const int count = s->planes[set].context_count;
    int run_count = 0, run_mode = 0;
    int &idx = s->run_index;
    for (int x = 0; x < w; x++) {
        const int L = cur[x - 1], T = above[x], LT = above[x - 1], RT = above[x + 1];
        // Masking with 255 turns a negative difference into its mirrored entry: -3 becomes 253.
        // The sum of the scaled levels is the signed context number.
        int q = q0[(L - LT) & 255] + q1[(LT - T) & 255] + q2[(T - RT) & 255];
        if (Large) q += q3[(cur[x - 2] - L) & 255] + q4[(two_above[x] - T) & 255];
        // Picks L, T or the plane L + T - LT, whichever lies between the others. With L = 10, T =
        // 20 and LT = 10 the plane gives 20, so the edge is followed.
        const int pred = median3(L, T, L + T - LT);
        // Mirrored neighbourhoods share one context: the encoder negates the residual for a
        // negative sum and the decoder negates it back.
        const bool neg = q < 0;
        int ctx = neg ? -q : q;
        if (ctx >= count) {  // only tables from a damaged header get here
            s->failed = 1;
            ctx = 0;
        }
        if (Encode) {
            int d = fold<Depth>(cur[x] - pred);
            // Folded again because negating the lowest value leaves the range: 128 goes back to
            // -128.
            if (neg) d = fold<Depth>(-d);
            if (Range) {
                range_coder_put_symbol(&s->coder, &sym[ctx], d, 1);
                continue;
            }
            BitWriter *bw = &s->bit_writer;
            // Context 0 means the neighbourhood is flat. Once begun, run mode lasts until a
            // non-zero residual or the end of the line, whatever contexts the samples in between
            // have.
            if (ctx == 0 && !run_mode) run_mode = 1;
            if (run_mode) {
                if (d == 0) {
                    run_count++;
                    continue;
                }
                // Each full chunk is a single 1 and moves idx on to larger chunks. A run of 7 from
                // idx 0 uses chunks 1, 1, 1, 1, 2, so five 1 bits; then come a 0 and the remaining
                // 1 in one bit.
                while (run_count >= (1 << zlv1_run_exponents[idx])) {
                    run_count -= 1 << zlv1_run_exponents[idx];
                    bitwriter_put_bits(bw, 1, 1);
                    if (idx < 31) idx++;
                }
                bitwriter_put_bits(bw, 1, 0);
                if (zlv1_run_exponents[idx]) bitwriter_put_bits(bw, zlv1_run_exponents[idx], uint32_t(run_count));
                if (idx) idx--;
                run_count = run_mode = 0;
                // The residual that ends a run cannot be 0, so positive values move down by one to
                // use the free code; the decoder adds it back.
                if (d > 0) d--;
            }
            golomb_put<Depth>(bw, &gol[ctx], d);
        } else {
            int r;
            if (Range) {
                r = range_coder_get_symbol(&s->coder, &sym[ctx], 1);
            } else {
                BitReader *br = &s->bit_reader;
                if (ctx == 0 && !run_mode) run_mode = 1;
                if (run_mode) {
                    // Mode 1 means another chunk may follow once this one is used up; mode 2 means
                    // the remainder was read and a coded residual comes after it.
                    if (run_count == 0 && run_mode == 1) {
                        if (bitreader_read1(br)) {
                            run_count = 1 << zlv1_run_exponents[idx];
                            // A chunk reaching past the line is the encoder's single closing bit
                            // for a partial run, for which it leaves idx alone, so idx must not
                            // move here either.
                            if (x + run_count <= w && idx < 31) idx++;
                        } else {
                            const int bits = zlv1_run_exponents[idx];
                            run_count = bits ? int(bitreader_read(br, bits)) : 0;
                            if (idx) idx--;
                            run_mode = 2;
                        }
                    }
                    // After a remainder of 0, or once it is used up, the count drops to -1 and
                    // this sample is the one that ended the run.
                    if (--run_count >= 0) {
                        cur[x] = int16_t(pred & mask);
                        continue;
                    }
                    run_mode = run_count = 0;
                    r = golomb_get<Depth>(br, &gol[ctx]);
                    if (r >= 0) r++;
                } else {
                    r = golomb_get<Depth>(br, &gol[ctx]);
                }
            }
            if (neg) r = -r;
            cur[x] = int16_t((pred + r) & mask);
        }
    }
    // A run open at the end of the line needs no length: one 1 bit covers what is left, since the
    // decoder stops at w. Runs do not cross lines, but idx does.
    if (Encode && !Range && run_mode) {
        BitWriter *bw = &s->bit_writer;
        while (run_count >= (1 << zlv1_run_exponents[idx])) {
            run_count -= 1 << zlv1_run_exponents[idx];
            bitwriter_put_bits(bw, 1, 1);
            if (idx < 31) idx++;
        }
        if (run_count) bitwriter_put_bits(bw, 1, 1);
    }
}

using LineRoutine = void (*)(Zlv1State *, int16_t *, int16_t *, const int16_t *, int, int);

// Settles the mode once per plane, so the sample loop is compiled without tests for it.
template <int Depth>
LineRoutine pick(bool encode, bool range, bool large) {
    if (encode) {
        if (range) return large ? code_line<true, true, Depth, true> : code_line<true, true, Depth, false>;
        return large ? code_line<true, false, Depth, true> : code_line<true, false, Depth, false>;
    }
    if (range) return large ? code_line<false, true, Depth, true> : code_line<false, true, Depth, false>;
    return large ? code_line<false, false, Depth, true> : code_line<false, false, Depth, false>;
}

// Room a line may take at most: range-coded samples and Golomb-Rice codes.
bool room_for_line(Zlv1State *s, int w) {
    // Tested before a line is begun, because code_line itself does not check for room.
    if (s->coder_kind) return s->coder.end - s->coder.position >= 20 * int64_t(w);
    return bitwriter_bytes_left(&s->bit_writer) >= 4 * int64_t(w);
}

// Past its input a damaged picture would still be decoded whole, sample by
// sample from zeros, which for a large picture takes seconds. The range
// decoder may look a few bytes past a sound stream's end; the bit reader never
// goes past it.
bool input_exhausted(const Zlv1State *s) {
    if (s->coder_kind) return s->coder.position > s->coder.end + 4;
    return bitreader_bits_left(&s->bit_reader) < 0;
}

// Three lines of w + 6 samples with sample 0 at position 3.
struct Ring {
    // Starts at zero, so the first line is predicted from lines of zeros.
    std::vector<int16_t> storage;
    int stride;
    explicit Ring(int w) : storage(size_t(3) * (w + 6), 0), stride(w + 6) {}
    // The extra + 3 handles the lines before the picture: y = -1 maps to 2 and y = -2 to 1.
    int16_t *line(int y) { return storage.data() + size_t(((y % 3) + 3) % 3) * stride + 3; }
};

}  // namespace

void zlv1_code_plane(Zlv1State *s, bool encode, uint8_t *plane, int w, int h, ptrdiff_t line_size, int set) {
    const bool large = s->quant_tables[3][127] != 0;
    const LineRoutine code = pick<8>(encode, s->coder_kind != 0, large);
    Ring ring(w);
    // Run lengths are learned afresh in each plane, in both directions, while the contexts carry
    // on.
    s->run_index = 0;
    for (int y = 0; y < h && !s->failed; y++) {
        int16_t *cur = ring.line(y), *above = ring.line(y - 1), *two = ring.line(y - 2);
        uint8_t *row = plane + line_size * y;
        if (encode) {
            if (!room_for_line(s, w)) {
                s->failed = 1;
                return;
            }
            for (int x = 0; x < w; x++) cur[x] = row[x];
        } else if (input_exhausted(s)) {
            s->failed = 1;
            return;
        }
        code(s, cur, above, two, w, set);
        if (!encode)
            for (int x = 0; x < w; x++) row[x] = uint8_t(cur[x]);
    }
}

// Codes the three components line by line in turn, each with its own ring but with one run index
// for all. Nine bits are needed because the two colour differences span -255..255 and are stored
// offset by 256.
void zlv1_code_rgb(Zlv1State *s, bool encode, uint8_t *plane, int w, int h, ptrdiff_t line_size) {
    const bool large = s->quant_tables[3][127] != 0;
    const LineRoutine code = pick<9>(encode, s->coder_kind != 0, large);
    Ring rings[3] = {Ring(w), Ring(w), Ring(w)};  // g, b, r
    s->run_index = 0;
    for (int y = 0; y < h && !s->failed; y++) {
        uint8_t *row = plane + line_size * y;
        int16_t *cur[3], *above[3], *two[3];
        for (int c = 0; c < 3; c++) {
            cur[c] = rings[c].line(y);
            above[c] = rings[c].line(y - 1);
            two[c] = rings[c].line(y - 2);
        }
        if (encode) {
            for (int x = 0; x < w; x++) {
                uint32_t word;
                std::memcpy(&word, row + 4 * x, 4);
                const int B = word & 255, G = (word >> 8) & 255, R = (word >> 16) & 255;
                const int b = B - G, r = R - G;
                // Adding a quarter of the differences to G gives a luma-like value that can be
                // undone exactly, as the decoder rebuilds b and r before it needs G. R, G, B =
                // 200, 100, 50 give b = -50, r = 100, stored as 112, 206 and 356.
                cur[0][x] = int16_t((G + ((b + r) >> 2)) & 511);
                cur[1][x] = int16_t(b + 256);
                cur[2][x] = int16_t(r + 256);
            }
        }
        for (int c = 0; c < 3; c++) {
            if (encode ? !room_for_line(s, w) : input_exhausted(s)) {
                s->failed = 1;
                return;
            }
            code(s, cur[c], above[c], two[c], w, c ? 1 : 0);
        }
        if (!encode)
            for (int x = 0; x < w; x++) {
                const int b = cur[1][x] - 256, r = cur[2][x] - 256;
                // The inverse: 112 - (50 >> 2) is 100 again, and adding b and r gives 50 and 200.
                // The top byte is not coded and comes out as 0.
                const int G = (cur[0][x] - ((b + r) >> 2)) & 255;
                const uint32_t word = uint32_t((b + G) & 255) | uint32_t(G) << 8 | uint32_t((r + G) & 255) << 16;
                std::memcpy(row + 4 * x, &word, 4);
            }
    }
}
