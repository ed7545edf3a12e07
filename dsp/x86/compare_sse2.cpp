// SSE2 compare members: the 16-wide squared difference two rows a step, and
// the Hadamard and coefficient sums (magnitudes as max(x, -x)). The
// coefficient block must be 16-byte aligned.
#include <emmintrin.h>

#include <cstddef>

#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/hadamard_sse_body.h"

namespace {

// SSE2 has no 16-bit absolute value instruction. The one value this form cannot turn positive is
// -32768, whose negation wraps to itself.
__m128i magnitude(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// Four 32-bit partial sums of the sixteen squared byte differences; the caller folds them together
// once at the end.
inline __m128i squares(__m128i x, __m128i y) {
    const __m128i zero = _mm_setzero_si128();
    // In each byte at least one of the saturating subtractions is zero, so the OR is the unsigned
    // magnitude: 3 and 10 give 0 and 7, hence 7. Squaring makes the lost sign irrelevant.
    const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    // Each pmaddwd lane holds at most 2 * 255 * 255 = 130050, so a row adds at most 260100 to a
    // lane.
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

}  // namespace

int dsp_compare_squared_diff_16_sse2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    __m128i acc = _mm_setzero_si128();
    int y = 0;
    // The stride is widened before doubling so that the product is formed in pointer width; it may
    // be negative.
    for (; y + 2 <= h; y += 2, a += 2 * static_cast<ptrdiff_t>(stride), b += 2 * static_cast<ptrdiff_t>(stride)) {
        acc = _mm_add_epi32(acc, squares(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b))));
        acc = _mm_add_epi32(acc, squares(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + stride)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + stride))));
    }
    // An odd h leaves one row, and a and b already point at it: for h = 5 the loop takes rows 0 to
    // 3 and this takes row 4.
    if (y < h)
        acc = _mm_add_epi32(acc, squares(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b))));
    // Lanes 2 and 3 are folded onto 0 and 1, then lane 1 onto lane 0.
    acc = _mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x55));
    return _mm_cvtsi128_si32(acc);
}

// Each row's sum of absolute differences to the row below by psadbw, two
// accumulators to keep the additions off one chain; exact for any h.
int dsp_compare_vertical_abs_intra_16_sse2(MpegVideoState *, const uint8_t *a, const uint8_t *, int stride, int h) {
    // One row has no row below it; returning here also avoids loading from an empty block.
    if (h < 2) return 0;
    const ptrdiff_t s = stride;
    __m128i acc0 = _mm_setzero_si128(), acc1 = acc0;
    __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    int y = 1;
    // On entry to each step, above holds row y - 1 and a points at that same row, so r1 is row y.
    for (; y + 2 <= h; y += 2) {
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + s));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 2 * s));
        acc0 = _mm_add_epi32(acc0, _mm_sad_epu8(above, r1));
        acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(r1, r2));
        above = r2;
        a += 2 * s;
    }
    // An even h has an odd number of row pairs: for h = 16 the loop covers 14 of the 15 and this
    // adds the last.
    if (y < h) acc0 = _mm_add_epi32(acc0, _mm_sad_epu8(above, _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + s))));
    acc0 = _mm_add_epi32(acc0, acc1);
    // psadbw leaves one sum in each 64-bit half, so a single fold is enough.
    return _mm_cvtsi128_si32(_mm_add_epi32(acc0, _mm_unpackhi_epi64(acc0, acc0)));
}

// The row count is ignored because the 8-wide body takes none; the 16-wide form below passes its h
// on.
int dsp_compare_hadamard_8_sse2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int) {
    return hadamard8<magnitude>(a, b, stride);
}
int dsp_compare_hadamard_16_sse2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return hadamard16<magnitude>(a, b, stride, h);
}
int dsp_sum_abs_coefficients_sse2(const int16_t block[64]) { return coefficient_sum<magnitude>(block); }
