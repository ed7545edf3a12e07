// Sample kernels of the AVS video decoder: inverse transform, interpolation,
// intra predictors and the edge filters of the loop filter.
#pragma once

#include <cstdint>

// Adds the inverse transform of block (raster order) to dst, clipped to
// 0..255, and clears block.
void cavs_transform_add(uint8_t *dst, int16_t *block, int pitch);
// Luma prediction of a size x size block (16 or 8) at quarter position
// (dx, dy); src is the integer sample and has 2 samples of margin above and
// left, 3 below and right. blend averages into dst.
void cavs_luma_predict(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int size, int dx, int dy,
                       bool blend);
// Chroma prediction of a width x height block at eighth position (fx, fy).
void cavs_chroma_predict(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int width, int height,
                         int fx, int fy, bool blend);

// Intra predictors: (dst, top edge, left edge, pitch).
using CavsIntraPredictor = void (*)(uint8_t *dst, const uint8_t *top, const uint8_t *left, int pitch);
extern const CavsIntraPredictor cavs_luma_predictors[8];
extern const CavsIntraPredictor cavs_chroma_predictors[7];

// Edge filters: samples is the first sample right of (below) the edge;
// luma edges are 16 long, chroma 8; bs1 and bs2 the strengths of the halves.
void cavs_filter_luma_vertical(uint8_t *samples, int pitch, int alpha, int beta, int tc, int bs1, int bs2);
void cavs_filter_luma_horizontal(uint8_t *samples, int pitch, int alpha, int beta, int tc, int bs1, int bs2);
void cavs_filter_chroma_vertical(uint8_t *samples, int pitch, int alpha, int beta, int tc, int bs1, int bs2);
void cavs_filter_chroma_horizontal(uint8_t *samples, int pitch, int alpha, int beta, int tc, int bs1, int bs2);
