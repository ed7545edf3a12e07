// SSE2 half-sample members, equal to the plain routines for every input.
// A 16-wide row is one register (8-wide the low half); the byte average
// rounds up, and the truncating one subtracts the odd bit of a ^ b from it.
// The diagonal keeps each source row's pair sums in 16-bit words for the next
// output row. Any h >= 0; no alignment needed.
#include <emmintrin.h>

#include <cstddef>

#include "dsp/x86/half_pel_x86.h"

namespace {

template <int W>
inline __m128i load(const uint8_t *p) {
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

template <int W>
inline void store(uint8_t *p, __m128i v) {
    if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

template <bool Down>
inline __m128i average(__m128i a, __m128i b, __m128i ones) {
    const __m128i up = _mm_avg_epu8(a, b);
    if constexpr (Down)
        return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), ones));
    else
        return up;
}

// The pair sums s[x] + s[x+1] of one row, as words (lo: columns 0-7, hi: 8-15).
struct Sums {
    __m128i lo, hi;
};
template <int W>
inline Sums pair_sums(const uint8_t *s) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load<W>(s), b = load<W>(s + 1);
    Sums r;
    r.lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    if constexpr (W == 16)
        r.hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    else
        r.hi = zero;
    return r;
}

// Kind: 0 store, 1 truncating store, 2 blend, 3 truncating blend (the blend
// into dst always rounds up).
template <int W, int P, int Kind>
void half_pel(uint8_t *dst, const uint8_t *src, int stride, int h) {
    constexpr bool down = Kind & 1, blend = Kind >= 2;
    const ptrdiff_t st = stride;
    const __m128i ones = _mm_set1_epi8(1);
    auto put = [&](uint8_t *d, __m128i v) { store<W>(d, blend ? _mm_avg_epu8(v, load<W>(d)) : v); };
    // Two rows a pass: the loads of the second row do not wait for the
    // first row's store.
    if constexpr (P == 0) {
        int y = 0;
        for (; y + 2 <= h; y += 2, dst += 2 * st, src += 2 * st) {
            const __m128i r0 = load<W>(src), r1 = load<W>(src + st);
            put(dst, r0);
            put(dst + st, r1);
        }
        if (y < h) put(dst, load<W>(src));
    } else if constexpr (P == 1) {
        int y = 0;
        for (; y + 2 <= h; y += 2, dst += 2 * st, src += 2 * st) {
            const __m128i r0 = average<down>(load<W>(src), load<W>(src + 1), ones);
            const __m128i r1 = average<down>(load<W>(src + st), load<W>(src + st + 1), ones);
            put(dst, r0);
            put(dst + st, r1);
        }
        if (y < h) put(dst, average<down>(load<W>(src), load<W>(src + 1), ones));
    } else if constexpr (P == 2) {
        __m128i above = load<W>(src);
        int y = 0;
        for (; y + 2 <= h; y += 2, dst += 2 * st, src += 2 * st) {
            const __m128i r1 = load<W>(src + st), r2 = load<W>(src + 2 * st);
            const __m128i v0 = average<down>(above, r1, ones), v1 = average<down>(r1, r2, ones);
            put(dst, v0);
            put(dst + st, v1);
            above = r2;
        }
        if (y < h) put(dst, average<down>(above, load<W>(src + st), ones));
    } else {
        const __m128i rounding = _mm_set1_epi16(down ? 1 : 2);
        Sums above = pair_sums<W>(src);
        for (int y = 0; y < h; y++, dst += st) {
            src += st;
            const Sums below = pair_sums<W>(src);
            const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(above.lo, below.lo), rounding), 2);
            __m128i hi = lo;
            if constexpr (W == 16)
                hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(above.hi, below.hi), rounding), 2);
            put(dst, _mm_packus_epi16(lo, hi));
            above = below;
        }
    }
}

}  // namespace

template <int W, int P>
void dsp_half_pel_store_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 0>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_store_truncating_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 1>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_blend_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 2>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_blend_truncating_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 3>(dst, src, stride, h);
}

#define INSTANTIATE(name)                                                                                 \
    template void name<16, 0>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<16, 1>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<16, 2>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<16, 3>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<8, 0>(uint8_t *, const uint8_t *, int, int);                                       \
    template void name<8, 1>(uint8_t *, const uint8_t *, int, int);                                       \
    template void name<8, 2>(uint8_t *, const uint8_t *, int, int);                                       \
    template void name<8, 3>(uint8_t *, const uint8_t *, int, int);
INSTANTIATE(dsp_half_pel_store_sse2)
INSTANTIATE(dsp_half_pel_store_truncating_sse2)
INSTANTIATE(dsp_half_pel_blend_sse2)
INSTANTIATE(dsp_half_pel_blend_truncating_sse2)
