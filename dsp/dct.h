// Forward 8x8 DCTs, in place on 64 coefficients in raster order (row y,
// column x at 8y + x). Each pair has an 8-8 form and a 2-4-8 form (the second
// block mode of DV).
//
// Scale: the default and B transforms give 8 times the orthonormal DCT
//   F(u, v) = 1/4 C(u) C(v) sum f(x, y) cos((2x + 1) u pi / 16) cos((2y + 1) v pi / 16),
// C(0) = 1/sqrt(2), C(k) = 1 otherwise, rounded to the nearest integer, so that
// an 8x8 block of the value p has its DC at 64 p. The A transform leaves each
// output multiplied by dct_alternative_a_scale[i] / 16384 as well: its quantiser
// folds the factor into its reciprocal tables.
//
// The 2-4-8 form transforms rows with the 8-point DCT and, vertically, the
// sums and the differences of the line pairs (2z, 2z + 1) with the 4-point DCT:
//   F(u, v) = 8 * 1/4 C(u) C(v) sum_x sum_z (f(x, 2z) +- f(x, 2z + 1)) cos((2z + 1) v pi / 8)
//             * cos((2x + 1) u pi / 16),   v = 0..3,
// the sum's coefficient v going to row 2v and the difference's to row 2v + 1.
// All three 2-4-8 forms give this scale (none is scaled by the A factors).
// Inputs are sample values or differences (-255..255).
#pragma once

#include <cstdint>

void dct_forward_default(int16_t block[64]);
// The same without the processor-specific form (for the checking harness).
void dct_forward_default_plain(int16_t block[64]);
void dct_forward_second_default(int16_t block[64]);
void dct_forward_alternative_a(int16_t block[64]);
void dct_forward_second_alternative_a(int16_t block[64]);
void dct_forward_alternative_b(int16_t block[64]);
void dct_forward_second_alternative_b(int16_t block[64]);

// Output factors of dct_forward_alternative_a in 1/16384, raster order:
// 16384 a(u) a(v) with a(0) = 1 and a(k) = sqrt(2) cos(k pi / 16).
extern const uint16_t dct_alternative_a_scale[64];
