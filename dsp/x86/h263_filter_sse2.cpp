// SSE2 H.263 loop filter: the MMX members' arithmetic on all eight samples
// along the edge at once, in 16-bit words. The vertical edge's four columns
// are transposed in registers. Equal to the plain filter for every strength
// of the table.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/loop_filters.h"
#include "dsp/x86/dsp_x86.h"

namespace {

inline __m128i magnitude(__m128i x, __m128i sign) { return _mm_sub_epi16(_mm_xor_si128(x, sign), sign); }

// p1, p0, q0, q1 as words; s2 holds twice the strength in every word.
inline void filter8(__m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i s2) {
    const __m128i e = _mm_sub_epi16(p1, q1);
    const __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), e);
    const __m128i sign = _mm_srai_epi16(d, 15);
    const __m128i ad = _mm_srli_epi16(magnitude(d, sign), 3);
    const __m128i ad1 = _mm_sub_epi16(_mm_subs_epu16(s2, ad), _mm_subs_epu16(s2, _mm_add_epi16(ad, ad)));
    const __m128i d1 = magnitude(ad1, sign);
    p0 = _mm_add_epi16(p0, d1);
    q0 = _mm_sub_epi16(q0, d1);
    const __m128i esign = _mm_srai_epi16(e, 15);
    const __m128i ae = _mm_srli_epi16(magnitude(e, esign), 2);
    const __m128i smaller = _mm_sub_epi16(ae, _mm_subs_epu16(ae, _mm_srli_epi16(ad1, 1)));
    const __m128i d2 = magnitude(smaller, esign);
    p1 = _mm_sub_epi16(p1, d2);
    q1 = _mm_add_epi16(q1, d2);
}

inline __m128i twice_strength(int qscale) {
    return _mm_set1_epi16(static_cast<int16_t>(2 * dsp_h263_loop_filter_strength[qscale]));
}

inline __m128i load4(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void store4(uint8_t *p, __m128i v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

}  // namespace

void dsp_h263_deblock_horizontal_sse2(uint8_t *src, int stride, int qscale) {
    const ptrdiff_t s = stride;
    const __m128i zero = _mm_setzero_si128();
    auto row = [&](ptrdiff_t at) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + at)), zero);
    };
    __m128i p1 = row(-2 * s), p0 = row(-s), q0 = row(0), q1 = row(s);
    filter8(p1, p0, q0, q1, twice_strength(qscale));
    const __m128i p = _mm_packus_epi16(p1, p0), q = _mm_packus_epi16(q0, q1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(src - 2 * s), p);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(src - s), _mm_unpackhi_epi64(p, p));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(src), q);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(src + s), _mm_unpackhi_epi64(q, q));
}

void dsp_h263_deblock_vertical_sse2(uint8_t *src, int stride, int qscale) {
    const ptrdiff_t s = stride;
    const __m128i zero = _mm_setzero_si128();
    uint8_t *p = src - 2;
    // Rows of p1 p0 q0 q1 into the columns p1, p0, q0, q1 of eight samples.
    const __m128i a01 = _mm_unpacklo_epi8(load4(p), load4(p + s));
    const __m128i a23 = _mm_unpacklo_epi8(load4(p + 2 * s), load4(p + 3 * s));
    const __m128i a45 = _mm_unpacklo_epi8(load4(p + 4 * s), load4(p + 5 * s));
    const __m128i a67 = _mm_unpacklo_epi8(load4(p + 6 * s), load4(p + 7 * s));
    const __m128i b0 = _mm_unpacklo_epi16(a01, a23), b1 = _mm_unpacklo_epi16(a45, a67);
    const __m128i c0 = _mm_unpacklo_epi32(b0, b1), c1 = _mm_unpackhi_epi32(b0, b1);
    __m128i p1 = _mm_unpacklo_epi8(c0, zero), p0 = _mm_unpackhi_epi8(c0, zero);
    __m128i q0 = _mm_unpacklo_epi8(c1, zero), q1 = _mm_unpackhi_epi8(c1, zero);
    filter8(p1, p0, q0, q1, twice_strength(qscale));
    // And back: p1 p0 and q0 q1 interleaved, then row by row.
    const __m128i pp = _mm_packus_epi16(p1, p0), qq = _mm_packus_epi16(q0, q1);
    const __m128i x = _mm_unpacklo_epi8(pp, _mm_unpackhi_epi64(pp, pp));
    const __m128i y = _mm_unpacklo_epi8(qq, _mm_unpackhi_epi64(qq, qq));
    const __m128i lo = _mm_unpacklo_epi16(x, y), hi = _mm_unpackhi_epi16(x, y);
    store4(p, lo);
    store4(p + s, _mm_shuffle_epi32(lo, 0x55));
    store4(p + 2 * s, _mm_shuffle_epi32(lo, 0xAA));
    store4(p + 3 * s, _mm_shuffle_epi32(lo, 0xFF));
    store4(p + 4 * s, hi);
    store4(p + 5 * s, _mm_shuffle_epi32(hi, 0x55));
    store4(p + 6 * s, _mm_shuffle_epi32(hi, 0xAA));
    store4(p + 7 * s, _mm_shuffle_epi32(hi, 0xFF));
}
