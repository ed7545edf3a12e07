// Glimmer's overlapped-block prediction: each area of block size centred on a
// block corner is the window-weighted sum of the four blocks meeting there,
// in 8 fractional bits, combined with the residual.
#pragma once

#include <cstdint>

struct GlimmerState;
struct GlimmerSliceBuffer;

// Windows of side 2b for b = 16, 8, 4, 2 (index 0..3); luma uses index
// block_depth, chroma block_depth + 1. The four quadrant weights meeting at
// any sample add up to 256.
const uint8_t *glimmer_obmc_window(int index);

enum GlimmerAreaMode : int32_t {
    GlimmerAreaDecode = 0,    // r from pool rows; clamp((P + r + 128) >> 8) to pixels
    GlimmerAreaSubtract = 1,  // buffer r -= P
    GlimmerAreaAdd = 2,       // clamp((P + r + 128) >> 8) from the buffer to pixels
};

struct GlimmerAreaTarget {
    GlimmerSliceBuffer *pool;  // decode mode
    int32_t *buffer;           // subtract and add modes: the plane's residual (add: null for none)
    int32_t buffer_stride;
    uint8_t *pixels;  // decode and add modes: sample (0, 0) of the plane
    int32_t pixel_line_size;
};

// Allocates the state's area scratch and colour accumulator for pictures of
// this line size (once; again only if a larger one comes). 0 or -1.
int glimmer_alloc_prediction_scratch(GlimmerState *g, int line_size);
void glimmer_free_prediction_scratch(GlimmerState *g);

// Predicts the area of grid corner (m, n), 0 <= m <= NX, 0 <= n <= NY, of the
// plane and combines it with the residual as mode says. 0, or -1 when a pool
// row could not be fetched (damaged picture).
int glimmer_predict_area(GlimmerState *g, int m, int n, int plane, int mode, const GlimmerAreaTarget &target);
// Every area of the plane (the encoder's whole-plane prediction).
int glimmer_predict_plane(GlimmerState *g, int plane, int mode, const GlimmerAreaTarget &target);

// Encoder: least-squares flat colour (0..255) of the intra block at finest
// grid position (bx, by) of the plane, against the source picture
// (input_pictures[1]). Leaves the neighbours' contribution to the block's
// window in g->colour_accumulator (plane-sized section, 2b x 2b values).
int glimmer_estimate_block_colour(GlimmerState *g, int bx, int by, int plane);

// Plain routine of the kit slot overlapped_block_add (global name:
// dsp/dsp_kit_init.cpp binds it): weighting of one area on pool lines. add !=
// 0 writes pixels from pool rows y.., add == 0 subtracts from them.
void glimmer_add_obmc_row(const uint8_t *window, int window_stride, uint8_t *blocks[4], int width, int height, int x,
                          int y, int line_size, GlimmerSliceBuffer *pool, int add, uint8_t *dst);
