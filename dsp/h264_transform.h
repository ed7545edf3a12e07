// The H.264 inverse transforms (ITU-T H.264 8.5.12), added to the prediction
// with clamping to 0..255. Coefficients are in natural order (row r, column c
// at 4r + c or 8r + c) and already scaled; the block is not changed.
#pragma once

#include <cstdint>

void h264_transform4_add_plain(uint8_t *dst, int16_t *block, int stride);
void h264_transform8_add_plain(uint8_t *dst, int16_t *block, int stride);
// Blocks whose only coefficient is the first: (block[0] + 32) >> 6 is added
// to each of the 4x4 or 8x8 samples.
void h264_dc4_add_plain(uint8_t *dst, int16_t *block, int stride);
void h264_dc8_add_plain(uint8_t *dst, int16_t *block, int stride);
// The DC-only chroma blocks of both planes of a macroblock in one pass:
// (dc[k] + 32) >> 6 is added to the 4x4 block k of Cb (k = 0-3, in raster
// order of the 8x8 plane block) and to block k - 4 of Cr (k = 4-7); a zero
// dc leaves its block as it is.
void h264_chroma_dc_add_plain(uint8_t *cb, uint8_t *cr, const int16_t dc[8], int stride);
