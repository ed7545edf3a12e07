// Float-vector routines of the audio decoders. n <= 0 does nothing.
#pragma once

#include <cstdint>

void dsp_float_multiply(float *dst, const float *src, int n);                         // dst[i] *= src[i]
void dsp_float_multiply_reversed(float *dst, const float *a, const float *b, int n);  // a[i] * b[n-1-i]
// dst[i * step] = a[i] * b[i] + c[i] + bias, rounded once to single precision.
void dsp_float_multiply_add(float *dst, const float *a, const float *b, const float *c, int bias, int n, int step);
// Floats biased so that sample s reads 385 + s / 32768 become 16-bit samples;
// values outside that window saturate by their sign relative to the window.
void dsp_biased_floats_to_samples(int16_t *dst, const float *src, int n);

// Square-polar inverse coupling of a magnitude / angle channel pair (Vorbis I
// 1.3.3): afterwards magnitude and angle hold the two channels.
void inverse_channel_coupling_plain(float *magnitude, float *angle, int n);
