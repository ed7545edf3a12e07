// libdv's 8-8 inverse transform seen through its public decoder only: lone
// 8-8 blocks are written into DV frames, libdv decodes the frames and the
// blocks' samples are read back from its pictures.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace libdvtest {

// One 8-8 luma block as coded: signed 9-bit DC, class, the macroblock's
// quantiser number, and its AC levels as (scan position, level) in
// ascending scan order.
struct DvCodedBlock {
    int dc = 0;
    int class_number = 0;
    int qno = 15;
    std::vector<std::pair<int, int>> levels;
};

// Whether the block's codes fit its own 112 bits (no overflow to others).
bool dv_block_fits(const DvCodedBlock &b);
// The block at the scale of our fixed-point transform, as our decoder
// dequantises it; rows gets a bit per line holding an AC term.
void dv_block_fixed_input(const DvCodedBlock &b, int32_t fixed[64], unsigned *rows);
// libdv's samples of each block (8 x row + column), decoded from PAL frames
// that carry one block per macroblock (in all four luma blocks). False when
// a block does not fit or libdv refuses a frame.
bool libdv_decode_88_blocks(const std::vector<DvCodedBlock> &blocks, std::vector<std::array<uint8_t, 64>> *out);

}  // namespace libdvtest
