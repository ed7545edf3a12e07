// The default forward transform with its row stage in double precision:
// columns first in 32-bit lanes as the AVX2 form, then each row output as
// fused products of the row sums and differences with the basis over 2^36.
// Every product (below 2^51) and every partial sum, rounding bias included
// (a multiple of 2^-36 below 2^17), is a double exactly, so the single
// rounding of the plain routine is all there is: the same integers. Built
// with -mavx2; the routines below also take FMA, which the caller checks for.
#include <immintrin.h>

#include "dsp/x86/dct_forward_columns_avx2.h"
#include "dsp/x86/dct_x86.h"
#include "dsp/x86/fma_target.h"
#include "dsp/x86/transpose_avx2.h"

DSP_FMA_BEGIN

namespace {

constexpr auto &kForward = DSP_DCT_FORWARD_BASIS;

constexpr double kUnit = 1.0 / 68719476736.0;  // 2^-36

inline __m256d basis(int u, int k) { return _mm256_set1_pd(double(kForward[u][k]) * kUnit); }

// Rounding to the nearest, halves up, of outputs below 2^15 in magnitude:
// biased by 2^15 + 1/2 they are positive and truncation floors them; the
// bias comes off in the 32-bit lanes.
constexpr double kBias = 32768.5;

}  // namespace

bool dsp_dct_forward_default_fma(int16_t block[64]) {
    __m256i t[8];
    if (!dct_forward_columns_avx2(block, t)) return false;
    // Row pair sums and differences still fit 32 bits, then go to doubles,
    // rows 0..3 in [k][0] and 4..7 in [k][1].
    __m256d rs[4][2], rd[4][2];
    for (int k = 0; k < 4; k++) {
        const __m256i sum = _mm256_add_epi32(t[k], t[7 - k]), diff = _mm256_sub_epi32(t[k], t[7 - k]);
        rs[k][0] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(sum));
        rs[k][1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(sum, 1));
        rd[k][0] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(diff));
        rd[k][1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(diff, 1));
    }
    const __m256d bias = _mm256_set1_pd(kBias);
    __m128i half[8][2];
    for (int h = 0; h < 2; h++) {
        // Even outputs from the sums: 0 and 4 are plain multiples of 2^18.
        const __m256d a = _mm256_add_pd(rs[0][h], rs[3][h]), b = _mm256_add_pd(rs[1][h], rs[2][h]);
        const __m256d c = _mm256_sub_pd(rs[0][h], rs[3][h]), e = _mm256_sub_pd(rs[1][h], rs[2][h]);
        __m256d out[8];
        out[0] = _mm256_fmadd_pd(_mm256_add_pd(a, b), basis(0, 0), bias);
        out[4] = _mm256_fmadd_pd(_mm256_sub_pd(a, b), basis(0, 0), bias);
        out[2] = _mm256_fmadd_pd(c, basis(2, 0), _mm256_fmadd_pd(e, basis(2, 1), bias));
        out[6] = _mm256_fmadd_pd(c, basis(6, 0), _mm256_fmadd_pd(e, basis(6, 1), bias));
        for (int u = 1; u < 8; u += 2) {
            __m256d sum = _mm256_fmadd_pd(rd[0][h], basis(u, 0), bias);
            for (int k = 1; k < 4; k++) sum = _mm256_fmadd_pd(rd[k][h], basis(u, k), sum);
            out[u] = sum;
        }
        for (int u = 0; u < 8; u++) half[u][h] = _mm256_cvttpd_epi32(out[u]);
    }
    __m256i result[8];  // column u over rows v
    const __m256i unbias = _mm256_set1_epi32(32768);
    for (int u = 0; u < 8; u++)
        result[u] =
            _mm256_sub_epi32(_mm256_inserti128_si256(_mm256_castsi128_si256(half[u][0]), half[u][1], 1), unbias);
    transpose8x8_epi32_avx2(result);
    __m256i *dst = reinterpret_cast<__m256i *>(block);
    for (int v = 0; v < 8; v += 2)
        _mm256_storeu_si256(dst + v / 2, _mm256_permute4x64_epi64(_mm256_packs_epi32(result[v], result[v + 1]), 0xD8));
    return true;
}

DSP_FMA_END

bool dsp_fma_runnable() { return __builtin_cpu_supports("fma") != 0; }
