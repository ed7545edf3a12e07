// The 8x8 Hadamard transform of a difference and the saturating magnitude
// sums in 128-bit registers, shared by the SSE2 and SSSE3 members; the
// magnitude is the routine Abs (the signed maximum of x and -x, or pabsw).
// Included by the two member files only, each built for its instruction set.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace {

inline void butterfly(__m128i &x, __m128i &y) {
    const __m128i s = _mm_add_epi16(x, y);
    y = _mm_sub_epi16(y, x);
    x = s;
}

inline void stages(__m128i r[8]) {
    for (int d = 1; d < 8; d <<= 1)
        for (int i = 0; i < 8; i++)
            if (!(i & d)) butterfly(r[i], r[i + d]);
}

inline void transpose8(__m128i r[8]) {
    __m128i a[8], b[8];
    for (int i = 0; i < 4; i++) {
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 2; k++) {
            b[4 * i + k] = _mm_unpacklo_epi32(a[4 * i + k], a[4 * i + k + 2]);
            b[4 * i + k + 2] = _mm_unpackhi_epi32(a[4 * i + k], a[4 * i + k + 2]);
        }
    r[0] = _mm_unpacklo_epi64(b[0], b[4]);
    r[1] = _mm_unpackhi_epi64(b[0], b[4]);
    r[2] = _mm_unpacklo_epi64(b[2], b[6]);
    r[3] = _mm_unpackhi_epi64(b[2], b[6]);
    r[4] = _mm_unpacklo_epi64(b[1], b[5]);
    r[5] = _mm_unpackhi_epi64(b[1], b[5]);
    r[6] = _mm_unpacklo_epi64(b[3], b[7]);
    r[7] = _mm_unpackhi_epi64(b[3], b[7]);
}

// min(total, 65535) of the 8 word lanes, by saturating folds.
inline int fold(__m128i acc) {
    acc = _mm_adds_epu16(acc, _mm_unpackhi_epi64(acc, acc));
    acc = _mm_adds_epu16(acc, _mm_shufflelo_epi16(acc, 0x4E));
    acc = _mm_adds_epu16(acc, _mm_shufflelo_epi16(acc, 0xB1));
    return _mm_cvtsi128_si32(acc) & 0xFFFF;
}

template <__m128i (*Abs)(__m128i)>
int hadamard8(const uint8_t *a, const uint8_t *b, int stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i r[8];
    for (int y = 0; y < 8; y++, a += stride, b += stride)
        r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a)), zero),
                             _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)), zero));
    stages(r);
    transpose8(r);
    stages(r);
    __m128i acc = zero;
    for (int i = 0; i < 8; i++) acc = _mm_adds_epu16(acc, Abs(r[i]));
    return fold(acc);
}

template <__m128i (*Abs)(__m128i)>
int hadamard16(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int score = hadamard8<Abs>(a, b, stride) + hadamard8<Abs>(a + 8, b + 8, stride);
    if (h == 16) {
        const ptrdiff_t down = 8 * static_cast<ptrdiff_t>(stride);
        score += hadamard8<Abs>(a + down, b + down, stride) + hadamard8<Abs>(a + down + 8, b + down + 8, stride);
    }
    return score;
}

template <__m128i (*Abs)(__m128i)>
int coefficient_sum(const int16_t *block) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8)
        acc = _mm_adds_epu16(acc, Abs(_mm_load_si128(reinterpret_cast<const __m128i *>(block + i))));
    return fold(acc);
}

}  // namespace
