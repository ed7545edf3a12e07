// Sample-domain compare metrics: absolute and squared differences (with the
// half-sample forms of the motion search), vertical gradients and the
// noise-preserving texture compare. One template instance per block width.
#include <cstdlib>

#include "dsp/compare.h"
#include "dsp/dsp_tables.h"

namespace {

// The width is a template argument, so the inner loop has a fixed count; h of 0 or less gives 0. A
// 16x16 block scores at most 256 * 255 = 65280, well within int.
template <int W>
int abs_diff(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int sum = 0;
    for (int y = 0; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < W; x++) sum += std::abs(a[x] - b[x]);
    return sum;
}

// Down 1 takes the truncating averages of the pictures coded with rounding
// control set: (b0 + b1) >> 1 and (b0 + b1 + c0 + c1 + 1) >> 2.
template <int W, int Down = 0>
int abs_diff_x2(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int sum = 0;
    // With b samples 10 and 11 the default form compares a against (10 + 11 + 1) >> 1 = 11, the
    // Down form against 21 >> 1 = 10. The last column reads b[W], so b must be readable one sample
    // past the block; a is not.
    for (int y = 0; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < W; x++) sum += std::abs(a[x] - ((b[x] + b[x + 1] + 1 - Down) >> 1));
    return sum;
}

template <int W, int Down = 0>
int abs_diff_y2(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int sum = 0;
    // On the last pass b[x + stride] lies in row h, so b needs h + 1 readable rows while a needs
    // only h.
    for (int y = 0; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < W; x++) sum += std::abs(a[x] - ((b[x] + b[x + stride] + 1 - Down) >> 1));
    return sum;
}

template <int W, int Down = 0>
int abs_diff_xy2(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int sum = 0;
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        const uint8_t *c = b + stride;
        // Down lowers the rounding term from 2 to 1, which matters only when the four samples sum
        // to 2 modulo 4: for 1, 2, 2, 1 the default gives 8 >> 2 = 2 and the Down form 7 >> 2 = 1.
        for (int x = 0; x < W; x++) sum += std::abs(a[x] - ((b[x] + b[x + 1] + c[x] + c[x + 1] + 2 - Down) >> 2));
    }
    return sum;
}

template <int W>
int squared_diff(const uint8_t *a, const uint8_t *b, int stride, int h) {
    // The index is a signed sample difference, so the table pointer must stand at the entry for 0
    // with 255 entries readable on either side.
    const int32_t *sq = dsp_squares_table;
    int sum = 0;
    for (int y = 0; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < W; x++) sum += sq[a[x] - b[x]];
    return sum;
}

// Summed magnitude of the second-order texture a00 - a01 - a10 + a11 over
// W - 1 columns and h - 1 rows.
template <int W>
int texture(const uint8_t *p, int stride, int h) {
    int sum = 0;
    // Each step needs the row below, hence y + 1 < h; a block of one row or none has texture 0.
    for (int y = 0; y + 1 < h; y++, p += stride) {
        const uint8_t *q = p + stride;
        // Flat areas and even ramps cancel: 10 20 over 15 25 gives 10 - 20 - 15 + 25 = 0, while 10
        // 20 over 20 10 gives -20 and adds 20.
        for (int x = 0; x + 1 < W; x++) sum += std::abs(p[x] - p[x + 1] - q[x] + q[x + 1]);
    }
    return sum;
}

template <int W>
int noise_preserving(const uint8_t *a, const uint8_t *b, int stride, int h, int weight) {
    int score1 = squared_diff<W>(a, b, stride, h);
    // The totals are compared, not the textures position by position, so equal amounts of detail
    // in different places cost nothing here and show only in score1. With score1 1000, textures
    // 500 and 420 and weight 8, the result is 1000 + 80 * 8 = 1640.
    int score2 = texture<W>(a, stride, h) - texture<W>(b, stride, h);
    return score1 + std::abs(score2) * weight;
}

}  // namespace

// The unnamed state parameter is there to match the kit's routine signature. This full-sample form
// also fills entry 0 of the truncating table, since without averaging there is nothing to round.
int dsp_compare_abs_diff_16(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff<16>(a, b, stride, h);
}
int dsp_compare_abs_diff_8(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff<8>(a, b, stride, h);
}
int dsp_compare_abs_diff_16_x2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_x2<16>(a, b, stride, h);
}
int dsp_compare_abs_diff_16_y2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_y2<16>(a, b, stride, h);
}
int dsp_compare_abs_diff_16_xy2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_xy2<16>(a, b, stride, h);
}
int dsp_compare_abs_diff_8_x2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_x2<8>(a, b, stride, h);
}
int dsp_compare_abs_diff_8_y2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_y2<8>(a, b, stride, h);
}
int dsp_compare_abs_diff_8_xy2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_xy2<8>(a, b, stride, h);
}

int dsp_compare_abs_diff_16_x2_truncating(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_x2<16, 1>(a, b, stride, h);
}
int dsp_compare_abs_diff_16_y2_truncating(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_y2<16, 1>(a, b, stride, h);
}
int dsp_compare_abs_diff_16_xy2_truncating(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_xy2<16, 1>(a, b, stride, h);
}
int dsp_compare_abs_diff_8_x2_truncating(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_x2<8, 1>(a, b, stride, h);
}
int dsp_compare_abs_diff_8_y2_truncating(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_y2<8, 1>(a, b, stride, h);
}
int dsp_compare_abs_diff_8_xy2_truncating(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return abs_diff_xy2<8, 1>(a, b, stride, h);
}

int dsp_compare_squared_diff_16(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return squared_diff<16>(a, b, stride, h);
}
// The rate-distortion core calls the kit's 8-wide entry with a null state, so this routine must
// keep ignoring that argument.
int dsp_compare_squared_diff_8(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return squared_diff<8>(a, b, stride, h);
}
int dsp_compare_squared_diff_4(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return squared_diff<4>(a, b, stride, h);
}

int dsp_compare_vertical_abs_16(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    int sum = 0;
    // A constant brightness offset between the blocks scores 0, because only the change of a - b
    // from one row to the next counts. Starting at 1 gives h - 1 row pairs, so no row past h - 1
    // is read.
    for (int y = 1; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < 16; x++) sum += std::abs((a[x] - b[x]) - (a[x + stride] - b[x + stride]));
    return sum;
}

int dsp_compare_vertical_squared_16(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    int sum = 0;
    for (int y = 1; y < h; y++, a += stride, b += stride) {
        for (int x = 0; x < 16; x++) {
            // g spans -510..510, twice the reach of a single sample difference, so it is
            // multiplied out instead of looked up in the squares table.
            int g = (a[x] - b[x]) - (a[x + stride] - b[x + stride]);
            sum += g * g;
        }
    }
    return sum;
}

int dsp_compare_vertical_abs_intra_16(MpegVideoState *, const uint8_t *a, const uint8_t *, int stride, int h) {
    int sum = 0;
    for (int y = 1; y < h; y++, a += stride)
        for (int x = 0; x < 16; x++) sum += std::abs(a[x] - a[x + stride]);
    return sum;
}

int dsp_compare_vertical_squared_intra_16(MpegVideoState *, const uint8_t *a, const uint8_t *, int stride, int h) {
    // Here the index is one sample minus another, within -255..255, so the table lookup fits.
    const int32_t *sq = dsp_squares_table;
    int sum = 0;
    for (int y = 1; y < h; y++, a += stride)
        for (int x = 0; x < 16; x++) sum += sq[a[x] - a[x + stride]];
    return sum;
}

int dsp_compare_noise_preserving_weighted_16(const uint8_t *a, const uint8_t *b, int stride, int h, int weight) {
    return noise_preserving<16>(a, b, stride, h, weight);
}
int dsp_compare_noise_preserving_weighted_8(const uint8_t *a, const uint8_t *b, int stride, int h, int weight) {
    return noise_preserving<8>(a, b, stride, h, weight);
}

// A 32-bit sum: long vectors of large differences wrap rather than overflow.
int dsp_vector_squared_diff(const int8_t *a, const int16_t *b, int n) {
    uint32_t sum = 0;
    for (int i = 0; i < n; i++) {
        // The largest magnitude is 127 + 32768 = 32895, whose square 1082081025 still fits int.
        // Two such terms already exceed the int maximum, so the sum is kept unsigned and may come
        // back negative.
        int d = a[i] - b[i];
        sum += static_cast<uint32_t>(d * d);
    }
    return static_cast<int>(sum);
}

// Scores any pair as identical without touching either pointer, so null blocks and any stride or
// height will do.
int dsp_compare_zero(MpegVideoState *, const uint8_t *, const uint8_t *, int, int) { return 0; }
