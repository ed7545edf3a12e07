// SSSE3 chroma eighth-sample members of width 8: each row's samples and
// their right-hand neighbours interleaved as byte pairs, so one pmaddubsw
// applies two weights at once; a row serves the output rows on both sides of
// it. The pair form runs Cb and Cr in one register (one pack for both).
// Positions on a sample row or column read only the samples the plain routine
// reads.
#include <tmmintrin.h>

#include "dsp/x86/x86_families.h"

namespace {

inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
inline void store8(uint8_t *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }

// Two weights as the signed byte pairs pmaddubsw takes (each at most 64).
inline __m128i weight_pair(int a, int b) { return _mm_set1_epi16(static_cast<short>((b << 8) | a)); }

// Rows of Planes planes at offset o packed into the low (and high) 8 bytes.
template <int Planes>
inline void put(uint8_t *const *dst, ptrdiff_t o, __m128i lo, __m128i hi, bool blend) {
    __m128i v = _mm_packus_epi16(lo, hi);
    if (blend) {
        __m128i d = load8(dst[0] + o);
        if constexpr (Planes == 2) d = _mm_unpacklo_epi64(d, load8(dst[1] + o));
        v = _mm_avg_epu8(v, d);
    }
    store8(dst[0] + o, v);
    if constexpr (Planes == 2) store8(dst[1] + o, _mm_unpackhi_epi64(v, v));
}

template <bool Blend, int Planes>
void eighth8(uint8_t *const *dst, const uint8_t *const *src, int stride, int h, int x, int y) {
    const __m128i zero = _mm_setzero_si128();
    ptrdiff_t o = 0;
    // Byte pairs of plane k at offset a with the samples at offset a + step.
    auto pairs = [&](int k, ptrdiff_t a, ptrdiff_t step) {
        return _mm_unpacklo_epi8(load8(src[k] + a), load8(src[k] + a + step));
    };
    if (x && y) {
        const __m128i top = weight_pair((8 - x) * (8 - y), x * (8 - y)), bottom = weight_pair((8 - x) * y, x * y);
        const __m128i r32 = _mm_set1_epi16(32);
        __m128i a[Planes];
        for (int k = 0; k < Planes; k++) a[k] = pairs(k, 0, 1);
        for (int j = 0; j < h; j++, o += stride) {
            __m128i v[2] = {zero, zero};
            for (int k = 0; k < Planes; k++) {
                const __m128i c = pairs(k, o + stride, 1);
                const __m128i s = _mm_add_epi16(_mm_maddubs_epi16(a[k], top), _mm_maddubs_epi16(c, bottom));
                v[k] = _mm_srli_epi16(_mm_add_epi16(s, r32), 6);
                a[k] = c;
            }
            put<Planes>(dst, o, v[0], v[1], Blend);
        }
    } else if (x || y) {
        // One weight pair across the row (x) or down the column (y).
        const int f = x ? x : y;
        const ptrdiff_t step = x ? 1 : stride;
        const __m128i w = weight_pair(8 - f, f), r4 = _mm_set1_epi16(4);
        for (int j = 0; j < h; j++, o += stride) {
            __m128i v[2] = {zero, zero};
            for (int k = 0; k < Planes; k++)
                v[k] = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(pairs(k, o, step), w), r4), 3);
            put<Planes>(dst, o, v[0], v[1], Blend);
        }
    } else {
        for (int j = 0; j < h; j++, o += stride) {
            __m128i v[2] = {zero, zero};
            for (int k = 0; k < Planes; k++) v[k] = _mm_unpacklo_epi8(load8(src[k] + o), zero);
            put<Planes>(dst, o, v[0], v[1], Blend);
        }
    }
}

}  // namespace

void dsp_chroma_eighth_store8_ssse3(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    uint8_t *const d[1] = {dst};
    const uint8_t *const s[1] = {src};
    eighth8<false, 1>(d, s, stride, h, x, y);
}
void dsp_chroma_eighth_blend8_ssse3(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    uint8_t *const d[1] = {dst};
    const uint8_t *const s[1] = {src};
    eighth8<true, 1>(d, s, stride, h, x, y);
}
void dsp_chroma_eighth_pair_store8_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                         const uint8_t *src_cr, int stride, int h, int x, int y) {
    uint8_t *const d[2] = {dst_cb, dst_cr};
    const uint8_t *const s[2] = {src_cb, src_cr};
    eighth8<false, 2>(d, s, stride, h, x, y);
}
void dsp_chroma_eighth_pair_blend8_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                         const uint8_t *src_cr, int stride, int h, int x, int y) {
    uint8_t *const d[2] = {dst_cb, dst_cr};
    const uint8_t *const s[2] = {src_cb, src_cr};
    eighth8<true, 2>(d, s, stride, h, x, y);
}
