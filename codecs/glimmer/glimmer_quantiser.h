// Glimmer's logarithmic quantiser scale, quantiser and dequantisers, the
// placement of decoded coefficients into the line pool, the median
// prediction of the coarsest LL subband, and the one-pass quality choice.
#pragma once

#include <cstdint>

struct GlimmerState;
struct GlimmerSubband;
struct GlimmerSliceBuffer;
struct Picture;

inline constexpr int GLIMMER_LOSSLESS_QLOG = -128;
inline constexpr int GLIMMER_MAX_QLOG = 512;

// The 32 step mantissas (one octave); built once per process.
extern uint8_t glimmer_quantiser_steps[32];
void glimmer_build_quantiser_steps();
// Step of a subband at base + offset on the log scale (clamped to 0..512);
// 128 is the identity.
int glimmer_quantiser_step(int base_quality_log, int subband_quality_log);

// Encoder: quantises b's width x height samples in place; truncate != 0 rounds
// magnitudes down, 0 rounds at 5/8 of a step. No-op for lossless pictures.
void glimmer_quantise_subband(const GlimmerState *g, const GlimmerSubband *b, int32_t *samples, int stride,
                              int truncate);
// Encoder reconstruction: dequantises in place with the picture's bias.
void glimmer_dequantise_subband(const GlimmerState *g, const GlimmerSubband *b, int32_t *samples, int stride);

// Decoder, on pool rows (subband row y is pool row y * row_step + row_offset,
// from column column_offset). Rows start..end-1; each returns 0, or -1 when
// the stream is damaged (an entry list runs out, a row cannot be fetched).
int glimmer_dequantise_subband_rows(const GlimmerState *g, GlimmerSliceBuffer *pool, const GlimmerSubband *b, int start,
                                    int end);
// Writes rows start..end-1 from b's coded entries; *entry_position carries
// the list position across calls (reset when start is 0).
int glimmer_place_subband_rows(const GlimmerState *g, const GlimmerSubband *b, GlimmerSliceBuffer *pool, int start,
                               int end, int *entry_position);

// Median prediction of the coarsest LL subband and its inverse.
void glimmer_predict_ll(const GlimmerSubband *b, int32_t *samples, int stride);
void glimmer_unpredict_ll(const GlimmerSubband *b, int32_t *samples, int stride);
int glimmer_unpredict_ll_rows(GlimmerSliceBuffer *pool, const GlimmerSubband *b, int start, int end);

// Encoder quality (rate control's scale) to the log scale; lossless for 0 or less.
int glimmer_quality_to_qlog(int quality);
// The luma subbands' weighted magnitude, squared and scaled, as the rate
// control's complexity: sums in 64 bits, clamped below 2^31 - 1.
uint32_t glimmer_luma_complexity(GlimmerState *g);
// One-pass rate control, after the forward transform and before
// quantisation: sets base_quality_log and rd_lambda, returns the change of
// base_quality_log, or INT32_MIN on failure.
int glimmer_choose_quality(GlimmerState *g, Picture *picture);
