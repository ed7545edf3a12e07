// The significance test of every coefficient of a block in 256-bit lanes:
// 32 x 32 -> 64-bit products and the one unsigned comparison of the plain
// test, made signed by flipping the top bits.
#include <immintrin.h>

#include <cstring>

#include "codecs/blockvideo/x86/quantise_x86.h"

bool block_video_any_significant_avx2(const int16_t block[64], const int32_t table[64], int start,
                                      int64_t threshold) {
    const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
    const __m256i add = _mm256_set1_epi64x(threshold);
    const __m256i limit = _mm256_xor_si256(_mm256_set1_epi64x(int64_t(uint64_t(threshold) * 2)), flip);
    __m256i any = _mm256_setzero_si256();
    for (int j = 0; j < 64; j += 8) {
        const __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j)));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table + j));
        const __m256i even = _mm256_mul_epi32(x, t);
        const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(t, 32));
        __m256i e = _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_add_epi64(even, add), flip), limit);
        const __m256i o = _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_add_epi64(odd, add), flip), limit);
        // The intra DC (coefficient 0, the first even lane) is not the quantisers' to judge.
        if (j == 0 && start) e = _mm256_and_si256(e, _mm256_set_epi64x(-1, -1, -1, 0));
        any = _mm256_or_si256(any, _mm256_or_si256(e, o));
    }
    return !_mm256_testz_si256(any, any);
}

namespace {

// The levels where every product and the bias stay inside 31 bits: sixteen
// coefficients a step in 32-bit lanes, the levels shifted arithmetically (a
// negative bias larger than the product leaves a negative level, which the
// unsigned pack makes 0), significant where the level is not 0.
int quantise_levels_32(int16_t block[64], const int32_t table[64], const uint8_t rank[64], int start, int64_t bias,
                       int64_t *levels_or) {
    const __m256i add = _mm256_set1_epi32(int32_t(bias));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi16(1);
    const int16_t dc = block[0];
    // The intra DC (lane 0 of the first step) is not the quantiser's.
    const __m256i keep_first = _mm256_setr_epi16(start ? 0 : -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                 -1, -1);
    __m256i any = zero, top = zero;
    for (int j = 0; j < 64; j += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + j));
        __m256i x = _mm256_abs_epi16(c);
        if (j == 0) x = _mm256_and_si256(x, keep_first);
        const __m256i *t = reinterpret_cast<const __m256i *>(table + j);
        const __m256i low = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)), _mm256_loadu_si256(t));
        const __m256i high =
            _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)), _mm256_loadu_si256(t + 1));
        const __m256i level = _mm256_permute4x64_epi64(
            _mm256_packus_epi32(_mm256_srai_epi32(_mm256_add_epi32(low, add), 22),
                                _mm256_srai_epi32(_mm256_add_epi32(high, add), 22)),
            0xD8);
        any = _mm256_or_si256(any, level);
        const __m256i ranks = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rank + j)));
        top = _mm256_max_epu16(top, _mm256_and_si256(_mm256_cmpgt_epi16(level, zero), _mm256_add_epi16(ranks, one)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(block + j), _mm256_sign_epi16(level, c));
    }
    if (start) block[0] = dc;
    // The largest rank + 1: the least of the complements.
    const __m128i m = _mm_max_epu16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    const int last = int(uint16_t(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(m, _mm_set1_epi16(-1)))))) - 1;
    __m128i o = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0x4E));
    o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0xB1));
    o = _mm_or_si128(o, _mm_srli_epi32(o, 16));
    *levels_or = int64_t(uint16_t(_mm_cvtsi128_si32(o)));
    return last > start - 1 ? last : start - 1;
}

}  // namespace

// Eight coefficients a step: magnitudes times reciprocals as 32 x 32 ->
// 64-bit products in the even and odd lanes, the levels back in 32-bit
// lanes (below 2^25 for the biases taken), cut to 16 bits as the plain
// routine's cast cuts them and signed again. The last index is the largest
// rank + 1 among the significant lanes. A first look at the largest
// magnitude and reciprocal settles the blocks that quantise to nothing, and
// those whose products all fit 32-bit lanes.
int block_video_quantise_levels_avx2(int16_t block[64], const int32_t table[64], const uint8_t rank[64], int start,
                                     int64_t bias, int64_t *levels_or) {
    const __m256i threshold = _mm256_set1_epi64x((int64_t{1} << 22) - 1 - bias);
    const __m256i add = _mm256_set1_epi64x(bias);
    const __m256i low_halves = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5,
                                                8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i one = _mm256_set1_epi32(1);
    const int16_t dc = block[0];
    // The largest magnitude times the largest reciprocal: where even that
    // rounds to nothing (most residual blocks), so does every coefficient.
    {
        const __m256i *c = reinterpret_cast<const __m256i *>(block);
        __m256i first = _mm256_loadu_si256(c);
        if (start) first = _mm256_insert_epi16(first, 0, 0);  // the intra DC is not the quantiser's
        __m256i m = _mm256_max_epu16(_mm256_abs_epi16(first), _mm256_abs_epi16(_mm256_loadu_si256(c + 1)));
        m = _mm256_max_epu16(m, _mm256_max_epu16(_mm256_abs_epi16(_mm256_loadu_si256(c + 2)),
                                                 _mm256_abs_epi16(_mm256_loadu_si256(c + 3))));
        const __m256i *r = reinterpret_cast<const __m256i *>(table);
        __m256i t = _mm256_max_epi32(_mm256_max_epi32(_mm256_loadu_si256(r), _mm256_loadu_si256(r + 1)),
                                     _mm256_max_epi32(_mm256_loadu_si256(r + 2), _mm256_loadu_si256(r + 3)));
        t = _mm256_max_epi32(t, _mm256_max_epi32(_mm256_max_epi32(_mm256_loadu_si256(r + 4), _mm256_loadu_si256(r + 5)),
                                                 _mm256_max_epi32(_mm256_loadu_si256(r + 6), _mm256_loadu_si256(r + 7))));
        __m128i m8 = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
        m8 = _mm_max_epu16(m8, _mm_shuffle_epi32(m8, 0x4E));
        m8 = _mm_max_epu16(m8, _mm_shuffle_epi32(m8, 0xB1));
        m8 = _mm_max_epu16(m8, _mm_shufflelo_epi16(m8, 0xB1));
        __m128i t4 = _mm_max_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
        t4 = _mm_max_epi32(t4, _mm_shuffle_epi32(t4, 0x4E));
        t4 = _mm_max_epi32(t4, _mm_shuffle_epi32(t4, 0xB1));
        const int64_t largest = int64_t(_mm_extract_epi16(m8, 0)) * _mm_cvtsi128_si32(t4);
        if (largest + bias < (int64_t{1} << 22)) {
            std::memset(block + start, 0, sizeof(int16_t) * size_t(64 - start));
            *levels_or = 0;
            return start - 1;
        }
        if (largest + (bias > 0 ? bias : 0) < (int64_t{1} << 31))
            return quantise_levels_32(block, table, rank, start, bias, levels_or);
    }
    __m256i any = _mm256_setzero_si256(), top = _mm256_setzero_si256();
    // The intra DC (lane 0 of the first step) is not the quantiser's.
    __m256i keep = _mm256_setr_epi32(start ? 0 : -1, -1, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < 64; j += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j));
        const __m256i x = _mm256_cvtepu16_epi32(_mm_abs_epi16(c));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table + j));
        const __m256i even = _mm256_mul_epu32(x, t);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(t, 32));
        const __m256i significant =
            _mm256_and_si256(keep, _mm256_blend_epi32(_mm256_cmpgt_epi64(even, threshold),
                                                      _mm256_cmpgt_epi64(odd, threshold), 0xAA));
        const __m256i level_even = _mm256_srli_epi64(_mm256_add_epi64(even, add), 22);
        const __m256i level_odd = _mm256_srli_epi64(_mm256_add_epi64(odd, add), 22);
        const __m256i level =
            _mm256_and_si256(significant, _mm256_blend_epi32(level_even, _mm256_slli_epi64(level_odd, 32), 0xAA));
        any = _mm256_or_si256(any, level);
        const __m256i ranks = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rank + j)));
        top = _mm256_max_epu32(top, _mm256_and_si256(significant, _mm256_add_epi32(ranks, one)));
        const __m256i cut = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(level, low_halves), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + j), _mm_sign_epi16(_mm256_castsi256_si128(cut), c));
        keep = _mm256_set1_epi32(-1);
    }
    if (start) block[0] = dc;
    __m128i m = _mm_max_epu32(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
    __m128i o = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0x4E));
    o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0xB1));
    *levels_or = int64_t(uint32_t(_mm_cvtsi128_si32(o)));
    const int last = _mm_cvtsi128_si32(m) - 1;
    return last > start - 1 ? last : start - 1;
}
