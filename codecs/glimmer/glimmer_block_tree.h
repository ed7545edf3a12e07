// Glimmer's block tree: per 16 x 16 block a quad tree of at most
// block_depth + 1 levels whose leaves are inter blocks (reference and
// vector, coded against a median prediction) or intra blocks (three flat
// colours, coded against the left block's).
#pragma once

#include <cstdint>

#include "codecs/glimmer/glimmer_block.h"

struct GlimmerState;

// Stands for every neighbour outside the picture.
extern const GlimmerBlock glimmer_edge_block;
// 256 (i + 1) / (j + 1): scales a vector that points j pictures back to one
// that points i back.
extern int32_t glimmer_vector_scale_table[8][8];
void glimmer_build_vector_scale_table();

// Context states of the block tree (GlimmerState.block_contexts).
inline constexpr int GLIMMER_KIND_CONTEXT = 1;       // + left kind + top kind
inline constexpr int GLIMMER_SPLIT_CONTEXT = 4;      // + split context 0..6
inline constexpr int GLIMMER_COLOUR_SETS = 32;       // + 32 plane
inline constexpr int GLIMMER_VECTOR_SETS = 128;      // + 32 (magnitude context + 16 for references above 0)
inline constexpr int GLIMMER_REFERENCE_SETS = 1152;  // + 32 reference context

// Magnitude context of a vector component from the left and top vectors;
// at most 15, so the 16 sets of each reference class are never left.
int glimmer_vector_context(int left, int top);
int glimmer_reference_context(const GlimmerBlock &left, const GlimmerBlock &top);

// Median vector prediction for reference ref from the three neighbours; with
// several references each neighbour's vector is first scaled to ref.
void glimmer_predict_vector(const GlimmerState *g, const GlimmerBlock &left, const GlimmerBlock &top,
                            const GlimmerBlock &top_right, int ref, int *pmx, int *pmy);

// The neighbours the coding of node (level, x, y) reads (entries of this
// picture or the edge block), as both the reader and the writer find them.
struct GlimmerTreeNeighbours {
    const GlimmerBlock *left, *top, *top_left, *top_right;
};
GlimmerTreeNeighbours glimmer_tree_neighbours(const GlimmerState *g, int level, int x, int y);

// Reads node (level, x, y) and its subtree into the block array. 0, or -1
// when the stream is damaged (a symbol longer than any coder writes, a
// reference the picture does not have, a vector outside 16 bits).
int glimmer_read_block_tree(GlimmerState *g, int level, int x, int y);
// Writes node (level, x, y) from the block array and stores its blocks as the
// reader will rebuild them.
void glimmer_write_block_tree(GlimmerState *g, int level, int x, int y);
