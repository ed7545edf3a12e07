// H.264 luma quarter-sample prediction (the interpolation of ITU-T H.264
// 8.4.2.2.1) for square blocks of 16, 8, 4 and 2: six-tap half samples b, h
// and the centre j (from unrounded first-pass sums), quarter samples as
// rounding-up averages of two of G, b, h, j and their neighbours.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"

using dsp_motion::average;
using dsp_motion::clip_sample;
using dsp_motion::put_average_rows;
using dsp_motion::put_rows;

namespace {

// Taps 1, -5, 20, 20, -5, 1; the half sample lies between c and d.
inline int six_tap(int a, int b, int c, int d, int e, int f) { return (a + f) - 5 * (b + e) + 20 * (c + d); }

inline uint8_t round_once(int sum) { return static_cast<uint8_t>(clip_sample((sum + 16) >> 5)); }

// One row of half samples along the row (b), reading s[-2..W+2].
template <int W, bool Blend>
[[gnu::always_inline]] inline void horizontal_row(uint8_t *__restrict d, const uint8_t *__restrict s) {
    for (int i = 0; i < W; i++) {
        int v = round_once(six_tap(s[i - 2], s[i - 1], s[i], s[i + 1], s[i + 2], s[i + 3]));
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

// One row of half samples down the columns (h) from the six rows around it.
template <int W, bool Blend>
[[gnu::always_inline]] inline void vertical_row(uint8_t *__restrict d, const uint8_t *__restrict s0,
                                                const uint8_t *__restrict s1, const uint8_t *__restrict s2,
                                                const uint8_t *__restrict s3, const uint8_t *__restrict s4,
                                                const uint8_t *__restrict s5) {
    for (int i = 0; i < W; i++) {
        int v = round_once(six_tap(s0[i], s1[i], s2[i], s3[i], s4[i], s5[i]));
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

template <int W>
[[gnu::always_inline]] inline void sum_row(int16_t *__restrict t, const uint8_t *__restrict s) {
    for (int i = 0; i < W; i++)
        t[i] = static_cast<int16_t>(six_tap(s[i - 2], s[i - 1], s[i], s[i + 1], s[i + 2], s[i + 3]));
}

template <int W, bool Blend>
[[gnu::always_inline]] inline void centre_row(uint8_t *__restrict d, const int16_t *__restrict t0,
                                              const int16_t *__restrict t1, const int16_t *__restrict t2,
                                              const int16_t *__restrict t3, const int16_t *__restrict t4,
                                              const int16_t *__restrict t5) {
    for (int i = 0; i < W; i++) {
        int v = clip_sample((six_tap(t0[i], t1[i], t2[i], t3[i], t4[i], t5[i]) + 512) >> 10);
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

// b: along each of the W rows, reading columns -2..W+2.
template <int W, bool Blend>
void filter_horizontal(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch) {
    for (int r = 0; r < W; r++) horizontal_row<W, Blend>(dst + r * dst_pitch, src + r * src_pitch);
}

// h: down each of the W columns, reading rows -2..W+2.
template <int W, bool Blend>
void filter_vertical(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch) {
    for (int r = 0; r < W; r++) {
        const uint8_t *s = src + (r - 2) * src_pitch;
        vertical_row<W, Blend>(dst + r * dst_pitch, s, s + src_pitch, s + 2 * src_pitch, s + 3 * src_pitch,
                               s + 4 * src_pitch, s + 5 * src_pitch);
    }
}

// j: horizontal sums of rows -2..W+2 kept unrounded, then the six taps down
// the columns of those sums with one rounding, (T + 512) >> 10.
template <int W, bool Blend>
void filter_centre(uint8_t *dst, int16_t *scratch, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t scratch_pitch,
                   ptrdiff_t src_pitch) {
    for (int r = 0; r < W + 5; r++) sum_row<W>(scratch + r * scratch_pitch, src + (r - 2) * src_pitch);
    for (int r = 0; r < W; r++) {
        const int16_t *t = scratch + r * scratch_pitch;
        centre_row<W, Blend>(dst + r * dst_pitch, t, t + scratch_pitch, t + 2 * scratch_pitch, t + 3 * scratch_pitch,
                             t + 4 * scratch_pitch, t + 5 * scratch_pitch);
    }
}

// One member at (X, Y) in quarter samples. Quarter positions average two
// planes: b of the row (or the row below), h of the column (or the column to
// the right), j, or the integer samples G, H (right) and M (below).
template <bool Blend, int W, int X, int Y>
void h264_qpel(uint8_t *dst, const uint8_t *src, int stride) {
    constexpr int right = X == 3 ? 1 : 0;
    const ptrdiff_t below = Y == 3 ? stride : 0;
    const ptrdiff_t pitch = stride;

    if constexpr (X == 0 && Y == 0) {
        put_rows<W, Blend>(dst, src, pitch, pitch, W);
    } else if constexpr (X == 2 && Y == 0) {
        filter_horizontal<W, Blend>(dst, src, pitch, pitch);
    } else if constexpr (X == 0 && Y == 2) {
        filter_vertical<W, Blend>(dst, src, pitch, pitch);
    } else if constexpr (X == 2 && Y == 2) {
        int16_t sums[(W + 5) * W];
        filter_centre<W, Blend>(dst, sums, src, pitch, W, pitch);
    } else if constexpr (Y == 0) {  // a, c
        uint8_t b[W * W];
        filter_horizontal<W, false>(b, src, W, pitch);
        put_average_rows<W, false, Blend>(dst, b, src + right, pitch, W, pitch, W);
    } else if constexpr (X == 0) {  // d, n
        uint8_t h[W * W];
        filter_vertical<W, false>(h, src, W, pitch);
        put_average_rows<W, false, Blend>(dst, h, src + below, pitch, W, pitch, W);
    } else if constexpr (X == 2) {  // f, q
        uint8_t b[W * W], j[W * W];
        int16_t sums[(W + 5) * W];
        filter_horizontal<W, false>(b, src + below, W, pitch);
        filter_centre<W, false>(j, sums, src, W, W, pitch);
        put_average_rows<W, false, Blend>(dst, b, j, pitch, W, W, W);
    } else if constexpr (Y == 2) {  // i, k
        uint8_t h[W * W], j[W * W];
        int16_t sums[(W + 5) * W];
        filter_vertical<W, false>(h, src + right, W, pitch);
        filter_centre<W, false>(j, sums, src, W, W, pitch);
        put_average_rows<W, false, Blend>(dst, h, j, pitch, W, W, W);
    } else {  // e, g, p, r
        uint8_t b[W * W], h[W * W];
        filter_horizontal<W, false>(b, src + below, W, pitch);
        filter_vertical<W, false>(h, src + right, W, pitch);
        put_average_rows<W, false, Blend>(dst, b, h, pitch, W, W, W);
    }
}

template <bool Blend, int W, int... E>
void fill_row(FixedPredictionRoutine (&row)[16], std::integer_sequence<int, E...>) {
    ((row[E] = h264_qpel<Blend, W, E & 3, (E >> 2)>), ...);
}

}  // namespace

void dsp_h264_filter8_horizontal_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    filter_horizontal<8, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_h264_filter8_vertical_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    filter_vertical<8, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_h264_filter8_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch) {
    filter_centre<8, false>(dst, scratch, src, dst_pitch, scratch_pitch, src_pitch);
}
void dsp_h264_filter8_horizontal_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    filter_horizontal<8, true>(dst, src, dst_pitch, src_pitch);
}
void dsp_h264_filter8_vertical_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    filter_vertical<8, true>(dst, src, dst_pitch, src_pitch);
}
void dsp_h264_filter8_centre_blend(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch) {
    filter_centre<8, true>(dst, scratch, src, dst_pitch, scratch_pitch, src_pitch);
}
void dsp_h264_filter16_horizontal_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    filter_horizontal<16, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_h264_filter16_vertical_store(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    filter_vertical<16, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_h264_filter16_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch,
                                    int scratch_pitch, int src_pitch) {
    filter_centre<16, false>(dst, scratch, src, dst_pitch, scratch_pitch, src_pitch);
}
void dsp_h264_filter4_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch) {
    filter_centre<4, false>(dst, scratch, src, dst_pitch, scratch_pitch, src_pitch);
}
void dsp_h264_filter2_centre_store(uint8_t *dst, int16_t *scratch, const uint8_t *src, int dst_pitch, int scratch_pitch,
                                   int src_pitch) {
    filter_centre<2, false>(dst, scratch, src, dst_pitch, scratch_pitch, src_pitch);
}

void dsp_kit_init_h264_qpel(DspKit *kit) {
    constexpr auto positions = std::make_integer_sequence<int, 16>{};
    fill_row<false, 16>(kit->h264_quarter_store[0], positions);
    fill_row<false, 8>(kit->h264_quarter_store[1], positions);
    fill_row<false, 4>(kit->h264_quarter_store[2], positions);
    fill_row<false, 2>(kit->h264_quarter_store[3], positions);
    // There is no width-2 blend.
    fill_row<true, 16>(kit->h264_quarter_blend[0], positions);
    fill_row<true, 8>(kit->h264_quarter_blend[1], positions);
    fill_row<true, 4>(kit->h264_quarter_blend[2], positions);
}
