// Half-sample prediction of 16- and 8-wide blocks in 128-bit lanes: byte
// averages that round up (pavgb), less the odd bit where the form rounds
// down, and the centre position in 16-bit sums; the same bytes as the plain
// routines.
#include <emmintrin.h>

#include "dsp/x86/motion_compare_x86.h"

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
inline __m128i average(__m128i a, __m128i b) {
    const __m128i up = _mm_avg_epu8(a, b);
    if constexpr (Down) return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    return up;
}

// (a + b + c + d + 2 - Down) >> 2 per byte, exact in 16-bit lanes.
template <bool Down>
inline __m128i centre(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(Down ? 1 : 2);
    auto half = [&](auto unpack) {
        __m128i s = _mm_add_epi16(unpack(a, zero), unpack(b, zero));
        s = _mm_add_epi16(s, _mm_add_epi16(unpack(c, zero), unpack(d, zero)));
        return _mm_srli_epi16(_mm_add_epi16(s, round), 2);
    };
    const __m128i lo = half([](__m128i x, __m128i z) { return _mm_unpacklo_epi8(x, z); });
    const __m128i hi = half([](__m128i x, __m128i z) { return _mm_unpackhi_epi8(x, z); });
    return _mm_packus_epi16(lo, hi);
}

template <int W, int Pos, bool Down, bool Blend>
void half_pel(uint8_t *dst, const uint8_t *src, int stride, int h) {
    for (int j = 0; j < h; j++, dst += stride, src += stride) {
        __m128i v;
        if constexpr (Pos == 1)
            v = average<Down>(load<W>(src), load<W>(src + 1));
        else if constexpr (Pos == 2)
            v = average<Down>(load<W>(src), load<W>(src + stride));
        else
            v = centre<Down>(load<W>(src), load<W>(src + 1), load<W>(src + stride), load<W>(src + stride + 1));
        if constexpr (Blend) v = _mm_avg_epu8(load<W>(dst), v);
        store<W>(dst, v);
    }
}

template <int W, bool Down, bool Blend>
void fill(RowPredictionRoutine (&row)[4]) {
    row[1] = half_pel<W, 1, Down, Blend>;
    row[2] = half_pel<W, 2, Down, Blend>;
    row[3] = half_pel<W, 3, Down, Blend>;
}

}  // namespace

void dsp_half_pel_fill_sse2(RowPredictionRoutine (&row)[4], int width_index, bool down, bool blend) {
    const int form = (width_index ? 4 : 0) + (down ? 2 : 0) + (blend ? 1 : 0);
    switch (form) {
    case 0: fill<16, false, false>(row); break;
    case 1: fill<16, false, true>(row); break;
    case 2: fill<16, true, false>(row); break;
    case 3: fill<16, true, true>(row); break;
    case 4: fill<8, false, false>(row); break;
    case 5: fill<8, false, true>(row); break;
    case 6: fill<8, true, false>(row); break;
    default: fill<8, true, true>(row); break;
    }
}
