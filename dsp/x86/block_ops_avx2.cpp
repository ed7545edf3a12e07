// AVX2 members of the kit's byte-row slots. Built with -mavx2: nothing here
// may be inlined into baseline code.
#include <immintrin.h>

#include "dsp/x86/dsp_x86.h"

void dsp_add_byte_rows_avx2(uint8_t *dst, const uint8_t *src, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_add_epi8(a, b));
    }
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
}

void dsp_subtract_byte_rows_avx2(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_sub_epi8(x, y));
    }
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(a[i] - b[i]);
}

int dsp_pixel_sum_16x16_avx2(const uint8_t *src, int stride) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum = zero;
    for (int y = 0; y < 16; y += 2, src += 2 * stride) {
        const __m256i rows =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + stride)), 1);
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(rows, zero));
    }
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return _mm_cvtsi128_si32(half) + _mm_cvtsi128_si32(_mm_srli_si128(half, 8));
}

// Each row widened to sixteen 16-bit lanes and squared pairwise by pmaddwd.
int dsp_pixel_energy_16x16_avx2(const uint8_t *src, int stride) {
    __m256i sum = _mm256_setzero_si256();
    for (int y = 0; y < 16; y++, src += stride) {
        const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p, p));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_srli_si128(half, 8));
    half = _mm_add_epi32(half, _mm_srli_si128(half, 4));
    return _mm_cvtsi128_si32(half);
}

// The differences of a row in sixteen 16-bit lanes, squared pairwise by
// pmaddwd; exact for any h (at most 16 x 255^2 a row).
int dsp_compare_squared_diff_16_avx2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    __m256i sum = _mm256_setzero_si256();
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a))),
                                           _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b))));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(d, d));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_srli_si128(half, 8));
    half = _mm_add_epi32(half, _mm_srli_si128(half, 4));
    return _mm_cvtsi128_si32(half);
}

// Two rows of eight a step: both rows of each side in one 128-bit register,
// widened to sixteen 16-bit lanes.
void dsp_subtract_blocks_avx2(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride) {
    const ptrdiff_t s = stride;
    const auto pair = [s](const uint8_t *p) {
        const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        return _mm256_cvtepu8_epi16(_mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double *>(p + s))));
    };
    for (int y = 0; y < 8; y += 2)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(block + 8 * y),
                            _mm256_sub_epi16(pair(a + y * s), pair(b + y * s)));
}
