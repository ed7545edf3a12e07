// Whole-sample search methods and sub-sample refinement of one block.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/motion_estimation_internal.h"

namespace {

// Searches one block for the vector with the lowest score, a distortion plus the vector's bits
// times a penalty. search_set_window turns picture limits and vector range into bounds, and reads
// b.shift, which must be set before it. search_whole_samples then starts from zero and the
// candidates and walks by the chosen method, sharing a small table of tested points. search_refine
// takes its displacement into vector units and tries fractions of a sample around it, scoring
// through search_sub_score, which may overwrite b.scratch.
inline int floor_div(int v, int shift) { return v >> shift; }
// Negating around the floor shift rounds up: 5 by shift 1 gives 3, and -5 gives -2.
inline int ceil_div(int v, int shift) { return -((-v) >> shift); }

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline bool inside(const SearchBlock &b, int x, int y) {
    return x >= b.x_min && x <= b.x_max && y >= b.y_min && y <= b.y_max;
}

// search_score, in the search's own loops without a call.
[[gnu::always_inline]] inline int score_at(const SearchBlock &b, int x, int y) {
    const int d = b.compare(b.s, b.source, b.reference + x + y * b.stride, b.stride, search_rows(b));
    // The displacement is in samples but the predictor in vector units, so it is scaled before the
    // difference is looked up.
    const int rate = search_vector_bits((x << b.shift) - b.pred_x) + search_vector_bits((y << b.shift) - b.pred_y);
    return d + rate * b.penalty;
}

// Scores of the points a search has tested, by their position modulo 8 in
// each direction: the patterns come back to points they have just left, and
// a point scored no better than the best so far cannot become the best.
struct Tested {
    uint32_t key[64];
    int score[64];
    Tested() { std::fill_n(score, 64, INT_MIN); }
    // The mask also wraps negative coordinates: -1 goes to 7. Points eight apart, such as (0, 0)
    // and (8, 0), share a slot and the later one replaces the earlier, which costs at most a
    // repeated scoring.
    static int slot(int x, int y) { return (x & 7) | ((y & 7) << 3); }
    // Keeps 16 bits of each coordinate, enough to tell apart the points that share a slot as long
    // as displacements fit 16 bits.
    static uint32_t key_of(int x, int y) { return uint32_t(uint16_t(x)) << 16 | uint16_t(y); }
};

// The best point so far of a whole-sample search.
struct Best {
    int x, y, score;
    Tested *tested;
};

// Tests (x, y) when it lies in the window; true when it became the best.
inline bool try_point(const SearchBlock &b, Best &best, int x, int y) {
    if (!inside(b, x, y) || (x == best.x && y == best.y)) return false;
    const int slot = Tested::slot(x, y);
    const uint32_t key = Tested::key_of(x, y);
    Tested &t = *best.tested;
    // The score first: a slot never written keeps INT_MIN and an unset key.
    if (t.score[slot] >= best.score && t.key[slot] == key) return false;
    // A remembered point can still get here when its score is below this best. That happens in the
    // Phods step, where several Best copies share one table and a point found by one has not yet
    // been taken by another.
    const int score = score_at(b, x, y);
    t.key[slot] = key;
    t.score[slot] = score;
    if (score < best.score) {
        // The table pointer is carried over, so the new best goes on using the same memory of
        // tested points.
        best = {x, y, score, best.tested};
        return true;
    }
    return false;
}

// Moves around the best point by the offsets until no offset improves it.
template <int N>
void pattern_descent(const SearchBlock &b, Best &best, const int (&offsets)[N][2], int limit = 64) {
    // The limit bounds the walk; each round that goes on has strictly lowered the score, so it
    // cannot cycle.
    for (int round = 0; round < limit; round++) {
        const int cx = best.x, cy = best.y;
        bool moved = false;
        // Offsets are taken from the centre the round began with, even when an earlier offset has
        // already moved best. The bitwise or keeps every offset tested after a success.
        for (const auto &o : offsets) moved |= try_point(b, best, cx + o[0], cy + o[1]);
        if (!moved) break;
    }
}

constexpr int small_diamond[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
constexpr int square[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
constexpr int hexagon[6][2] = {{-2, 0}, {2, 0}, {-1, -2}, {1, -2}, {-1, 2}, {1, 2}};
constexpr int big_hexagon[16][2] = {{0, -4}, {0, 4}, {-4, 0}, {4, 0}, {-2, -3}, {2, -3}, {-2, 3}, {2, 3},
                                    {-4, -1}, {4, -1}, {-4, 1}, {4, 1}, {-4, -2}, {4, -2}, {-4, 2}, {4, 2}};

// Diamond of radius r around the best point, repeated while it moves.
void large_diamond(const SearchBlock &b, Best &best, int r) {
    for (int round = 0; round < 16; round++) {
        const int cx = best.x, cy = best.y;
        bool moved = false;
        // Ring d holds the 4 * d points at city-block distance d, so the rings together fill the
        // diamond: radius 2 tests 4 + 8 = 12 points.
        for (int d = 1; d <= r; d++)
            for (int j = 0; j < d; j++) {
                moved |= try_point(b, best, cx + (d - j), cy + j);
                moved |= try_point(b, best, cx - (d - j), cy - j);
                moved |= try_point(b, best, cx - j, cy + (d - j));
                moved |= try_point(b, best, cx + j, cy - (d - j));
            }
        if (!moved) break;
    }
}

int search_radius(const SearchBlock &b) {
    // An unset range counts as 16 samples, and a larger one is capped at 64 to bound the methods
    // whose loops depend on it.
    const int r = b.s->motion_search_range > 0 ? b.s->motion_search_range : 16;
    return r > 64 ? 64 : r;
}

}  // namespace

// A double holds every 32-bit value exactly, so cutting off the fraction gives the floor.
int search_isqrt(uint32_t v) { return int(std::sqrt(double(v))); }

SearchVectorBits::SearchVectorBits() {
    for (int i = 0; i < 4096; i++) {
        const int a = std::abs(i - 2048);
        int n;
        if (a == 0) {
            n = 1;
        } else if (a <= 32) {
            // The extra bit is the sign, which a zero difference does not carry.
            n = h263_mvd_codes[a].length + 1;
        } else {
            n = h263_mvd_codes[32].length + 1;
            // Two bits for each halving needed to come down to 32: magnitude 100 goes 100, 50, 25
            // and adds 4 bits to the longest table code.
            for (int m = a; m > 32; m >>= 1) n += 2;
        }
        bits[i] = uint8_t(n);
    }
}

int search_score(const SearchBlock &b, int x, int y) { return score_at(b, x, y); }

void search_predict(const SearchBlock &b, uint8_t *dst, int vx, int vy) {
    const int wi = b.size == 16 ? 0 : 1;
    const DspKit &kit = b.s->dsp_kit;
    const bool down = b.s->rounding_down != 0;
    if (b.shift == 2) {
        // The arithmetic shift rounds down and the mask below keeps a non-negative fraction, so
        // the two agree for negative vectors: -3 becomes sample -1 plus one quarter.
        const uint8_t *src = b.reference + (vx >> 2) + (vy >> 2) * b.stride;
        const int pos = (vx & 3) + 4 * (vy & 3);
        // A position without a truncating routine falls back to the rounding one.
        const auto &table = down && kit.quarter_pel_store_truncating[wi][pos] ? kit.quarter_pel_store_truncating
                                                                              : kit.quarter_pel_store;
        if (search_rows(b) == b.size) {
            table[wi][pos](dst, src, b.stride);
        } else {
            // A 16x8 field block is two 8x8 halves, as its compensation predicts it.
            table[1][pos](dst, src, b.stride);
            table[1][pos](dst + 8, src + 8, b.stride);
        }
    } else {
        const uint8_t *src = b.reference + (vx >> 1) + (vy >> 1) * b.stride;
        const int pos = (vx & 1) + 2 * (vy & 1);
        (down ? kit.half_pel_store_truncating : kit.half_pel_store)[wi][pos](dst, src, b.stride, search_rows(b));
    }
}

int search_sub_score(const SearchBlock &b, int vx, int vy) {
    const int unit = (1 << b.shift) - 1;
    const int wi = b.size == 16 ? 0 : 1;
    const DspKit &kit = b.s->dsp_kit;
    int d;
    // A whole-sample vector needs no interpolation, so the reference is compared in place and
    // scratch is left alone.
    if ((vx & unit) == 0 && (vy & unit) == 0) {
        d = b.sub_compare(b.s, b.source, b.reference + (vx >> b.shift) + (vy >> b.shift) * b.stride, b.stride,
                          search_rows(b));
    } else if (b.shift == 1 && b.sub_compare == kit.compare_abs_diff[wi]) {
        // Absolute differences against the half-sample average as it is
        // formed, rather than the prediction stored and read back.
        const auto &table = b.s->rounding_down ? kit.half_pel_abs_diff_truncating : kit.half_pel_abs_diff;
        d = table[wi][(vx & 1) + 2 * (vy & 1)](b.s, b.source, b.reference + (vx >> 1) + (vy >> 1) * b.stride,
                                               b.stride, search_rows(b));
    } else {
        // The prediction replaces whatever scratch held, so callers cannot expect an earlier one
        // to survive a scoring.
        search_predict(b, b.scratch, vx, vy);
        d = b.sub_compare(b.s, b.source, b.scratch, b.stride, search_rows(b));
    }
    const int rate = search_vector_bits(vx - b.pred_x) + search_vector_bits(vy - b.pred_y);
    return d + rate * b.sub_penalty;
}

void search_set_window(SearchBlock &b, const MpegVideoState *s, int mb_x, int mb_y, int field) {
    // A field has half the lines, so both the block and the border above and below it count 8
    // lines instead of 16.
    const int rows = 16 >> field;  // block height, and the border's, in the lines searched
    const int px = 16 * mb_x, py = rows * mb_y;
    int x_min, x_max, y_min, y_max;
    if (s->search_unrestricted) {
        // The block and the one extra column and row interpolation reads stay
        // inside the reference's 16-sample border.
        const int w = 16 * s->macroblock_columns, h = rows * s->macroblock_rows;
        // Bounds are relative to the block: in column 2, px is 32 and x_min is -47, which puts the
        // block's left edge at sample -15.
        x_min = -15 - px;
        y_min = -(rows - 1) - py;
        // At this limit the block covers w - 2 to w + 13 and interpolation reads w + 14, still
        // within the border that ends at w + 15.
        x_max = w - 2 - px;
        y_max = h - 2 - py;
    } else {
        x_min = -px;
        y_min = -py;
        x_max = s->width - 16 - px;
        y_max = (s->height >> field) - rows - py;
        if (x_max < x_min) x_max = x_min;
        if (y_max < y_min) y_max = y_min;
    }
    const int shift = b.shift;
    int vx_min = x_min * (1 << shift), vx_max = x_max * (1 << shift);
    int vy_min = y_min * (1 << shift), vy_max = y_max * (1 << shift);
    // From here on each bound only tightens: the picture window is cut by the codable vector
    // range, then by the search range if one is set.
    vx_min = vx_min > s->search_vector_min ? vx_min : s->search_vector_min;
    vy_min = vy_min > s->search_vector_min ? vy_min : s->search_vector_min;
    vx_max = vx_max < s->search_vector_max ? vx_max : s->search_vector_max;
    vy_max = vy_max < s->search_vector_max ? vy_max : s->search_vector_max;
    if (s->motion_search_range > 0) {
        const int r = s->motion_search_range * (1 << shift);
        vx_min = vx_min > -r ? vx_min : -r;
        vy_min = vy_min > -r ? vy_min : -r;
        vx_max = vx_max < r ? vx_max : r;
        vy_max = vy_max < r ? vy_max : r;
    }
    // H.261 and the other whole-sample formats take even half-sample vectors only.
    if (s->search_whole_samples) {
        // Rounds inward so that no bound grows: with half samples, -31 becomes -30 and 31 becomes
        // 30.
        vx_min = ceil_div(vx_min, shift) << shift;
        vy_min = ceil_div(vy_min, shift) << shift;
        vx_max = floor_div(vx_max, shift) << shift;
        vy_max = floor_div(vy_max, shift) << shift;
    }
    b.vx_min = vx_min;
    b.vx_max = vx_max;
    b.vy_min = vy_min;
    b.vy_max = vy_max;
    // Whole-sample bounds round inward too, so every displacement tried also lies in the vector
    // window. With half samples vx_max 31 gives x_max 15, and refinement may still reach 31.
    b.x_min = ceil_div(vx_min, shift);
    b.x_max = floor_div(vx_max, shift);
    b.y_min = ceil_div(vy_min, shift);
    b.y_max = floor_div(vy_max, shift);
    // The zero vector always lies in the window; keep it there even when a
    // picture narrower than a macroblock empties the restricted window.
    if (b.x_min > 0) b.x_min = b.vx_min = 0;
    if (b.y_min > 0) b.y_min = b.vy_min = 0;
    // This also happens at the right edge of a restricted picture whose width is no multiple of
    // 16: width 360 in column 22 gives 360 - 16 - 352 = -8, raised to 0.
    if (b.x_max < 0) b.x_max = b.vx_max = 0;
    if (b.y_max < 0) b.y_max = b.vy_max = 0;
}

int search_whole_samples(const SearchBlock &b, int method, const int (*candidates)[2], int count, int *x, int *y) {
    Tested tested;
    // Zero is scored without a window test, so the window must contain it. Replacements need a
    // strictly lower score, so the result is never worse than zero and zero wins ties.
    Best best{0, 0, search_score(b, 0, 0), &tested};
    tested.key[Tested::slot(0, 0)] = Tested::key_of(0, 0);
    tested.score[Tested::slot(0, 0)] = best.score;
    if (method == MotionSearchMethod::Zero) {
        *x = *y = 0;
        return best.score;
    }
    // Predictors, rounded to whole samples.
    for (int i = 0; i < count; i++) {
        // The shift rounds down, so with half samples 3 gives 1 and -3 gives -2. A candidate
        // outside the window is tested at the nearest edge instead of being dropped.
        const int cx = clampi(candidates[i][0] >> b.shift, b.x_min, b.x_max);
        const int cy = clampi(candidates[i][1] >> b.shift, b.y_min, b.y_max);
        try_point(b, best, cx, cy);
    }
    const int r = search_radius(b);
    switch (method) {
    case MotionSearchMethod::Full: {
        const int x0 = b.x_min > -r ? b.x_min : -r, x1 = b.x_max < r ? b.x_max : r;
        const int y0 = b.y_min > -r ? b.y_min : -r, y1 = b.y_max < r ? b.y_max : r;
        for (int yy = y0; yy <= y1; yy++)
            for (int xx = x0; xx <= x1; xx++) {
                // The raster meets each position once, so it scores directly and leaves the table
                // alone.
                const int score = search_score(b, xx, yy);
                if (score < best.score) best = {xx, yy, score, &tested};
            }
        break;
    }
    case MotionSearchMethod::Log: {
        int step = 1;
        while (2 * step <= r) step *= 2;
        // Starts at half the largest power of two within the radius: radius 16 gives steps 8, 4, 2
        // and 1, which together reach 15 samples.
        for (step = step > 1 ? step / 2 : 1; step >= 1; step /= 2) {
            const int cx = best.x, cy = best.y;
            for (const auto &o : square) try_point(b, best, cx + o[0] * step, cy + o[1] * step);
        }
        pattern_descent(b, best, small_diamond);
        break;
    }
    case MotionSearchMethod::Phods: {
        int step = 1;
        while (2 * step <= r) step *= 2;
        for (step = step > 1 ? step / 2 : 1; step >= 1; step /= 2) {
            const int cx = best.x, cy = best.y;
            // Each axis from the same centre, then the two results together.
            Best hx = best, vy = best;
            try_point(b, hx, cx - step, cy);
            try_point(b, hx, cx + step, cy);
            try_point(b, vy, cx, cy - step);
            try_point(b, vy, cx, cy + step);
            // The combined point is tried first, then either axis result replaces it if that
            // scored lower; without those two checks a good single-axis move would be lost.
            try_point(b, best, hx.x, vy.y);
            if (hx.score < best.score) best = hx;
            if (vy.score < best.score) best = vy;
        }
        pattern_descent(b, best, small_diamond);
        break;
    }
    case MotionSearchMethod::X1:
        large_diamond(b, best, b.s->search_pattern_size > 1 ? b.s->search_pattern_size : 2);
        pattern_descent(b, best, square);
        break;
    case MotionSearchMethod::Hex:
        pattern_descent(b, best, hexagon);
        pattern_descent(b, best, square, 1);
        break;
    case MotionSearchMethod::Umh: {
        const int cx = best.x, cy = best.y;
        // An uneven cross about the starting point: the horizontal arm runs to the full radius,
        // the vertical one to half of it, both in steps of two.
        for (int d = 2; d <= r; d += 2) {
            try_point(b, best, cx - d, cy);
            try_point(b, best, cx + d, cy);
        }
        for (int d = 2; d <= r / 2; d += 2) {
            try_point(b, best, cx, cy - d);
            try_point(b, best, cx, cy + d);
        }
        // The outermost points lie 4 * scale away, so radius 16 gives four scales. Each scale is
        // centred on the best point so far.
        for (int scale = 1; 4 * scale <= r; scale++) {
            const int hx = best.x, hy = best.y;
            for (const auto &o : big_hexagon) try_point(b, best, hx + o[0] * scale, hy + o[1] * scale);
        }
        pattern_descent(b, best, hexagon);
        pattern_descent(b, best, square, 1);
        break;
    }
    case MotionSearchMethod::Iter:
        pattern_descent(b, best, square);
        break;
    case MotionSearchMethod::Epzs:
    default:
        if (b.s->search_pattern_size > 1) large_diamond(b, best, b.s->search_pattern_size);
        pattern_descent(b, best, small_diamond);
        // The diagonals a diamond step cannot reach.
        pattern_descent(b, best, square);
        break;
    }
    *x = best.x;
    *y = best.y;
    return best.score;
}

int search_refine(const SearchBlock &b, int x, int y, int *vx, int *vy, int known) {
    int bx = x * (1 << b.shift), by = y * (1 << b.shift);
    // The whole-sample score may come from another compare and penalty, so the start is scored
    // again to be comparable with the sub-sample positions.
    int best = known >= 0 ? known : search_sub_score(b, bx, by);
    if (!b.s->search_whole_samples && b.s->motion_estimation_method != MotionSearchMethod::Zero) {
        // Half-sample step, then (quarter-sample vectors) the quarter step.
        for (int step = 1 << (b.shift - 1); step >= 1; step >>= 1) {
            const int cx = bx, cy = by;
            if (b.quick) {
                // The four edge positions, then the two corners beside the
                // best of them, if one improved.
                static constexpr int edges[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
                int ex = 0, ey = 0;
                for (const auto &o : edges) {
                    const int tx = cx + o[0] * step, ty = cy + o[1] * step;
                    if (tx < b.vx_min || tx > b.vx_max || ty < b.vy_min || ty > b.vy_max) continue;
                    const int score = search_sub_score(b, tx, ty);
                    // The direction is replaced together with the best, so after the loop exactly
                    // one of ex and ey is non-zero if any edge improved.
                    if (score < best) best = score, bx = tx, by = ty, ex = o[0], ey = o[1];
                }
                if (ex | ey)
                    for (int d = -1; d <= 1; d += 2) {
                        // The non-zero axis stays fixed while d runs along the other: a best edge
                        // of (1, 0) leads to corners (1, -1) and (1, 1).
                        const int tx = cx + (ex ? ex : d) * step, ty = cy + (ey ? ey : d) * step;
                        if (tx < b.vx_min || tx > b.vx_max || ty < b.vy_min || ty > b.vy_max) continue;
                        const int score = search_sub_score(b, tx, ty);
                        if (score < best) best = score, bx = tx, by = ty;
                    }
                continue;
            }
            for (const auto &o : square) {
                const int tx = cx + o[0] * step, ty = cy + o[1] * step;
                if (tx < b.vx_min || tx > b.vx_max || ty < b.vy_min || ty > b.vy_max) continue;
                const int score = search_sub_score(b, tx, ty);
                if (score < best) {
                    best = score;
                    bx = tx;
                    by = ty;
                }
            }
        }
    }
    *vx = bx;
    *vy = by;
    // This score includes the rate at sub_penalty, so it is not a plain distortion.
    return best;
}
