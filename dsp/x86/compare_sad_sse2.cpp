// Block differences of 16- and 8-wide blocks in 128-bit lanes: sums of
// absolute differences by psadbw (against the half-sample averages of the
// motion search too, rounding up or truncating, formed as the plain routines
// round them) and squared
// differences by pmaddwd; the same sums as the plain routines.
#include <emmintrin.h>

#include "dsp/x86/motion_compare_x86.h"
#include "platform/cpu_features.h"

namespace {

template <int W>
inline __m128i load(const uint8_t *p) {
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

inline int total(__m128i sad) { return _mm_cvtsi128_si32(_mm_add_epi32(sad, _mm_srli_si128(sad, 8))); }

// Pos 0 full samples, 1 half right, 2 half down, 3 both; rounding up, or
// with Down the truncating averages of rounding control.
//
// Every average is formed in bytes. (x + y) >> 1 is pavgb's rounding-up
// average less the low bit x and y differ in. For the centre, with
// h = avg(b0, b1), v = avg(c0, c1) (their low difference bits e1, e2) and
// z = avg(h, v) (e3): b0 + b1 + c0 + c1 = 4 z - 2 e3 - e1 - e2, so the
// rounding-up quarter (+ 2) >> 2 is z - (e3 & (e1 | e2)) and the truncating
// one (+ 1) >> 2 is z - (e3 | (e1 & e2)). Each row's horizontal average
// serves the output rows above and below it.
template <int W, int Pos, int Down = 0>
int abs_diff(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    if constexpr (W == 8 && Pos == 0) {
        // Whole 8x8 blocks (the coder's test of each residual block): two
        // rows in one register.
        if (h == 8) {
            const auto pair = [stride](const uint8_t *p) {
                const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
                return _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double *>(p + stride)));
            };
            __m128i sum = _mm_setzero_si128();
            for (int y = 0; y < 8; y += 2)
                sum = _mm_add_epi64(sum, _mm_sad_epu8(pair(a + y * stride), pair(b + y * stride)));
            return total(sum);
        }
    }
    __m128i sum = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const auto average = [&](__m128i x, __m128i y) {
        const __m128i up = _mm_avg_epu8(x, y);
        if constexpr (Down) return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(x, y), one));
        return up;
    };
    __m128i above = zero, above_odd = zero;  // Pos 3: the row's horizontal average and its low bits
    if constexpr (Pos == 3) {
        const __m128i s0 = load<W>(b), s1 = load<W>(b + 1);
        above = _mm_avg_epu8(s0, s1);
        above_odd = _mm_xor_si128(s0, s1);
    }
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        __m128i p;
        if constexpr (Pos == 0) {
            p = load<W>(b);
        } else if constexpr (Pos == 1) {
            p = average(load<W>(b), load<W>(b + 1));
        } else if constexpr (Pos == 2) {
            p = average(load<W>(b), load<W>(b + stride));
        } else {
            const __m128i t0 = load<W>(b + stride), t1 = load<W>(b + stride + 1);
            const __m128i below = _mm_avg_epu8(t0, t1), below_odd = _mm_xor_si128(t0, t1);
            const __m128i centre = _mm_xor_si128(above, below);
            const __m128i low = Down ? _mm_or_si128(centre, _mm_and_si128(above_odd, below_odd))
                                     : _mm_and_si128(centre, _mm_or_si128(above_odd, below_odd));
            p = _mm_sub_epi8(_mm_avg_epu8(above, below), _mm_and_si128(low, one));
            above = below;
            above_odd = below_odd;
        }
        __m128i q = load<W>(a);
        if constexpr (W == 8) p = _mm_unpacklo_epi64(p, zero);  // the upper half holds nothing to count
        sum = _mm_add_epi64(sum, _mm_sad_epu8(q, p));
    }
    return total(sum);
}

template <int W>
int squared_diff(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        const __m128i p = load<W>(a), q = load<W>(b);
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(q, zero));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(lo, lo));
        if constexpr (W == 16) {
            const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(q, zero));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(hi, hi));
        }
    }
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
    return _mm_cvtsi128_si32(sum);
}

}  // namespace

const CompareRoutine dsp_compare_abs_diff_sse2[2][4] = {
    {abs_diff<16, 0>, abs_diff<16, 1>, abs_diff<16, 2>, abs_diff<16, 3>},
    {abs_diff<8, 0>, abs_diff<8, 1>, abs_diff<8, 2>, abs_diff<8, 3>},
};
const CompareRoutine dsp_compare_abs_diff_truncating_sse2[2][4] = {
    {abs_diff<16, 0>, abs_diff<16, 1, 1>, abs_diff<16, 2, 1>, abs_diff<16, 3, 1>},
    {abs_diff<8, 0>, abs_diff<8, 1, 1>, abs_diff<8, 2, 1>, abs_diff<8, 3, 1>},
};
const CompareRoutine dsp_compare_squared_diff_sse2[2] = {squared_diff<16>, squared_diff<8>};

void dsp_kit_init_motion_compare_x86(DspKit *kit, uint32_t f) {
    if (!(f & CpuFeature::Sse2)) return;
    for (int w = 0; w < 2; w++) {
        for (int p = 0; p < 4; p++) {
            kit->half_pel_abs_diff[w][p] = dsp_compare_abs_diff_sse2[w][p];
            kit->half_pel_abs_diff_truncating[w][p] = dsp_compare_abs_diff_truncating_sse2[w][p];
        }
        kit->compare_abs_diff[w] = dsp_compare_abs_diff_sse2[w][0];
    }
    if (!(f & CpuFeature::Avx2)) return;
    kit->compare_abs_diff[0] = kit->half_pel_abs_diff[0][0] = kit->half_pel_abs_diff_truncating[0][0] =
        dsp_compare_abs_diff_16_avx2;
    for (int p = 1; p < 4; p++) {
        kit->half_pel_abs_diff[0][p] = dsp_compare_abs_diff_16_half_avx2[0][p - 1];
        kit->half_pel_abs_diff_truncating[0][p] = dsp_compare_abs_diff_16_half_avx2[1][p - 1];
    }
}
