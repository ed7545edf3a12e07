// The H.263 dequantiser's level loop in 256-bit lanes, sixteen levels a
// step, by the same unsigned 16-bit steps as the 128-bit form.
#include <immintrin.h>

#include "codecs/blockvideo/x86/dequantise_x86.h"

// Replaces each nonzero level in first..end by its magnitude times qmul plus qadd, with the sign
// kept and the result clamped to -2048..2047.
void block_video_dequantise_h263_levels_avx2(int16_t *block, int first, int end, int qmul, int qadd) {
    if (end < first) return;
    const __m256i multiplier = _mm256_set1_epi16(int16_t(qmul)), addend = _mm256_set1_epi16(int16_t(qadd));
    const __m256i cap = _mm256_set1_epi16(1024), limit = _mm256_set1_epi16(2047);
    const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i low = _mm256_set1_epi16(int16_t(first - 1)), high = _mm256_set1_epi16(int16_t(end + 1));
    // Starts on a multiple of 16 and rewrites whole groups, so the block must extend to the end of
    // the last group. With first 1, position 0 is loaded too and the mask puts it back.
    for (int i = first & ~15; i <= end; i += 16) {
        __m256i *p = reinterpret_cast<__m256i *>(block + i);
        const __m256i level = _mm256_loadu_si256(p);
        const __m256i position = _mm256_add_epi16(lanes, _mm256_set1_epi16(int16_t(i)));
        const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi16(position, low), _mm256_cmpgt_epi16(high, position));
        const __m256i negative = _mm256_srai_epi16(level, 15);
        // With the cap, the largest result is 1024 * 63 + 63 = 64575, which still fits unsigned 16
        // bits.
        __m256i v = _mm256_min_epu16(_mm256_abs_epi16(level), cap);
        v = _mm256_add_epi16(_mm256_mullo_epi16(v, multiplier), addend);
        // Without this, a zero level would turn into qadd.
        v = _mm256_andnot_si256(_mm256_cmpeq_epi16(level, _mm256_setzero_si256()), v);
        // 2047 up, 2048 down.
        v = _mm256_min_epu16(v, _mm256_sub_epi16(limit, negative));
        v = _mm256_sign_epi16(v, level);
        _mm256_storeu_si256(p, _mm256_blendv_epi8(level, v, inside));
    }
}
