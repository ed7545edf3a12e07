// x86 forms of the quantisers' first look at a block, reached from the plain
// quantisers themselves.
#pragma once

#include <cstdint>

// Whether any coefficient from index start (0 or 1) on, in natural order,
// is significant: its product with its reciprocal lies outside
// -threshold..threshold as quantise_significant judges it.
bool block_video_any_significant_avx2(const int16_t block[64], const int32_t table[64], int start,
                                      int64_t threshold);

// block_video_quantise_levels in 256-bit lanes, the same levels, last index
// and OR, for biases from BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MIN to _MAX.
inline constexpr int64_t BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MIN = -(int64_t{1} << 30);
inline constexpr int64_t BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MAX = (int64_t{1} << 22) - 1;
int block_video_quantise_levels_avx2(int16_t block[64], const int32_t table[64], const uint8_t rank[64], int start,
                                     int64_t bias, int64_t *levels_or);
