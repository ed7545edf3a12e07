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
