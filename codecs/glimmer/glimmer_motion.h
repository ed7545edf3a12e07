// Glimmer's motion compensation: the reference list, the prediction of one
// block at 1/16-sample precision, and the six-tap half-sample routines that
// replace the kit's bilinear ones so the encoder's search interpolates like
// the prediction.
#pragma once

#include <cstdint>

struct DspKit;
struct GlimmerState;
struct GlimmerBlock;
struct Picture;

// Bytes of scratch glimmer_predict_block needs for a block of this height.
inline int glimmer_block_scratch_size(int height, int line_size) { return (height + 5) * line_size + 16; }

// Fills each plane's border with its edge samples, out to the pool's
// 16-aligned picture size plus the border (16 luma, 8 chroma samples), so a
// search over the aligned area never meets stale samples. Planes laid out
// without a border are left alone.
void glimmer_extend_picture_borders(const GlimmerState *g, Picture *picture);

// Extends the previous picture's borders, rotates the references, acquires
// the new current picture and counts the usable references. 0, or -1
// (logged) when no picture could be acquired: the picture must then be
// refused.
int glimmer_start_picture(GlimmerState *g);

// width x height prediction of block for the area at (x, y) of the plane,
// written to dst (line_size apart). scratch holds glimmer_block_scratch_size
// bytes. Width and height from 2 to 32. The reference is read only inside
// its plane (edge emulation covers the rest). A reference index at or above
// reference_count predicts from reference 0 (the tree reader refuses such
// blocks; this keeps a fault from reading a missing picture).
void glimmer_predict_block(const GlimmerState *g, uint8_t *dst, uint8_t *scratch, int line_size, int x, int y,
                           int width, int height, const GlimmerBlock *block, int plane, int plane_width,
                           int plane_height);

// Two-pass 1/16-sample interpolation: src points 2 rows above and 2 columns
// left of the block; reads (width + 5) x (height + 5); fx, fy in 0..15.
// scratch: (height + 5) rows of line_size.
void glimmer_interpolate_block(uint8_t *dst, const uint8_t *src, uint8_t *scratch, int line_size, int width, int height,
                               int fx, int fy);

// Replaces the kit's half-sample store tables (16 and 8 wide) with Glimmer's
// six-tap routines and its quarter-sample rows with the H.264 ones.
void glimmer_install_motion_routines(DspKit *kit);
