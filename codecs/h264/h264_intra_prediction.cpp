// The 38 H.264 intra predictors: twelve 4x4 and twelve 8x8 luma modes (the
// 8x8 ones on reference samples smoothed by [1 2 1]), seven 16x16 and seven
// chroma modes. The directional modes share one template over the block size,
// working on the edge samples gathered into small arrays where index -1 is
// the corner.
#include "codecs/h264/h264_intra_prediction.h"

#include <cstring>
#include <type_traits>

#include "dsp/dsp_tables.h"
#include "dsp/generic_vectors.h"

namespace {

// Expects v in 0..255; a larger or negative value would carry between the four byte lanes. For
// example, 128 gives 0x80808080.
inline uint32_t splat(int v) { return 0x01010101u * static_cast<uint32_t>(v); }
// Copying through memcpy lets p have any alignment. Byte order does not matter, since the words
// stored here hold four equal bytes or were loaded from the picture by memcpy as well.
inline void store4(uint8_t *p, uint32_t w) { std::memcpy(p, &w, 4); }

// Writes whole 4-byte words, so N must be a multiple of 4; otherwise the last store of each row
// would run past the block.
template <int N>
inline void fill(uint8_t *dst, int stride, int v) {
    const uint32_t w = splat(v);
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x += 4) store4(dst + x, w);
}

inline int F(int p, int q, int r) { return (p + 2 * q + r + 2) >> 2; }
inline int A(int p, int q) { return (p + q + 1) >> 1; }

// Edge samples of an N x N block: top[-1..2N-1], left[-1..N-1], top[-1] = left[-1] = corner.
template <int N>
struct Edges {
    // Slot 0 of both arrays holds the same corner sample, so T()[-1] and L()[-1] are valid
    // indices. Nothing is initialised here: whoever fills the struct must set the entries its mode
    // reads, and both corner copies together.
    int t[2 * N + 1];
    int l[N + 1];
    int *T() { return t + 1; }
    int *L() { return l + 1; }
};

// Each value depends on x + y alone, so samples repeat along the diagonals running down and to the
// left. Reads all of T[0..2N-1] and neither the left column nor the corner.
template <int N>
void down_left(uint8_t *dst, int stride, const int *T) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) {
            // The bottom-right sample has i = 2N - 2 and would need T[2N], one past the edge, so
            // the last sample counts twice more instead. With N = 4, i = 5 filters T[5..7], while
            // i = 6 uses T[6] + 3 * T[7].
            const int i = x + y;
            dst[x] = static_cast<uint8_t>(i < 2 * N - 2 ? F(T[i], T[i + 1], T[i + 2])
                                                        : (T[2 * N - 2] + 3 * T[2 * N - 1] + 2) >> 2);
        }
}

// Each value depends on x - y: samples above the diagonal come from the top row, samples below it
// from the left column, and the diagonal itself is centred on the corner. One step off the
// diagonal the index reaches -1, so both corner copies must be set. T is read no further than N -
// 1.
template <int N>
void down_right(uint8_t *dst, int stride, const int *T, const int *L) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) {
            int v;
            if (x > y)
                v = F(T[x - y - 2], T[x - y - 1], T[x - y]);
            else if (x < y)
                v = F(L[y - x - 2], L[y - x - 1], L[y - x]);
            else
                v = F(T[0], T[-1], L[0]);
            dst[x] = static_cast<uint8_t>(v);
        }
}

// The direction moves one sample sideways for every two rows. Even rows take two-tap averages of
// the top row, odd rows three-tap values, and samples whose line leaves the top row on the left
// switch to the left column.
template <int N>
void vertical_right(uint8_t *dst, int stride, const int *T, const int *L) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) {
            // z tells which edge the sample's line meets. For N = 4, x = 1, y = 1 gives z = 1, i =
            // 1 and F(T[-1], T[0], T[1]); x = 0, y = 1 gives z = -1, centred on the corner; x = 0,
            // y = 3 gives z = -3 and F(L[2], L[1], L[0]).
            const int z = 2 * x - y, i = x - (y >> 1);
            int v;
            // The sign test has to stay in front of the parity test: negative even z belongs to
            // the left-column case at the end.
            if (z >= 0 && !(z & 1))
                v = A(T[i - 1], T[i]);
            else if (z > 0)
                v = F(T[i - 2], T[i - 1], T[i]);
            else if (z == -1)
                v = F(L[0], L[-1], T[0]);
            else
                v = F(L[y - 2 * x - 1], L[y - 2 * x - 2], L[y - 2 * x - 3]);
            dst[x] = static_cast<uint8_t>(v);
        }
}

// This is vertical_right with x and y, and T and L, exchanged, so a change to one of the two
// normally needs the same change in the other.
template <int N>
void horizontal_down(uint8_t *dst, int stride, const int *T, const int *L) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) {
            // For N = 4, x = 3, y = 0 gives z = -3 and F(T[2], T[1], T[0]), while x = 0, y = 1
            // gives z = 2, i = 1 and A(L[0], L[1]).
            const int z = 2 * y - x, i = y - (x >> 1);
            int v;
            if (z >= 0 && !(z & 1))
                v = A(L[i - 1], L[i]);
            else if (z > 0)
                v = F(L[i - 2], L[i - 1], L[i]);
            else if (z == -1)
                v = F(L[0], L[-1], T[0]);
            else
                v = F(T[x - 2 * y - 1], T[x - 2 * y - 2], T[x - 2 * y - 3]);
            dst[x] = static_cast<uint8_t>(v);
        }
}

// Needs samples beyond the block's own width: with N = 4 the bottom-right sample has i = 4 and
// reads T[4..6], and with N = 8 the furthest read is T[12].
template <int N>
void vertical_left(uint8_t *dst, int stride, const int *T) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) {
            const int i = x + (y >> 1);
            dst[x] = static_cast<uint8_t>((y & 1) ? F(T[i], T[i + 1], T[i + 2]) : A(T[i], T[i + 1]));
        }
}

// Uses the left column alone. Lines that run off its lower end have no further samples to read, so
// they settle on L[N - 1].
template <int N>
void horizontal_up(uint8_t *dst, int stride, const int *L) {
    // At z = 2N - 3 the three-tap filter would need L[N], so the last sample is repeated. With N =
    // 4, z = 4 averages L[2] and L[3], z = 5 gives (L[2] + 3 * L[3] + 2) >> 2, and z above 5 gives
    // plain L[3].
    constexpr int last = 2 * N - 3;
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) {
            const int z = x + 2 * y, i = y + (x >> 1);
            int v;
            if (z > last)
                v = L[N - 1];
            else if (z == last)
                v = (L[N - 2] + 3 * L[N - 1] + 2) >> 2;
            else if (z & 1)
                v = F(L[i], L[i + 1], L[i + 2]);
            else
                v = A(L[i], L[i + 1]);
            dst[x] = static_cast<uint8_t>(v);
        }
}

// ---- 4x4 ------------------------------------------------------------------

// Picture edges of a 4x4 block: T[-1..7] (T[4..7] from top_right when given), L[-1..3].
Edges<4> edges4(const uint8_t *dst, const uint8_t *top_right, int stride, bool need_left, bool need_corner) {
    // Entries that are not asked for stay uninitialised: T[4..7] when top_right is null, the left
    // samples without need_left and the corner without need_corner. The flags must therefore match
    // what the template called next reads. The row above is read in every case.
    Edges<4> e;
    const uint8_t *above = dst - stride;
    for (int x = 0; x < 4; x++) e.T()[x] = above[x];
    if (top_right)
        for (int x = 0; x < 4; x++) e.T()[4 + x] = top_right[x];
    if (need_corner) e.t[0] = e.l[0] = above[-1];
    if (need_left)
        for (int y = 0; y < 4; y++) e.L()[y] = dst[y * stride - 1];
    return e;
}

}  // namespace

// The four samples above are moved as one word, loaded and stored with the same byte order, so
// they keep their places.
void predict_h264_4x4_vertical(uint8_t *dst, const uint8_t *, int stride) {
    uint32_t w;
    std::memcpy(&w, dst - stride, 4);
    for (int y = 0; y < 4; y++) store4(dst + y * stride, w);
}

void predict_h264_4x4_horizontal(uint8_t *dst, const uint8_t *, int stride) {
    for (int y = 0; y < 4; y++, dst += stride) store4(dst, splat(dst[-1]));
}

void predict_h264_4x4_dc(uint8_t *dst, const uint8_t *, int stride) {
    const uint8_t *t = dst - stride;
    // The starting 4 is half of the divisor 8, for rounding; the other DC predictors do the same
    // with half of their own sample count.
    int sum = 4 + t[0] + t[1] + t[2] + t[3];
    for (int y = 0; y < 4; y++) sum += dst[y * stride - 1];
    fill<4>(dst, stride, sum >> 3);
}

void predict_h264_4x4_left_dc(uint8_t *dst, const uint8_t *, int stride) {
    int sum = 2;
    for (int y = 0; y < 4; y++) sum += dst[y * stride - 1];
    fill<4>(dst, stride, sum >> 2);
}

void predict_h264_4x4_top_dc(uint8_t *dst, const uint8_t *, int stride) {
    const uint8_t *t = dst - stride;
    fill<4>(dst, stride, (t[0] + t[1] + t[2] + t[3] + 2) >> 2);
}

void predict_h264_4x4_dc_128(uint8_t *dst, const uint8_t *, int stride) { fill<4>(dst, stride, 128); }

// top_right must point at four samples, because down_left reads T[4..7] and edges4 leaves them
// unset for a null pointer.
void predict_h264_4x4_down_left(uint8_t *dst, const uint8_t *top_right, int stride) {
    Edges<4> e = edges4(dst, top_right, stride, false, false);
    down_left<4>(dst, stride, e.T());
}

// Passes nullptr for the top right because down_right<4> stops at T[3]; the left column and the
// corner are both required.
void predict_h264_4x4_down_right(uint8_t *dst, const uint8_t *, int stride) {
    Edges<4> e = edges4(dst, nullptr, stride, true, true);
    down_right<4>(dst, stride, e.T(), e.L());
}

void predict_h264_4x4_vertical_right(uint8_t *dst, const uint8_t *, int stride) {
    Edges<4> e = edges4(dst, nullptr, stride, true, true);
    vertical_right<4>(dst, stride, e.T(), e.L());
}

void predict_h264_4x4_horizontal_down(uint8_t *dst, const uint8_t *, int stride) {
    Edges<4> e = edges4(dst, nullptr, stride, true, true);
    horizontal_down<4>(dst, stride, e.T(), e.L());
}

// As in down_left, top_right must not be null, since the template reads as far as T[6].
void predict_h264_4x4_vertical_left(uint8_t *dst, const uint8_t *top_right, int stride) {
    Edges<4> e = edges4(dst, top_right, stride, false, false);
    vertical_left<4>(dst, stride, e.T());
}

void predict_h264_4x4_horizontal_up(uint8_t *dst, const uint8_t *, int stride) {
    // The left column is gathered here instead of through edges4, which would also read the row
    // above, a row this mode does not depend on.
    int L[4];
    for (int y = 0; y < 4; y++) L[y] = dst[y * stride - 1];
    horizontal_up<4>(dst, stride, L);
}

// ---- 8x8 ------------------------------------------------------------------

namespace {

// Filtered top row T'[0..15] (or T'[0..7] when wide is false); the corner is
// read only with has_top_left, T[8..15] only with has_top_right.
void filtered_top(int *out, const uint8_t *dst, int stride, int has_top_left, int has_top_right, bool wide) {
    const uint8_t *t = dst - stride;
    // Slot 0 stays unset, because the corner is taken straight from the picture; P[-1] must not be
    // read.
    int T[17];  // T[-1..15]
    for (int x = 0; x < 8; x++) T[1 + x] = t[x];
    // Without the top-right block its eight samples are replaced by copies of t[7]. The narrow
    // form needs this too, as out[7] reads P[8]: there it becomes (P[6] + 3 * P[7] + 2) >> 2.
    if (has_top_right)
        for (int x = 8; x < 16; x++) T[1 + x] = t[x];
    else
        for (int x = 8; x < 16; x++) T[1 + x] = t[7];
    const int *P = T + 1;
    // Without a corner the first sample takes over the missing weight. With P[0] = 100 and P[1] =
    // 104 the result is (300 + 104 + 2) >> 2 = 101.
    out[0] = has_top_left ? F(t[-1], P[0], P[1]) : (3 * P[0] + P[1] + 2) >> 2;
    // The wide form stops its loop at 14 because P[16] does not exist; out[15] then repeats the
    // last sample. out needs 16 entries when wide is true and 8 otherwise.
    const int n = wide ? 15 : 8;
    for (int x = 1; x < n; x++) out[x] = F(P[x - 1], P[x], P[x + 1]);
    if (wide) out[15] = (P[14] + 3 * P[15] + 2) >> 2;
}

// Filters from a raw copy of the column, so no output feeds into the next one. The lower end has
// no neighbour below it, so L[7] is weighted three times; the upper end does the same with L[0]
// when there is no corner.
void filtered_left(int *out, const uint8_t *dst, int stride, int has_top_left) {
    int L[8];
    for (int y = 0; y < 8; y++) L[y] = dst[y * stride - 1];
    out[0] = has_top_left ? F(dst[-stride - 1], L[0], L[1]) : (3 * L[0] + L[1] + 2) >> 2;
    for (int y = 1; y < 7; y++) out[y] = F(L[y - 1], L[y], L[y + 1]);
    out[7] = (L[6] + 3 * L[7] + 2) >> 2;
}

// The corner of the three modes that need it, from the picture's corner sample.
int filtered_corner(const uint8_t *dst, int stride) { return F(dst[-stride], dst[-stride - 1], dst[-1]); }

}  // namespace

// The top row is smoothed and narrowed once, then copied to all eight rows. has_top_right matters
// even though the block is only eight wide, because the last filtered sample looks one to the
// right.
void predict_h264_8x8_vertical(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    int T[8];
    filtered_top(T, dst, stride, has_top_left, has_top_right, false);
    uint8_t row[8];
    for (int x = 0; x < 8; x++) row[x] = static_cast<uint8_t>(T[x]);
    for (int y = 0; y < 8; y++) std::memcpy(dst + y * stride, row, 8);
}

void predict_h264_8x8_horizontal(uint8_t *dst, int has_top_left, int, int stride) {
    int L[8];
    filtered_left(L, dst, stride, has_top_left);
    for (int y = 0; y < 8; y++) {
        const uint32_t w = splat(L[y]);
        store4(dst + y * stride, w);
        store4(dst + y * stride + 4, w);
    }
}

// Averages the sixteen smoothed edge samples, not the raw ones; the 8 is the rounding half of 16.
void predict_h264_8x8_dc(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    int T[8], L[8];
    filtered_top(T, dst, stride, has_top_left, has_top_right, false);
    filtered_left(L, dst, stride, has_top_left);
    int sum = 8;
    for (int i = 0; i < 8; i++) sum += T[i] + L[i];
    fill<8>(dst, stride, sum >> 4);
}

void predict_h264_8x8_left_dc(uint8_t *dst, int has_top_left, int, int stride) {
    int L[8];
    filtered_left(L, dst, stride, has_top_left);
    int sum = 4;
    for (int i = 0; i < 8; i++) sum += L[i];
    fill<8>(dst, stride, sum >> 3);
}

void predict_h264_8x8_top_dc(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    int T[8];
    filtered_top(T, dst, stride, has_top_left, has_top_right, false);
    int sum = 4;
    for (int i = 0; i < 8; i++) sum += T[i];
    fill<8>(dst, stride, sum >> 3);
}

void predict_h264_8x8_dc_128(uint8_t *dst, int, int, int stride) { fill<8>(dst, stride, 128); }

// The template reads T[0..15], hence the wide filter; a missing top-right block is covered by the
// repeated samples from filtered_top.
void predict_h264_8x8_down_left(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    int T[16];
    filtered_top(T, dst, stride, has_top_left, has_top_right, true);
    down_left<8>(dst, stride, T);
}

void predict_h264_8x8_vertical_left(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    int T[16];
    filtered_top(T, dst, stride, has_top_left, has_top_right, true);
    vertical_left<8>(dst, stride, T);
}

// The raw edges in the picture feed all three filters, and each part of Edges is filled
// separately: filtered_top and filtered_left write from index 0 on, leaving the corner slots to be
// set here. All of it must happen before the template runs, since it reads index -1. The narrow
// top filter suffices, as down_right<8> stops at T[7].
void predict_h264_8x8_down_right(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    Edges<8> e;
    filtered_top(e.T(), dst, stride, has_top_left, has_top_right, false);
    filtered_left(e.L(), dst, stride, has_top_left);
    e.t[0] = e.l[0] = filtered_corner(dst, stride);
    down_right<8>(dst, stride, e.T(), e.L());
}

void predict_h264_8x8_vertical_right(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    Edges<8> e;
    filtered_top(e.T(), dst, stride, has_top_left, has_top_right, false);
    filtered_left(e.L(), dst, stride, has_top_left);
    e.t[0] = e.l[0] = filtered_corner(dst, stride);
    vertical_right<8>(dst, stride, e.T(), e.L());
}

void predict_h264_8x8_horizontal_down(uint8_t *dst, int has_top_left, int has_top_right, int stride) {
    Edges<8> e;
    filtered_top(e.T(), dst, stride, has_top_left, has_top_right, false);
    filtered_left(e.L(), dst, stride, has_top_left);
    e.t[0] = e.l[0] = filtered_corner(dst, stride);
    horizontal_down<8>(dst, stride, e.T(), e.L());
}

void predict_h264_8x8_horizontal_up(uint8_t *dst, int has_top_left, int, int stride) {
    int L[8];
    filtered_left(L, dst, stride, has_top_left);
    horizontal_up<8>(dst, stride, L);
}

// ---- 16x16 and chroma -----------------------------------------------------

namespace {

// from and count select part of the edge, which lets the chroma DC modes sum each half separately;
// no rounding is added here.
int top_sum(const uint8_t *dst, int stride, int from, int count) {
    const uint8_t *t = dst - stride;
    int sum = 0;
    for (int x = from; x < from + count; x++) sum += t[x];
    return sum;
}

int left_sum(const uint8_t *dst, int stride, int from, int count) {
    int sum = 0;
    for (int y = from; y < from + count; y++) sum += dst[y * stride - 1];
    return sum;
}

template <int N>
void copy_top(uint8_t *dst, int stride) {
    uint8_t row[N];
    std::memcpy(row, dst - stride, N);
    for (int y = 0; y < N; y++) std::memcpy(dst + y * stride, row, N);
}

// Each row repeats its own left neighbour, in 4-byte words, so N must be a multiple of 4.
template <int N>
void replicate_left(uint8_t *dst, int stride) {
    for (int y = 0; y < N; y++, dst += stride) {
        const uint32_t w = splat(dst[-1]);
        for (int x = 0; x < N; x += 4) store4(dst + x, w);
    }
}

// P = clamp((a + b (x - c) + g (y - c) + 16) >> 5) with c = N/2 - 1.
// Every sum fits 16 bits (|b|, |g| <= 1355 for chroma, 717 for 16x16), so a
// row is one vector of 16-bit lanes stepped by g.
#if DSP_GENERIC_VECTORS
using PlaneLanes8 = int16_t __attribute__((vector_size(16)));
using PlaneLanes16 = int16_t __attribute__((vector_size(32)));
// Any N other than 8 selects the sixteen-lane type, so plane is meant for N = 8 and N = 16 alone.
template <int N>
using PlaneLanes = std::conditional_t<N == 8, PlaneLanes8, PlaneLanes16>;

// Lanes already clamped to 0..255, narrowed and stored; by reference, as
// 32-byte vectors passed by value change the calling convention without AVX.
inline void store_row(uint8_t *dst, const PlaneLanes8 &v) {
    using Bytes = uint8_t __attribute__((vector_size(8)));
    // The conversion keeps just the low byte of each lane, so a value outside 0..255 would wrap
    // instead of saturating; plane clamps first for that reason.
    const Bytes b = __builtin_convertvector(v, Bytes);
    std::memcpy(dst, &b, 8);
}
inline void store_row(uint8_t *dst, const PlaneLanes16 &v) {
    using Bytes = uint8_t __attribute__((vector_size(16)));
    const Bytes b = __builtin_convertvector(v, Bytes);
    std::memcpy(dst, &b, 16);
}

template <int N>
void plane(uint8_t *dst, int stride, int gx, int gy) {
    using Lanes = PlaneLanes<N>;
    // gx and gy are slopes in 1/32 of a sample value per step, and c is the column and row where
    // both terms vanish: 3 for N = 8, 7 for N = 16.
    constexpr int c = N / 2 - 1;
    const int a = 16 * (dst[(N - 1) * stride - 1] + dst[-stride + N - 1]);
    static constexpr int16_t ramp_values[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Lanes ramp;
    std::memcpy(&ramp, ramp_values, sizeof ramp);
    const Lanes zero = {}, high = zero + 255, step = zero + static_cast<int16_t>(gy);
    // Value of the first row before the shift, with the rounding 16 folded in once. For chroma the
    // upper bound is 16 * 510 + 16 + 8 * 1355 = 19016, well inside int16_t. Larger slopes or a
    // larger N would need this bound worked out again.
    Lanes row = (zero + static_cast<int16_t>(a + 16 - c * gx - c * gy)) + ramp * static_cast<int16_t>(gx);
    for (int y = 0; y < N; y++, dst += stride, row += step) {
        // The shift is arithmetic on signed lanes, so negative sums stay negative and the next
        // line turns them into 0. The comparisons yield a mask per lane, and the conditional picks
        // lane by lane.
        Lanes v = row >> 5;
        v = v < zero ? zero : v;
        v = v > high ? high : v;
        store_row(dst, v);
    }
}
#else
template <int N>
void plane(uint8_t *dst, int stride, int gx, int gy) {
    // The table does the clamping here and is indexed with values outside 0..255, negative ones
    // included. With the slope limits above, the index stays within -358..614, so the pointer must
    // have entries on both sides.
    const uint8_t *clip = dsp_clip_table;
    constexpr int c = N / 2 - 1;
    const int a = 16 * (dst[(N - 1) * stride - 1] + dst[-stride + N - 1]);
    int row = a + 16 - c * gx - c * gy;
    for (int y = 0; y < N; y++, dst += stride, row += gy) {
        int v = row;
        for (int x = 0; x < N; x++, v += gx) dst[x] = clip[v >> 5];
    }
}
#endif

// H and V of the plane modes, sums over i = 1..N/2 with the corner at index -1.
template <int N>
void plane_gradients(const uint8_t *dst, int stride, int &h, int &v) {
    // The differences are taken between samples mirrored around c. For N = 8 the pairs are (4, 2),
    // (5, 1), (6, 0) and (7, -1), so the last step reads the corner, in both h and v. A flat edge
    // gives 0.
    constexpr int c = N / 2 - 1;
    const uint8_t *t = dst - stride;
    h = 0;
    v = 0;
    for (int i = 1; i <= N / 2; i++) {
        h += i * (t[c + i] - t[c - i]);
        v += i * (dst[(c + i) * stride - 1] - dst[(c - i) * stride - 1]);
    }
}

}  // namespace

void predict_h264_16x16_dc(uint8_t *dst, int stride) {
    fill<16>(dst, stride, (top_sum(dst, stride, 0, 16) + left_sum(dst, stride, 0, 16) + 16) >> 5);
}
void predict_h264_16x16_horizontal(uint8_t *dst, int stride) { replicate_left<16>(dst, stride); }
void predict_h264_16x16_vertical(uint8_t *dst, int stride) { copy_top<16>(dst, stride); }
// The scaling turns the weighted sum into a slope in 1/32 units. A top edge, corner included,
// rising by 1 per sample gives h = 2 * 204 = 408, and (5 * 408 + 32) >> 6 = 32, exactly one value
// per column.
void predict_h264_16x16_plane(uint8_t *dst, int stride) {
    int h, v;
    plane_gradients<16>(dst, stride, h, v);
    plane<16>(dst, stride, (5 * h + 32) >> 6, (5 * v + 32) >> 6);
}
void predict_h264_16x16_left_dc(uint8_t *dst, int stride) {
    fill<16>(dst, stride, (left_sum(dst, stride, 0, 16) + 8) >> 4);
}
void predict_h264_16x16_top_dc(uint8_t *dst, int stride) {
    fill<16>(dst, stride, (top_sum(dst, stride, 0, 16) + 8) >> 4);
}
void predict_h264_16x16_dc_128(uint8_t *dst, int stride) { fill<16>(dst, stride, 128); }

namespace {

// Four 4x4 quadrant values of a chroma block, stored row-quadrant by row-quadrant.
void fill_quadrants(uint8_t *dst, int stride, int top_left, int top_right, int bottom_left, int bottom_right) {
    const uint32_t a = splat(top_left), b = splat(top_right), c = splat(bottom_left), d = splat(bottom_right);
    for (int y = 0; y < 4; y++, dst += stride) {
        store4(dst, a);
        store4(dst + 4, b);
    }
    for (int y = 0; y < 4; y++, dst += stride) {
        store4(dst, c);
        store4(dst + 4, d);
    }
}

}  // namespace

// The top-left and bottom-right quadrants average both of their edges, while the top-right uses
// just the top and the bottom-left just the left. With 100 along the top and 200 down the left,
// the quadrants become 150, 100, 200 and 150.
void predict_h264_chroma_dc(uint8_t *dst, int stride) {
    const int t0 = top_sum(dst, stride, 0, 4), t1 = top_sum(dst, stride, 4, 4);
    const int l0 = left_sum(dst, stride, 0, 4), l1 = left_sum(dst, stride, 4, 4);
    fill_quadrants(dst, stride, (t0 + l0 + 4) >> 3, (t1 + 2) >> 2, (l1 + 2) >> 2, (t1 + l1 + 4) >> 3);
}
void predict_h264_chroma_horizontal(uint8_t *dst, int stride) { replicate_left<8>(dst, stride); }
void predict_h264_chroma_vertical(uint8_t *dst, int stride) { copy_top<8>(dst, stride); }
// Same slope unit as the 16x16 plane, with factors for the shorter edge: a rise of 1 per sample
// gives h = 60, and (17 * 60 + 16) >> 5 = 32.
void predict_h264_chroma_plane(uint8_t *dst, int stride) {
    int h, v;
    plane_gradients<8>(dst, stride, h, v);
    plane<8>(dst, stride, (17 * h + 16) >> 5, (17 * v + 16) >> 5);
}
// Upper and lower halves get separate averages, each spread over the full width; the top-only
// variant does the same with left and right halves.
void predict_h264_chroma_left_dc(uint8_t *dst, int stride) {
    const int l0 = (left_sum(dst, stride, 0, 4) + 2) >> 2, l1 = (left_sum(dst, stride, 4, 4) + 2) >> 2;
    fill_quadrants(dst, stride, l0, l0, l1, l1);
}
void predict_h264_chroma_top_dc(uint8_t *dst, int stride) {
    const int t0 = (top_sum(dst, stride, 0, 4) + 2) >> 2, t1 = (top_sum(dst, stride, 4, 4) + 2) >> 2;
    fill_quadrants(dst, stride, t0, t1, t0, t1);
}
void predict_h264_chroma_dc_128(uint8_t *dst, int stride) { fill<8>(dst, stride, 128); }

// Copies the function pointers into the caller's arrays, which need room for 12 luma and 7 block
// entries each. The position in each list is the mode number given in the header, so reordering a
// list changes which predictor a mode runs. Raising a mode count without adding entries would
// leave null pointers at the end.
void h264_fill_intra_predictors(H264Intra4x4Predictor intra4x4[H264_LUMA_INTRA_MODES],
                                H264Intra8x8Predictor intra8x8[H264_LUMA_INTRA_MODES],
                                H264BlockPredictor chroma[H264_BLOCK_INTRA_MODES],
                                H264BlockPredictor intra16x16[H264_BLOCK_INTRA_MODES]) {
    static constexpr H264Intra4x4Predictor four[H264_LUMA_INTRA_MODES] = {
        predict_h264_4x4_vertical,        predict_h264_4x4_horizontal,      predict_h264_4x4_dc,
        predict_h264_4x4_down_left,       predict_h264_4x4_down_right,      predict_h264_4x4_vertical_right,
        predict_h264_4x4_horizontal_down, predict_h264_4x4_vertical_left,   predict_h264_4x4_horizontal_up,
        predict_h264_4x4_left_dc,         predict_h264_4x4_top_dc,          predict_h264_4x4_dc_128,
    };
    static constexpr H264Intra8x8Predictor eight[H264_LUMA_INTRA_MODES] = {
        predict_h264_8x8_vertical,        predict_h264_8x8_horizontal,      predict_h264_8x8_dc,
        predict_h264_8x8_down_left,       predict_h264_8x8_down_right,      predict_h264_8x8_vertical_right,
        predict_h264_8x8_horizontal_down, predict_h264_8x8_vertical_left,   predict_h264_8x8_horizontal_up,
        predict_h264_8x8_left_dc,         predict_h264_8x8_top_dc,          predict_h264_8x8_dc_128,
    };
    static constexpr H264BlockPredictor block_chroma[H264_BLOCK_INTRA_MODES] = {
        predict_h264_chroma_dc,      predict_h264_chroma_horizontal, predict_h264_chroma_vertical,
        predict_h264_chroma_plane,   predict_h264_chroma_left_dc,    predict_h264_chroma_top_dc,
        predict_h264_chroma_dc_128,
    };
    static constexpr H264BlockPredictor block16[H264_BLOCK_INTRA_MODES] = {
        predict_h264_16x16_dc,      predict_h264_16x16_horizontal, predict_h264_16x16_vertical,
        predict_h264_16x16_plane,   predict_h264_16x16_left_dc,    predict_h264_16x16_top_dc,
        predict_h264_16x16_dc_128,
    };
    for (int i = 0; i < H264_LUMA_INTRA_MODES; i++) {
        intra4x4[i] = four[i];
        intra8x8[i] = eight[i];
    }
    for (int i = 0; i < H264_BLOCK_INTRA_MODES; i++) {
        chroma[i] = block_chroma[i];
        intra16x16[i] = block16[i];
    }
}
