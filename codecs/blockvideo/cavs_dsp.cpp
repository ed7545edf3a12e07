// Plain C++ forms of the AVS sample kernels; exactness over speed.
#include "codecs/blockvideo/cavs_dsp.h"

#include <algorithm>
#include <cstdlib>

#include "codecs/blockvideo/cavs_tables.h"

namespace {

// Saturates before narrowing, because the cast alone would wrap: 256 would become 0 and -1 would
// become 255.
inline uint8_t clip_pixel(int v) { return (uint8_t)std::clamp(v, 0, 255); }
// Holds transform sums to the signed 16-bit range, so that large coefficients saturate instead of
// carrying wider values into the next pass.
inline int clamp16(int v) { return std::clamp(v, -32768, 32767); }

// Unnormalised half-sample filter on four samples at offsets -1, 0, 1, 2.
inline int half_taps(int a, int b, int c, int d) { return -a + 5 * b + 5 * c - d; }
// Quarter-sample filter on the interleaved half and integer values.
inline int quarter_taps(int a, int b, int c, int d) { return a + 7 * b + 7 * c + d; }

// Luma prediction of one sample at quarter offset (dx, dy) from the integer
// sample s.
int luma_sample(const uint8_t *s, int p, int dx, int dy) {
    // The integer samples carry gain 1. Each half-sample filter multiplies by 8 (-1 + 5 + 5 - 1)
    // and the quarter-sample filter by 16, so the cases below scale their inputs to a common gain
    // before mixing them.
    auto I = [&](int x, int y) { return (int)s[x + y * p]; };
    // h(x + 1/2, y), v(x, y + 1/2), hv(x + 1/2, y + 1/2), all unnormalised.
    auto h = [&](int x, int y) { return half_taps(I(x - 1, y), I(x, y), I(x + 1, y), I(x + 2, y)); };
    auto v = [&](int x, int y) { return half_taps(I(x, y - 1), I(x, y), I(x, y + 1), I(x, y + 2)); };
    // Filters h over four rows, which gives gain 64. With the one-sample shifts used in cases 6,
    // 9, 11 and 14, this is what needs 2 samples of margin before the block and 3 after it.
    auto hv = [&](int x, int y) { return half_taps(h(x, y - 1), h(x, y), h(x, y + 1), h(x, y + 2)); };
    int sum, add, shift;
    // The index runs through the sixteen positions row by row, so dx and dy must both be 0..3. The
    // shift removes the total gain and add is half of it. In case 1 on a flat area of 100, all
    // four inputs are 800, the sum is 12800 and (12800 + 64) >> 7 gives 100 again.
    switch (dx + 4 * dy) {
        case 0: return I(0, 0);
        case 1: sum = quarter_taps(h(-1, 0), 8 * I(0, 0), h(0, 0), 8 * I(1, 0)); add = 64; shift = 7; break;
        case 2: sum = h(0, 0); add = 4; shift = 3; break;
        case 3: sum = quarter_taps(8 * I(0, 0), h(0, 0), 8 * I(1, 0), h(1, 0)); add = 64; shift = 7; break;
        case 4: sum = quarter_taps(v(0, -1), 8 * I(0, 0), v(0, 0), 8 * I(0, 1)); add = 64; shift = 7; break;
        // The four diagonal quarter positions (cases 5, 7, 13 and 15) average the centre half
        // sample with the integer sample nearest to them. Weighting that sample by 64 matches the
        // gain of hv, for 128 in total.
        case 5: sum = hv(0, 0) + 64 * I(0, 0); add = 64; shift = 7; break;
        case 6: sum = quarter_taps(hv(0, -1), 8 * h(0, 0), hv(0, 0), 8 * h(0, 1)); add = 512; shift = 10; break;
        case 7: sum = hv(0, 0) + 64 * I(1, 0); add = 64; shift = 7; break;
        case 8: sum = v(0, 0); add = 4; shift = 3; break;
        case 9: sum = quarter_taps(hv(-1, 0), 8 * v(0, 0), hv(0, 0), 8 * v(1, 0)); add = 512; shift = 10; break;
        case 10: sum = hv(0, 0); add = 32; shift = 6; break;
        case 11: sum = quarter_taps(8 * v(0, 0), hv(0, 0), 8 * v(1, 0), hv(1, 0)); add = 512; shift = 10; break;
        case 12: sum = quarter_taps(8 * I(0, 0), v(0, 0), 8 * I(0, 1), v(0, 1)); add = 64; shift = 7; break;
        case 13: sum = hv(0, 0) + 64 * I(0, 1); add = 64; shift = 7; break;
        case 14: sum = quarter_taps(8 * h(0, 0), hv(0, 0), 8 * h(0, 1), hv(0, 1)); add = 512; shift = 10; break;
        default: sum = hv(0, 0) + 64 * I(1, 1); add = 64; shift = 7; break;
    }
    // The negative taps can overshoot at sharp edges, so the clip is needed: samples 0, 255, 255,
    // 0 at a half position give 2550, and (2550 + 4) >> 3 = 319 becomes 255.
    return clip_pixel((sum + add) >> shift);
}

// 1-2-1 smoothing of an edge array. It reads one entry on each side of i, which is why the edges
// carry a corner at index 0 and padding after the last sample.
inline int lp(const uint8_t *e, int i) { return (e[i - 1] + 2 * e[i] + e[i + 1] + 2) >> 2; }

// Edge arrays hold the corner at index 0, so column x of the block lies under t[x + 1].
void pred_vertical(uint8_t *d, const uint8_t *t, const uint8_t *, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = t[x + 1];
}
void pred_horizontal(uint8_t *d, const uint8_t *, const uint8_t *l, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = l[y + 1];
}
// Not one mean for the block: each sample averages the smoothed top value of its column with the
// smoothed left value of its row, and the final halving rounds down.
void pred_dc(uint8_t *d, const uint8_t *t, const uint8_t *l, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = (uint8_t)((lp(t, x + 1) + lp(l, y + 1)) >> 1);
}
// Index x + y + 2 runs from 2 to 16 and the smoothing reads one further, so both edges must be
// filled up to index 17, past the 8 samples next to the block.
void pred_down_left(uint8_t *d, const uint8_t *t, const uint8_t *l, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = (uint8_t)((lp(t, x + y + 2) + lp(l, x + y + 2)) >> 1);
}
// Samples above the diagonal come from the top edge, those below it from the left edge, and the
// diagonal itself from the corner. Both t[0] and l[0] are read, so the caller must put the corner
// in both arrays.
void pred_down_right(uint8_t *d, const uint8_t *t, const uint8_t *l, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int v;
            if (x > y) v = lp(t, x - y);
            else if (x < y) v = lp(l, y - x);
            else v = (t[1] + 2 * t[0] + l[1] + 2) >> 2;
            d[y * p + x] = (uint8_t)v;
        }
}
void pred_dc_left(uint8_t *d, const uint8_t *, const uint8_t *l, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = (uint8_t)lp(l, y + 1);
}
void pred_dc_top(uint8_t *d, const uint8_t *t, const uint8_t *, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = (uint8_t)lp(t, x + 1);
}
void pred_dc_128(uint8_t *d, const uint8_t *, const uint8_t *, int p) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = 128;
}
// Fits a plane through the edges. The slopes b and k are in 1/32 sample per step: a top edge
// rising by 10 per sample gives ih = 600 and b = (10200 + 16) >> 5 = 319, close to 320. The term
// with i = 4 reads the corner, and the last 16 in a is the rounding for the final shift.
void pred_plane(uint8_t *d, const uint8_t *t, const uint8_t *l, int p) {
    int ih = 0, iv = 0;
    for (int i = 1; i <= 4; i++) {
        ih += i * (t[4 + i] - t[4 - i]);
        iv += i * (l[4 + i] - l[4 - i]);
    }
    const int b = (17 * ih + 16) >> 5, k = (17 * iv + 16) >> 5, a = 16 * (t[8] + l[8]) + 16;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y * p + x] = clip_pixel((a + (x - 3) * b + (y - 3) * k) >> 5);
}

// One line across an edge: s points at q0, step reaches q1 from q0.
void filter_line(uint8_t *s, int step, int alpha, int beta, int tc, int bs, bool chroma) {
    // The samples are loaded before anything is written, so filtering the p side does not change
    // the decisions or the results of the q side.
    const int p0 = s[-step], p1 = s[-2 * step], p2 = s[-3 * step];
    const int q0 = s[0], q1 = s[step], q2 = s[2 * step];
    // Only small steps are treated as block artefacts; a step at or above a threshold is kept as
    // picture content. A threshold of 0 therefore switches the line off, since no difference is
    // below it.
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    if (bs == 2) {
        const int sum = p0 + q0 + 2;
        // A tighter limit on the step across the edge for the smoother variant; alpha 20 gives 7.
        const int near = (alpha >> 2) + 2;
        if (std::abs(p2 - p0) < beta && std::abs(p0 - q0) < near) {
            // With sum included this weighs p1 + 2 * p0 + q0, while the fallback below leans on p1
            // and leaves p1 itself unchanged.
            s[-step] = (uint8_t)((p1 + p0 + sum) >> 2);
            if (!chroma) s[-2 * step] = (uint8_t)((2 * p1 + sum) >> 2);
        } else {
            s[-step] = (uint8_t)((2 * p1 + sum) >> 2);
        }
        if (std::abs(q2 - q0) < beta && std::abs(q0 - p0) < near) {
            s[0] = (uint8_t)((q1 + q0 + sum) >> 2);
            if (!chroma) s[step] = (uint8_t)((2 * q1 + sum) >> 2);
        } else {
            s[0] = (uint8_t)((2 * q1 + sum) >> 2);
        }
        return;
    }
    // The weaker filter moves p0 and q0 towards each other by at most tc. With p1 = p0 = 100 and
    // q0 = q1 = 108, delta is (24 - 8 + 4) >> 3 = 2, giving 102 and 106 if tc allows it.
    int delta = std::clamp(((q0 - p0) * 3 + p1 - q1 + 4) >> 3, -tc, tc);
    const int np0 = clip_pixel(p0 + delta), nq0 = clip_pixel(q0 - delta);
    s[-step] = (uint8_t)np0;
    s[0] = (uint8_t)nq0;
    if (chroma) return;
    // The second samples are corrected from the already filtered np0 and nq0, so this must follow
    // the first step. It applies only where that side is flat.
    if (std::abs(p2 - p0) < beta) {
        delta = std::clamp(((np0 - p1) * 3 + p2 - nq0 + 4) >> 3, -tc, tc);
        s[-2 * step] = clip_pixel(p1 + delta);
    }
    if (std::abs(q2 - q0) < beta) {
        delta = std::clamp(((q1 - nq0) * 3 + np0 - q2 + 4) >> 3, -tc, tc);
        s[step] = clip_pixel(q1 - delta);
    }
}

// along steps from line to line and across steps over the edge, so one routine serves both edge
// directions by swapping 1 and the pitch. Strength 0 leaves its half of the edge untouched.
void filter_edge(uint8_t *s, int along, int across, int length, int alpha, int beta, int tc, int bs1, int bs2,
                 bool chroma) {
    const int half = length / 2;
    for (int i = 0; i < length; i++) {
        const int bs = i < half ? bs1 : bs2;
        if (bs) filter_line(s + i * along, across, alpha, beta, tc, bs, chroma);
    }
}

}  // namespace

// Two passes of a matrix product, rows first and then columns. The rounding and saturation between
// them make the order part of the result, so the passes cannot be swapped or merged. The shifts
// are 3 and then 7 bits, each with half a unit added first.
void cavs_transform_add(uint8_t *dst, int16_t *block, int pitch) {
    int rows[64];
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++) {
            int sum = 0;
            for (int j = 0; j < 8; j++) sum += cavs_transform_matrix[j][k] * block[8 * r + j];
            rows[8 * r + k] = (clamp16(sum) + 4) >> 3;
        }
    for (int c = 0; c < 8; c++)
        for (int k = 0; k < 8; k++) {
            int sum = 0;
            for (int j = 0; j < 8; j++) sum += cavs_transform_matrix[j][k] * rows[8 * j + c];
            uint8_t *d = dst + k * pitch + c;
            *d = clip_pixel(*d + ((clamp16(sum) + 64) >> 7));
        }
    // The caller writes only nonzero coefficients of the next block, so what stayed here would be
    // added to it.
    for (int i = 0; i < 64; i++) block[i] = 0;
}

void cavs_luma_predict(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int size, int dx, int dy,
                       bool blend) {
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            const int v = luma_sample(src + x + y * src_pitch, src_pitch, dx, dy);
            uint8_t &d = dst[x + y * dst_pitch];
            // The average rounds up, 100 and 103 giving 102. With blend set, dst must already hold
            // the first prediction.
            d = blend ? (uint8_t)((d + v + 1) >> 1) : (uint8_t)v;
        }
}

void cavs_chroma_predict(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int width, int height,
                         int fx, int fy, bool blend) {
    // The four weights sum to 64, which the shift by 6 removes; fx = 2, fy = 0 gives 48 and 16.
    // The right and lower neighbours are read even when their weight is 0, so src needs one extra
    // column and row.
    const int w00 = (8 - fx) * (8 - fy), w10 = fx * (8 - fy), w01 = (8 - fx) * fy, w11 = fx * fy;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const uint8_t *s = src + x + y * src_pitch;
            const int v = (w00 * s[0] + w10 * s[1] + w01 * s[src_pitch] + w11 * s[src_pitch + 1] + 32) >> 6;
            uint8_t &d = dst[x + y * dst_pitch];
            d = blend ? (uint8_t)((d + v + 1) >> 1) : (uint8_t)v;
        }
}

// The position in the table is the mode number, which the replacement tables of the macroblock
// layer also rely on. The orders differ: vertical is 0 for luma but 2 for chroma.
const CavsIntraPredictor cavs_luma_predictors[8] = {pred_vertical, pred_horizontal, pred_dc,    pred_down_left,
                                                    pred_down_right, pred_dc_left,  pred_dc_top, pred_dc_128};
const CavsIntraPredictor cavs_chroma_predictors[7] = {pred_dc,      pred_horizontal, pred_vertical, pred_plane,
                                                      pred_dc_left, pred_dc_top,     pred_dc_128};

// A vertical edge is walked down the rows and filtered across columns, so the pitch is the step
// along it.
void cavs_filter_luma_vertical(uint8_t *s, int pitch, int alpha, int beta, int tc, int bs1, int bs2) {
    filter_edge(s, pitch, 1, 16, alpha, beta, tc, bs1, bs2, false);
}
void cavs_filter_luma_horizontal(uint8_t *s, int pitch, int alpha, int beta, int tc, int bs1, int bs2) {
    filter_edge(s, 1, pitch, 16, alpha, beta, tc, bs1, bs2, false);
}
void cavs_filter_chroma_vertical(uint8_t *s, int pitch, int alpha, int beta, int tc, int bs1, int bs2) {
    filter_edge(s, pitch, 1, 8, alpha, beta, tc, bs1, bs2, true);
}
void cavs_filter_chroma_horizontal(uint8_t *s, int pitch, int alpha, int beta, int tc, int bs1, int bs2) {
    filter_edge(s, 1, pitch, 8, alpha, beta, tc, bs1, bs2, true);
}
