// Inverse 8x8 DCTs, in place on 64 coefficients; the store forms write the
// result to an 8x8 block of samples clamped to 0..255, the add forms add it
// to the samples with clamping. Both leave the transform's output in the block.
// Coefficients are at the orthonormal scale (the DC of a flat block of value p
// is 8 p); results are saturated to 16 bits.
#pragma once

#include <cstdint>

// Accurate transform (within the IEEE 1180-1990 limits), natural order.
void idct_default(int16_t block[64]);
void idct_default_store(uint8_t *dst, int stride, int16_t block[64]);
void idct_default_add(uint8_t *dst, int stride, int16_t block[64]);

// Fast 32-bit integer transform (within the IEEE 1180-1990 limits), natural
// order, results limited to -256..255: the default of MPEG-1/2 video.
void idct_fast(int16_t block[64]);
void idct_fast_store(uint8_t *dst, int stride, int16_t block[64]);
void idct_fast_add(uint8_t *dst, int stride, int16_t block[64]);

// Integer transform reading its coefficients in IdctPermutation.AltOrder:
// within each row, stored positions 0..7 hold columns 0, 2, 4, 6, 1, 3, 5, 7.
// The output is in natural order.
void idct_alternative(int16_t block[64]);

// The VP3 / Theora inverse transform, bit-exact with the Theora reference
// algorithm, natural order. The store form adds the intra offset of 128.
void idct_vp3(int16_t block[64]);
void idct_vp3_store(uint8_t *dst, int stride, int16_t block[64]);
void idct_vp3_add(uint8_t *dst, int stride, int16_t block[64]);

// Reduced sizes for decoding at 1/2, 1/4 and 1/8 of the picture size. They
// read the low-frequency corner of the 8x8 block (coefficients 8y + x) and
// leave the samples at the same places: the 4x4 result at 8y + x for
// x, y < 4, the 2x2 result in 0, 1, 8 and 9, the 1x1 result in 0.
void idct_4x4(int16_t block[64]);
void idct_2x2(int16_t block[64]);
void idct_1x1(int16_t block[64]);
// A faster 4x4 form built on the H.264 4x4 integer kernel; writes or adds
// the 4x4 samples directly and leaves the block unchanged.
void idct_4x4_second_store(uint8_t *dst, int stride, int16_t block[64]);
void idct_4x4_second_add(uint8_t *dst, int stride, int16_t block[64]);
