// Motion-compensated interpolation of the kit: half-, third-, quarter- and
// eighth-sample prediction, weighted prediction, four-tap and global motion.
// Every routine reads only the window its slot documents (callers supply the
// borders or emulate the picture edge), writes exactly its block, checks no
// argument and keeps no state. One stride serves destination and source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/clamp.h"

struct DspKit;

// Family fillers behind dsp_kit_init_motion (dsp/dsp_kit.h).
void dsp_kit_init_half_pel(DspKit *kit);             // half, two-source, third and eighth sample
void dsp_kit_init_weighted_prediction(DspKit *kit);  // one and two references
void dsp_kit_init_mpeg4_qpel(DspKit *kit);           // quarter_pel_store, _store_truncating, _blend
void dsp_kit_init_h264_qpel(DspKit *kit);            // h264_quarter_store, h264_quarter_blend
void dsp_kit_init_four_tap(DspKit *kit);             // four_tap_store and both global-motion slots

// Puts the legacy quarter-sample routines over entries 5, 7, 9, 11, 13 and 15
// of rows 0 and 1 of quarter_pel_store, quarter_pel_blend and
// quarter_pel_store_truncating: the arithmetic of old MPEG-4 Part 2 encoders,
// which the decoder needs to follow their streams without drift.
void dsp_kit_install_legacy_qpel(DspKit *kit);

// MPEG-4 eight-tap lowpass filters over a window mirrored at its ends. The
// horizontal ones make, for each of rows rows, n half-sample values from the
// n + 1 samples src[0..n]; the vertical ones make n rows from n + 1 for each of
// n columns. _truncating rounds down; _blend averages the rounding result into
// dst, rounding up.
void dsp_qpel_lowpass_horizontal16(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows);
void dsp_qpel_lowpass_horizontal8(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows);
void dsp_qpel_lowpass_vertical16(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_qpel_lowpass_vertical8(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_qpel_lowpass_horizontal16_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch,
                                              int rows);
void dsp_qpel_lowpass_horizontal8_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch,
                                             int rows);
void dsp_qpel_lowpass_vertical16_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_qpel_lowpass_vertical8_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_qpel_lowpass_vertical16_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_qpel_lowpass_vertical8_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);

// H.264 six-tap half-sample planes of a W x W block at src: b (horizontal,
// reads columns -2..W+2), h (vertical, rows -2..W+2) and the centre j (both,
// from unrounded first-pass sums kept in scratch, (W + 5) rows of W values at
// scratch_pitch). The blend forms average the plane into dst, rounding up.
void dsp_h264_filter8_horizontal_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter8_vertical_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter8_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                   int scratch_pitch, int src_pitch);
void dsp_h264_filter8_horizontal_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter8_vertical_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter8_centre_blend(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                   int scratch_pitch, int src_pitch);
void dsp_h264_filter16_horizontal_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter16_vertical_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter16_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                    int scratch_pitch, int src_pitch);
void dsp_h264_filter4_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                   int scratch_pitch, int src_pitch);
void dsp_h264_filter2_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                   int scratch_pitch, int src_pitch);

// WMV2 four-tap (-1, 9, 9, -1) passes: 8 horizontal half-sample values for
// each of h rows (reads columns -1..9), 8 vertical ones for each of w columns
// (reads rows -1..9).
void dsp_four_tap_horizontal8(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int h);
void dsp_four_tap_vertical8(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int w);

// Global motion: an 8-wide bilinear block at a 1/16-sample offset, and the
// affine warp that clamps positions to the width x height reference plane.
// A faster affine variant hands parameters it cannot handle to the latter.
void dsp_global_motion_translate(uint8_t *dst, const uint8_t *src, int stride, int h, int x16, int y16,
                                 int rounder);
void dsp_global_motion_affine(uint8_t *dst, const uint8_t *src, int stride, int h, int ox, int oy, int dxx,
                              int dxy, int dyx, int dyy, int shift, int rounder, int width, int height);

// Building blocks shared by the families. The loops run over widths fixed at
// compile time on non-overlapping blocks, which the compiler vectorises.
namespace dsp_motion {

enum class Table { Store, StoreTruncating, Blend };

// Per-sample averages: rounding up, and rounding down where Down.
template <bool Down>
inline int average(int a, int b) {
    return (a + b + (Down ? 0 : 1)) >> 1;
}

inline int clip_sample(int v) { return clamp_int(v, 0, 255); }

// dst = src (Blend false) or (dst + src + 1) >> 1, W samples a row, rows rows.
template <int W, bool Blend>
inline void put_rows(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch, int rows) {
    for (int j = 0; j < rows; j++) {
        uint8_t *__restrict d = dst + j * dst_pitch;
        const uint8_t *__restrict s = src + j * src_pitch;
        for (int i = 0; i < W; i++) d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], s[i]) : s[i]);
    }
}

// dst = avg(a, b), then averaged into dst when Blend; Down selects the
// rounding of avg(a, b) (the blend always rounds up).
template <int W, bool Down, bool Blend>
inline void put_average_rows(uint8_t *dst, const uint8_t *a, const uint8_t *b, ptrdiff_t dst_pitch,
                             ptrdiff_t a_pitch, ptrdiff_t b_pitch, int rows) {
    for (int j = 0; j < rows; j++) {
        uint8_t *__restrict d = dst + j * dst_pitch;
        const uint8_t *__restrict p = a + j * a_pitch;
        const uint8_t *__restrict q = b + j * b_pitch;
        for (int i = 0; i < W; i++) {
            int v = average<Down>(p[i], q[i]);
            d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
        }
    }
}

// Index of sample k of an n + 1 sample run mirrored at both ends:
// -1 -> 0, -2 -> 1, -3 -> 2 and n + 1 -> n, n + 2 -> n - 1, n + 3 -> n - 2.
constexpr int qpel_mirror(int k, int n) { return k < 0 ? -1 - k : (k > n ? 2 * n + 1 - k : k); }

// Eight-tap sum over p[0..7], the half sample lying between p[3] and p[4].
inline int qpel_taps(int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7) {
    return 20 * (p3 + p4) - 6 * (p2 + p5) + 3 * (p1 + p6) - (p0 + p7);
}

// Rounding (T + 16) >> 5 or rounding down (T + 15) >> 5, then clamped.
template <bool Down>
inline uint8_t qpel_round(int t) {
    return static_cast<uint8_t>(clip_sample((t + (Down ? 15 : 16)) >> 5));
}

// Horizontal eight-tap filter of N + 1 samples a row into N values a row.
// Each row is first laid out with its mirrored ends, so one uniform loop,
// without index tests, makes all N outputs.
template <int N, bool Down>
inline void qpel_lowpass_h(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch, int rows) {
    for (int r = 0; r < rows; r++) {
        const uint8_t *__restrict s = src + r * src_pitch;
        uint8_t *__restrict d = dst + r * dst_pitch;
        uint8_t ext[N + 8];
        for (int k = 0; k < N + 7; k++) ext[k] = s[qpel_mirror(k - 3, N)];
        for (int i = 0; i < N; i++) {
            const uint8_t *p = ext + i;
            d[i] = qpel_round<Down>(qpel_taps(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]));
        }
    }
}

// Vertical eight-tap filter of N + 1 rows into N rows of N columns; Blend
// averages the (rounding) result into dst.
template <int N, bool Down, bool Blend>
inline void qpel_lowpass_v(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch) {
    const uint8_t *rows[N + 7];
    for (int k = 0; k < N + 7; k++) rows[k] = src + qpel_mirror(k - 3, N) * src_pitch;
    for (int r = 0; r < N; r++) {
        const uint8_t *__restrict r0 = rows[r], *__restrict r1 = rows[r + 1], *__restrict r2 = rows[r + 2],
                                  *__restrict r3 = rows[r + 3], *__restrict r4 = rows[r + 4],
                                  *__restrict r5 = rows[r + 5], *__restrict r6 = rows[r + 6],
                                  *__restrict r7 = rows[r + 7];
        uint8_t *__restrict d = dst + r * dst_pitch;
        for (int i = 0; i < N; i++) {
            int v = qpel_round<Down>(qpel_taps(r0[i], r1[i], r2[i], r3[i], r4[i], r5[i], r6[i], r7[i]));
            d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
        }
    }
}

}  // namespace dsp_motion
