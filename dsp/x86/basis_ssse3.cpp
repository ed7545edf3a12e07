// SSSE3 noise-shaping basis members: pmulhrsw by scale << 5 gives the basis
// term, exact for scale -1024..1023. Unaligned loads.
#include <tmmintrin.h>

#include "dsp/block_ops.h"
#include "dsp/x86/dsp_x86.h"

// Scores or applies a scaled basis on 64 coefficients, eight at a time, both routines forming the
// term (basis * scale + 512) >> 10 in one multiply. The scoring routine leaves the residual
// untouched and returns a weighted energy; the adding one updates it in place.
int dsp_basis_try_ssse3(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale) {
    const __m128i s = _mm_set1_epi16(static_cast<int16_t>(scale << 5));
    __m128i sum = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        const __m128i t = _mm_mulhrs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(basis + i)), s);
        __m128i u = _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(residual + i)), t), 6);
        u = _mm_mullo_epi16(u, _mm_loadu_si128(reinterpret_cast<const __m128i *>(weight + i)));
        // A weighted value of 20 contributes 400 here, which the shift by 4 makes 25 and the final
        // shift by 2 makes 6.
        const __m128i squares = _mm_madd_epi16(u, u);
        // The halves (coefficients 0, 1, 4, 5 and 2, 3, 6, 7) are added before the shift.
        sum = _mm_add_epi32(sum, _mm_srli_epi32(_mm_add_epi32(squares, _mm_srli_si128(squares, 8)), 4));
    }
    // Only the two low lanes hold complete sums; the upper two keep partial ones and are ignored.
    const uint32_t total = static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) +
                           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sum, 4)));
    return static_cast<int>(total >> 2);
}

void dsp_basis_add_ssse3(int16_t residual[64], const int16_t basis[64], int scale) {
    if (scale < -511 || scale > 511) {
        dsp_basis_add(residual, basis, scale);
        return;
    }
    // With scale 256 and basis 6 the term is (1536 + 512) >> 10 = 2.
    const __m128i s = _mm_set1_epi16(static_cast<int16_t>(scale << 5));
    for (int i = 0; i < 64; i += 8) {
        __m128i *r = reinterpret_cast<__m128i *>(residual + i);
        const __m128i t = _mm_mulhrs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(basis + i)), s);
        _mm_storeu_si128(r, _mm_add_epi16(_mm_loadu_si128(r), t));
    }
}
