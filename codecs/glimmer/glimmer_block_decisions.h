// The encoder's block decisions: node by node, by rate-distortion cost,
// whether a block splits and whether each leaf is motion-compensated (the
// embedded motion search) or a flat intra colour.
#pragma once

#include <cstdint>

#include "codec/range_coder.h"

struct GlimmerState;

// Decides node (level, x, y) and its subtree, writes it into the picture's
// coder and sets its blocks; returns the chosen cost. Key pictures code
// nothing: every block takes its left neighbour's colours.
int glimmer_encoder_decide_block(GlimmerState *g, int level, int x, int y);

// Bits the coder holds: written bytes, held bytes and the range's share.
int glimmer_coder_bit_count(const AdaptiveRangeCoder &c);

// Sets the embedded search's compares and penalty factors from the session
// for the picture about to be decided.
void glimmer_prepare_block_search(GlimmerState *g);
