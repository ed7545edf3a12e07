// The AVX2 member of the synthesis output slot. Built with -mavx2: nothing
// here may be inlined into baseline code.
#include <immintrin.h>

#include "codecs/audio/mpeg_audio_synthesis.h"

namespace {

// Inclusive running sums of the four 64-bit lanes.
inline __m256i prefix4(__m256i x) {
    const __m256i zero = _mm256_setzero_si256();
    x = _mm256_add_epi64(x, _mm256_blend_epi32(_mm256_permute4x64_epi64(x, 0x90), zero, 0x03));
    return _mm256_add_epi64(x, _mm256_permute2x128_si256(x, x, 0x08));
}

// Clipped in 64 bits first, so the logical shift leaves the sample whole in
// each lane's low dword.
inline __m256i clip_shift(__m256i s) {
    const __m256i hi = _mm256_set1_epi64x((int64_t(32768) << 24) - 1);
    const __m256i lo = _mm256_set1_epi64x(-(int64_t(32768) << 24));
    s = _mm256_blendv_epi8(s, hi, _mm256_cmpgt_epi64(s, hi));
    s = _mm256_blendv_epi8(s, lo, _mm256_cmpgt_epi64(lo, s));
    return _mm256_srli_epi64(s, 24);
}

// The low dwords of a, b, c, d as sixteen 16-bit samples in that order.
inline __m256i pack16(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    a = _mm256_permutevar8x32_epi32(a, even);
    b = _mm256_permutevar8x32_epi32(b, even);
    c = _mm256_permutevar8x32_epi32(c, even);
    d = _mm256_permutevar8x32_epi32(d, even);
    const __m256i ab = _mm256_permute2x128_si256(a, b, 0x20), cd = _mm256_permute2x128_si256(c, d, 0x20);
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(ab, cd), 0xD8);
}

// Sixteen samples to out[0], out[step], ... straight from the register: a
// stored copy read back a word at a time costs twice the instructions.
#define MC_STORE8(q, base)                                        \
    do {                                                          \
        out[((base) + 0) * step] = (int16_t)_mm_extract_epi16(q, 0); \
        out[((base) + 1) * step] = (int16_t)_mm_extract_epi16(q, 1); \
        out[((base) + 2) * step] = (int16_t)_mm_extract_epi16(q, 2); \
        out[((base) + 3) * step] = (int16_t)_mm_extract_epi16(q, 3); \
        out[((base) + 4) * step] = (int16_t)_mm_extract_epi16(q, 4); \
        out[((base) + 5) * step] = (int16_t)_mm_extract_epi16(q, 5); \
        out[((base) + 6) * step] = (int16_t)_mm_extract_epi16(q, 6); \
        out[((base) + 7) * step] = (int16_t)_mm_extract_epi16(q, 7); \
    } while (0)

template <int step>
inline void store_spread(int16_t *out, __m256i v) {
    MC_STORE8(_mm256_castsi256_si128(v), 0);
    MC_STORE8(_mm256_extracti128_si256(v, 1), 8);
}

inline void store_spread(int16_t *out, int step, __m256i v) {
    alignas(32) int16_t samples[16];
    _mm256_store_si256(reinterpret_cast<__m256i *>(samples), v);
    for (int i = 0; i < 16; i++) out[i * step] = samples[i];
}

#undef MC_STORE8

// The carry into each output is the low 24 bits of the running sum of all
// earlier terms, so all 32 outputs follow from running sums of the pairs
// up[j] + down[j], four at a time. ups[v] and downs[v] hold j = 4v..4v+3;
// lane 0 of downs[0] is not used.
// Bounded: every sum below 2^55 in magnitude, so that bits 24..55 hold the
// sample whole and the saturating pack alone clips it.
template <bool Bounded>
inline void emit(const __m256i *ups, const __m256i *downs, int64_t middle, int32_t *remainder, int16_t *out,
                 int step) {
    const auto to_sample = [](__m256i s) { return Bounded ? _mm256_srli_epi64(s, 24) : clip_shift(s); };
    const int64_t fraction = (int64_t(1) << 24) - 1;
    const __m256i mask = _mm256_set1_epi64x(fraction);
    const __m256i zero = _mm256_setzero_si256();
    const int64_t r = *remainder;
    // The whole remainder joins output 0; only its low bits carry on.
    __m256i carry = _mm256_set1_epi64x(r & fraction);
    __m256i su[4], sd[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) {
        __m256i u = ups[v], d = downs[v];
        if (v == 0) {
            u = _mm256_add_epi64(u, _mm256_setr_epi64x(r & ~fraction, 0, 0, 0));
            d = _mm256_blend_epi32(d, zero, 0x03);
        }
        const __m256i c = _mm256_add_epi64(u, d);
        const __m256i before_pair = _mm256_sub_epi64(_mm256_add_epi64(prefix4(c), carry), c);
        su[v] = to_sample(_mm256_add_epi64(_mm256_and_si256(before_pair, mask), u));
        sd[v] = to_sample(_mm256_add_epi64(_mm256_and_si256(_mm256_add_epi64(before_pair, u), mask), d));
        carry = _mm256_permute4x64_epi64(_mm256_add_epi64(before_pair, c), 0xFF);
    }
    const uint64_t q = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(carry)));
    const int64_t last = static_cast<int64_t>(q & uint64_t(fraction)) + middle;
    const int64_t m = last >> 24;
    const int16_t mid = m > 32767 ? 32767 : m < -32768 ? -32768 : int16_t(m);
    *remainder = static_cast<int32_t>((q + static_cast<uint64_t>(middle)) & uint64_t(fraction));

    const __m256i first_half = pack16(su[0], su[1], su[2], su[3]);
    // down[j] goes to output 32 - j: reverse, then move up one place for output 16.
    const __m256i reverse = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13,
                                             10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    const __m256i rev = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(pack16(sd[0], sd[1], sd[2], sd[3]), 0x4E), reverse);
    __m256i second_half = _mm256_alignr_epi8(rev, _mm256_permute2x128_si256(rev, rev, 0x08), 14);
    second_half = _mm256_insert_epi16(second_half, mid, 0);
    if (step == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), first_half);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16), second_half);
        return;
    }
    if (step == 2) {
        store_spread<2>(out, first_half);
        store_spread<2>(out + 32, second_half);
        return;
    }
    store_spread(out, step, first_half);
    store_spread(out + 16 * step, step, second_half);
}

}  // namespace

void synthesis_emit_avx2(const int64_t *up, const int64_t *down, int64_t middle, int32_t *remainder, int16_t *out,
                         int step) {
    __m256i ups[4], downs[4];
    for (int v = 0; v < 4; v++) {
        ups[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(up + 4 * v));
        downs[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(down + 4 * v));
    }
    emit<false>(ups, downs, middle, remainder, out, step);
}

// Reverses the four 64-bit lanes.
inline __m256i reverse4(__m256i x) { return _mm256_permute4x64_epi64(x, 0x1B); }

// The window sums kept in registers on their way to the rounding: through
// memory, the wide loads would wait on the stores. The ring entries are
// widened to 64-bit lanes as they are loaded and meet the window's lanes in
// the ring's order; the sums of the entries read backwards are turned round
// once at the end. From j = 0 the first pass also gives output 0's sum. The
// window's words below 2^18 keep every sum below 2^53, so the rounding needs
// no 64-bit clipping.
void synthesis_outputs_avx2(const SynthesisWindow *window, const int32_t *r, int32_t *remainder, int16_t *out,
                            int step) {
    __m256i ups[4], downs[4];
#pragma GCC unroll 1
    for (int p = 0; p < 2; p++) {
        const int j0 = 8 * p;
        __m256i at_lo = _mm256_setzero_si256(), at_hi = at_lo, bt_lo = at_lo, bt_hi = at_lo;
        __m256i cu_lo = at_lo, cu_hi = at_lo, du_lo = at_lo, du_hi = at_lo;
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            const int32_t *rk = r + 64 * k;
            const int64_t(*lanes)[8] = window->lanes[p][k];
            auto widen = [](const int32_t *q) {
                return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
            };
            auto lane = [&](int term, int half) {
                return _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes[term] + 4 * half));
            };
            const __m256i t_lo = widen(rk + 16 + j0), t_hi = widen(rk + 20 + j0);
            const __m256i u_lo = widen(rk + 41 - j0), u_hi = widen(rk + 45 - j0);
            at_lo = _mm256_add_epi64(at_lo, _mm256_mul_epi32(t_lo, lane(0, 0)));
            at_hi = _mm256_add_epi64(at_hi, _mm256_mul_epi32(t_hi, lane(0, 1)));
            bt_lo = _mm256_sub_epi64(bt_lo, _mm256_mul_epi32(t_lo, lane(1, 0)));
            bt_hi = _mm256_sub_epi64(bt_hi, _mm256_mul_epi32(t_hi, lane(1, 1)));
            cu_lo = _mm256_sub_epi64(cu_lo, _mm256_mul_epi32(u_lo, lane(2, 0)));
            cu_hi = _mm256_sub_epi64(cu_hi, _mm256_mul_epi32(u_hi, lane(2, 1)));
            du_lo = _mm256_sub_epi64(du_lo, _mm256_mul_epi32(u_lo, lane(3, 0)));
            du_hi = _mm256_sub_epi64(du_hi, _mm256_mul_epi32(u_hi, lane(3, 1)));
            // Kept as running sums: regrouped into trees of products, the
            // sums no longer fit the registers and go to the stack.
            __asm__("" : "+x"(at_lo), "+x"(at_hi), "+x"(bt_lo), "+x"(bt_hi), "+x"(cu_lo), "+x"(cu_hi), "+x"(du_lo),
                    "+x"(du_hi));
        }
        // The backward sums' low half holds j0 + 7 .. j0 + 4, the high half j0 + 3 .. j0.
        ups[2 * p] = _mm256_add_epi64(at_lo, reverse4(cu_hi));
        ups[2 * p + 1] = _mm256_add_epi64(at_hi, reverse4(cu_lo));
        downs[2 * p] = _mm256_add_epi64(bt_lo, reverse4(du_hi));
        downs[2 * p + 1] = _mm256_add_epi64(bt_hi, reverse4(du_lo));
    }
    const int32_t *w = window->words;
    int64_t middle = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) middle -= (int64_t)w[48 + 64 * k] * r[32 + 64 * k];
    emit<true>(ups, downs, middle, remainder, out, step);
}
