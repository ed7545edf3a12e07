// Plain loop and deblocking filters of the kit, in place on one picture plane.
// Across an edge the samples are p2 p1 p0 | q0 q1 q2, p0 and q0 next to it.
// For a horizontal edge (between two rows) the pointer is q0 of the first
// column, p(i) lies i + 1 rows above and q(i) i rows below; for a vertical
// edge (between two columns) it is q0 of the first row, p(i) lies i + 1
// samples left and q(i) i samples right. Strides may be negative.
#pragma once

#include <cstdint>

// H.263 Annex J, Table J.2: deblocking STRENGTH by quantiser 1..31 (entry 0 unused).
extern const uint8_t dsp_h263_loop_filter_strength[32];

// H.261 loop filter: separable [1 2 1] / 4 smoothing of an 8x8 block, with the
// taps that would leave the block replaced by [0 1 0]; rounded half up.
void dsp_h261_smooth_block(uint8_t *block, int stride);

// H.263 Annex J deblocking of one 8-sample edge at quantiser qscale (1..31).
void dsp_h263_deblock_horizontal(uint8_t *src, int stride, int qscale);
void dsp_h263_deblock_vertical(uint8_t *src, int stride, int qscale);

// H.264 normal (bS < 4) luma filter of a 16-sample edge: four segments of four
// samples with clipping values tc0[i]; a negative tc0[i] leaves its segment alone.
void dsp_h264_deblock_luma_horizontal(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void dsp_h264_deblock_luma_vertical(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
// H.264 normal chroma filter of an 8-sample edge: four segments of two with
// tc[i] = the luma tc0 + 1; a segment whose tc[i] is 0 or less is left alone.
void dsp_h264_deblock_chroma_horizontal(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void dsp_h264_deblock_chroma_vertical(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
// H.264 strong (bS = 4) chroma filter of an 8-sample edge: only p0 and q0 change.
void dsp_h264_deblock_luma_intra_horizontal(uint8_t *pix, int stride, int alpha, int beta);
void dsp_h264_deblock_luma_intra_vertical(uint8_t *pix, int stride, int alpha, int beta);
void dsp_h264_deblock_chroma_intra_horizontal(uint8_t *pix, int stride, int alpha, int beta);
void dsp_h264_deblock_chroma_intra_vertical(uint8_t *pix, int stride, int alpha, int beta);
// The chroma filters above on the same edge of both planes in one pass.
void dsp_h264_deblock_chroma_pair_horizontal(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta,
                                             const int8_t tc[4]);
void dsp_h264_deblock_chroma_pair_vertical(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta,
                                           const int8_t tc[4]);
void dsp_h264_deblock_chroma_pair_intra_horizontal(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta);
void dsp_h264_deblock_chroma_pair_intra_vertical(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta);
