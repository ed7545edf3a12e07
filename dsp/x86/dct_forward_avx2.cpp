// The default forward transform in 256-bit lanes. Columns first in 32-bit
// lanes (exact for inputs below 512 in magnitude), then rows with 32 x 32 ->
// 64-bit products summed in 64-bit lanes and rounded once by 2^36: the same
// integers as the plain routine.
#include <immintrin.h>

#include "dsp/x86/dct_forward_columns_avx2.h"
#include "dsp/x86/dct_x86.h"
#include "dsp/x86/transpose_avx2.h"

namespace {

constexpr auto &kForward = DSP_DCT_FORWARD_BASIS;

// (sum + 2^35) >> 36 of each 64-bit lane, arithmetic: a bias that is a
// multiple of 2^36 makes every sum positive for the logical shift.
inline __m256i round36(__m256i sum) {
    const __m256i bias = _mm256_set1_epi64x((int64_t{1} << 62) + (int64_t{1} << 35));
    return _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(sum, bias), 36), _mm256_set1_epi64x(int64_t{1} << 26));
}

}  // namespace

bool dsp_dct_forward_default_avx2(int16_t block[64]) {
    __m256i t[8];
    if (!dct_forward_columns_avx2(block, t)) return false;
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
