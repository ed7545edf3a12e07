// Glimmer's iterative block refinement (the encoder's iterative motion method).
#include "codecs/glimmer/glimmer_block_refinement.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/glimmer/glimmer_block_decisions.h"
#include "codecs/glimmer/glimmer_block_tree.h"
#include "codecs/glimmer/glimmer_coding.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_wavelet_compare.h"
#include "codec/dsp_choices.h"
#include "dsp/dsp_kit.h"
#include "util/log.h"

namespace {

// Lowers the encoder's block cost, distortion plus weighted bits, by local search.
// glimmer_encoder_refine_blocks takes the ordinary decisions as its start, lets Refiner revisit
// blocks until a pass changes nothing, then tries to merge 2 x 2 groups. A trial writes its
// candidate straight into g->blocks, rebuilds the affected part of current_picture, compares it
// with the source and puts the old blocks back if it lost. The cost functions read that shared
// state, so a visit must prepare the window, the outside samples and the colour accumulator before
// its first trial.
constexpr int32_t COST_MAX = 2147483647;
// Bounds the work, since each changed block can make its neighbours due for another visit.
constexpr int PASSES = 25;

// The eight neighbours of the sub-sample square.
constexpr int square[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
// The group's own blocks first (the merged term replaces their bits), then
// the blocks whose coding predicts from them.
constexpr int group_rate_blocks[9][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {-1, 2}, {0, 2}, {1, 2}};

// Costs are summed in 64 bits and clamped here. A cost that reaches COST_MAX cannot win a trial,
// because a winner must be strictly below best.
int32_t saturate(int64_t v) { return static_cast<int32_t>(v > COST_MAX ? COST_MAX : v < -COST_MAX ? -COST_MAX : v); }

inline uint8_t clip_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

int abs_int(int v) { return v < 0 ? -v : v; }

// Geometry of the finest block grid and of plane 0: with block_depth 1 a 16 x 16 block becomes
// four blocks with bw 8, so w and h are twice block_columns and block_rows.
struct Grid {
    int w, h, bw, W, H, LS;
};

Grid grid(const GlimmerState *g) {
    return {g->block_columns << g->block_depth,
            g->block_rows << g->block_depth,
            16 >> g->block_depth,
            g->planes[0].width,
            g->planes[0].height,
            g->current_picture.line_sizes[0]};
}

// Estimated bits of block (x, y) standing for an s x s group.
int block_bits(const GlimmerState *g, int x, int y, int s) {
    const Grid q = grid(g);
    // Blocks outside the grid cost nothing, so callers can add up the neighbours of an edge block
    // without checking.
    if (x < 0 || x >= q.w || y >= q.h || y < 0) return 0;
    const int i = x + y * q.w;
    const GlimmerBlock &b = g->blocks[i];
    const GlimmerBlock &left = x > 0 ? g->blocks[i - 1] : glimmer_edge_block;
    const GlimmerBlock &top = y > 0 ? g->blocks[i - q.w] : glimmer_edge_block;
    const GlimmerBlock &top_left = x > 0 && y > 0 ? g->blocks[i - q.w - 1] : left;
    // s is the distance to the block at the top right: 1 for a single block, 2 for a merged group
    // priced as one wide block.
    const GlimmerBlock &top_right = y > 0 && x + s < q.w ? g->blocks[i - q.w + s] : top_left;
    if (b.kind & GLIMMER_BLOCK_INTRA) {
        int bits = 3;
        for (int p = 0; p < 3; p++) bits += 2 * glimmer_log2(2u * unsigned(abs_int(left.colour[p] - b.colour[p])));
        return bits;
    }
    int pmx, pmy;
    glimmer_predict_vector(g, left, top, top_right, b.reference, &pmx, &pmy);
    // Worked case: a vector 3 and 1 away from its prediction, on reference 1, gives 2 * (1 +
    // log2(6) + log2(2) + log2(2)) = 2 * (1 + 2 + 1 + 1) = 10 bits.
    return 2 * (1 + glimmer_log2(2u * unsigned(abs_int(pmx - b.mv_x))) +
                glimmer_log2(2u * unsigned(abs_int(pmy - b.mv_y))) + glimmer_log2(2u * b.reference));
}

int penalty(const GlimmerState *g) {
    return motion_penalty_factor(g->rd_lambda, g->rd_lambda_squared, g->session->motion_compare);
}

// 16 x 16 compare of the kit, with the plain absolute difference for a
// kind the kit lacks.
CompareRoutine compare_routine(const GlimmerState *g, int index) {
    const DspKit &kit = g->motion_state.dsp_kit;
    return kit.chosen_motion_compare[index] ? kit.chosen_motion_compare[index] : kit.compare_abs_diff[index];
}

// Copies the source into the picture wherever the rectangle lies outside the
// plane, so those samples compare equal.
void copy_outside(const Grid &q, const uint8_t *src, uint8_t *dst, int sx, int sy, int side) {
    // Rows above or below the plane are copied whole, the others only where they stick out. Both
    // buffers need a border, since the rectangle starts at negative positions: block (0, 0) with
    // bw 8 begins at -4.
    for (int y = sy; y < sy + side; y++) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * q.LS;
        if (y < 0 || y >= q.H) {
            std::memcpy(dst + row + sx, src + row + sx, static_cast<size_t>(side));
            continue;
        }
        if (sx < 0) std::memcpy(dst + row + sx, src + row + sx, static_cast<size_t>(-sx));
        if (sx + side > q.W) std::memcpy(dst + row + q.W, src + row + q.W, static_cast<size_t>(sx + side - q.W));
    }
}

// window serves the visited block and best the block or group on trial, so one visit or merge must
// finish before the next starts.
struct Refiner {
    GlimmerState *g;
    Grid q;
    uint8_t window[32 * 32];  // the edged window of the block being visited
    int32_t best;

    // Cache of (vector, reference) pairs already costed for this block or group.
    void next_generation() {
        // Raising the generation makes older entries stop matching without clearing the table each
        // time. The steps of 1 << 22 use up 32 bits after 1024 calls, hence the clearing when the
        // count is found at zero.
        if (g->search_cache_generation == 0) std::memset(g->search_cache, 0, sizeof g->search_cache);
        g->search_cache_generation += 1u << 22;
    }
    // Reports whether the pair was tried before and records it if not. Each slot holds one key, so
    // a collision only means that a vector is costed again. Vector (5, 2) on reference 1 goes to
    // slot 5 + 62 = 67 with key generation + 128 + 4096; (1029, 2) shares the slot, but its key is
    // one higher.
    bool seen(int vx, int vy, int ref) {
        const unsigned slot = unsigned(vx + 31 * vy) & 1023;
        const uint32_t key = g->search_cache_generation + uint32_t(vx >> 10) + (uint32_t(vy) << 6) +
                             (uint32_t(ref) << 12);
        if (g->search_cache[slot] == key) return true;
        g->search_cache[slot] = key;
        return false;
    }

    // Builds the weights for block (x, y) from a fresh copy of the shared window, as the folding
    // below works in place. Columns are folded before rows, so at a corner the rows add up weights
    // that already include the missing side neighbours.
    void edge_window(int x, int y) {
        const int bw = q.bw, K = 2 * bw;
        std::memcpy(window, glimmer_obmc_window(g->block_depth), static_cast<size_t>(K * K));
        // Weights of neighbours outside the grid fall to this block (8-bit sums).
        if (x == 0)
            for (int j = 0; j < K; j++)
                std::memset(window + j * K, uint8_t(window[j * K] + window[j * K + bw - 1]), bw);
        if (x == q.w - 1)
            for (int j = 0; j < K; j++)
                std::memset(window + j * K + bw, uint8_t(window[j * K + bw] + window[j * K + K - 1]), bw);
        // The sum goes into the outermost row first and is copied inward afterwards; copying first
        // would overwrite row bw - 1, which the sum still needs.
        if (y == 0) {
            for (int c = 0; c < K; c++) window[c] = uint8_t(window[c] + window[(bw - 1) * K + c]);
            for (int j = 1; j < bw; j++) std::memcpy(window + j * K, window, K);
        }
        if (y == q.h - 1) {
            for (int c = 0; c < K; c++) window[(K - 1) * K + c] = uint8_t(window[(K - 1) * K + c] + window[bw * K + c]);
            for (int j = bw; j < K - 1; j++) std::memcpy(window + j * K, window + (K - 1) * K, K);
        }
    }

    // Tries a vector on the reference the block holds at that moment, so the caller sets
    // b.reference first. A win leaves the candidate in the grid and lowers best; a loss restores
    // the whole block, including its intra flag. Ties lose, so the earlier candidate stays.
    bool inter_test(int x, int y, int vx, int vy) {
        GlimmerBlock &b = g->blocks[x + y * q.w];
        if (seen(vx, vy, b.reference)) return false;
        const GlimmerBlock saved = b;
        b.mv_x = int16_t(vx);
        b.mv_y = int16_t(vy);
        b.kind &= uint8_t(~GLIMMER_BLOCK_INTRA);
        const int32_t t = glimmer_encoder_block_cost(g, x, y, 0, window);
        if (t < best) {
            best = t;
            return true;
        }
        b = saved;
        return false;
    }

    // Same contract as inter_test, but without the cache. The vector and reference stay in the
    // block beside the new colour.
    bool intra_test(int x, int y, const uint8_t colour[3]) {
        GlimmerBlock &b = g->blocks[x + y * q.w];
        const GlimmerBlock saved = b;
        std::memcpy(b.colour, colour, 3);
        b.kind |= GLIMMER_BLOCK_INTRA;
        const int32_t t = glimmer_encoder_block_cost(g, x, y, 0, window);
        if (t < best) {
            best = t;
            return true;
        }
        b = saved;
        return false;
    }

    // Returns whether the block's decision changed.
    bool visit(int x, int y, int pass) {
        const int i = x + y * q.w;
        GlimmerBlock *blocks = g->blocks;
        const bool has_top = y > 0, has_left = x > 0, has_right = x + 1 < q.w, has_bottom = y + 1 < q.h;
        // The first pass visits every block. Later ones skip a block until a change next to it
        // clears the flag.
        if (pass > 0 && (blocks[i].kind & GLIMMER_BLOCK_SETTLED)) return false;
        blocks[i].kind |= GLIMMER_BLOCK_SETTLED;
        const GlimmerBlock saved = blocks[i];
        next_generation();
        edge_window(x, y);
        const int bw = q.bw;
        // One copy per visit is enough: the overlap loop in glimmer_encoder_block_cost writes only
        // inside the plane, so these samples stay equal to the source through all trials.
        if (x == 0 || y == 0 || x == q.w - 1 || y == q.h - 1)
            copy_outside(q, g->input_pictures[1].planes[0], g->current_picture.planes[0], bw * x - bw / 2,
                         bw * y - bw / 2, 2 * bw);
        uint8_t colour[3];
        for (int p = 2; p >= 0; p--)
            colour[p] =
                uint8_t(glimmer_estimate_block_colour(g, x, y, p));  // plane 0 last: its accumulator is read below

        // The present choice is priced again because neighbours may have changed since the last
        // visit. The first pass begins with the block's vector even if the block is intra; intra
        // gets its turn at the end.
        best = COST_MAX;
        if (pass > 0 && (blocks[i].kind & GLIMMER_BLOCK_INTRA)) {
            // A copy is needed because intra_test copies the colour into this same block, and
            // memcpy must not be given overlapping memory.
            uint8_t own[3];
            std::memcpy(own, blocks[i].colour, 3);
            intra_test(x, y, own);
        } else {
            inter_test(x, y, blocks[i].mv_x, blocks[i].mv_y);
        }
        GlimmerBlock chosen = blocks[i];
        int32_t chosen_best = best;
        const int pattern = g->session->motion_search_pattern > 1 ? g->session->motion_search_pattern : 1;
        for (int k = 0; k < g->reference_count && k < GLIMMER_MAX_REFERENCES; k++) {
            if (!g->reference_vectors[k] || !g->reference_scores[k]) continue;
            const int current = chosen.reference < g->reference_count ? chosen.reference : 0;
            // Skips references whose stored score is more than one and a half times that of the
            // current one: against 100, a score of 150 is still searched and 151 is not.
            if (g->reference_scores[k][i] > ((3ull * g->reference_scores[current][i]) >> 1)) continue;
            GlimmerBlock &b = blocks[i];
            b.reference = uint8_t(k);
            // Each reference is searched from scratch, so its steps follow its own best vector;
            // chosen keeps the overall winner. A pair already costed above is skipped by the cache
            // but survives in chosen.
            best = COST_MAX;
            int16_t *V = g->reference_vectors[k];
            inter_test(x, y, V[2 * i], V[2 * i + 1]);
            inter_test(x, y, 0, 0);
            if (has_top) inter_test(x, y, V[2 * (i - q.w)], V[2 * (i - q.w) + 1]);
            if (has_left) inter_test(x, y, V[2 * (i - 1)], V[2 * (i - 1) + 1]);
            if (has_right) inter_test(x, y, V[2 * (i + 1)], V[2 * (i + 1) + 1]);
            if (has_bottom) inter_test(x, y, V[2 * (i + q.w)], V[2 * (i + q.w) + 1]);
            // Offsets are taken from b, which moves with each win, and the rounds repeat until one
            // brings no gain. This ends because every win strictly lowers best. With a pattern of
            // 1 there are no coarse steps at all.
            for (bool any = true; any;) {
                any = false;
                for (int d = 1; d < pattern; d++)
                    for (int j = 0; j < d; j++) {
                        any |= inter_test(x, y, b.mv_x + 4 * (d - j), b.mv_y + 4 * j);
                        any |= inter_test(x, y, b.mv_x - 4 * (d - j), b.mv_y - 4 * j);
                        any |= inter_test(x, y, b.mv_x + 4 * (d - j), b.mv_y - 4 * j);
                        any |= inter_test(x, y, b.mv_x - 4 * (d - j), b.mv_y + 4 * j);
                    }
            }
            // Final steps of one vector unit, again repeated until none of the eight neighbours
            // wins.
            for (bool any = true; any;) {
                any = false;
                for (const auto &o : square) any |= inter_test(x, y, b.mv_x + o[0], b.mv_y + o[1]);
            }
            // Stored even if this reference loses, so that blocks visited later start from the
            // refined vector when they try this one as a neighbour.
            V[2 * i] = b.mv_x;
            V[2 * i + 1] = b.mv_y;
            if (best < chosen_best) {
                chosen_best = best;
                chosen = b;
            }
        }
        // The grid holds the last reference's result here, so the winner goes back before the
        // intra trial, which must beat it and restores it otherwise.
        blocks[i] = chosen;
        best = chosen_best;
        intra_test(x, y, colour);

        if (glimmer_same_block(blocks[i], saved)) return false;
        // The neighbours overlap this block's window and may predict their vectors or colours from
        // it, so their earlier choices are open again.
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
                const int nx = x + dx, ny = y + dy;
                if ((dx || dy) && nx >= 0 && ny >= 0 && nx < q.w && ny < q.h)
                    blocks[nx + ny * q.w].kind &= uint8_t(~GLIMMER_BLOCK_SETTLED);
            }
        return true;
    }

    // Gives all four blocks one vector and reference and keeps them only if the group gets
    // cheaper. The caller guarantees that x + 1 and y + 1 lie in the grid.
    bool group_test(int x, int y, int vx, int vy, int k) {
        GlimmerBlock *b0 = &g->blocks[x + y * q.w];
        GlimmerBlock *group[4] = {b0, b0 + 1, b0 + q.w, b0 + q.w + 1};
        if (seen(vx, vy, b0->reference)) return false;
        GlimmerBlock saved[4];
        for (int e = 0; e < 4; e++) saved[e] = *group[e];
        b0->mv_x = int16_t(vx);
        b0->mv_y = int16_t(vy);
        b0->reference = uint8_t(k);
        b0->kind &= uint8_t(~GLIMMER_BLOCK_INTRA);
        for (int e = 1; e < 4; e++) *group[e] = *b0;
        const int32_t t = glimmer_encoder_group_cost(g, x, y, 0);
        if (t < best) {
            best = t;
            return true;
        }
        for (int e = 0; e < 4; e++) *group[e] = saved[e];
        return false;
    }

    int merge_pass() {
        int changed = 0;
        for (int y = 0; y + 1 < q.h; y += 2)
            for (int x = 0; x + 1 < q.w; x += 2) {
                GlimmerBlock *b0 = &g->blocks[x + y * q.w];
                GlimmerBlock *group[4] = {b0, b0 + 1, b0 + q.w, b0 + q.w + 1};
                // Four equal blocks are already merged, so there is nothing to try.
                if (glimmer_same_block(*b0, *group[1]) && glimmer_same_block(*b0, *group[2]) &&
                    glimmer_same_block(*b0, *group[3]))
                    continue;
                next_generation();
                const int32_t start = best = glimmer_encoder_group_cost(g, x, y, 0);
                int sx = 0, sy = 0;
                for (GlimmerBlock *b : group) sx += b->mv_x, sy += b->mv_y;
                // The mean is rounded to nearest: components 4, 5, 6 and 8 sum to 23, and (23 + 2)
                // >> 2 = 6.
                group_test(x, y, (sx + 2) >> 2, (sy + 2) >> 2, 0);
                for (int e = 0; e < 4; e++) {
                    // Copied by value because group_test overwrites the entry it came from. After
                    // a win the remaining entries hold the winner.
                    const GlimmerBlock b = *group[e];
                    if (!(b.kind & GLIMMER_BLOCK_INTRA)) group_test(x, y, b.mv_x, b.mv_y, b.reference);
                }
                if (best != start) changed++;
            }
        return changed;
    }
};

}  // namespace

// Overlaps the block's prediction with the neighbours' share in colour_accumulator, writes the
// result into the current picture and compares the full window with the source. The accumulator
// must have been filled for this block and plane 0; the plane argument has no effect.
int glimmer_encoder_block_cost(GlimmerState *g, int x, int y, int plane, const uint8_t *window) {
    (void)plane;
    const Grid q = grid(g);
    const int bw = q.bw, K = 2 * bw;
    const int sx = bw * x - bw / 2, sy = bw * y - bw / 2;
    const int x0 = sx < 0 ? -sx : 0, y0 = sy < 0 ? -sy : 0;
    const int x1 = K < q.W - sx ? K : q.W - sx, y1 = K < q.H - sy ? K : q.H - sy;
    const int LS = q.LS;
    uint8_t *scratch = g->area_scratch;
    uint8_t *pred = scratch + static_cast<ptrdiff_t>(40) * LS;
    uint8_t *dst = g->current_picture.planes[0];
    const uint8_t *src = g->input_pictures[1].planes[0];
    // COST_MAX makes every trial lose when a buffer is absent or the scratch area is too small.
    if (!scratch || !dst || !src || g->area_scratch_size < 112 * LS + 16) return COST_MAX;
    glimmer_predict_block(g, pred, scratch, LS, sx, sy, K, K, &g->blocks[x + y * q.w], 0, q.W, q.H);
    const int32_t *acc = g->colour_accumulator;  // plane 0: the neighbours' share, rounding included
    for (int j = y0; j < y1; j++) {
        uint8_t *out = dst + static_cast<ptrdiff_t>(sy + j) * LS + sx;
        const uint8_t *p = pred + static_cast<ptrdiff_t>(j) * LS;
        // Weights are in 1/256: a prediction of 100 at weight 128 with 12928 accumulated gives
        // (12800 + 12928) >> 8 = 100.
        for (int i = x0; i < x1; i++) out[i] = clip_byte((p[i] * window[j * K + i] + acc[j * K + i]) >> 8);
    }
    // The corner quadrant of a corner block is its prediction alone.
    if ((x == 0 || x == q.w - 1) && (y == 0 || y == q.h - 1)) {
        // No other block reaches this quadrant, so its weight would have to be 256, which the
        // 8-bit window cannot hold.
        const int cx0 = x == 0 ? x0 : bw, cx1 = x == 0 ? bw : x1;
        const int cy0 = y == 0 ? y0 : bw, cy1 = y == 0 ? bw : y1;
        for (int j = cy0; j < cy1; j++)
            for (int i = cx0; i < cx1; i++)
                dst[static_cast<ptrdiff_t>(sy + j) * LS + sx + i] = pred[static_cast<ptrdiff_t>(j) * LS + i];
    }
    MpegVideoState *m = &g->motion_state;
    const ptrdiff_t at = static_cast<ptrdiff_t>(sy) * LS + sx;
    const CompareRoutine compare = compare_routine(g, 0);
    int64_t distortion = 0;
    const int kind = g->session->motion_compare;
    if (bw == 16 && (kind == CompareKind::Wavelet97 || kind == CompareKind::Wavelet53)) {
        distortion = kind == CompareKind::Wavelet97 ? dsp_compare_wavelet_97_32(m, src + at, dst + at, LS, 32)
                                                    : dsp_compare_wavelet_53_32(m, src + at, dst + at, LS, 32);
    } else if (bw == 16) {
        // The window is 32 x 32 here, so four 16 x 16 compares cover it; with bw 8 a single one
        // does.
        for (const ptrdiff_t o : {ptrdiff_t(0), ptrdiff_t(16), ptrdiff_t(16) * LS, ptrdiff_t(16) * LS + 16})
            distortion += compare(m, src + at + o, dst + at + o, LS, 16);
    } else {
        distortion = compare(m, src + at, dst + at, LS, 16);
    }
    // Besides itself, the block affects the prediction of the blocks to the right, below and below
    // left, which see it as left, top and top right.
    int rate = block_bits(g, x, y, 1) + block_bits(g, x + 1, y, 1) + block_bits(g, x - 1, y + 1, 1) +
               block_bits(g, x, y + 1, 1);
    // The block below right falls back to its top left neighbour when it has no top right one,
    // which happens in the last column.
    if (x == q.w - 2) rate += block_bits(g, x + 1, y + 1, 1);
    return saturate(distortion + int64_t(rate) * penalty(g));
}

// The group's windows reach half a block beyond it, so nine areas of bw x bw cover them: with bw 8
// and x = 2 the areas start at 12, 20 and 28, spanning samples 12 to 35 around the group's 16 to
// 31.
int glimmer_encoder_group_cost(GlimmerState *g, int x, int y, int plane) {
    (void)plane;
    const Grid q = grid(g);
    const int bw = q.bw, LS = q.LS;
    uint8_t *dst = g->current_picture.planes[0];
    const uint8_t *src = g->input_pictures[1].planes[0];
    if (!dst || !src) return COST_MAX;
    MpegVideoState *m = &g->motion_state;
    const CompareRoutine compare = compare_routine(g, bw == 8 ? 1 : 0);
    const GlimmerAreaTarget target{nullptr, nullptr, 0, dst, LS};
    int64_t distortion = 0;
    for (int n = 0; n < 9; n++) {
        const int x2 = x + n % 3 - 1, y2 = y + n / 3 - 1;
        const int px = bw * x2 + bw / 2, py = bw * y2 + bw / 2;
        // The area at (px, py) is the one of grid corner (x2 + 1, y2 + 1).
        glimmer_predict_area(g, x2 + 1, y2 + 1, 0, GlimmerAreaAdd, target);
        // Must follow the prediction, which could otherwise leave its own samples outside the
        // plane.
        copy_outside(q, src, dst, px, py, bw);
        const ptrdiff_t at = static_cast<ptrdiff_t>(py) * LS + px;
        distortion += compare(m, src + at, dst + at, LS, bw);
    }
    const GlimmerBlock *b0 = &g->blocks[x + y * q.w];
    int rate = 0, first = 0;
    if (glimmer_same_block(b0[0], b0[1]) && glimmer_same_block(b0[0], b0[q.w]) &&
        glimmer_same_block(b0[0], b0[q.w + 1])) {
        // A merged group pays for one block, and starting at entry 4 leaves out its four single
        // prices.
        rate = block_bits(g, x, y, 2);
        first = 4;
    }
    for (int e = first; e < 9; e++) rate += block_bits(g, x + group_rate_blocks[e][0], y + group_rate_blocks[e][1], 1);
    return saturate(distortion + int64_t(rate) * penalty(g));
}

void glimmer_encoder_refine_blocks(GlimmerState *g) {
    // The ordinary decisions as the starting point; nothing of them is output.
    const AdaptiveRangeCoder coder = g->coder;
    // The trial decisions advance the coder and adapt the contexts; both are restored so that the
    // real writing starts from the same state, while the chosen blocks stay in the grid.
    uint8_t contexts[GLIMMER_BLOCK_CONTEXTS];
    std::memcpy(contexts, g->block_contexts, sizeof contexts);
    for (int y = 0; y < g->block_rows; y++)
        for (int x = 0; x < g->block_columns; x++) glimmer_encoder_decide_block(g, 0, x, y);
    g->coder = coder;
    std::memcpy(g->block_contexts, contexts, sizeof contexts);
    // Without these buffers the ordinary decisions stand.
    if (!g->area_scratch || !g->colour_accumulator || !g->input_pictures[1].planes[0]) return;

    Refiner r{g, grid(g), {}, 0};
    for (int pass = 0; pass < PASSES; pass++) {
        int change = 0;
        for (int y = 0; y < r.q.h; y++)
            for (int x = 0; x < r.q.w; x++) change += r.visit(x, y, pass);
        log_message(nullptr, LogLevel::Debug, "glimmer: refinement pass %d changed %d blocks\n", pass, change);
        if (!change) break;
    }
    // At this depth a 2 x 2 group is exactly one top-level node, which glimmer_write_block_tree
    // can code as a single leaf.
    if (g->block_depth == 1) {
        const int merged = r.merge_pass();
        log_message(nullptr, LogLevel::Debug, "glimmer: merging changed %d blocks\n", 4 * merged);
    }
}
