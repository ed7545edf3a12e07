// SSE float-vector members. Unaligned loads and stores, any n (a scalar
// tail finishes what is not a whole group of four); they touch no MMX
// register.
#include <xmmintrin.h>

#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"

void dsp_float_multiply_sse(float *dst, const float *src, int n) {
    int i = 0;
    // Four groups a pass, every load ahead of the stores.
    for (; i + 16 <= n; i += 16) {
        const __m128 d0 = _mm_loadu_ps(dst + i), d1 = _mm_loadu_ps(dst + i + 4);
        const __m128 d2 = _mm_loadu_ps(dst + i + 8), d3 = _mm_loadu_ps(dst + i + 12);
        const __m128 s0 = _mm_loadu_ps(src + i), s1 = _mm_loadu_ps(src + i + 4);
        const __m128 s2 = _mm_loadu_ps(src + i + 8), s3 = _mm_loadu_ps(src + i + 12);
        _mm_storeu_ps(dst + i, _mm_mul_ps(d0, s0));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(d1, s1));
        _mm_storeu_ps(dst + i + 8, _mm_mul_ps(d2, s2));
        _mm_storeu_ps(dst + i + 12, _mm_mul_ps(d3, s3));
    }
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_loadu_ps(dst + i), _mm_loadu_ps(src + i)));
    for (; i < n; i++) dst[i] *= src[i];
}

void dsp_float_multiply_reversed_sse(float *dst, const float *a, const float *b, int n) {
    int i = 0;
    // Two groups a pass: the shuffles of one overlap the other's loads.
    for (; i + 8 <= n; i += 8) {
        const __m128 b0 = _mm_loadu_ps(b + n - 4 - i), b1 = _mm_loadu_ps(b + n - 8 - i);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_shuffle_ps(b0, b0, 0x1B)));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_shuffle_ps(b1, b1, 0x1B)));
    }
    for (; i + 4 <= n; i += 4) {
        const __m128 r = _mm_shuffle_ps(_mm_loadu_ps(b + n - 4 - i), _mm_loadu_ps(b + n - 4 - i), 0x1B);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_loadu_ps(a + i), r));
    }
    for (; i < n; i++) dst[i] = a[i] * b[n - 1 - i];
}

// Rounds after the multiply and after the add (the plain routine rounds
// once); other biases and steps go to the plain routine.
void dsp_float_multiply_add_sse(float *dst, const float *a, const float *b, const float *c, int bias, int n, int step) {
    if (bias != 0 || (step != 1 && step != 2)) {
        dsp_float_multiply_add(dst, a, b, c, bias, n, step);
        return;
    }
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)), _mm_loadu_ps(c + i));
        if (step == 1) {
            _mm_storeu_ps(dst + i, v);
        } else {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, v);
            for (int k = 0; k < 4; k++) dst[2 * (i + k)] = lanes[k];
        }
    }
    for (; i < n; i++) {
        const float p = a[i] * b[i];
        dst[i * step] = p + c[i];
    }
}

// The plain routine's function: with a' = -a where m > 0, a > 0 gives
// (m, m + a'), otherwise (m - a', m).
void dsp_inverse_channel_coupling_sse(float *magnitude, float *angle, int n) {
    const __m128 zero = _mm_setzero_ps(), sign = _mm_set1_ps(-0.0f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 m = _mm_loadu_ps(magnitude + i), a = _mm_loadu_ps(angle + i);
        const __m128 flipped = _mm_xor_ps(a, _mm_and_ps(_mm_cmplt_ps(zero, m), sign));
        const __m128 a_positive = _mm_cmplt_ps(zero, a);
        const __m128 new_m = _mm_or_ps(_mm_and_ps(a_positive, m), _mm_andnot_ps(a_positive, _mm_sub_ps(m, flipped)));
        const __m128 new_a = _mm_or_ps(_mm_and_ps(a_positive, _mm_add_ps(m, flipped)), _mm_andnot_ps(a_positive, m));
        _mm_storeu_ps(magnitude + i, new_m);
        _mm_storeu_ps(angle + i, new_a);
    }
    if (i < n) inverse_channel_coupling_plain(magnitude + i, angle + i, n - i);
}
