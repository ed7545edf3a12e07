// Compares of a 32-wide area in Glimmer's wavelet domain, for the wavelet
// compare kinds of the encoder's block costs: the differences, scaled by 16,
// go through four levels of the forward transform, and each coefficient's
// magnitude counts by the norm of its synthesis function, so the sum tracks
// the error the coefficient would leave in the picture.
#pragma once

#include <cstdint>

// (state, a, b, stride, h): h rows of 32 columns; the encoder uses h = 32,
// other heights up to 32 count plain absolute differences.
int dsp_compare_wavelet_97_32(void *state, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_wavelet_53_32(void *state, const uint8_t *a, const uint8_t *b, int stride, int h);
