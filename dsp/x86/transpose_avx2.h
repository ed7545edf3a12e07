// The 8x8 transpose of 32-bit lanes the AVX2 transforms share. Include only
// from files built with -mavx2.
#pragma once

#include <immintrin.h>

// v[i] lane j becomes v[j] lane i.
inline void transpose8x8_epi32_avx2(__m256i v[8]) {
    // The AVX2 unpacks work within each 128-bit half, so lanes 0-3 and 4-7 stay apart: a0 holds
    // v0[0] v1[0] v0[1] v1[1], then the same for lanes 4 and 5.
    const __m256i a0 = _mm256_unpacklo_epi32(v[0], v[1]), a1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(v[2], v[3]), a3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i a4 = _mm256_unpacklo_epi32(v[4], v[5]), a5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i a6 = _mm256_unpacklo_epi32(v[6], v[7]), a7 = _mm256_unpackhi_epi32(v[6], v[7]);
    // Each b now has four rows of column k in its low half and of column k + 4 in its high half:
    // b0 has columns 0 and 4 of rows 0-3, b4 those of rows 4-7.
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
    // 0x20 joins the two low halves, giving columns 0-3; all inputs are already in locals, so
    // overwriting v is harmless.
    v[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
    v[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
    v[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
    v[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
    // 0x31 joins the high halves, giving columns 4-7.
    v[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
    v[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
    v[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
    v[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
}
