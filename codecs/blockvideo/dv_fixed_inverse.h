// The fixed-point 8-8 inverse transform of libdv, the decoder that made most
// DV in circulation, reproduced bit for bit from its outputs alone.
#pragma once

#include <cstdint>

// Coefficients in natural order (8 x line + column) at libdv's scale: each
// AC level times 64 << its quantiser shift, the DC term 64 x its signed
// 9-bit value. Bit r of rows is set when line r may hold an AC term; the
// other lines must be 0. Returns false, storing nothing, when a coefficient
// lies beyond +-16384, where libdv's 16-bit sums may wrap.
bool dv_fixed_inverse_88_store(uint8_t *dst, int stride, const int32_t coefficients[64], unsigned rows);
// The same with another prescale table (16384 = 1, indexed 8 x column +
// line), for measuring the table against libdv.
bool dv_fixed_inverse_88_store_prescaled(uint8_t *dst, int stride, const int32_t coefficients[64], unsigned rows,
                                         const int prescale[64]);
// The prescale table the transform uses.
const int *dv_fixed_inverse_prescale();
