// SSE2 members of the kit's block transfer, pixel statistics and byte-row
// slots. Built with -msse2 only: nothing here may be inlined into baseline code.
#include <emmintrin.h>

#include <cstddef>

#include "dsp/x86/dsp_x86.h"

// Two rows of eight samples widened in one register.
void dsp_load_block_sse2(int16_t block[64], const uint8_t *src, int stride) {
    // Interleaving with zero puts a zero byte above each sample, so 0xC8 becomes the 16-bit value
    // 200 and never turns negative.
    const __m128i zero = _mm_setzero_si128();
    const ptrdiff_t s = stride;
    for (int y = 0; y < 8; y += 2, src += 2 * s) {
        // The half-register load reads exactly eight bytes, so a block at the right edge of a
        // picture touches nothing beyond its own samples.
        const __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src));
        const __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + s));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * y), _mm_unpacklo_epi8(r0, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * y + 8), _mm_unpacklo_epi8(r1, zero));
    }
}

// Both inputs share one stride. The samples are widened before the subtraction, so a difference
// keeps its sign and full range of -255 to 255: 10 - 200 is stored as -190.
void dsp_subtract_blocks_sse2(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride) {
    const __m128i zero = _mm_setzero_si128();
    const ptrdiff_t s = stride;
    for (int y = 0; y < 8; y++, a += s, b += s) {
        const __m128i x = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a)), zero);
        const __m128i z = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * y), _mm_sub_epi16(x, z));
    }
}

// Two rows of coefficients are packed into one register with unsigned saturation, so -5 is stored
// as 0 and 300 as 255. The low half is row y and the high half, shifted down by eight bytes, is
// row y + 1.
void dsp_store_block_clamped_sse2(const int16_t block[64], uint8_t *dst, int stride) {
    for (int y = 0; y < 8; y += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y + 8));
        const __m128i packed = _mm_packus_epi16(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + y * stride), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (y + 1) * stride), _mm_srli_si128(packed, 8));
    }
}

// Adds a signed residual to the samples already in dst and writes the clamped sums back. Only the
// eight bytes of each row are loaded and stored, so neighbouring samples stay as they are.
void dsp_add_block_clamped_sse2(const int16_t block[64], uint8_t *dst, int stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2) {
        uint8_t *row0 = dst + y * stride, *row1 = row0 + stride;
        const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row0)), zero);
        const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row1)), zero);
        // Saturating adds: the sum is clamped to 16 bits before the byte
        // clamp, which gives the same bytes as the exact sum.
        const __m128i s0 = _mm_adds_epi16(p0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y)));
        // With a sample of 200 and a residual of 32767 the sum stops at 32767 and packs to 255; a
        // wrapping add would give -32569 and pack to 0.
        const __m128i s1 = _mm_adds_epi16(p1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y + 8)));
        const __m128i packed = _mm_packus_epi16(s0, s1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row0), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row1), _mm_srli_si128(packed, 8));
    }
}

// psadbw against zero adds up the bytes of each register half, leaving two partial sums in the
// 64-bit lanes that are joined after the last row.
int dsp_pixel_sum_16x16_sse2(const uint8_t *src, int stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int y = 0; y < 16; y++, src += stride)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)), zero));
    // Each half covers 128 samples and is at most 32640, so the low 32 bits of each lane hold it
    // whole and the total cannot exceed 65280.
    return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
}

// psadbw against the mean in every byte is the deviation of a row.
int dsp_pixel_deviation_16x16_sse2(const uint8_t *src, int stride, int mean) {
    // Only the low byte of mean is used, so it has to lie in 0 to 255. The cast to char keeps the
    // bit pattern, and psadbw reads it as unsigned.
    const __m128i m = _mm_set1_epi8(static_cast<char>(mean));
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 16; y++, src += stride)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)), m));
    return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
}

// Sums the squared samples. Multiplying a widened register by itself with pmaddwd squares eight
// samples and adds them in adjacent pairs, giving four 32-bit partial sums.
int dsp_pixel_energy_16x16_sse2(const uint8_t *src, int stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int y = 0; y < 16; y++, src += stride) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i lo = _mm_unpacklo_epi8(p, zero), hi = _mm_unpackhi_epi8(p, zero);
        // A row adds four squares to each lane, at most 260100, and the whole block at most 256 *
        // 65025 = 16646400, so 32-bit lanes and the int result cannot overflow.
        sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    // Folds the four lanes: after this step lanes 0 and 1 hold a + c and b + d, and the next step
    // brings the full sum into lane 0.
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
    return _mm_cvtsi128_si32(sum);
}

// The byte rows: 32 bytes a pass with both loads ahead of the stores.
void dsp_add_byte_rows_sse2(uint8_t *dst, const uint8_t *src, int n) {
    // The index i runs on through all three loops: n = 55 takes one pass of 32, one of 16 and
    // seven single bytes. With n at zero or below nothing is touched.
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_add_epi8(a0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), _mm_add_epi8(a1, b1));
    }
    // Fewer than 32 bytes are left here, so this loop runs once at most.
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_add_epi8(a, b));
    }
    // The cast wraps modulo 256 as paddb does (200 + 100 gives 44), so a byte's result does not
    // depend on which loop handles it.
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
}

// Differences wrap modulo 256, so 10 - 20 gives 246, and adding 20 back with wrapping restores 10.
// Each pass loads before it stores, so dst may be the same row as a or b, though not a partly
// overlapping one.
void dsp_subtract_byte_rows_sse2(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i + 16));
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_sub_epi8(x0, y0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), _mm_sub_epi8(x1, y1));
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_sub_epi8(x, y));
    }
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(a[i] - b[i]);
}

// Every prediction depends only on the input rows, so sixteen are formed at
// once: left and above-left are the rows shifted by one sample.
void dsp_subtract_median_prediction_sse2(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                         int *left_above) {
    // The carried values are cut to a byte first; for n at zero or below these masked values are
    // all that is written back.
    int l = *left & 0xFF, tl = *left_above & 0xFF;
    int i = 0;
    if (n > 0) {
        const int t = above[0];
        // The prediction is the median of left, above and the gradient l + t - tl modulo 256. With
        // l = 100, t = 120, tl = 90 the gradient is 130, m is 120 and the prediction is 120. With
        // l = 200, t = 100, tl = 20 the gradient wraps from 280 to 24 and the prediction is 100.
        const int lo = l < t ? l : t, hi = l < t ? t : l, g = (l + t - tl) & 0xFF;
        const int m = hi < g ? hi : g;
        dst[0] = static_cast<uint8_t>(cur[0] - (lo > m ? lo : m));
        i = 1;
    }
    // Starting at 1 keeps the loads at i - 1 inside the rows. The left samples are read from cur
    // after earlier results were stored, so dst must not overlap cur or above.
    for (; i + 16 <= n; i += 16) {
        const __m128i lv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + i - 1));
        const __m128i tlv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(above + i - 1));
        const __m128i tv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(above + i));
        const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + i));
        const __m128i g = _mm_sub_epi8(_mm_add_epi8(lv, tv), tlv);
        const __m128i lo = _mm_min_epu8(lv, tv), hi = _mm_max_epu8(lv, tv);
        // As lo <= hi, clamping the gradient into that range yields the median without a branch.
        const __m128i p = _mm_max_epu8(lo, _mm_min_epu8(hi, g));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_sub_epi8(cv, p));
    }
    // At most 15 elements remain: for n = 20, element 0 stands alone, 1 to 16 go through the
    // registers and 17 to 19 come here.
    for (; i < n; i++) {
        const int lp = cur[i - 1], t = above[i], tlp = above[i - 1];
        const int lo = lp < t ? lp : t, hi = lp < t ? t : lp, g = (lp + t - tlp) & 0xFF;
        const int m = hi < g ? hi : g;
        dst[i] = static_cast<uint8_t>(cur[i] - (lo > m ? lo : m));
    }
    // The last input samples, not residuals, are carried out, so a row split over several calls
    // gives the same bytes as one call.
    if (n > 0) {
        l = cur[n - 1];
        tl = above[n - 1];
    }
    *left = l;
    *left_above = tl;
}
