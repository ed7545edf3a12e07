// Plain block compare metrics of the kit. Every routine has the
// CompareRoutine form (dsp/dsp_kit.h): a and b are the top-left samples of two
// blocks with one row distance stride (which may be negative), h rows; the
// result is 0 for identical blocks and grows with their difference.
//
// The routines here read nothing of the state and accept null. The metrics that
// need an encoder state (the transform, quantiser and bit-count kinds and the
// noise-preserving compare) are templates over the state type in
// dsp/compare_coding.h.
#pragma once

#include <cstdint>

#include "dsp/dsp_kit.h"

// True when the low 8 bits of kind name one of the compare kinds
// (CompareKind.AbsDiff .. CompareKind.H264TransformAbs); higher bits are
// flags of their own and are ignored. A set-up handed any other kind refuses it.
bool dsp_compare_kind_exists(int kind);

// True when the compare array of kind defines entry index (0 16 wide, 1 8
// wide, 2 4 wide, 3 never, 4 the one-block form), whether or not this build
// installs it yet. False for a kind that does not exist or an index outside
// 0..4. Entries that are not defined are null in every kit and are never called.
bool dsp_compare_entry_exists(int kind, int index);

// Sum of absolute differences, 16 or 8 wide, h rows.
int dsp_compare_abs_diff_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
// The same against b averaged with its right neighbour (x2), the sample below
// (y2) or all four (xy2), rounding up: these read one more column or row of b.
int dsp_compare_abs_diff_16_x2(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_16_y2(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_16_xy2(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8_x2(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8_y2(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8_xy2(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
// The same with the truncating averages of rounding control: (b0 + b1) >> 1
// and (b0 + b1 + c0 + c1 + 1) >> 2.
int dsp_compare_abs_diff_16_x2_truncating(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_16_y2_truncating(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_16_xy2_truncating(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8_x2_truncating(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8_y2_truncating(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_abs_diff_8_xy2_truncating(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);

// Sum of squared differences, 16, 8 or 4 wide, h rows.
int dsp_compare_squared_diff_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_squared_diff_8(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_squared_diff_4(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);

// Sum of absolute 8x8 Walsh-Hadamard coefficients of the difference. The
// 8-wide form scores one 8x8 block whatever h is; the 16-wide form the blocks
// at a and a + 8, and when h is 16 also the two below them.
int dsp_compare_hadamard_8(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
// One-block form: the Hadamard sum of a's own 8x8 blocks less their DC terms
// (two blocks, four when h is 16); b is ignored.
int dsp_compare_hadamard_intra_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);

// Vertical gradients over 16 columns and rows 1..h-1 (0 when h <= 1): of the
// difference, or in the one-block (intra) forms of a alone.
int dsp_compare_vertical_abs_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_vertical_squared_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_vertical_abs_intra_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_vertical_squared_intra_16(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);

// Noise-preserving compare with an explicit weight: squared error plus
// weight times the absolute difference of the two blocks' summed second-order
// texture |a00 - a01 - a10 + a11| (W 16 or 8 columns, h rows). The kit's
// entries take the weight from the encoder's session (8 without a state).
int dsp_compare_noise_preserving_weighted_16(const uint8_t *a, const uint8_t *b, int stride, int h, int weight);
int dsp_compare_noise_preserving_weighted_8(const uint8_t *a, const uint8_t *b, int stride, int h, int weight);

// Sum of (a[i] - b[i])^2 over n entries; 0 for n <= 0. Slot vector_squared_diff.
int dsp_vector_squared_diff(const int8_t *a, const int16_t *b, int n);
