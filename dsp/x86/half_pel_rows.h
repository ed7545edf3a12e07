// The body of the SSE2 and AVX2 half-sample members, equal to the plain
// routines for every input. A 16-wide row is one register (8-wide the low
// half); the byte average rounds up, and the truncating one subtracts the odd
// bit of a ^ b from it. Rows go four at a time at fixed offsets from one
// address, and the heights the callers use (16 and 8, 8 and 4 at width 8) are
// unrolled whole, so a macroblock's copy costs its loads and stores and
// little else. Built with AVX2 the same code takes the three-operand forms
// and unaligned memory operands, and the centre positions sum in 16-bit
// words. Any h >= 0; no alignment needed. Included once by each member file;
// everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/half_pel_x86.h"

namespace {

template <int W>
[[gnu::always_inline]] inline __m128i load(const uint8_t *p) {
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

template <int W>
[[gnu::always_inline]] inline void store(uint8_t *p, __m128i v) {
    if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

template <bool Down>
[[gnu::always_inline]] inline __m128i average(__m128i a, __m128i b) {
    const __m128i up = _mm_avg_epu8(a, b);
    if constexpr (Down)
        return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    else
        return up;
}

// A source row and the same row from its second sample. At width 16 the
// second is formed from its own base, which the compiler cannot relate to the
// first: otherwise it puts each row's address in a register to reach both.
struct Row {
    const uint8_t *at, *next;
};

// The prediction rows of one position: start() takes the top source row
// where the position reads the row below, row(r, below) gives the prediction
// of the output row whose source row is r; BelowEven tells whether the row
// below's number (from 0 at the top) is even.
template <int W, int P, bool Down>
struct Source;

template <int W, bool Down>
struct Source<W, 0, Down> {
    void start(Row) {}
    template <bool BelowEven>
    [[gnu::always_inline]] __m128i row(Row r, Row) { return load<W>(r.at); }
};

template <int W, bool Down>
struct Source<W, 1, Down> {
    void start(Row) {}
    template <bool BelowEven>
    [[gnu::always_inline]] __m128i row(Row r, Row) {
        return average<Down>(load<W>(r.at), load<W>(r.next));
    }
};

template <int W, bool Down>
struct Source<W, 2, Down> {
    __m128i above;
    void start(Row r) { above = load<W>(r.at); }
    template <bool BelowEven>
    [[gnu::always_inline]] __m128i row(Row, Row t) {
        const __m128i below = load<W>(t.at), v = average<Down>(above, below);
        above = below;
        return v;
    }
};

#ifdef __AVX2__
// 16 wide in AVX2: the pair sums of a row in the 16 words of one register,
// as at width 8 below.
template <bool Down>
struct Source<16, 3, Down> {
    __m256i sums;
    [[gnu::always_inline]] static __m256i pair_sums(Row r, bool even) {
        const __m256i v =
            _mm256_add_epi16(_mm256_cvtepu8_epi16(load<16>(r.at)), _mm256_cvtepu8_epi16(load<16>(r.next)));
        return even ? _mm256_add_epi16(v, _mm256_set1_epi16(Down ? 1 : 2)) : v;
    }
    void start(Row r) { sums = pair_sums(r, true); }
    template <bool BelowEven>
    [[gnu::always_inline]] __m128i row(Row, Row t) {
        const __m256i below = pair_sums(t, BelowEven);
        const __m256i v = _mm256_srli_epi16(_mm256_add_epi16(sums, below), 2);
        sums = below;
        return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    }
};
#else
// 16 wide, both halves: the byte averages of the two horizontal averages,
// less the bit the two roundings up added. With a, b and c, d the pairs and
// p, q their rounded-up averages, (a + b + c + d + 2) >> 2 is avg(p, q) less
// ((a ^ b) | (c ^ d)) & (p ^ q) & 1; rounding down, (a + b + c + d + 1) >> 2
// is avg(p, q) less ((p ^ q) | ((a ^ b) & (c ^ d))) & 1. Each source row's
// pair average and odd bits serve the output rows above and below it.
template <bool Down>
struct Source<16, 3, Down> {
    __m128i pair, odd;
    [[gnu::always_inline]] static void split(Row r, __m128i &p, __m128i &o) {
        const __m128i a = load<16>(r.at), b = load<16>(r.next);
        p = _mm_avg_epu8(a, b);
        o = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    }
    void start(Row r) { split(r, pair, odd); }
    template <bool BelowEven>
    [[gnu::always_inline]] __m128i row(Row, Row t) {
        __m128i p, o;
        split(t, p, o);
        const __m128i v = _mm_avg_epu8(pair, p), parity = _mm_xor_si128(pair, p);
        const __m128i lost = Down ? _mm_and_si128(_mm_or_si128(parity, _mm_and_si128(odd, o)), _mm_set1_epi8(1))
                                  : _mm_and_si128(parity, _mm_or_si128(odd, o));
        pair = p;
        odd = o;
        return _mm_sub_epi8(v, lost);
    }
};

#endif

// 8 wide: the pair sums s[x] + s[x+1] of a row in 16-bit words, kept for the
// output row below; the sums of the even rows carry the rounding, so each
// output row, one even and one odd source row, adds it once.
template <bool Down>
struct Source<8, 3, Down> {
    __m128i sums;
    [[gnu::always_inline]] static __m128i pair_sums(Row r, bool even) {
#ifdef __AVX2__
        const __m128i v = _mm_add_epi16(_mm_cvtepu8_epi16(load<8>(r.at)), _mm_cvtepu8_epi16(load<8>(r.next)));
#else
        const __m128i zero = _mm_setzero_si128();
        const __m128i v =
            _mm_add_epi16(_mm_unpacklo_epi8(load<8>(r.at), zero), _mm_unpacklo_epi8(load<8>(r.next), zero));
#endif
        return even ? _mm_add_epi16(v, _mm_set1_epi16(Down ? 1 : 2)) : v;
    }
    void start(Row r) { sums = pair_sums(r, true); }
    template <bool BelowEven>
    [[gnu::always_inline]] __m128i row(Row, Row t) {
        const __m128i below = pair_sums(t, BelowEven);
        const __m128i v = _mm_srli_epi16(_mm_add_epi16(sums, below), 2);
        sums = below;
        return _mm_packus_epi16(v, v);
    }
};

// The offsets of rows 0 to 8 from one address, each in a register the
// compiler cannot see into, so every row is one base-plus-index address;
// seeing them as multiples of the pitch, it forms the rows as a chain of
// additions instead.
struct Pitch {
    ptrdiff_t a1, a2, a3, a4, a5, a6, a7;
    template <int Rows>
    [[gnu::always_inline]] static Pitch of(ptrdiff_t s) {
        ptrdiff_t a1 = s, a2 = 2 * s, a3 = 3 * s, a4 = 4 * s, a5 = 5 * s, a6 = 6 * s, a7 = 7 * s;
        if constexpr (Rows > 4)
            __asm__("" : "+r"(a1), "+r"(a2), "+r"(a3), "+r"(a4), "+r"(a5), "+r"(a6), "+r"(a7));
        else
            __asm__("" : "+r"(a1), "+r"(a2), "+r"(a3));
        return Pitch{a1, a2, a3, a4, a5, a6, a7};
    }
    template <int K>
    [[gnu::always_inline]] ptrdiff_t row() const {
        if constexpr (K == 0) return 0;
        else if constexpr (K == 1) return a1;
        else if constexpr (K == 2) return a2;
        else if constexpr (K == 3) return a3;
        else if constexpr (K == 4) return a4;
        else if constexpr (K == 5) return a5;
        else if constexpr (K == 6) return a6;
        else if constexpr (K == 7) return a7;
        else return 8 * a1;
    }
};

// The whole-sample copy and blend of the callers' heights in assembly: a
// row is its load and store (and for the blend the load of dst and the
// average) at one base-plus-scaled-index address, 8 rows from one base, with
// no per-row address arithmetic the compiler would add. Rows 0 to 7 of base B:
#define HPR_AT0(B) "(%[" #B "])"
#define HPR_AT1(B) "(%[" #B "],%[st])"
#define HPR_AT2(B) "(%[" #B "],%[st],2)"
#define HPR_AT3(B) "(%[" #B "],%[st3])"
#define HPR_AT4(B) "(%[" #B "],%[st],4)"
#define HPR_AT5(B) "(%[" #B "],%[st5])"
#define HPR_AT6(B) "(%[" #B "],%[st3],2)"
#define HPR_AT7(B) "(%[" #B "],%[st7])"
#define HPR_FOUR(OP) OP(0) OP(1) OP(2) OP(3)
#define HPR_EIGHT(OP) HPR_FOUR(OP) OP(4) OP(5) OP(6) OP(7)
#define HPR_NEXT8 "lea (%[s],%[st],8), %[s]\n\tlea (%[d],%[st],8), %[d]\n\t"
#ifdef __AVX2__
#define HPR_V "v"
#else
#define HPR_V ""
#endif
#define HPR_LOAD16(k) HPR_V "movdqu " HPR_AT##k(s) ", %%xmm" #k "\n\t"
#define HPR_STORE16(k) HPR_V "movdqu %%xmm" #k ", " HPR_AT##k(d) "\n\t"
#define HPR_LOAD8(k) HPR_V "movq " HPR_AT##k(s) ", %%xmm" #k "\n\t"
#define HPR_STORE8(k) HPR_V "movq %%xmm" #k ", " HPR_AT##k(d) "\n\t"
#ifdef __AVX2__
#define HPR_BLEND16(k) \
    "vpavgb " HPR_AT##k(d) ", %%xmm" #k ", %%xmm" #k "\n\tvmovdqu %%xmm" #k ", " HPR_AT##k(d) "\n\t"
#define HPR_BLEND8(k)                                                                                 \
    "vmovq " HPR_AT##k(d) ", %%xmm8\n\tvpavgb %%xmm8, %%xmm" #k ", %%xmm" #k "\n\tvmovq %%xmm" #k ", " \
    HPR_AT##k(d) "\n\t"
#else
#define HPR_BLEND16(k) \
    "movdqu " HPR_AT##k(d) ", %%xmm8\n\tpavgb %%xmm8, %%xmm" #k "\n\tmovdqu %%xmm" #k ", " HPR_AT##k(d) "\n\t"
#define HPR_BLEND8(k) \
    "movq " HPR_AT##k(d) ", %%xmm8\n\tpavgb %%xmm8, %%xmm" #k "\n\tmovq %%xmm" #k ", " HPR_AT##k(d) "\n\t"
#endif
#define HPR_ASM(BODY)                                                                                   \
    __asm__ volatile(BODY                                                                               \
                     : [s] "+r"(s), [d] "+r"(d)                                                         \
                     : [st] "r"(st), [st3] "r"(st3), [st5] "r"(st5), [st7] "r"(st7)                     \
                     : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8")
#define HPR_ASM4(BODY)                                                                                  \
    __asm__ volatile(BODY                                                                               \
                     : [s] "+r"(s), [d] "+r"(d)                                                         \
                     : [st] "r"(st), [st3] "r"(3 * st)                                                  \
                     : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm8")

// H rows (W 16: 16 or 8; W 8: 8 or 4) of the copy, or of the blend.
template <int W, int H, bool Blend>
[[gnu::always_inline]] inline void whole_rows(uint8_t *d, const uint8_t *s, ptrdiff_t st) {
    if constexpr (H == 4) {
        if constexpr (Blend)
            HPR_ASM4(HPR_FOUR(HPR_LOAD8) HPR_FOUR(HPR_BLEND8));
        else
            HPR_ASM4(HPR_FOUR(HPR_LOAD8) HPR_FOUR(HPR_STORE8));
        return;
    }
    const ptrdiff_t st3 = 3 * st, st5 = 5 * st, st7 = 7 * st;
    if constexpr (W == 16 && !Blend && H == 16)
        HPR_ASM(HPR_EIGHT(HPR_LOAD16) HPR_EIGHT(HPR_STORE16) HPR_NEXT8 HPR_EIGHT(HPR_LOAD16) HPR_EIGHT(HPR_STORE16));
    else if constexpr (W == 16 && !Blend && H == 8)
        HPR_ASM(HPR_EIGHT(HPR_LOAD16) HPR_EIGHT(HPR_STORE16));
    else if constexpr (W == 16 && H == 16)
        HPR_ASM(HPR_EIGHT(HPR_LOAD16) HPR_EIGHT(HPR_BLEND16) HPR_NEXT8 HPR_EIGHT(HPR_LOAD16) HPR_EIGHT(HPR_BLEND16));
    else if constexpr (W == 16 && H == 8)
        HPR_ASM(HPR_EIGHT(HPR_LOAD16) HPR_EIGHT(HPR_BLEND16));
    else if constexpr (W == 8 && !Blend && H == 8)
        HPR_ASM(HPR_EIGHT(HPR_LOAD8) HPR_EIGHT(HPR_STORE8));
    else
        HPR_ASM(HPR_EIGHT(HPR_LOAD8) HPR_EIGHT(HPR_BLEND8));
}

// Kind: 0 store, 1 truncating store, 2 blend, 3 truncating blend (the blend
// into dst always rounds up).
template <int W, int P, int Kind>
struct Rows {
    static constexpr bool blend = Kind >= 2;
    Source<W, P, (Kind & 1) != 0> source;

    [[gnu::always_inline]] static void put(uint8_t *d, __m128i v) {
        store<W>(d, blend ? _mm_avg_epu8(v, load<W>(d)) : v);
    }
    // The row at d + o; K = 0 for o = 0. The 16-wide blend reads and writes
    // that one address: from the intrinsics the compiler forms it in a
    // register first, an instruction a row more than the base-plus-index
    // operands here (at width 8 it finds the better registers itself).
    template <int K>
    [[gnu::always_inline]] static void put(uint8_t *d, ptrdiff_t o, __m128i v) {
        if constexpr (!blend || W == 8) {
            put(d + o, v);
        } else {
            auto *row = reinterpret_cast<uint8_t(*)[W]>(d + o);
#ifdef __AVX2__
            // The row is the average's memory operand.
#define HALF_PEL_BLEND_ROW(AT, ...)                                                                     \
    __asm__("vpavgb " AT ", %[v], %[v]\n\tvmovdqu %[v], " AT : [v] "+x"(v), "+m"(*row) : __VA_ARGS__)
#else
            __m128i t;
#define HALF_PEL_BLEND_ROW(AT, ...)                                                                     \
    __asm__("movdqu " AT ", %[t]\n\tpavgb %[t], %[v]\n\tmovdqu %[v], " AT                          \
            : [v] "+x"(v), [t] "=&x"(t), "+m"(*row)                                                \
            : __VA_ARGS__)
#endif
            if constexpr (K == 0) {
                HALF_PEL_BLEND_ROW("(%[d])", [d] "r"(d));
            } else {
                HALF_PEL_BLEND_ROW("(%[d],%[o])", [d] "r"(d), [o] "r"(o));
            }
#undef HALF_PEL_BLEND_ROW
        }
    }
    // N (4 or 8) rows at d and s. Four rows are formed before their stores,
    // which the compiler may not move above the loads.
    template <int N, int K = 0>
    [[gnu::always_inline]] void group(uint8_t *d, const uint8_t *s, const uint8_t *s1, const Pitch &p) {
        const ptrdiff_t o0 = p.row<K>(), o1 = p.row<K + 1>(), o2 = p.row<K + 2>(), o3 = p.row<K + 3>(),
                        o4 = p.row<K + 4>();
        // Groups start at even rows: the rows below are odd, even, odd, even.
        const __m128i v0 = source.template row<false>(Row{s + o0, s1 + o0}, Row{s + o1, s1 + o1});
        const __m128i v1 = source.template row<true>(Row{s + o1, s1 + o1}, Row{s + o2, s1 + o2});
        const __m128i v2 = source.template row<false>(Row{s + o2, s1 + o2}, Row{s + o3, s1 + o3});
        const __m128i v3 = source.template row<true>(Row{s + o3, s1 + o3}, Row{s + o4, s1 + o4});
        put<K>(d, p.row<K>(), v0);
        put<K + 1>(d, p.row<K + 1>(), v1);
        put<K + 2>(d, p.row<K + 2>(), v2);
        put<K + 3>(d, p.row<K + 3>(), v3);
        if constexpr (K + 4 < N) group<N, K + 4>(d, s, s1, p);
    }
    // At width 8 the extra base costs more registers than it saves.
    [[gnu::always_inline]] static const uint8_t *second(const uint8_t *s) {
        const uint8_t *s1 = s + 1;
        if constexpr (W == 16) __asm__("" : "+r"(s1));
        return s1;
    }
    template <int H>
    [[gnu::always_inline]] void fixed(uint8_t *d, const uint8_t *s, ptrdiff_t st) {
        if constexpr (P == 0) {
            whole_rows<W, H, blend>(d, s, st);
        } else {
            constexpr int n = H >= 8 ? 8 : 4;
            const Pitch p = Pitch::of<n>(st);
            const uint8_t *s1 = second(s);
            source.start(Row{s, s1});
#pragma GCC unroll 2
            for (int y = 0; y < H; y += n, d += n * st, s += n * st, s1 += n * st) group<n>(d, s, s1, p);
        }
    }
    [[gnu::always_inline]] void any(uint8_t *d, const uint8_t *s, ptrdiff_t st, int h) {
        const Pitch p = Pitch::of<4>(st);
        const uint8_t *s1 = second(s);
        source.start(Row{s, s1});
        for (; h >= 4; h -= 4, d += 4 * st, s += 4 * st, s1 += 4 * st) group<4>(d, s, s1, p);
        const Row r0{s, s1}, r1{s + st, s1 + st}, r2{s + 2 * st, s1 + 2 * st}, r3{s + 3 * st, s1 + 3 * st};
        if (h > 0) put(d, source.template row<false>(r0, r1));
        if (h > 1) put(d + st, source.template row<true>(r1, r2));
        if (h > 2) put(d + 2 * st, source.template row<false>(r2, r3));
    }
};

template <int W, int P, int Kind>
[[gnu::noinline]] void half_pel_any(uint8_t *dst, const uint8_t *src, ptrdiff_t st, int h) {
    Rows<W, P, Kind>().any(dst, src, st, h);
}

// The callers' heights inline, any other out of line so that its registers
// cost the common calls nothing.
template <int W, int P, int Kind>
[[gnu::always_inline]] inline void half_pel(uint8_t *dst, const uint8_t *src, int stride, int h) {
    const ptrdiff_t st = stride;
    if (h == W)
        Rows<W, P, Kind>().template fixed<W>(dst, src, st);
    else if (h == W / 2)
        Rows<W, P, Kind>().template fixed<W / 2>(dst, src, st);
    else
        half_pel_any<W, P, Kind>(dst, src, st, h);
}

}  // namespace

// The four members of one build of this body (kinds 0 store, 1 truncating
// store, 2 blend, 3 truncating blend), by their name's feature suffix.
#define DSP_HALF_PEL_ROWS_MEMBERS(suffix)                                                   \
    template <int W, int P>                                                                 \
    void dsp_half_pel_store_##suffix(uint8_t *dst, const uint8_t *src, int stride, int h) { \
        half_pel<W, P, 0>(dst, src, stride, h);                                             \
    }                                                                                       \
    template <int W, int P>                                                                 \
    void dsp_half_pel_store_truncating_##suffix(uint8_t *dst, const uint8_t *src, int stride, int h) { \
        half_pel<W, P, 1>(dst, src, stride, h);                                             \
    }                                                                                       \
    template <int W, int P>                                                                 \
    void dsp_half_pel_blend_##suffix(uint8_t *dst, const uint8_t *src, int stride, int h) { \
        half_pel<W, P, 2>(dst, src, stride, h);                                             \
    }                                                                                       \
    template <int W, int P>                                                                 \
    void dsp_half_pel_blend_truncating_##suffix(uint8_t *dst, const uint8_t *src, int stride, int h) { \
        half_pel<W, P, 3>(dst, src, stride, h);                                             \
    }                                                                                       \
    DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_store_##suffix)                                   \
    DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_store_truncating_##suffix)                        \
    DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_blend_##suffix)                                   \
    DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_blend_truncating_##suffix)
