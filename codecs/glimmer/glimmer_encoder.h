// Interfaces between Glimmer's picture encoder and its block decisions.
#pragma once

struct GlimmerState;

// Codes the picture's block tree: search 1 decides every block (and writes
// it), search 0 writes the decisions the block array holds. 0, or -1 (logged)
// when block rows were left out for lack of output room: the picture must
// then be refused, since the encoder's reconstruction would hold blocks the
// decoder never sees.
int glimmer_encoder_code_blocks(GlimmerState *g, int search);

// The subband weights: for every subband the log-scale offset of its step,
// from the energy of its synthesis function.
void glimmer_compute_subband_weights(GlimmerState *g);
