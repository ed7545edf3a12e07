// H.264 luma quarter-sample prediction (the interpolation of ITU-T H.264
// 8.4.2.2.1) for square blocks of 16, 8, 4 and 2: six-tap half samples b, h
// and the centre j (from unrounded first-pass sums), quarter samples as
// rounding-up averages of two of G, b, h, j and their neighbours.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_vectors.h"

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

#if MOTION_VECTOR_LANES
// The same members on whole rows in 16-bit lanes, a row of W samples as K
// vectors of eight (one, partly used, below W = 8): each half-sample plane
// a quarter position averages is made and averaged in the same pass.
// First-pass six-tap sums of samples lie within -2550..10710, so they fit
// the lanes unrounded, and so does the centre's second pass in the form
// below.
namespace lanes {

using namespace dsp_motion_vectors;

template <int W>
constexpr int K = W < 8 ? 1 : W / 8;

template <int W>
struct Row {
    Lanes v[K<W>];
};

template <int W>
[[gnu::always_inline]] inline Row<W> load(const uint8_t *p) {
    Row<W> r;
    if constexpr (W == 16)
        widen16(p, r.v[0], r.v[1]);
    else
        r.v[0] = widen<W>(p);
    return r;
}

template <int W>
[[gnu::always_inline]] inline void store(uint8_t *p, const Row<W> &r) {
    if constexpr (W == 16)
        narrow16(p, r.v[0], r.v[1]);
    else
        narrow<W>(p, r.v[0]);
}

// Six-tap sums of six rows (or six shifted views of one row).
template <int W>
[[gnu::always_inline]] inline Row<W> six_tap(const Row<W> &a, const Row<W> &b, const Row<W> &c, const Row<W> &d,
                                             const Row<W> &e, const Row<W> &f) {
    Row<W> r;
    for (int k = 0; k < K<W>; k++)
        r.v[k] = (a.v[k] + f.v[k]) - static_cast<int16_t>(5) * (b.v[k] + e.v[k]) +
                 static_cast<int16_t>(20) * (c.v[k] + d.v[k]);
    return r;
}

template <int W>
[[gnu::always_inline]] inline Row<W> sum_along(const uint8_t *s) {
    return six_tap<W>(load<W>(s - 2), load<W>(s - 1), load<W>(s), load<W>(s + 1), load<W>(s + 2), load<W>(s + 3));
}

template <int W>
[[gnu::always_inline]] inline Row<W> sum_down(const uint8_t *s, ptrdiff_t pitch) {
    return six_tap<W>(load<W>(s - 2 * pitch), load<W>(s - pitch), load<W>(s), load<W>(s + pitch),
                      load<W>(s + 2 * pitch), load<W>(s + 3 * pitch));
}

template <int W>
[[gnu::always_inline]] inline Row<W> round_once(Row<W> r) {
    for (int k = 0; k < K<W>; k++) r.v[k] = clip_sample((r.v[k] + splat(16)) >> 5);
    return r;
}

// j from the first-pass sums t0..t5 of six rows: (A - 5 B + 20 C + 512) >> 10
// with A = t0 + t5, B = t1 + t4, C = t2 + t3 (each within -5100..21420). With
// X = A - B and D = C - B = 4q + m (0 <= m < 4), S / 16 rounded down is
// ((X >> 2) + m) >> 2 + q + C: every step stays within 16 bits, and the
// roundings down compose, so (that + 32) >> 6 is the exact result.
template <int W>
[[gnu::always_inline]] inline Row<W> round_twice(const Row<W> &t0, const Row<W> &t1, const Row<W> &t2,
                                                 const Row<W> &t3, const Row<W> &t4, const Row<W> &t5) {
    Row<W> r;
    for (int k = 0; k < K<W>; k++) {
        const Lanes a = t0.v[k] + t5.v[k], b = t1.v[k] + t4.v[k], c = t2.v[k] + t3.v[k];
        const Lanes x = a - b, d = c - b;
        const Lanes sixteenth = ((((x >> 2) + (d & splat(3))) >> 2) + (d >> 2)) + c;
        r.v[k] = clip_sample((sixteenth + splat(32)) >> 6);
    }
    return r;
}

template <int W>
[[gnu::always_inline]] inline Row<W> average(Row<W> a, const Row<W> &b) {
    for (int k = 0; k < K<W>; k++) a.v[k] = average_up(a.v[k], b.v[k]);
    return a;
}

template <bool Blend, int W, int X, int Y>
void qpel(uint8_t *dst, const uint8_t *src, int stride) {
    const ptrdiff_t pitch = stride;
    auto put = [](uint8_t *d, Row<W> v) {
        if constexpr (Blend) v = average<W>(v, load<W>(d));
        store<W>(d, v);
    };
    if constexpr ((X == 2 && Y != 0) || (Y == 2 && X != 0)) {
        // Positions that need j: the first-pass sums of rows -2..W+2, each
        // serving six output rows.
        Row<W> sums[W + 5];
        for (int r = 0; r < W + 5; r++) sums[r] = sum_along<W>(src + (r - 2) * pitch);
        for (int r = 0; r < W; r++) {
            Row<W> v = round_twice<W>(sums[r], sums[r + 1], sums[r + 2], sums[r + 3], sums[r + 4], sums[r + 5]);
            const uint8_t *s = src + r * pitch;
            if constexpr (X == 2 && Y == 1) v = average<W>(v, round_once<W>(sums[r + 2]));  // f
            if constexpr (X == 2 && Y == 3) v = average<W>(v, round_once<W>(sums[r + 3]));  // q
            if constexpr (X == 1 && Y == 2) v = average<W>(v, round_once<W>(sum_down<W>(s, pitch)));      // i
            if constexpr (X == 3 && Y == 2) v = average<W>(v, round_once<W>(sum_down<W>(s + 1, pitch)));  // k
            put(dst + r * pitch, v);
        }
    } else {
        for (int r = 0; r < W; r++) {
            const uint8_t *s = src + r * pitch;
            Row<W> v;
            if constexpr (Y == 2)  // h
                v = round_once<W>(sum_down<W>(s, pitch));
            else if constexpr (X == 2)  // b
                v = round_once<W>(sum_along<W>(s));
            else if constexpr (Y == 0)  // a, c
                v = average<W>(round_once<W>(sum_along<W>(s)), load<W>(s + (X == 3 ? 1 : 0)));
            else if constexpr (X == 0)  // d, n
                v = average<W>(round_once<W>(sum_down<W>(s, pitch)), load<W>(s + (Y == 3 ? pitch : 0)));
            else  // e, g, p, r
                v = average<W>(round_once<W>(sum_along<W>(s + (Y == 3 ? pitch : 0))),
                               round_once<W>(sum_down<W>(s + (X == 3 ? 1 : 0), pitch)));
            put(dst + r * pitch, v);
        }
    }
}

}  // namespace lanes
#endif

template <bool Blend, int W, int X, int Y>
constexpr FixedPredictionRoutine member() {
#if MOTION_VECTOR_LANES
    if constexpr (X != 0 || Y != 0) return lanes::qpel<Blend, W, X, Y>;
#endif
    return h264_qpel<Blend, W, X, Y>;
}

template <bool Blend, int W, int... E>
void fill_row(FixedPredictionRoutine (&row)[16], std::integer_sequence<int, E...>) {
    ((row[E] = member<Blend, W, E & 3, (E >> 2)>()), ...);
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
