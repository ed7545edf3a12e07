// One block of Glimmer's block tree at the finest block size: a motion vector
// and reference, or (kind bit 0) a flat intra colour.
#pragma once

#include <cstdint>

inline constexpr uint8_t GLIMMER_BLOCK_INTRA = 1;
inline constexpr uint8_t GLIMMER_BLOCK_SETTLED = 2;  // encoder refinement's visit mark

struct GlimmerBlock {
    int16_t mv_x;
    int16_t mv_y;
    uint8_t reference;
    uint8_t colour[3];  // Y, Cb, Cr
    uint8_t kind;
    uint8_t level;  // tree level the block was coded at
};

// Whether two blocks predict alike: both intra with the same three colours,
// or both inter with the same vector and reference.
inline bool glimmer_same_block(const GlimmerBlock &a, const GlimmerBlock &b) {
    if ((a.kind ^ b.kind) & GLIMMER_BLOCK_INTRA) return false;
    if (a.kind & GLIMMER_BLOCK_INTRA)
        return a.colour[0] == b.colour[0] && a.colour[1] == b.colour[1] && a.colour[2] == b.colour[2];
    return a.mv_x == b.mv_x && a.mv_y == b.mv_y && a.reference == b.reference;
}
