// Set-up and release shared by the Glimmer encoder and decoder: the planes'
// subband layout, the context states and the state's buffers.
#pragma once

struct CodecSession;
struct GlimmerState;

// Session set-up of both sides. 0, or -1 (logged) when the picture size
// cannot carry the decomposition levels, the transform kind cannot be
// inverted or memory runs out; what was allocated is left to
// glimmer_common_end.
int glimmer_common_init(CodecSession *s);
void glimmer_common_end(GlimmerState *g);

// Sets every context state (subbands of the laid-out levels, header, block
// tree) to 128.
void glimmer_reset_contexts(GlimmerState *g);

// Size of plane p of the session's pictures (chroma rounds down).
int glimmer_plane_width(const GlimmerState *g, int p);
int glimmer_plane_height(const GlimmerState *g, int p);

// Finest blocks per row and per column of the block array as the picture's
// block depth makes them; the array itself is allocated for depth 1, which
// holds any depth.
int glimmer_block_grid_width(const GlimmerState *g);
int glimmer_block_grid_height(const GlimmerState *g);
