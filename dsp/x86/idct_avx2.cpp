// AVX2 members of the fast inverse transform's store and add slots: the
// same sums as the plain routine (rows, then columns, 32-bit integers), the
// rows and the columns each as one pass over eight lanes. The block is
// transposed so the row pass runs across the rows, and back for the columns.
// Built with -mavx2 only: nothing here may be inlined into baseline code.
#include <immintrin.h>

#include "dsp/x86/dsp_x86.h"

namespace {

// 2048 sqrt(2) cos(k pi / 16), as in the plain transform.
constexpr int kW1 = 2841, kW2 = 2676, kW3 = 2408, kW5 = 1609, kW6 = 1108, kW7 = 565;

inline __m128i load8(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Eight vectors of eight 16-bit values: v[i] lane j becomes v[j] lane i.
inline void transpose8x8(__m128i v[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// c0 a + c1 b per lane, exact in 32 bits, for 16-bit a and b.
inline __m256i rotate(__m128i a, __m128i b, int c0, int c1) {
    const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi16(a, b), _mm_unpacklo_epi16(a, b));
    const __m256i weights = _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(c1) << 16) |
                                                               static_cast<uint16_t>(c0)));
    return _mm256_madd_epi16(pairs, weights);
}

// (181 v + 128) >> 8 without a 64-bit product: v = 256 h + l.
inline __m256i times181_over256(__m256i v) {
    const __m256i k = _mm256_set1_epi32(181);
    const __m256i high = _mm256_mullo_epi32(_mm256_srai_epi32(v, 8), k);
    const __m256i low = _mm256_mullo_epi32(_mm256_and_si256(v, _mm256_set1_epi32(255)), k);
    return _mm256_add_epi32(high, _mm256_srai_epi32(_mm256_add_epi32(low, _mm256_set1_epi32(128)), 8));
}

inline __m256i widen(__m128i v) { return _mm256_cvtepi16_epi32(v); }

// The eight results of one pass, each shifted by Shift, in out[0..7].
// Row pass (Column false): x0 = f0 2048 + 128, products unshifted; column
// pass: x0 = f0 256 + 8192, products (+ 4) >> 3.
template <bool Column>
inline void pass(const __m128i f[8], __m256i out[8]) {
    constexpr int shift = Column ? 14 : 8;
    const __m256i four = _mm256_set1_epi32(4);
    auto scaled = [&](__m256i product) {
        return Column ? _mm256_srai_epi32(_mm256_add_epi32(product, four), 3) : product;
    };
    __m256i x0 = _mm256_add_epi32(_mm256_slli_epi32(widen(f[0]), Column ? 8 : 11),
                                  _mm256_set1_epi32(Column ? 8192 : 128));
    __m256i x1 = _mm256_slli_epi32(widen(f[4]), Column ? 8 : 11);
    __m256i x4 = scaled(rotate(f[1], f[7], kW1, kW7));
    __m256i x5 = scaled(rotate(f[1], f[7], kW7, -kW1));
    __m256i x6 = scaled(rotate(f[5], f[3], kW5, kW3));
    __m256i x7 = scaled(rotate(f[5], f[3], kW3, -kW5));
    __m256i x2 = scaled(rotate(f[2], f[6], kW6, -kW2));
    __m256i x3 = scaled(rotate(f[2], f[6], kW2, kW6));
    __m256i x8 = _mm256_add_epi32(x0, x1);
    x0 = _mm256_sub_epi32(x0, x1);
    x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);
    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    x2 = times181_over256(_mm256_add_epi32(x4, x5));
    x4 = times181_over256(_mm256_sub_epi32(x4, x5));
    out[0] = _mm256_srai_epi32(_mm256_add_epi32(x7, x1), shift);
    out[1] = _mm256_srai_epi32(_mm256_add_epi32(x3, x2), shift);
    out[2] = _mm256_srai_epi32(_mm256_add_epi32(x0, x4), shift);
    out[3] = _mm256_srai_epi32(_mm256_add_epi32(x8, x6), shift);
    out[4] = _mm256_srai_epi32(_mm256_sub_epi32(x8, x6), shift);
    out[5] = _mm256_srai_epi32(_mm256_sub_epi32(x0, x4), shift);
    out[6] = _mm256_srai_epi32(_mm256_sub_epi32(x3, x2), shift);
    out[7] = _mm256_srai_epi32(_mm256_sub_epi32(x7, x1), shift);
}

// Two vectors of 32-bit values that fit 16 bits, as 16-bit vectors.
inline void narrow(__m256i a, __m256i b, __m128i &na, __m128i &nb) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    na = _mm256_castsi256_si128(packed);
    nb = _mm256_extracti128_si256(packed, 1);
}

// The transform of block into rows[0..7] (row y of the result in rows[y]),
// which is also written back to the block.
[[gnu::always_inline]] inline void transform(int16_t block[64], __m128i rows[8]) {
    __m128i v[8];
    for (int y = 0; y < 8; y++) v[y] = load8(block + 8 * y);
    transpose8x8(v);  // v[k]: coefficient k of rows 0..7
    __m256i r[8];
    pass<false>(v, r);  // r[x]: result x of rows 0..7, to be kept to 16 bits as the plain rows wrap
    for (int x = 0; x < 8; x++) r[x] = _mm256_srai_epi32(_mm256_slli_epi32(r[x], 16), 16);
    for (int x = 0; x < 8; x += 2) narrow(r[x], r[x + 1], v[x], v[x + 1]);
    transpose8x8(v);  // v[y]: row y's results, columns 0..7
    __m256i c[8];
    pass<true>(v, c);  // c[y]: output row y, columns 0..7 (within 13 bits)
    for (int y = 0; y < 8; y += 2) narrow(c[y], c[y + 1], rows[y], rows[y + 1]);
    for (int y = 0; y < 8; y++) _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * y), rows[y]);
}

}  // namespace

void dsp_idct_fast_store_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    __m128i rows[8];
    transform(block, rows);
    for (int y = 0; y < 8; y += 2) {
        const __m128i packed = _mm_packus_epi16(rows[y], rows[y + 1]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + y * stride), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (y + 1) * stride), _mm_srli_si128(packed, 8));
    }
}

void dsp_idct_fast_add_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    __m128i rows[8];
    transform(block, rows);
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2) {
        uint8_t *row0 = dst + y * stride, *row1 = row0 + stride;
        // The results are within 13 bits: the 16-bit sums are exact.
        const __m128i s0 =
            _mm_add_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row0)), zero), rows[y]);
        const __m128i s1 = _mm_add_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row1)), zero), rows[y + 1]);
        const __m128i packed = _mm_packus_epi16(s0, s1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row0), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row1), _mm_srli_si128(packed, 8));
    }
}
