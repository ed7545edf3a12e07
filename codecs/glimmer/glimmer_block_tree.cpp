// Reading and writing Glimmer's block tree.
#include "codecs/glimmer/glimmer_block_tree.h"

#include <algorithm>
#include <cstdlib>

#include "codecs/glimmer/glimmer_coding.h"
#include "codecs/glimmer/glimmer_common.h"
#include "codecs/glimmer/glimmer_state.h"

// Codes the quad tree of block decisions in both directions. For each node the neighbours supply
// the contexts and the predicted vector and colours, then the leaf is copied over every
// finest-grid entry it covers, where later nodes find it as a neighbour. Reader and writer share
// these helpers and must make the same calls in the same order, or the range coder loses step. The
// scale table has to be built before vectors are predicted with several references.
const GlimmerBlock glimmer_edge_block = {0, 0, 0, {128, 128, 128}, 0, 0};
int32_t glimmer_vector_scale_table[8][8];

void glimmer_build_vector_scale_table() {
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) glimmer_vector_scale_table[i][j] = 256 * (i + 1) / (j + 1);
}

int glimmer_vector_context(int left, int top) {
    return std::min(glimmer_log2(2u * unsigned(std::abs(left - top))), 15);
}

int glimmer_reference_context(const GlimmerBlock &left, const GlimmerBlock &top) {
    return glimmer_log2(2u * left.reference) + glimmer_log2(2u * top.reference);
}

namespace {

// For (3, 9, 5) this is min(9, max(3, 5)) = 5; with 20 as the third value it is min(9, 20) = 9.
int median(int a, int b, int c) { return std::min(std::max(a, b), std::max(std::min(a, b), c)); }

// Multiplies in 1/256 with rounding: a neighbour's 30 on reference 2, wanted for reference 0, uses
// the entry 256 / 3 = 85 and gives (2550 + 128) >> 8 = 10.
int scaled(int v, int ref, int neighbour_ref) {
    return (v * glimmer_vector_scale_table[ref & 7][neighbour_ref & 7] + 128) >> 8;
}

void store_node(GlimmerState *g, int level, int x, int y, const GlimmerBlock &b) {
    const int W = glimmer_block_grid_width(g), r = g->block_depth - level;
    // One shift scales both coordinates: with W = 10 and r = 1, node (3, 2) gives 23 << 1 = 46,
    // which is column 6 of row 4.
    GlimmerBlock *first = g->blocks + ((x + y * W) << r);
    for (int j = 0; j < (1 << r); j++)
        for (int i = 0; i < (1 << r); i++) first[i + j * W] = b;
}

int split_context(const GlimmerTreeNeighbours &n) {
    return 2 * n.left->level + 2 * n.top->level + n.top_left->level + n.top_right->level;
}

int kind_context(const GlimmerTreeNeighbours &n) {
    return GLIMMER_KIND_CONTEXT + (n.left->kind & GLIMMER_BLOCK_INTRA) + (n.top->kind & GLIMMER_BLOCK_INTRA);
}

uint8_t *vector_set(GlimmerState *g, int context, int ref) {
    // Sets 0 to 15 serve reference 0 and 16 to 31 the others: context 3 on reference 2 starts at
    // 128 + 32 * 19 = 736.
    return g->block_contexts + GLIMMER_VECTOR_SETS + 32 * (context + (ref ? 16 : 0));
}

// Compares only what a leaf transmits. Vectors of two intra blocks and colours of two inter blocks
// are ignored, since the writer replaces them with predicted values.
bool equal_entries(const GlimmerBlock &a, const GlimmerBlock &b) {
    if ((a.kind & b.kind & GLIMMER_BLOCK_INTRA))
        return a.colour[0] == b.colour[0] && a.colour[1] == b.colour[1] && a.colour[2] == b.colour[2];
    return ((a.kind ^ b.kind) & GLIMMER_BLOCK_INTRA) == 0 && a.mv_x == b.mv_x && a.mv_y == b.mv_y &&
           a.reference == b.reference;
}

}  // namespace

void glimmer_predict_vector(const GlimmerState *g, const GlimmerBlock &left, const GlimmerBlock &top,
                            const GlimmerBlock &top_right, int ref, int *pmx, int *pmy) {
    if (g->reference_count <= 1) {
        *pmx = median(left.mv_x, top.mv_x, top_right.mv_x);
        *pmy = median(left.mv_y, top.mv_y, top_right.mv_y);
        return;
    }
    *pmx = median(scaled(left.mv_x, ref, left.reference), scaled(top.mv_x, ref, top.reference),
                  scaled(top_right.mv_x, ref, top_right.reference));
    *pmy = median(scaled(left.mv_y, ref, left.reference), scaled(top.mv_y, ref, top.reference),
                  scaled(top_right.mv_y, ref, top_right.reference));
}

GlimmerTreeNeighbours glimmer_tree_neighbours(const GlimmerState *g, int level, int x, int y) {
    const int W = glimmer_block_grid_width(g), r = g->block_depth - level;
    const GlimmerBlock *here = g->blocks + ((x + y * W) << r);
    GlimmerTreeNeighbours n;
    n.left = x > 0 ? here - 1 : &glimmer_edge_block;
    n.top = y > 0 ? here - W : &glimmer_edge_block;
    n.top_left = x > 0 && y > 0 ? here - W - 1 : n.left;
    // The right child in the lower row has a top right block that is coded later, so odd positions
    // below level 0 use the top left one. In the top row the fallbacks lead to the left block.
    n.top_right = y > 0 && ((x + 1) << r) < W && ((x & 1) == 0 || level == 0) ? here - W + (1 << r) : n.top_left;
    return n;
}

int glimmer_read_block_tree(GlimmerState *g, int level, int x, int y) {
    AdaptiveRangeCoder *c = &g->coder;
    if (g->is_key_picture) {
        GlimmerBlock b = glimmer_edge_block;
        b.kind = GLIMMER_BLOCK_INTRA;
        b.level = uint8_t(level);
        store_node(g, level, x, y, b);
        return 0;
    }
    const GlimmerTreeNeighbours n = glimmer_tree_neighbours(g, level, x, y);
    // A set bit means a leaf. At full depth no bit is coded, because the node cannot split
    // further.
    if (level < g->block_depth &&
        !range_coder_get_bit(c, &g->block_contexts[GLIMMER_SPLIT_CONTEXT + split_context(n)])) {
        for (int k = 0; k < 4; k++)
            if (glimmer_read_block_tree(g, level + 1, 2 * x + (k & 1), 2 * y + (k >> 1)) < 0) return -1;
        return 0;
    }
    const GlimmerBlock &left = *n.left, &top = *n.top;
    // Starting from the left block lets an inter leaf carry its colours along, so a later intra
    // block still has colours to predict from.
    GlimmerBlock b = left;
    b.level = uint8_t(level);
    int pmx, pmy;
    if (range_coder_get_bit(c, &g->block_contexts[kind_context(n)])) {
        glimmer_predict_vector(g, left, top, *n.top_right, 0, &pmx, &pmy);
        // The sum wraps in 8 bits: from 10 to 250 the writer sends -16, and 10 - 16 = -6 becomes
        // 250 again.
        for (int p = 0; p < 3; p++)
            b.colour[p] = uint8_t(left.colour[p] + glimmer_read_symbol(c, g->block_contexts + 32 * (p + 1), 1));
        // No vector is sent for an intra block; it keeps the predicted one so that later median
        // predictions have a value to use.
        b.mv_x = int16_t(pmx);
        b.mv_y = int16_t(pmy);
        b.reference = 0;
        b.kind = GLIMMER_BLOCK_INTRA;
    } else {
        int ref = 0;
        if (g->reference_count > 1)
            ref = glimmer_read_symbol(
                c, g->block_contexts + GLIMMER_REFERENCE_SETS + 32 * glimmer_reference_context(left, top), 0);
        // Checked before the reference selects contexts or is stored.
        if (ref >= g->reference_count || ref >= GLIMMER_MAX_REFERENCES) return -1;
        glimmer_predict_vector(g, left, top, *n.top_right, ref, &pmx, &pmy);
        const int mx = pmx + glimmer_read_symbol(c, vector_set(g, glimmer_vector_context(left.mv_x, top.mv_x), ref), 1);
        const int my = pmy + glimmer_read_symbol(c, vector_set(g, glimmer_vector_context(left.mv_y, top.mv_y), ref), 1);
        // The sum is tested at full width, as the narrowing below would hide an overflow.
        if (mx != int16_t(mx) || my != int16_t(my)) return -1;
        b.mv_x = int16_t(mx);
        b.mv_y = int16_t(my);
        b.reference = uint8_t(ref);
        b.kind = 0;
    }
    // Tested before storing, so a damaged leaf does not reach the grid.
    if (c->invalid) return -1;
    store_node(g, level, x, y, b);
    return 0;
}

void glimmer_write_block_tree(GlimmerState *g, int level, int x, int y) {
    AdaptiveRangeCoder *c = &g->coder;
    const int W = glimmer_block_grid_width(g), r = g->block_depth - level;
    const int i = (x + y * W) << r;
    const GlimmerTreeNeighbours n = glimmer_tree_neighbours(g, level, x, y);
    const GlimmerBlock &left = *n.left, &top = *n.top;
    if (g->is_key_picture) {
        // Row by row from x = 0, each block copies its left one, so the edge block's 128s fill the
        // picture, just as the reader sets them.
        GlimmerBlock b = left;
        b.mv_x = b.mv_y = 0;
        b.reference = 0;
        b.kind = GLIMMER_BLOCK_INTRA;
        b.level = uint8_t(level);
        store_node(g, level, x, y, b);
        return;
    }
    const GlimmerBlock value = g->blocks[i];
    if (level < g->block_depth) {
        const GlimmerBlock *e = g->blocks + i;
        // Children that ended up equal are written as one leaf, even if they were decided
        // separately.
        const bool leaf = equal_entries(e[1], value) && equal_entries(e[W], value) && equal_entries(e[W + 1], value);
        range_coder_put_bit(c, &g->block_contexts[GLIMMER_SPLIT_CONTEXT + split_context(n)], leaf);
        if (!leaf) {
            for (int k = 0; k < 4; k++) glimmer_write_block_tree(g, level + 1, 2 * x + (k & 1), 2 * y + (k >> 1));
            return;
        }
    }
    GlimmerBlock b = value;
    // The stored level feeds the split contexts of later nodes.
    b.level = uint8_t(level);
    int pmx, pmy;
    if (value.kind & GLIMMER_BLOCK_INTRA) {
        range_coder_put_bit(c, &g->block_contexts[kind_context(n)], 1);
        glimmer_predict_vector(g, left, top, *n.top_right, 0, &pmx, &pmy);
        // The difference is reduced to a signed byte, the shorter way round modulo 256.
        for (int p = 0; p < 3; p++)
            glimmer_write_symbol(c, g->block_contexts + 32 * (p + 1), int8_t(uint8_t(value.colour[p] - left.colour[p])),
                                 1);
        b.mv_x = int16_t(pmx);
        b.mv_y = int16_t(pmy);
        b.reference = 0;
        b.kind = GLIMMER_BLOCK_INTRA;
    } else {
        range_coder_put_bit(c, &g->block_contexts[kind_context(n)], 0);
        const int ref = value.reference;
        if (g->reference_count > 1)
            glimmer_write_symbol(
                c, g->block_contexts + GLIMMER_REFERENCE_SETS + 32 * glimmer_reference_context(left, top), ref, 0);
        glimmer_predict_vector(g, left, top, *n.top_right, ref, &pmx, &pmy);
        glimmer_write_symbol(c, vector_set(g, glimmer_vector_context(left.mv_x, top.mv_x), ref), value.mv_x - pmx, 1);
        glimmer_write_symbol(c, vector_set(g, glimmer_vector_context(left.mv_y, top.mv_y), ref), value.mv_y - pmy, 1);
        // An inter leaf sends no colours, so the grid takes over what the reader will hold.
        b.colour[0] = left.colour[0];
        b.colour[1] = left.colour[1];
        b.colour[2] = left.colour[2];
        b.kind = 0;
    }
    store_node(g, level, x, y, b);
}
