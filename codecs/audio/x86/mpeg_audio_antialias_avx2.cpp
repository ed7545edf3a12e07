// The AVX2 member of the Layer III alias reduction: the eight butterflies of
// a subband boundary at once, butterfly j in lane j (the lines below the
// boundary read backwards), each with the plain routine's wrapping 32-bit
// operations. Built with -mavx2: nothing here may be inlined into baseline
// code.
#include <immintrin.h>

#include "codecs/audio/mpeg_audio_imdct_group.h"
#include "codecs/audio/mpeg_audio_layer3_tables.h"

namespace {

using V = __m256i;

// Upper halves of the signed 64-bit products a b, per lane.
inline V mulh(V a, V b) {
    const V even = _mm256_mul_epi32(a, b);
    const V odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

V column(int k) {
    const int32_t(&c)[8][4] = mpeg_audio_antialias_fixed;
    return _mm256_setr_epi32(c[0][k], c[1][k], c[2][k], c[3][k], c[4][k], c[5][k], c[6][k], c[7][k]);
}

}  // namespace

void mpeg_audio_antialias_boundaries_avx2(int32_t *spectrum, int n) {
    const V c0 = column(0), c2 = column(2), c3 = column(3);
    const V reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (int b = 1; b <= n; b++) {
        int32_t *below = spectrum + 18 * b - 8, *above = spectrum + 18 * b;
        const V a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const V *>(below)), reverse);
        const V c = _mm256_loadu_si256(reinterpret_cast<const V *>(above));
        const V t = mulh(_mm256_add_epi32(a, c), c0);
        const V lo = _mm256_slli_epi32(_mm256_sub_epi32(t, mulh(c, c2)), 2);
        const V hi = _mm256_slli_epi32(_mm256_add_epi32(t, mulh(a, c3)), 2);
        _mm256_storeu_si256(reinterpret_cast<V *>(below), _mm256_permutevar8x32_epi32(lo, reverse));
        _mm256_storeu_si256(reinterpret_cast<V *>(above), hi);
    }
}
