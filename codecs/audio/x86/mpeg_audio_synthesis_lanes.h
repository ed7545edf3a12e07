// AVX2 pieces of the synthesis window shared by the x86 members; include only
// from files built with -mavx2.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace mpeg_audio_synthesis_lanes {

// The windowed sums of outputs j and 32 - j for j = j0..j0+7: up (a) and down
// (b) of the even j - j0 in the even accumulators, the odd in the odd. The
// 64-bit products come from the even and the odd 32-bit lanes in turn. From
// j0 = 0 the down sum of j = 0 is of no use, and its window word lies past the
// window's end: it is not read.
inline void window_pass(const int32_t *w, const int32_t *r, int j0, __m256i &a_even, __m256i &a_odd,
                        __m256i &b_even, __m256i &b_odd) {
    const __m256i all_but_last = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    a_even = _mm256_setzero_si256(), a_odd = a_even, b_even = a_even, b_odd = a_even;
    for (int k = 0; k < 8; k++) {
        const int32_t *wk = w + 64 * k;
        const int32_t *rk = r + 64 * k;
        // Lane i holds j = j0 + i.
        __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rk + 16 + j0));
        __m256i u = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rk + 48 - j0 - 7)), reverse);
        __m256i wa = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wk + j0));
        __m256i wb = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wk + 32 - j0 - 7)), reverse);
        __m256i wc = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wk + 32 + j0));
        __m256i wd = _mm256_permutevar8x32_epi32(
            j0 ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wk + 64 - j0 - 7))
               : _mm256_maskload_epi32(reinterpret_cast<const int *>(wk + 57), all_but_last),
            reverse);
        a_even = _mm256_add_epi64(a_even, _mm256_mul_epi32(wa, t));
        a_even = _mm256_sub_epi64(a_even, _mm256_mul_epi32(wc, u));
        b_even = _mm256_sub_epi64(b_even, _mm256_mul_epi32(wb, t));
        b_even = _mm256_sub_epi64(b_even, _mm256_mul_epi32(wd, u));
        __m256i to = _mm256_srli_epi64(t, 32), uo = _mm256_srli_epi64(u, 32);
        a_odd = _mm256_add_epi64(a_odd, _mm256_mul_epi32(_mm256_srli_epi64(wa, 32), to));
        a_odd = _mm256_sub_epi64(a_odd, _mm256_mul_epi32(_mm256_srli_epi64(wc, 32), uo));
        b_odd = _mm256_sub_epi64(b_odd, _mm256_mul_epi32(_mm256_srli_epi64(wb, 32), to));
        b_odd = _mm256_sub_epi64(b_odd, _mm256_mul_epi32(_mm256_srli_epi64(wd, 32), uo));
    }
}

// The even and odd accumulators of a pass as j0..j0+3 and j0+4..j0+7.
inline void in_order(__m256i even, __m256i odd, __m256i &low, __m256i &high) {
    const __m256i lo = _mm256_unpacklo_epi64(even, odd), hi = _mm256_unpackhi_epi64(even, odd);
    low = _mm256_permute2x128_si256(lo, hi, 0x20);
    high = _mm256_permute2x128_si256(lo, hi, 0x31);
}

}  // namespace mpeg_audio_synthesis_lanes
