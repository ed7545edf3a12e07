// Inverse transforms of the DV decoder, rounded as libdv rounds them: DV
// leaves the inverse transform's last bit open, and decoding to within one
// step of the decoder that made most DV in circulation is worth more than
// rounding each sample to nearest.
#pragma once

#include <cstdint>

// Coefficients in natural order at the orthonormal scale (the DC term is 8 x
// the block's mean); samples are stored clamped to 0..255. Bit r of rows is
// set when coefficients 8r + 0..7 may hold an AC term; the others must be 0.
void dv_inverse_88_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows);
// 2-4-8 coefficients indexed 16 x row in the field half + 8 x half + column.
void dv_inverse_248_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows);
