// The iterative block refinement of the encoder: starting from the ordinary
// decisions, each block tries its neighbours' vectors, small steps and an
// intra colour, and keeps a change only when it lowers the overlapped
// prediction error of its window plus the vector bits it affects.
#pragma once

#include <cstdint>

struct GlimmerState;

void glimmer_encoder_refine_blocks(GlimmerState *g);
// Cost of block (x, y) of the finest grid (plane 0) with the window given.
int glimmer_encoder_block_cost(GlimmerState *g, int x, int y, int plane, const uint8_t *window);
// Cost of the 2 x 2 group whose top-left block is (x, y) (plane 0).
int glimmer_encoder_group_cost(GlimmerState *g, int x, int y, int plane);
