// The decoder's per-plane schedule: block row by block row, the subband rows
// of the slice are placed and dequantised into the line pool, every
// decomposition step's synthesis advances, and the finished rows get their
// overlapped-block prediction and go to the picture.
#pragma once

struct GlimmerState;

// Reconstructs plane p into the current picture from the coded entries its
// subbands hold (read beforehand). 0, or -1 when the picture is damaged or
// its transform kind cannot be inverted (nothing is read or written outside
// the pool and the picture).
int glimmer_reconstruct_plane(GlimmerState *g, int plane);
