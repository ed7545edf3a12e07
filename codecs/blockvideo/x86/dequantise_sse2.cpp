// The H.263 dequantiser's level loop in 128-bit lanes, eight levels a step,
// positions outside first..end left as they are. Magnitudes above 1024 clamp
// alike for every qmul from 2, so capped there the product and qadd fit in
// unsigned 16 bits; the clamp to -2048..2047 is an unsigned minimum by a
// saturating subtraction.
#include <emmintrin.h>

#include "codecs/blockvideo/x86/dequantise_x86.h"

void block_video_dequantise_h263_levels_sse2(int16_t *block, int first, int end, int qmul, int qadd) {
    if (end < first) return;
    const __m128i multiplier = _mm_set1_epi16(int16_t(qmul)), addend = _mm_set1_epi16(int16_t(qadd));
    const __m128i cap = _mm_set1_epi16(1024), limit = _mm_set1_epi16(2047);
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i low = _mm_set1_epi16(int16_t(first - 1)), high = _mm_set1_epi16(int16_t(end + 1));
    for (int i = first & ~7; i <= end; i += 8) {
        __m128i *p = reinterpret_cast<__m128i *>(block + i);
        const __m128i level = _mm_loadu_si128(p);
        const __m128i position = _mm_add_epi16(lanes, _mm_set1_epi16(int16_t(i)));
        const __m128i inside = _mm_and_si128(_mm_cmpgt_epi16(position, low), _mm_cmpgt_epi16(high, position));
        const __m128i negative = _mm_srai_epi16(level, 15);
        __m128i v = _mm_sub_epi16(_mm_xor_si128(level, negative), negative);
        v = _mm_sub_epi16(v, _mm_subs_epu16(v, cap));
        v = _mm_add_epi16(_mm_mullo_epi16(v, multiplier), addend);
        v = _mm_andnot_si128(_mm_cmpeq_epi16(level, _mm_setzero_si128()), v);
        // 2047 up, 2048 down.
        const __m128i most = _mm_sub_epi16(limit, negative);
        v = _mm_sub_epi16(v, _mm_subs_epu16(v, most));
        v = _mm_sub_epi16(_mm_xor_si128(v, negative), negative);
        _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(inside, v), _mm_andnot_si128(inside, level)));
    }
}
