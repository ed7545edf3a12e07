// Plain float-vector routines of the audio decoders.
#include "dsp/vector_ops.h"

#include <cstring>

void dsp_float_multiply(float *dst, const float *src, int n) {
    for (int i = 0; i < n; i++) dst[i] *= src[i];
}

void dsp_float_multiply_reversed(float *dst, const float *a, const float *b, int n) {
    for (int i = 0; i < n; i++) dst[i] = a[i] * b[n - 1 - i];
}

void dsp_float_multiply_add(float *dst, const float *a, const float *b, const float *c, int bias, int n, int step) {
    const double fbias = static_cast<float>(bias);
    // Double holds the product of two floats exactly, so only the store rounds.
    for (int i = 0; i < n; i++) dst[i * step] = static_cast<float>(static_cast<double>(a[i]) * b[i] + c[i] + fbias);
}

void dsp_biased_floats_to_samples(int16_t *dst, const float *src, int n) {
    // Sample s is the float 385 + s / 32768, whose pattern is 0x43C00000 + s + 32768.
    // Patterns outside that window saturate by the float's value: positive
    // floats order like their patterns, negative ones all lie below.
    for (int i = 0; i < n; i++) {
        uint32_t w;
        std::memcpy(&w, &src[i], sizeof w);
        if (w - 0x43C00000u <= 0xFFFFu)
            dst[i] = static_cast<int16_t>(static_cast<int32_t>(w & 0xFFFFu) - 0x8000);
        else
            dst[i] = (w < 0x80000000u && w > 0x43C0FFFFu) ? int16_t{32767} : int16_t{-32768};
    }
}

void inverse_channel_coupling_plain(float *magnitude, float *angle, int n) {
    for (int i = 0; i < n; i++) {
        float m = magnitude[i], a = angle[i];
        if (m > 0) {
            if (a > 0) {
                angle[i] = m - a;
            } else {
                angle[i] = m;
                magnitude[i] = m + a;
            }
        } else {
            if (a > 0) {
                angle[i] = m + a;
            } else {
                angle[i] = m;
                magnitude[i] = m - a;
            }
        }
    }
}
