// The 16-wide absolute differences of the motion search (whole and half-sample) in
// 256-bit lanes, two rows a step (the low lane the upper row), by the same
// byte averages as the 128-bit forms (dsp/x86/compare_sad_sse2.cpp): the
// same sums as the plain routines. An odd last row goes alone in 128 bits.
// Built with -mavx2 only.
#include <immintrin.h>

#include "dsp/x86/motion_compare_x86.h"

namespace {

// Rows p and p + stride in the low and high lanes.
inline __m256i rows(const uint8_t *p, int stride) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + stride)), 1);
}
inline __m128i row(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Pos 0 whole samples, 1 half right, 2 half down, 3 both; Down the
// truncating averages. Rows > 0: that many rows, unrolled (the search's
// 16-row blocks); 0: h rows.
template <int Pos, int Down, int Rows>
inline int abs_diff_rows(const uint8_t *a, const uint8_t *b, int stride, int h) {
    const __m256i one = _mm256_set1_epi8(1);
    const __m128i one128 = _mm_set1_epi8(1);
    __m256i sum = _mm256_setzero_si256();
    __m128i tail = _mm_setzero_si128();
    // The prediction of rows y and y + 1 (b at row y).
    auto predict2 = [&](const uint8_t *p) {
        if constexpr (Pos == 3) {
            const __m256i s0 = rows(p, stride), s1 = rows(p + 1, stride);
            const __m256i t0 = rows(p + stride, stride), t1 = rows(p + stride + 1, stride);
            const __m256i above = _mm256_avg_epu8(s0, s1), below = _mm256_avg_epu8(t0, t1);
            const __m256i above_odd = _mm256_xor_si256(s0, s1), below_odd = _mm256_xor_si256(t0, t1);
            const __m256i centre = _mm256_xor_si256(above, below);
            const __m256i low = Down ? _mm256_or_si256(centre, _mm256_and_si256(above_odd, below_odd))
                                     : _mm256_and_si256(centre, _mm256_or_si256(above_odd, below_odd));
            return _mm256_sub_epi8(_mm256_avg_epu8(above, below), _mm256_and_si256(low, one));
        } else if constexpr (Pos == 0) {
            return rows(p, stride);
        } else {
            const __m256i x = rows(p, stride), y = rows(p + (Pos == 1 ? 1 : stride), stride);
            const __m256i up = _mm256_avg_epu8(x, y);
            if constexpr (Down) return _mm256_sub_epi8(up, _mm256_and_si256(_mm256_xor_si256(x, y), one));
            return up;
        }
    };
    auto predict1 = [&](const uint8_t *p) {
        if constexpr (Pos == 3) {
            const __m128i s0 = row(p), s1 = row(p + 1), t0 = row(p + stride), t1 = row(p + stride + 1);
            const __m128i above = _mm_avg_epu8(s0, s1), below = _mm_avg_epu8(t0, t1);
            const __m128i above_odd = _mm_xor_si128(s0, s1), below_odd = _mm_xor_si128(t0, t1);
            const __m128i centre = _mm_xor_si128(above, below);
            const __m128i low = Down ? _mm_or_si128(centre, _mm_and_si128(above_odd, below_odd))
                                     : _mm_and_si128(centre, _mm_or_si128(above_odd, below_odd));
            return _mm_sub_epi8(_mm_avg_epu8(above, below), _mm_and_si128(low, one128));
        } else if constexpr (Pos == 0) {
            return row(p);
        } else {
            const __m128i x = row(p), y = row(p + (Pos == 1 ? 1 : stride));
            const __m128i up = _mm_avg_epu8(x, y);
            if constexpr (Down) return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(x, y), one128));
            return up;
        }
    };
    if constexpr (Rows > 0) {
#pragma GCC unroll 8
        for (int y = 0; y < Rows; y += 2)
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(rows(a + y * stride, stride), predict2(b + y * stride)));
    } else {
        int y = 0;
        for (; y + 2 <= h; y += 2, a += 2 * stride, b += 2 * stride)
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(rows(a, stride), predict2(b)));
        if (y < h) tail = _mm_sad_epu8(row(a), predict1(b));
    }
    __m128i total = _mm_add_epi64(_mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)), tail);
    total = _mm_add_epi64(total, _mm_srli_si128(total, 8));
    return _mm_cvtsi128_si32(total);
}

template <int Pos, int Down>
int abs_diff(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return h == 16 ? abs_diff_rows<Pos, Down, 16>(a, b, stride, h) : abs_diff_rows<Pos, Down, 0>(a, b, stride, h);
}

int abs_diff_whole(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff<0, 0>(s, a, b, stride, h);
}

}  // namespace

const CompareRoutine dsp_compare_abs_diff_16_avx2 = abs_diff_whole;
const CompareRoutine dsp_compare_abs_diff_16_half_avx2[2][3] = {
    {abs_diff<1, 0>, abs_diff<2, 0>, abs_diff<3, 0>},
    {abs_diff<1, 1>, abs_diff<2, 1>, abs_diff<3, 1>},
};
