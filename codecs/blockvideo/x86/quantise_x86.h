// x86 forms of the quantisers' first look at a block, reached from the plain
// quantisers themselves.
#pragma once

#include <cstdint>

// Whether any coefficient from index start (0 or 1) on, in natural order,
// is significant: its product with its reciprocal lies outside
// -threshold..threshold as quantise_significant judges it.
bool block_video_any_significant_avx2(const int16_t block[64], const int32_t table[64], int start,
                                      int64_t threshold);
