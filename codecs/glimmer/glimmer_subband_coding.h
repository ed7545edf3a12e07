// Coding of one subband's quantised coefficients: significance, magnitude
// and sign under contexts from the coded neighbours and the parent subband,
// and runs of zeros where every neighbour is zero.
#pragma once

#include <cstdint>

struct GlimmerState;
struct GlimmerSubband;

// Largest magnitude a coded entry holds (code = 2 * magnitude + sign fits 16 bits).
inline constexpr int GLIMMER_MAX_MAGNITUDE = 32767;

// int32 values of scratch the coder needs for a plane of this size.
int glimmer_subband_scratch_size(int width, int height);

// Reads the whole subband into b's coded-entry list; the parent's list
// (already read) gives the parent context. 0, or -1 when the stream is
// damaged (over-long runs, magnitudes above GLIMMER_MAX_MAGNITUDE, reading
// well past the end of the packet).
int glimmer_read_subband(GlimmerState *g, GlimmerSubband *b, const GlimmerSubband *parent);
// q(x, y) = q[x + y * stride], magnitudes at most GLIMMER_MAX_MAGNITUDE;
// parent_q (null at level 0) is read at (x >> 1) + (y >> 1) * 2 * stride.
// 0, or -1 (logged) when the output is nearly full.
int glimmer_write_subband(GlimmerState *g, GlimmerSubband *b, const int32_t *q, const int32_t *parent_q, int stride);
