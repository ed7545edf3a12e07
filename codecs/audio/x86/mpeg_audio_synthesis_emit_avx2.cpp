// The AVX2 member of the synthesis output slot. Built with -mavx2: nothing
// here may be inlined into baseline code.
#include <immintrin.h>

#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/x86/mpeg_audio_synthesis_lanes.h"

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
inline void emit(const __m256i *ups, const __m256i *downs, int64_t middle, int32_t *remainder, int16_t *out,
                 int step) {
    const int64_t fraction = (int64_t(1) << 24) - 1;
    const __m256i mask = _mm256_set1_epi64x(fraction);
    const __m256i zero = _mm256_setzero_si256();
    const int64_t r = *remainder;
    // The whole remainder joins output 0; only its low bits carry on.
    __m256i carry = _mm256_set1_epi64x(r & fraction);
    __m256i su[4], sd[4];
    for (int v = 0; v < 4; v++) {
        __m256i u = ups[v], d = downs[v];
        if (v == 0) {
            u = _mm256_add_epi64(u, _mm256_setr_epi64x(r & ~fraction, 0, 0, 0));
            d = _mm256_blend_epi32(d, zero, 0x03);
        }
        const __m256i c = _mm256_add_epi64(u, d);
        const __m256i before_pair = _mm256_sub_epi64(_mm256_add_epi64(prefix4(c), carry), c);
        su[v] = clip_shift(_mm256_add_epi64(_mm256_and_si256(before_pair, mask), u));
        sd[v] = clip_shift(_mm256_add_epi64(_mm256_and_si256(_mm256_add_epi64(before_pair, u), mask), d));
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
    emit(ups, downs, middle, remainder, out, step);
}

// The window sums kept in registers on their way to the rounding: through
// memory, the wide loads would wait on the stores. From j = 0 the first pass
// also gives output 0's sum.
void synthesis_outputs_avx2(const int32_t *w, const int32_t *r, int32_t *remainder, int16_t *out, int step) {
    using namespace mpeg_audio_synthesis_lanes;
    __m256i a_even, a_odd, b_even, b_odd, ups[4], downs[4];
    window_pass(w, r, 0, a_even, a_odd, b_even, b_odd);
    in_order(a_even, a_odd, ups[0], ups[1]);
    in_order(b_even, b_odd, downs[0], downs[1]);
    window_pass(w, r, 8, a_even, a_odd, b_even, b_odd);
    in_order(a_even, a_odd, ups[2], ups[3]);
    in_order(b_even, b_odd, downs[2], downs[3]);
    int64_t middle = 0;
    for (int k = 0; k < 8; k++) middle -= (int64_t)w[48 + 64 * k] * r[32 + 64 * k];
    emit(ups, downs, middle, remainder, out, step);
}
