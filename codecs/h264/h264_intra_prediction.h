// H.264 intra sample predictors. Each writes its block straight into the
// picture at dst and reads the neighbours from the picture around it (row
// above, column left, corner), except the four samples right of a 4x4 block's
// top row, which come through top_right. Predictors never check
// availability: the callers pick the DC variants where neighbours are missing.
#pragma once

#include <cstdint>

using H264Intra4x4Predictor = void (*)(uint8_t *dst, const uint8_t *top_right, int stride);
using H264Intra8x8Predictor = void (*)(uint8_t *dst, int has_top_left, int has_top_right, int stride);
using H264BlockPredictor = void (*)(uint8_t *dst, int stride);

// Luma modes (4x4 and 8x8): 0 vertical, 1 horizontal, 2 DC, 3 down-left,
// 4 down-right, 5 vertical-right, 6 horizontal-down, 7 vertical-left,
// 8 horizontal-up, 9 left DC, 10 top DC, 11 DC 128.
inline constexpr int H264_LUMA_INTRA_MODES = 12;
// Chroma and 16x16 modes: 0 DC, 1 horizontal, 2 vertical, 3 plane, 4 left DC,
// 5 top DC, 6 DC 128.
inline constexpr int H264_BLOCK_INTRA_MODES = 7;

// Fills the four routine tables (index = mode).
void h264_fill_intra_predictors(H264Intra4x4Predictor intra4x4[H264_LUMA_INTRA_MODES],
                                H264Intra8x8Predictor intra8x8[H264_LUMA_INTRA_MODES],
                                H264BlockPredictor chroma[H264_BLOCK_INTRA_MODES],
                                H264BlockPredictor intra16x16[H264_BLOCK_INTRA_MODES]);

void predict_h264_4x4_vertical(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_horizontal(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_dc(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_down_left(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_down_right(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_vertical_right(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_horizontal_down(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_vertical_left(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_horizontal_up(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_left_dc(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_top_dc(uint8_t *dst, const uint8_t *top_right, int stride);
void predict_h264_4x4_dc_128(uint8_t *dst, const uint8_t *top_right, int stride);

void predict_h264_8x8_vertical(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_horizontal(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_dc(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_down_left(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_down_right(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_vertical_right(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_horizontal_down(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_vertical_left(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_horizontal_up(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_left_dc(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_top_dc(uint8_t *dst, int has_top_left, int has_top_right, int stride);
void predict_h264_8x8_dc_128(uint8_t *dst, int has_top_left, int has_top_right, int stride);

void predict_h264_16x16_dc(uint8_t *dst, int stride);
void predict_h264_16x16_horizontal(uint8_t *dst, int stride);
void predict_h264_16x16_vertical(uint8_t *dst, int stride);
void predict_h264_16x16_plane(uint8_t *dst, int stride);
void predict_h264_16x16_left_dc(uint8_t *dst, int stride);
void predict_h264_16x16_top_dc(uint8_t *dst, int stride);
void predict_h264_16x16_dc_128(uint8_t *dst, int stride);

void predict_h264_chroma_dc(uint8_t *dst, int stride);
void predict_h264_chroma_horizontal(uint8_t *dst, int stride);
void predict_h264_chroma_vertical(uint8_t *dst, int stride);
void predict_h264_chroma_plane(uint8_t *dst, int stride);
void predict_h264_chroma_left_dc(uint8_t *dst, int stride);
void predict_h264_chroma_top_dc(uint8_t *dst, int stride);
void predict_h264_chroma_dc_128(uint8_t *dst, int stride);
