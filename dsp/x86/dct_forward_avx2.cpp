// The default forward transform in 256-bit lanes. Columns first in 32-bit
// lanes (exact for inputs below 512 in magnitude), then rows with 32 x 32 ->
// 64-bit products summed in 64-bit lanes and rounded once by 2^36: the same
// integers as the plain routine.
#include <immintrin.h>

#include "dsp/x86/dct_x86.h"
#include "dsp/x86/transpose_avx2.h"

namespace {

// sqrt(2) C(u) cos((2x + 1) u pi / 16) in 1/2^18 for x = 0..3 (x = 7 - k
// takes (-1)^u times the value of k), as the plain routine's table.
constexpr int32_t kForward[8][4] = {
    {262144, 262144, 262144, 262144},
    {363604, 308249, 205965, 72325},
    {342508, 141871, -141871, -342508},
    {308249, -72325, -363604, -205965},
    {262144, -262144, -262144, 262144},
    {205965, -363604, 72325, 308249},
    {141871, -342508, 342508, -141871},
    {72325, -205965, 308249, -363604},
};

inline __m256i times(__m256i v, int32_t k) { return _mm256_mullo_epi32(v, _mm256_set1_epi32(k)); }

// (sum + 2^35) >> 36 of each 64-bit lane, arithmetic: a bias that is a
// multiple of 2^36 makes every sum positive for the logical shift.
inline __m256i round36(__m256i sum) {
    const __m256i bias = _mm256_set1_epi64x((int64_t{1} << 62) + (int64_t{1} << 35));
    return _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(sum, bias), 36), _mm256_set1_epi64x(int64_t{1} << 26));
}

}  // namespace

bool dsp_dct_forward_default_avx2(int16_t block[64]) {
    const __m256i *in = reinterpret_cast<const __m256i *>(block);
    const __m256i q0 = _mm256_loadu_si256(in), q1 = _mm256_loadu_si256(in + 1);
    const __m256i q2 = _mm256_loadu_si256(in + 2), q3 = _mm256_loadu_si256(in + 3);
    const __m256i hi = _mm256_max_epi16(_mm256_max_epi16(q0, q1), _mm256_max_epi16(q2, q3));
    const __m256i lo = _mm256_min_epi16(_mm256_min_epi16(q0, q1), _mm256_min_epi16(q2, q3));
    const __m256i out_of_range = _mm256_or_si256(_mm256_cmpgt_epi16(hi, _mm256_set1_epi16(511)),
                                                 _mm256_cmpgt_epi16(_mm256_set1_epi16(-511), lo));
    if (!_mm256_testz_si256(out_of_range, out_of_range)) return false;

    // Columns: rows in 32-bit lanes over x.
    __m256i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y)));
    __m256i s[4], d[4];
    for (int k = 0; k < 4; k++) {
        s[k] = _mm256_add_epi32(r[k], r[7 - k]);
        d[k] = _mm256_sub_epi32(r[k], r[7 - k]);
    }
    __m256i t[8];
    {
        const __m256i a = _mm256_add_epi32(s[0], s[3]), b = _mm256_add_epi32(s[1], s[2]);
        const __m256i c = _mm256_sub_epi32(s[0], s[3]), e = _mm256_sub_epi32(s[1], s[2]);
        t[0] = _mm256_slli_epi32(_mm256_add_epi32(a, b), 18);
        t[4] = _mm256_slli_epi32(_mm256_sub_epi32(a, b), 18);
        t[2] = _mm256_add_epi32(times(c, 342508), times(e, 141871));
        t[6] = _mm256_sub_epi32(times(c, 141871), times(e, 342508));
    }
    for (int u = 1; u < 8; u += 2)
        t[u] = _mm256_add_epi32(_mm256_add_epi32(times(d[0], kForward[u][0]), times(d[1], kForward[u][1])),
                                _mm256_add_epi32(times(d[2], kForward[u][2]), times(d[3], kForward[u][3])));

    // Rows: after the transpose t[x] holds column x over the rows v.
    transpose8x8_epi32_avx2(t);
    __m256i rs[4][2], rd[4][2];  // [k][0]: rows 0, 2, 4, 6 in the low halves; [k][1]: rows 1, 3, 5, 7
    for (int k = 0; k < 4; k++) {
        const __m256i sum = _mm256_add_epi32(t[k], t[7 - k]), diff = _mm256_sub_epi32(t[k], t[7 - k]);
        rs[k][0] = sum;
        rs[k][1] = _mm256_srli_epi64(sum, 32);
        rd[k][0] = diff;
        rd[k][1] = _mm256_srli_epi64(diff, 32);
    }
    __m256i out[8];
    for (int u = 0; u < 8; u++) {
        const auto &src = (u & 1) ? rd : rs;
        __m256i half[2];
        for (int h = 0; h < 2; h++) {
            __m256i sum = _mm256_mul_epi32(src[0][h], _mm256_set1_epi64x(kForward[u][0]));
            for (int k = 1; k < 4; k++)
                sum = _mm256_add_epi64(sum, _mm256_mul_epi32(src[k][h], _mm256_set1_epi64x(kForward[u][k])));
            half[h] = round36(sum);
        }
        out[u] = _mm256_blend_epi32(half[0], _mm256_slli_epi64(half[1], 32), 0xAA);  // column u over rows v
    }
    transpose8x8_epi32_avx2(out);
    __m256i *dst = reinterpret_cast<__m256i *>(block);
    for (int v = 0; v < 8; v += 2)
        _mm256_storeu_si256(dst + v / 2, _mm256_permute4x64_epi64(_mm256_packs_epi32(out[v], out[v + 1]), 0xD8));
    return true;
}
