// The AVX2 member of the synthesis windowing slot. Built with -mavx2: nothing
// here may be inlined into baseline code.
#include <immintrin.h>

#include "codecs/audio/mpeg_audio_synthesis.h"

// The same sums, eight values of j at a time (j = 1..8 and 8..15); the
// 64-bit products come from the even and the odd 32-bit lanes in turn.
void synthesis_window_sums_avx2(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down) {
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (int pass = 0; pass < 2; pass++) {
        const int j0 = pass ? 8 : 1;
        __m256i a_even = _mm256_setzero_si256(), a_odd = a_even, b_even = a_even, b_odd = a_even;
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
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wk + 64 - j0 - 7)), reverse);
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
        alignas(32) int64_t ae[4], ao[4], be[4], bo[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(ae), a_even);
        _mm256_store_si256(reinterpret_cast<__m256i *>(ao), a_odd);
        _mm256_store_si256(reinterpret_cast<__m256i *>(be), b_even);
        _mm256_store_si256(reinterpret_cast<__m256i *>(bo), b_odd);
        for (int i = 0; i < 4; i++) {
            up[j0 + 2 * i] = ae[i];
            up[j0 + 2 * i + 1] = ao[i];
            down[j0 + 2 * i] = be[i];
            down[j0 + 2 * i + 1] = bo[i];
        }
    }
}
