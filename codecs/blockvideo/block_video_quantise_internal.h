// What the plain and the trellis quantiser share.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

#if defined(__i386__) || defined(__x86_64__)
#include "codecs/blockvideo/x86/quantise_x86.h"
#include "platform/cpu_features.h"
#endif

struct QuantiseStart {
    const int32_t *table;  // reciprocals of this block kind and quantiser
    int start;             // first scan index quantised here (1 past an intra DC)
    int dc_divisor;        // the intra DC step times 8; 0 for inter blocks
};

// Forward transform, noise reduction where enabled, intra DC division.
// Returns the start index.
int block_video_quantise_start(MpegVideoState *s, int16_t block[64], int n, int q, QuantiseStart *out);

// Levels of coefficients start..63 (natural order) by their reciprocals
// (none negative) and the rounding bias in 1/2^22 units; the insignificant
// ones become zero. Returns the highest scan index (rank[j] of position j)
// holding a level, or start - 1, and in *levels_or the OR of the levels.
int block_video_quantise_levels(int16_t block[64], const int32_t table[64], const uint8_t rank[64], int start,
                                int64_t bias, int64_t *levels_or);

// A product p of a coefficient and its reciprocal rounds to a non-zero level
// when it lies outside -threshold..threshold: one unsigned comparison.
inline bool quantise_significant(int64_t p, int64_t threshold) {
    return static_cast<uint64_t>(p + threshold) > static_cast<uint64_t>(2 * threshold);
}
