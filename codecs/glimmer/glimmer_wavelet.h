// Glimmer's integer lifting wavelets, forward and inverse, over 32-bit
// samples in place. After one step of a W x H region the columns are
// deinterleaved (low half left) and the rows stay interleaved (even rows
// low-pass); the next step works on (W >> 1) x (H >> 1) with doubled row
// distance. None of these routines checks its arguments: callers first
// ask glimmer_wavelet_kind_invertible and glimmer_wavelet_levels_fit.
#pragma once

#include <cstdint>

inline constexpr int GLIMMER_WAVELET_MAX_LEVELS = 8;

enum class GlimmerWaveletKind : int32_t {
    Lifting97 = 0,   // four steps; the inverse is not exact
    Lifting53 = 1,   // two steps; exact
    Lifting137 = 2,  // two four-tap steps, sums in 64 bits; exact
};

// State of the incremental vertical synthesis of one decomposition step. The
// rows belong to the transform buffer or to the line pool.
struct GlimmerComposeCursor {
    int32_t *row0;
    int32_t *row1;
    int32_t *row2;
    int32_t *row3;
    int32_t next_row;  // row the next synthesis advance centres on
};

// Whether pictures of this kind can be coded: the decoder synthesises only
// Lifting97 and Lifting53, so both encoder and decoder refuse the others.
bool glimmer_wavelet_kind_invertible(int kind);
// Smallest region a decomposition step of this kind may work on (2 or 4).
int glimmer_wavelet_min_region(int kind);
// Whether levels steps of kind fit a width x height plane: every step's region
// (width >> d) x (height >> d) must meet glimmer_wavelet_min_region.
bool glimmer_wavelet_levels_fit(int kind, int width, int height, int levels);

void glimmer_forward_transform(int32_t *buffer, int width, int height, int stride, int kind, int levels);
// Whole-plane inverse with the plain formulas (the encoder's reconstruction).
void glimmer_inverse_transform(int32_t *buffer, int width, int height, int stride, int kind, int levels);

// Row building blocks. Compose routines take a deinterleaved row and leave it
// in natural order. Widths of at least 2 (Lifting137: 4).
void glimmer_horizontal_decompose_97(int32_t *row, int width);
void glimmer_horizontal_decompose_53(int32_t *row, int width);
void glimmer_horizontal_compose_53(int32_t *row, int width);
void glimmer_horizontal_decompose_137(int32_t *row, int width);
void glimmer_horizontal_compose_137(int32_t *row, int width);
// One inverse Lifting137 step: vertical synthesis, then every row horizontally.
void glimmer_inverse_step_137(int32_t *buffer, int width, int height, int stride);

// Plain routines of the kit slots wavelet_horizontal_compose and
// wavelet_vertical_compose (global names: dsp/dsp_kit_init.cpp binds them).
// The vertical one runs the four inverse Lifting97 steps over six consecutive
// rows starting at an even row, completing row1 and row2.
void glimmer_horizontal_compose(int32_t *row, int width);
void glimmer_vertical_compose(int32_t *row0, int32_t *row1, int32_t *row2, int32_t *row3, int32_t *row4, int32_t *row5,
                              int width);
