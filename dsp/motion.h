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
void dsp_qpel_lowpass_horizontal16_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows);
void dsp_qpel_lowpass_horizontal8_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows);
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
void dsp_h264_filter8_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch);
void dsp_h264_filter8_horizontal_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter8_vertical_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter8_centre_blend(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch);
void dsp_h264_filter16_horizontal_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter16_vertical_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch);
void dsp_h264_filter16_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                    int scratch_pitch, int src_pitch);
void dsp_h264_filter4_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch);
void dsp_h264_filter2_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch);

// WMV2 four-tap (-1, 9, 9, -1) passes: 8 horizontal half-sample values for
// each of h rows (reads columns -1..9), 8 vertical ones for each of w columns
// (reads rows -1..9).
void dsp_four_tap_horizontal8(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int h);
void dsp_four_tap_vertical8(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int w);

// Global motion: an 8-wide bilinear block at a 1/16-sample offset, and the
// affine warp that clamps positions to the width x height reference plane.
// A faster affine variant hands parameters it cannot handle to the latter.
void dsp_global_motion_translate(uint8_t *dst, const uint8_t *src, int stride, int h, int x16, int y16, int rounder);
void dsp_global_motion_affine(uint8_t *dst, const uint8_t *src, int stride, int h, int ox, int oy, int dxx, int dxy,
                              int dyx, int dyy, int shift, int rounder, int width, int height);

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

// Row kernels take their pointers as restrict parameters: rows of a
// destination never overlap the rows they are computed from, and saying so
// lets the compiler vectorise them without run-time overlap checks.

// d = s, or (d + s + 1) >> 1 when Blend.
template <int W, bool Blend>
[[gnu::always_inline]] inline void copy_row(uint8_t *__restrict d, const uint8_t *__restrict s) {
    for (int i = 0; i < W; i++) d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], s[i]) : s[i]);
}

// d = avg(p, q) rounding as Down says, then averaged into d (rounding up) when Blend.
template <int W, bool Down, bool Blend>
[[gnu::always_inline]] inline void average_row(uint8_t *__restrict d, const uint8_t *__restrict p,
                                               const uint8_t *__restrict q) {
    for (int i = 0; i < W; i++) {
        int v = average<Down>(p[i], q[i]);
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

template <int W, bool Blend>
inline void put_rows(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch, int rows) {
    for (int j = 0; j < rows; j++) copy_row<W, Blend>(dst + j * dst_pitch, src + j * src_pitch);
}

template <int W, bool Down, bool Blend>
inline void put_average_rows(uint8_t *dst, const uint8_t *a, const uint8_t *b, ptrdiff_t dst_pitch, ptrdiff_t a_pitch,
                             ptrdiff_t b_pitch, int rows) {
    for (int j = 0; j < rows; j++) average_row<W, Down, Blend>(dst + j * dst_pitch, a + j * a_pitch, b + j * b_pitch);
}

// Index of sample k of an n + 1 sample run mirrored at both ends:
// -1 -> 0, -2 -> 1, -3 -> 2 and n + 1 -> n, n + 2 -> n - 1, n + 3 -> n - 2.
constexpr int qpel_mirror(int k, int n) { return k < 0 ? -1 - k : (k > n ? 2 * n + 1 - k : k); }

// Which neighbour a quarter sample averages the half sample with: none, the
// full sample before it (r3 of the taps) or the one after it (r4).
enum class Lean { None, Before, After };

// One output row of the eight-tap filter: d[i] from the eight samples
// r0[i] .. r7[i], the half sample lying between r3[i] and r4[i]. L averages
// it with r3[i] or r4[i] (rounding as Down says), and Blend averages the
// result into d (rounding up). Both filters run through it: the vertical one
// on eight rows around the output row, the horizontal one on eight shifted
// views of a row padded with its mirrored ends. The sums stay within 16 bits
// (-14 x 255 .. 46 x 255), so the lanes are 16-bit wide.
template <int N, bool Down, Lean L, bool Blend>
[[gnu::always_inline]] inline void qpel_taps_row(uint8_t *__restrict d, const uint8_t *__restrict r0,
                                                 const uint8_t *__restrict r1, const uint8_t *__restrict r2,
                                                 const uint8_t *__restrict r3, const uint8_t *__restrict r4,
                                                 const uint8_t *__restrict r5, const uint8_t *__restrict r6,
                                                 const uint8_t *__restrict r7) {
    for (int i = 0; i < N; i++) {
        const int16_t t = static_cast<int16_t>(
            20 * static_cast<int16_t>(r3[i] + r4[i]) - 6 * static_cast<int16_t>(r2[i] + r5[i]) +
            3 * static_cast<int16_t>(r1[i] + r6[i]) - static_cast<int16_t>(r0[i] + r7[i]) + (Down ? 15 : 16));
        int16_t v = static_cast<int16_t>(t >> 5);
        v = v < 0 ? int16_t{0} : v;
        v = v > 255 ? int16_t{255} : v;
        if constexpr (L == Lean::Before) v = static_cast<int16_t>(average<Down>(v, r3[i]));
        if constexpr (L == Lean::After) v = static_cast<int16_t>(average<Down>(v, r4[i]));
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

// Horizontal eight-tap filter of the N + 1 samples s[0..N] of each row into N
// values (L and Blend as for qpel_taps_row). Each row is first copied with its
// three mirrored samples at either end (-1 -> 0, -2 -> 1, -3 -> 2 and N + 1 ->
// N, ...), so the filter itself runs the eight taps unchanged over every
// output; all rows are padded before any is filtered, which keeps the
// filter's wide loads clear of the narrow stores that made the copy.
template <int N, bool Down, Lean L = Lean::None, bool Blend = false>
inline void qpel_lowpass_h(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch, int rows) {
    constexpr int P = N + 8;  // padded row: N + 7 samples
    uint8_t padded[(N + 1) * P];
    for (int r = 0; r < rows; r++) {
        const uint8_t *__restrict s = src + r * src_pitch;
        uint8_t *__restrict p = padded + r * P;
        p[0] = s[2];
        p[1] = s[1];
        p[2] = s[0];
        for (int k = 0; k <= N; k++) p[3 + k] = s[k];
        p[N + 4] = s[N];
        p[N + 5] = s[N - 1];
        p[N + 6] = s[N - 2];
    }
    for (int r = 0; r < rows; r++) {
        const uint8_t *p = padded + r * P;
        qpel_taps_row<N, Down, L, Blend>(dst + r * dst_pitch, p, p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7);
    }
}

// Vertical eight-tap filter of N + 1 rows into N rows of N columns; L
// averages each value with the source row above or below it, Blend the
// result into dst. The mirrored rows are chosen once per call through a
// table of row addresses.
template <int N, bool Down, bool Blend, Lean L = Lean::None>
inline void qpel_lowpass_v(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch) {
    static constexpr auto mirrored = [] {
        struct {
            int row[N + 7];
        } m{};
        for (int k = 0; k < N + 7; k++) m.row[k] = qpel_mirror(k - 3, N);
        return m;
    }();
    const uint8_t *rows[N + 7];
    for (int k = 0; k < N + 7; k++) rows[k] = src + mirrored.row[k] * src_pitch;
    for (int r = 0; r < N; r++)
        qpel_taps_row<N, Down, L, Blend>(dst + r * dst_pitch, rows[r], rows[r + 1], rows[r + 2], rows[r + 3],
                                           rows[r + 4], rows[r + 5], rows[r + 6], rows[r + 7]);
}

}  // namespace dsp_motion
