// SSE2 member of the biased float-to-sample conversion. It keeps the plain
// routine's convention: inputs biased so that 385.0 is silence and one step is
// 2^-15, read by their bit patterns, so every member gives the same samples.
#include <emmintrin.h>

#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"

void dsp_biased_floats_to_samples_sse2(int16_t *dst, const float *src, int n) {
    // Pattern w of a float at or above 0: sample = w - pattern(385.0), held
    // to 16 bits; the window [384, 386) gives the exact value. Negative
    // floats count as 0 first, so the subtraction never wraps.
    const __m128i centre = _mm_set1_epi32(0x43C08000);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i a = _mm_castps_si128(_mm_loadu_ps(src + i));
        __m128i b = _mm_castps_si128(_mm_loadu_ps(src + i + 4));
        a = _mm_andnot_si128(_mm_srai_epi32(a, 31), a);
        b = _mm_andnot_si128(_mm_srai_epi32(b, 31), b);
        a = _mm_sub_epi32(a, centre);
        b = _mm_sub_epi32(b, centre);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(a, b));
    }
    if (i < n) dsp_biased_floats_to_samples(dst + i, src + i, n - i);
}
