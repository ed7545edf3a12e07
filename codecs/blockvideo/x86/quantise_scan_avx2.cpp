// The significance test of every coefficient of a block in 256-bit lanes:
// 32 x 32 -> 64-bit products and the one unsigned comparison of the plain
// test, made signed by flipping the top bits.
#include <immintrin.h>

#include "codecs/blockvideo/x86/quantise_x86.h"

bool block_video_any_significant_avx2(const int16_t block[64], const int32_t table[64], int start,
                                      int64_t threshold) {
    const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
    const __m256i add = _mm256_set1_epi64x(threshold);
    const __m256i limit = _mm256_xor_si256(_mm256_set1_epi64x(int64_t(uint64_t(threshold) * 2)), flip);
    __m256i any = _mm256_setzero_si256();
    for (int j = 0; j < 64; j += 8) {
        const __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j)));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table + j));
        const __m256i even = _mm256_mul_epi32(x, t);
        const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(t, 32));
        __m256i e = _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_add_epi64(even, add), flip), limit);
        const __m256i o = _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_add_epi64(odd, add), flip), limit);
        // The intra DC (coefficient 0, the first even lane) is not the quantisers' to judge.
        if (j == 0 && start) e = _mm256_and_si256(e, _mm256_set_epi64x(-1, -1, -1, 0));
        any = _mm256_or_si256(any, _mm256_or_si256(e, o));
    }
    return !_mm256_testz_si256(any, any);
}
