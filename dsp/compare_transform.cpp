// Transform-domain compare metrics that need no encoder state: the 8x8
// Walsh-Hadamard sums, and the H.264 8x8 core transform sum that the
// state-reading compares of compare_coding.h apply to a difference block.
#include <cstdlib>

#include "dsp/compare.h"
#include "dsp/compare_coding.h"

namespace {

// Unnormalised 8-point Walsh-Hadamard transform of v[0], v[step], ... v[7 step]:
// three butterfly stages of sums and differences.
inline void hadamard8(int *v, int step) {
    const int a0 = v[0] + v[step], a1 = v[0] - v[step];
    const int a2 = v[2 * step] + v[3 * step], a3 = v[2 * step] - v[3 * step];
    const int a4 = v[4 * step] + v[5 * step], a5 = v[4 * step] - v[5 * step];
    const int a6 = v[6 * step] + v[7 * step], a7 = v[6 * step] - v[7 * step];
    const int b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const int b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    v[0] = b0 + b4;
    v[step] = b1 + b5;
    v[2 * step] = b2 + b6;
    v[3 * step] = b3 + b7;
    v[4 * step] = b0 - b4;
    v[5 * step] = b1 - b5;
    v[6 * step] = b2 - b6;
    v[7 * step] = b3 - b7;
}

// Transforms m (8x8, rows of 8) in place and returns the sum of |coefficients|.
inline int hadamard_abs_sum(int m[64]) {
    for (int y = 0; y < 8; y++) hadamard8(m + 8 * y, 1);
    for (int x = 0; x < 8; x++) hadamard8(m + x, 8);
    int sum = 0;
    for (int i = 0; i < 64; i++) sum += std::abs(m[i]);
    return sum;
}

int hadamard_diff_core(const uint8_t *a, const uint8_t *b, int stride) {
    int m[64];
    for (int y = 0; y < 8; y++, a += stride, b += stride)
        for (int x = 0; x < 8; x++) m[8 * y + x] = b[x] - a[x];
    return hadamard_abs_sum(m);
}

// The DC coefficient is the block's sum; the one-block score leaves it out.
int hadamard_intra_core(const uint8_t *a, int stride) {
    int m[64];
    for (int y = 0; y < 8; y++, a += stride)
        for (int x = 0; x < 8; x++) m[8 * y + x] = a[x];
    int sum = hadamard_abs_sum(m);
    return sum - std::abs(m[0]);
}

// One pass of the H.264 8x8 forward core transform over s[0], s[step], ...
template <class T>
inline void h264_transform8(const T *s, int step, int out[8]) {
    int s0 = s[0], s1 = s[step], s2 = s[2 * step], s3 = s[3 * step];
    int s4 = s[4 * step], s5 = s[5 * step], s6 = s[6 * step], s7 = s[7 * step];
    int s07 = s0 + s7, s16 = s1 + s6, s25 = s2 + s5, s34 = s3 + s4;
    int a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
    int d07 = s0 - s7, d16 = s1 - s6, d25 = s2 - s5, d34 = s3 - s4;
    int a4 = d16 + d25 + (d07 + (d07 >> 1));
    int a5 = d07 - d34 - (d25 + (d25 >> 1));
    int a6 = d07 + d34 - (d16 + (d16 >> 1));
    int a7 = d16 - d25 + (d34 + (d34 >> 1));
    out[0] = a0 + a1;
    out[1] = a4 + (a7 >> 2);
    out[2] = a2 + (a3 >> 1);
    out[3] = a5 + (a6 >> 2);
    out[4] = a0 - a1;
    out[5] = a6 - (a5 >> 2);
    out[6] = (a2 >> 1) - a3;
    out[7] = (a4 >> 2) - a7;
}

}  // namespace

int dsp_compare_hadamard_8(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int) {
    return hadamard_diff_core(a, b, stride);
}

int dsp_compare_hadamard_16(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    int score = hadamard_diff_core(a, b, stride) + hadamard_diff_core(a + 8, b + 8, stride);
    if (h == 16)
        score += hadamard_diff_core(a + 8 * stride, b + 8 * stride, stride) +
                 hadamard_diff_core(a + 8 * stride + 8, b + 8 * stride + 8, stride);
    return score;
}

int dsp_compare_hadamard_intra_16(MpegVideoState *, const uint8_t *a, const uint8_t *, int stride, int h) {
    int score = hadamard_intra_core(a, stride) + hadamard_intra_core(a + 8, stride);
    if (h == 16) score += hadamard_intra_core(a + 8 * stride, stride) + hadamard_intra_core(a + 8 * stride + 8, stride);
    return score;
}

int dsp_h264_transform_abs_sum(int16_t block[64]) {
    int out[8];
    // The row results are stored back as 16-bit values, as the column pass reads them.
    for (int y = 0; y < 8; y++) {
        h264_transform8(block + 8 * y, 1, out);
        for (int x = 0; x < 8; x++) block[8 * y + x] = static_cast<int16_t>(out[x]);
    }
    int sum = 0;
    for (int x = 0; x < 8; x++) {
        h264_transform8(block + x, 8, out);
        for (int i = 0; i < 8; i++) sum += std::abs(out[i]);
    }
    return sum;
}
