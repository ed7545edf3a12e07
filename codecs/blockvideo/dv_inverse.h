// Inverse transforms of the DV decoder in floating point, rounded to nearest:
// all 2-4-8 blocks, and the 8-8 blocks beyond the range of libdv's own
// fixed-point transform (dv_fixed_inverse.h), which takes the others.
#pragma once

#include <cstdint>

// Coefficients in natural order at the orthonormal scale (the DC term is 8 x
// the block's mean); samples are stored clamped to 0..255. Bit r of rows is
// set when coefficients 8r + 0..7 may hold an AC term; the others must be 0.
void dv_inverse_88_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows);
// 2-4-8 coefficients indexed 16 x row in the field half + 8 x half + column.
void dv_inverse_248_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows);
