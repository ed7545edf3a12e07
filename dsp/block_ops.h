// Plain block transfer, pixel statistics, coefficient reordering, noise-
// shaping basis routines, byte-row prediction and the reduced-size inverse
// transform wrappers of the kit. Rows are stride bytes apart (stride may be
// negative); coefficient blocks are 64 int16 in raster order.
#pragma once

#include <cstdint>

void dsp_load_block(int16_t block[64], const uint8_t *src, int stride);
void dsp_subtract_blocks(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride);
// Through ClipTable: coefficients must lie in -1024..1279.
void dsp_store_block_clamped(const int16_t block[64], uint8_t *dst, int stride);
// coefficient + 128 limited to 0..255; any int16 is accepted.
void dsp_store_block_signed(const int16_t block[64], uint8_t *dst, int stride);
void dsp_add_block_clamped(const int16_t block[64], uint8_t *dst, int stride);
void dsp_add_block_wrapping_8x8(uint8_t *dst, const int16_t *block, int stride);
void dsp_add_block_wrapping_4x4(uint8_t *dst, const int16_t *block, int stride);  // 16 coefficients
void dsp_clear_six_blocks(int16_t *blocks);

int dsp_pixel_sum_16x16(const uint8_t *src, int stride);
int dsp_pixel_energy_16x16(const uint8_t *src, int stride);
// Sum of |sample - mean| over the 16x16 block, mean 0..255.
int dsp_pixel_deviation_16x16(const uint8_t *src, int stride, int mean);
int dsp_sum_abs_coefficients(const int16_t block[64]);

// Moves the coefficients at scan positions 0..last to permutation[scan[i]];
// last <= 0 leaves the block unchanged.
void dsp_permute_block(int16_t block[64], const uint8_t permutation[64], const uint8_t scan[64], int last);

// Weighted error of residual + scale * basis, and the addition itself.
int dsp_basis_try(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale);
void dsp_basis_add(int16_t residual[64], const int16_t basis[64], int scale);

void dsp_add_byte_rows(uint8_t *dst, const uint8_t *src, int n);
void dsp_subtract_byte_rows(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n);
// Residual against the median of left, above and left + above - above-left;
// *left and *left_above carry the row state and are written back as 0..255.
void dsp_subtract_median_prediction(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                    int *left_above);
void dsp_swap_bytes_32(uint32_t *dst, const uint32_t *src, int n);  // dst may equal src

// Inverse transform wrappers (each transforms the block in place first).
void dsp_idct4x4_store(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct4x4_add(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct2x2_store(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct2x2_add(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct1x1_store(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct1x1_add(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_alternative_store(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_alternative_add(uint8_t *dst, int stride, int16_t block[64]);

void dsp_prefetch_rows(const uint8_t *mem, int stride, int h);  // cache hints for h rows
