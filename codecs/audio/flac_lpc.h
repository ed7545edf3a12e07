// Linear prediction for the FLAC encoder: coefficient estimation (windowed
// autocorrelation with Levinson-Durbin recursion, or iteratively re-weighted
// least squares), quantisation, and the choice of the predictor order.
#pragma once

#include <cstdint>

#include "dsp/cpu_variants.h"

struct FlacEncoderState;
struct FlacSubframe;

// Autocorrelation of the Welch-windowed x for lags 0..lags-1 (lags <= 33),
// each plus 1.
void flac_encoder_autocorrelation(const int32_t *x, int n, int lags, double *r);

// Quantises the m coefficients of one order to precision bits (q) with a
// common shift; a may be scaled in place.
void flac_encoder_quantize_coefficients(double *a, int m, int precision, int32_t *q, int *shift);

// Residual of a quantised predictor: the first order entries are the
// samples. 0, or -1 when a residual does not fit 32 bits (the predictor is
// then unusable).
int flac_encoder_lpc_residual(const int32_t *samples, int n, const int32_t *q, int order, int shift, int sample_bits,
                              int precision, int32_t *residual);

// The LPC branch of the subframe analysis for n > max order: fills order,
// coefficients, shift, residual and Rice parameters of sub, sets its kind and
// type code, and returns the estimated bits. Returns UINT32_MAX (sub
// unchanged apart from its residual) when no quantised predictor is usable.
uint32_t flac_encoder_analyse_lpc(FlacEncoderState *st, FlacSubframe *sub, int n);

// The lag slot of flac_encoder_autocorrelation: r[k] = 1 + the sum of
// y[i] * y[i - k] for k = 0..lags-1 (lags <= 33), taken apart over even and
// odd i and then added, so every member gives the same bits. y[-40..-1] are
// zeros and y[n] is readable (and 0).
using FlacLagSumsRoutine = void (*)(const double *y, int n, int lags, double *r);
void flac_lag_sums_plain(const double *y, int n, int lags, double *r);
void flac_lag_sums_sse2(const double *y, int n, int lags, double *r);
// Plain first; the autocorrelation takes the best the processor and
// MEDIACONV_CPU_MASK allow, chosen once per process.
extern const CpuVariantList<FlacLagSumsRoutine> flac_lag_sums_variants;

// The block sums of the encoder's analysis, for samples of at most 17 bits.
// Stereo: for i = start..n-1 (start >= 2), the absolute second-order
// residuals of left, right, their mean (rounded down) and their difference
// are added to sums[0..3]. Fixed: for i = start..n-1 (start >= 4), the
// zig-zagged residuals of the fixed predictors of order 0..4 are added to
// sums[0..4].
using FlacStereoSumsRoutine = void (*)(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]);
using FlacFixedSumsRoutine = void (*)(const int32_t *s, int start, int n, uint64_t sums[5]);
void flac_stereo_sums_plain(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]);
void flac_stereo_sums_sse2(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]);
void flac_stereo_sums_avx2(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]);
void flac_fixed_sums_plain(const int32_t *s, int start, int n, uint64_t sums[5]);
void flac_fixed_sums_sse2(const int32_t *s, int start, int n, uint64_t sums[5]);
void flac_fixed_sums_avx2(const int32_t *s, int start, int n, uint64_t sums[5]);
extern const CpuVariantList<FlacStereoSumsRoutine> flac_stereo_sums_variants;
extern const CpuVariantList<FlacFixedSumsRoutine> flac_fixed_sums_variants;
// The members the encoder takes, chosen once per process like the lags'.
FlacStereoSumsRoutine flac_stereo_sums_chosen();
FlacFixedSumsRoutine flac_fixed_sums_chosen();
