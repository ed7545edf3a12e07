// The VC-1 kit routines in plain C++: the four inverse transforms (in place
// on 16-bit coefficients in raster order, 8 a row), the overlap smoothing
// across one block edge and the bicubic quarter-sample filters of 8x8 blocks.
// dsp_kit_init_vc1 installs them into the kit's VC-1 slots.
#pragma once

#include <cstdint>

void vc1_inverse_8x8_plain(int16_t block[64]);
// The 8-wide, 4-high half (rows 4 half .. 4 half + 3).
void vc1_inverse_8x4_plain(int16_t *block, int half);
// The 4-wide, 8-high half (columns 4 half .. 4 half + 3).
void vc1_inverse_4x8_plain(int16_t *block, int half);
// Quarter q: columns (q & 1) x 4, rows (q & 2) x 2 on.
void vc1_inverse_4x4_plain(int16_t *block, int quarter);
// Smoothing across the horizontal edge just above row pix (8 columns), or the
// vertical edge just left of column pix (8 rows); two samples each side change.
void vc1_overlap_horizontal_edge_plain(uint8_t *pix, int stride);
void vc1_overlap_vertical_edge_plain(uint8_t *pix, int stride);
// The same on reconstructed samples before they are clamped to 0..255
// (any bias): nothing is clamped.
void vc1_overlap_horizontal_edge_unclamped(int16_t *pix, int stride);
void vc1_overlap_vertical_edge_unclamped(int16_t *pix, int stride);
// An 8x8 block at quarter-sample offset (x, y): index y x 4 + x. Reads from
// one sample before to two after the block each way.
extern void (*const vc1_quarter_store_plain[16])(uint8_t *dst, const uint8_t *src, int stride, int rounding);
