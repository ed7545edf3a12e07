// Four-tap (-1, 9, 9, -1) prediction of 8x8 blocks (WMV2) and the global
// motion routines: the translational bilinear block at 1/16-sample offsets and
// the affine warp that clamps every position to the reference plane.
#include <cstddef>
#include <cstdint>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"

using dsp_motion::clip_sample;
using dsp_motion::put_average_rows;
using dsp_motion::put_rows;

namespace {

// The weights add up to 16, so + 8 and >> 4 round to nearest. The negative outer taps can push the
// result outside 0..255, hence the clip: p = u = 0 with q = t = 255 gives 4598 >> 4 = 287.
inline uint8_t four_tap(int p, int q, int t, int u) {
    return static_cast<uint8_t>(clip_sample((9 * (q + t) - p - u + 8) >> 4));
}

// Reads s[-1] through s[W + 1], so the source needs one readable sample before the row and two
// after it. The __restrict qualifiers require that d and s do not overlap.
template <int W>
[[gnu::always_inline]] inline void horizontal_row(uint8_t *__restrict d, const uint8_t *__restrict s) {
    for (int i = 0; i < W; i++) d[i] = four_tap(s[i - 1], s[i], s[i + 1], s[i + 2]);
}

template <int W>
[[gnu::always_inline]] inline void vertical_row(uint8_t *__restrict d, const uint8_t *__restrict s0,
                                                const uint8_t *__restrict s1, const uint8_t *__restrict s2,
                                                const uint8_t *__restrict s3, int w) {
    // A nonzero W fixes the loop count at compile time and w is then ignored; W = 0 takes the
    // count from w.
    const int columns = W ? W : w;
    for (int i = 0; i < columns; i++) d[i] = four_tap(s0[i], s1[i], s2[i], s3[i]);
}

// 8 values between columns i and i + 1 for each of h rows.
void horizontal8(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride, int h) {
    for (int j = 0; j < h; j++) horizontal_row<8>(dst + j * dst_stride, src + j * src_stride);
}

// 8 values between rows j and j + 1 for each of W columns (w when W is 0).
template <int W>
void vertical8(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride, int w = W) {
    for (int j = 0; j < 8; j++) {
        // The taps begin one row above the output row, so the 8 output rows read source rows -1 to
        // 9, 11 rows in all.
        const uint8_t *s = src + (j - 1) * src_stride;
        vertical_row<W>(dst + j * dst_stride, s, s + src_stride, s + 2 * src_stride, s + 3 * src_stride, w);
    }
}

// Entry qx + 4 hy: qx in quarter samples horizontally, hy the vertical half.
template <int E>
void four_tap_entry(uint8_t *dst, const uint8_t *src, int stride) {
    const ptrdiff_t pitch = stride;
    if constexpr (E == 0) {
        put_rows<8, false>(dst, src, pitch, pitch, 8);
    } else if constexpr (E == 2) {
        horizontal8(dst, src, pitch, pitch, 8);
    } else if constexpr (E == 4) {
        vertical8<8>(dst, src, pitch, pitch);
    } else if constexpr (E == 1 || E == 3) {
        // The half samples go to a packed 8x8 scratch block first, then are averaged with the full
        // sample on the nearer side: column i for entry 1, column i + 1 for entry 3.
        uint8_t h[64];
        horizontal8(h, src, 8, pitch, 8);
        put_average_rows<8, false, false>(dst, h, src + (E == 3 ? 1 : 0), pitch, 8, pitch, 8);
    } else if constexpr (E == 6) {
        // Eleven rows are filtered because the vertical pass needs one row above the block and two
        // below it. The first row of mid is source row -1, so mid + 8 is row 0. These values are
        // already rounded and clipped to 8 bits before the second filter sees them.
        uint8_t mid[8 * 11];
        horizontal8(mid, src - pitch, 8, pitch, 11);
        vertical8<8>(dst, mid + 8, pitch, 8);
    } else {  // 5 and 7: the vertical half sample of this column or the next, and the centre
        uint8_t mid[8 * 11], v[64], hv[64];
        horizontal8(mid, src - pitch, 8, pitch, 11);
        vertical8<8>(v, src + (E == 7 ? 1 : 0), 8, pitch);
        // The centre comes from the horizontal half samples in mid, while v comes from full
        // samples, so averaging the two lands a quarter sample to the left (5) or right (7) of the
        // centre.
        vertical8<8>(hv, mid + 8, 8, 8);
        put_average_rows<8, false, false>(dst, v, hv, pitch, 8, 8, 8);
    }
}

}  // namespace

void dsp_four_tap_horizontal8(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int h) {
    horizontal8(dst, src, dst_stride, src_stride, h);
}

void dsp_four_tap_vertical8(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int w) {
    // The zero width selects the run-time column count w; the height stays at 8 rows whatever w
    // is.
    vertical8<0>(dst, src, dst_stride, src_stride, w);
}

namespace {

// Reads nine samples from both rows even where a weight is zero, so column 8 and the row below the
// block must be readable at whole-sample offsets too.
[[gnu::always_inline]] inline void translate_row(uint8_t *__restrict d, const uint8_t *__restrict s,
                                                 const uint8_t *__restrict t, int w0, int w1, int w2, int w3,
                                                 int rounder) {
    for (int i = 0; i < 8; i++)
        d[i] = static_cast<uint8_t>((w0 * s[i] + w1 * s[i + 1] + w2 * t[i] + w3 * t[i + 1] + rounder) >> 8);
}

}  // namespace

void dsp_global_motion_translate(uint8_t *dst, const uint8_t *src, int stride, int h, int x16, int y16, int rounder) {
    // The weights add up to 16 * 16 = 256, which the shift by 8 removes. For x16 = 4 and y16 = 8
    // they are 96, 32, 96 and 32. Offsets outside 0..16 would make some weights negative.
    const int w0 = (16 - x16) * (16 - y16), w1 = x16 * (16 - y16), w2 = (16 - x16) * y16, w3 = x16 * y16;
    for (int j = 0; j < h; j++, dst += stride, src += stride)
        translate_row(dst, src, src + stride, w0, w1, w2, w3, rounder);
}

// ox and oy are the start position with 16 extra low bits of precision above the 1 / (1 << shift)
// sample grid. Each step to the right adds (dxx, dyx), and each row down adds (dxy, dyy).
void dsp_global_motion_affine(uint8_t *dst, const uint8_t *src, int stride, int h, int ox, int oy, int dxx, int dxy,
                              int dyx, int dyy, int shift, int rounder, int width, int height) {
    const int s = 1 << shift;
    // Kept unsigned so that a negative position converts to a huge value and fails the same
    // comparison. The limit is width - 1 because interpolation also reads the next column; a plane
    // one sample wide therefore counts as outside everywhere.
    const unsigned last_column = static_cast<unsigned>(width - 1);
    const unsigned last_row = static_cast<unsigned>(height - 1);
    // Positions accumulate by additions and wrap as 32-bit integers.
    uint32_t row_x = static_cast<uint32_t>(ox), row_y = static_cast<uint32_t>(oy);
    for (int j = 0; j < h; j++, dst += stride) {
        uint32_t x = row_x, y = row_y;
        for (int i = 0; i < 8; i++) {
            const int px = static_cast<int32_t>(x) >> 16, py = static_cast<int32_t>(y) >> 16;
            // The arithmetic shift rounds down and the mask keeps the matching remainder, also for
            // negative positions. With shift 4, px = 37 gives xi = 2 and fx = 5, and px = -1 gives
            // xi = -1 and fx = 15.
            const int xi = px >> shift, yi = py >> shift;
            const int fx = px & (s - 1), fy = py & (s - 1);
            // One unsigned test each: 0 <= xi < width - 1 and 0 <= yi < height - 1.
            const bool column_inside = static_cast<unsigned>(xi) < last_column;
            const bool row_inside = static_cast<unsigned>(yi) < last_row;
            int v;
            if (column_inside && row_inside) {
                const uint8_t *p = src + yi * static_cast<ptrdiff_t>(stride) + xi;
                // The four weights add up to s * s, which is why the sum is shifted by 2 * shift.
                v = (rounder + (s - fy) * ((s - fx) * p[0] + fx * p[1]) +
                     fy * ((s - fx) * p[stride] + fx * p[stride + 1])) >>
                    (2 * shift);
            } else {
                const int xc = clamp_int(xi, 0, width - 1), yc = clamp_int(yi, 0, height - 1);
                const uint8_t *p = src + yc * static_cast<ptrdiff_t>(stride) + xc;
                // With one coordinate outside, its neighbours would both be the same edge sample,
                // so interpolation runs along the other axis alone. The factor s stands in for the
                // missing weights and keeps the sum on the scale that rounder and the shift
                // expect.
                if (column_inside)
                    v = (rounder + s * ((s - fx) * p[0] + fx * p[1])) >> (2 * shift);
                else if (row_inside)
                    v = (rounder + s * ((s - fy) * p[0] + fy * p[stride])) >> (2 * shift);
                else
                    v = p[0];
            }
            dst[i] = static_cast<uint8_t>(v);
            x += static_cast<uint32_t>(dxx);
            y += static_cast<uint32_t>(dyx);
        }
        // Rows advance from their own start position, not from where the previous row's x and y
        // ended.
        row_x += static_cast<uint32_t>(dxy);
        row_y += static_cast<uint32_t>(dyy);
    }
}

// The index must match the template argument, qx + 4 * hy, since each entry has its position
// compiled in.
void dsp_kit_init_four_tap(DspKit *kit) {
    kit->four_tap_store[0] = four_tap_entry<0>;
    kit->four_tap_store[1] = four_tap_entry<1>;
    kit->four_tap_store[2] = four_tap_entry<2>;
    kit->four_tap_store[3] = four_tap_entry<3>;
    kit->four_tap_store[4] = four_tap_entry<4>;
    kit->four_tap_store[5] = four_tap_entry<5>;
    kit->four_tap_store[6] = four_tap_entry<6>;
    kit->four_tap_store[7] = four_tap_entry<7>;
    kit->global_motion_translate = dsp_global_motion_translate;
    kit->global_motion_affine = dsp_global_motion_affine;
}
