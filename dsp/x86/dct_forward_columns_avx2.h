// The column stage of the default forward transform's AVX2 forms, shared by
// the form with 64-bit row sums and the one with fused multiply-adds. Include
// only from files built with -mavx2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "dsp/dct_forward_basis.h"
#include "dsp/x86/transpose_avx2.h"

inline __m256i dct_forward_times_avx2(__m256i v, int32_t k) { return _mm256_mullo_epi32(v, _mm256_set1_epi32(k)); }

// Columns first in 32-bit lanes over x, exact for inputs below 512 in
// magnitude (false, nothing done, for any other block); after the transpose
// t[x] holds column x over the rows v.
inline bool dct_forward_columns_avx2(const int16_t block[64], __m256i t[8]) {
    const __m256i *in = reinterpret_cast<const __m256i *>(block);
    const __m256i q0 = _mm256_loadu_si256(in), q1 = _mm256_loadu_si256(in + 1);
    const __m256i q2 = _mm256_loadu_si256(in + 2), q3 = _mm256_loadu_si256(in + 3);
    const __m256i hi = _mm256_max_epi16(_mm256_max_epi16(q0, q1), _mm256_max_epi16(q2, q3));
    const __m256i lo = _mm256_min_epi16(_mm256_min_epi16(q0, q1), _mm256_min_epi16(q2, q3));
    const __m256i out_of_range = _mm256_or_si256(_mm256_cmpgt_epi16(hi, _mm256_set1_epi16(511)),
                                                 _mm256_cmpgt_epi16(_mm256_set1_epi16(-511), lo));
    if (!_mm256_testz_si256(out_of_range, out_of_range)) return false;
    // Rows in 32-bit lanes over x.
    __m256i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y)));
    __m256i s[4], d[4];
    for (int k = 0; k < 4; k++) {
        s[k] = _mm256_add_epi32(r[k], r[7 - k]);
        d[k] = _mm256_sub_epi32(r[k], r[7 - k]);
    }
    {
        const __m256i a = _mm256_add_epi32(s[0], s[3]), b = _mm256_add_epi32(s[1], s[2]);
        const __m256i c = _mm256_sub_epi32(s[0], s[3]), e = _mm256_sub_epi32(s[1], s[2]);
        t[0] = _mm256_slli_epi32(_mm256_add_epi32(a, b), 18);
        t[4] = _mm256_slli_epi32(_mm256_sub_epi32(a, b), 18);
        t[2] = _mm256_add_epi32(dct_forward_times_avx2(c, 342508), dct_forward_times_avx2(e, 141871));
        t[6] = _mm256_sub_epi32(dct_forward_times_avx2(c, 141871), dct_forward_times_avx2(e, 342508));
    }
    for (int u = 1; u < 8; u += 2)
        t[u] = _mm256_add_epi32(_mm256_add_epi32(dct_forward_times_avx2(d[0], DSP_DCT_FORWARD_BASIS[u][0]),
                                                 dct_forward_times_avx2(d[1], DSP_DCT_FORWARD_BASIS[u][1])),
                                _mm256_add_epi32(dct_forward_times_avx2(d[2], DSP_DCT_FORWARD_BASIS[u][2]),
                                                 dct_forward_times_avx2(d[3], DSP_DCT_FORWARD_BASIS[u][3])));
    transpose8x8_epi32_avx2(t);
    return true;
}
