// x86 form of the H.263 dequantiser's level loop, reached from the plain
// dequantisers themselves.
#pragma once

#include <cstdint>

// block_video_dequantise_h263_levels in 128-bit lanes: the same results for
// qmul 2..63 and qadd 0..63.
void block_video_dequantise_h263_levels_sse2(int16_t *block, int first, int end, int qmul, int qadd);
// The same in 256-bit lanes.
void block_video_dequantise_h263_levels_avx2(int16_t *block, int first, int end, int qmul, int qadd);
