// Glimmer's overlapped-block prediction and the encoder's intra colour estimate.
#include "codecs/glimmer/glimmer_obmc.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/glimmer/glimmer_block.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "codecs/glimmer/glimmer_state.h"

namespace {

// Windows of side 2b: the product of a one-dimensional sin^2 ramp that
// peaks at the block's centre, with w[k] + w[k + b] = 16 so the four
// quadrant weights meeting at a sample add up to 256. The ramp stays within
// 1..15 so every product fits a byte.
struct Windows {
    // One table per block size, b = 16, 8, 4 and 2. Each is stored row by row with a stride equal
    // to its own side 2b, which is the stride callers must use even after clipping has moved the
    // window pointer.
    uint8_t w32[32 * 32], w16[16 * 16], w8[8 * 8], w4[4 * 4];
    Windows() {
        build(w32, 16);
        build(w16, 8);
        build(w8, 4);
        build(w4, 2);
    }
    static void build(uint8_t *w, int b) {
        // Rising half first, then its complement. For b = 2 the sines give 2.34 and 13.66, so the
        // ramp is 2, 14, 14, 2; a sample at the start of an area then gets the weights 4, 28, 28
        // and 196, which add up to 256.
        int ramp[32];
        for (int k = 0; k < b; k++) {
            const double s = std::sin(M_PI * (k + 0.5) / (2.0 * b));
            int v = static_cast<int>(std::lround(16.0 * s * s));
            // For b = 16 the ends round to 0 and 16, and 16 * 16 = 256 would wrap to 0 in a byte.
            // Clamping to 1..15 keeps the peak at 225 and leaves no weight at zero, and the
            // complement below still completes each pair to 16.
            v = v < 1 ? 1 : v > 15 ? 15 : v;
            ramp[k] = v;
            ramp[k + b] = 16 - v;
        }
        for (int j = 0; j < 2 * b; j++)
            for (int i = 0; i < 2 * b; i++) w[j * 2 * b + i] = static_cast<uint8_t>(ramp[j] * ramp[i]);
    }
};

// The tables are built on the first call; initialisation of a function-local static is thread-safe
// in C++, so no explicit setup call is needed.
const Windows &windows() {
    static const Windows w;
    return w;
}

inline uint8_t clip_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Weighted sum of the four predictions at (i, j) of the area.
inline int weighted(const uint8_t *w, int K, int b, uint8_t *const blocks[4], ptrdiff_t off, int j, int i) {
    // Weights step by K, the window's side, while the predictions step by the picture's line size
    // already folded into off. An area runs from the centre of its left-top block to the centre of
    // its right-bottom one, so the latter (blocks[3]) takes the window's rising top-left quadrant
    // and the former (blocks[0]) the falling bottom-right one.
    const uint8_t *row = w + j * K;
    const uint8_t *low = row + b * K;
    return row[i] * blocks[3][off] + row[i + b] * blocks[2][off] + low[i] * blocks[1][off] +
           low[i + b] * blocks[0][off];
}

// Position and size are already clipped to the plane, and window points at the weight of the first
// remaining sample. b stays the unclipped block size, because weighted still needs it to step from
// one quadrant to the next.
struct Area {
    int x, y, width, height, b;
    const uint8_t *window;
    const GlimmerBlock *nb[4];  // lt, rt, lb, rb
};

// Chroma blocks have half the luma side, so b runs from 16 down to 4 for depths 0 and 1. This has
// to agree with the window index, depth plus one for chroma, which picks the table of side 2b.
int plane_block_size(const GlimmerState *g, int plane) { return (plane ? 8 : 16) >> g->block_depth; }

// Corner (m, n): the four blocks meeting there (edge rule applied) and the
// clipped area. False when the area is empty.
bool locate_area(const GlimmerState *g, int m, int n, int plane, Area *a) {
    const int depth = g->block_depth;
    const int nx = g->block_columns << depth, ny = g->block_rows << depth;
    const int b = plane_block_size(g, plane);
    const int W = g->planes[plane].width, H = g->planes[plane].height;
    // Corners on the border have blocks on one side only, and the existing block then stands in
    // for the missing one. With nx = 4, corner m = 0 uses column 0 twice and m = 4 uses column 3
    // twice.
    int cl = m - 1, cr = m, rt = n - 1, rb = n;
    if (cl < 0)
        cl = cr;
    else if (cr >= nx)
        cr = cl;
    if (rt < 0)
        rt = rb;
    else if (rb >= ny)
        rb = rt;
    // After the edge rule an index can still be out of range if the grid is empty or the corner
    // lies outside it; this test keeps the block pointers below inside the array.
    if (cl < 0 || cr >= nx || rt < 0 || rb >= ny) return false;
    const GlimmerBlock *blocks = g->blocks;
    a->nb[0] = &blocks[rt * nx + cl];
    a->nb[1] = &blocks[rt * nx + cr];
    a->nb[2] = &blocks[rb * nx + cl];
    a->nb[3] = &blocks[rb * nx + cr];
    const int K = 2 * b;
    a->b = b;
    a->window = glimmer_obmc_window(depth + (plane ? 1 : 0));
    // Areas are centred on the corner, so they start half a block before it. With b = 16, corner m
    // = 0 gives x = -8; the clipping below then moves the window 8 columns on, cuts the width to 8
    // and sets x to 0.
    a->x = m * b - b / 2;
    a->y = n * b - b / 2;
    a->width = a->height = b;
    if (a->x < 0) {
        a->window += -a->x;
        a->width += a->x;
        a->x = 0;
    }
    if (a->y < 0) {
        a->window += -a->y * K;
        a->height += a->y;
        a->y = 0;
    }
    // The grid may reach past the plane. With W = 40 and b = 16 the grid has three columns, and
    // corner 3 starts at x = 40, so its width becomes 0 and the area is reported as empty.
    if (a->x + a->width > W) a->width = W - a->x;
    if (a->y + a->height > H) a->height = H - a->y;
    return a->width > 0 && a->height > 0;
}

// Predictions of the four blocks into the scratch slots, shared where two
// blocks predict alike.
void predict_neighbours(GlimmerState *g, const Area &a, int plane, uint8_t *blocks[4]) {
    const int L = g->current_picture.line_sizes[plane];
    // Each slot holds 16 rows, the tallest area. The first three slots' worth of scratch is
    // working room for glimmer_predict_block and the four predictions follow it, which makes the
    // 112 lines that glimmer_alloc_prediction_scratch reserves.
    const ptrdiff_t S = static_cast<ptrdiff_t>(16) * L;
    uint8_t *scratch = g->area_scratch;
    uint8_t *slot = scratch + 3 * S;
    const int W = g->planes[plane].width, H = g->planes[plane].height;
    for (int k = 0; k < 4; k++) {
        blocks[k] = nullptr;
        for (int e = 0; e < k && !blocks[k]; e++)
            if (glimmer_same_block(*a.nb[e], *a.nb[k])) blocks[k] = blocks[e];
        if (blocks[k]) continue;
        glimmer_predict_block(g, slot, scratch, L, a.x, a.y, a.width, a.height, a.nb[k], plane, W, H);
        blocks[k] = slot;
        slot += S;
    }
}

}  // namespace

const uint8_t *glimmer_obmc_window(int index) {
    const Windows &w = windows();
    switch (index) {
    case 0: return w.w32;
    case 1: return w.w16;
    case 2: return w.w8;
    default: return w.w4;
    }
}

int glimmer_alloc_prediction_scratch(GlimmerState *g, int line_size) {
    if (line_size <= 37) return -1;
    // Seven slots of 16 lines plus 16 bytes, computed in 64 bits so the product cannot wrap before
    // it is compared with the range of the 32-bit size field.
    const int64_t need = int64_t(112) * line_size + 16;
    if (need > INT32_MAX) return -1;
    if (g->area_scratch && g->area_scratch_size >= need) return 0;
    // Old contents are dropped, not copied, because the scratch carries nothing from one area to
    // the next. Pointers into it do not survive a call that grows it.
    std::free(g->area_scratch);
    g->area_scratch = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(need), 1));
    // A failed allocation records size 0, so a later call does not mistake the null buffer for one
    // that is large enough.
    g->area_scratch_size = g->area_scratch ? static_cast<int32_t>(need) : 0;
    // Three sections of 32 * 32 values, one per plane, each big enough for the largest window. The
    // size does not depend on the picture, so this buffer is kept when the scratch grows.
    if (!g->colour_accumulator)
        g->colour_accumulator = static_cast<int32_t *>(std::calloc(3 * 32 * 32, sizeof(int32_t)));
    return g->area_scratch && g->colour_accumulator ? 0 : -1;
}

void glimmer_free_prediction_scratch(GlimmerState *g) {
    std::free(g->area_scratch);
    std::free(g->colour_accumulator);
    g->area_scratch = nullptr;
    g->colour_accumulator = nullptr;
    g->area_scratch_size = 0;
}

void glimmer_add_obmc_row(const uint8_t *window, int window_stride, uint8_t *blocks[4], int width, int height, int x,
                          int y, int line_size, GlimmerSliceBuffer *pool, int add, uint8_t *dst) {
    // Here y and x are plane coordinates for the pool rows, whereas dst already points at the
    // area's first pixel and is stepped from zero.
    const int K = window_stride, b = window_stride >> 1;
    for (int j = 0; j < height; j++) {
        int32_t *line = glimmer_line_pool_fetch(pool, y + j);
        if (!line) return;  // callers fetch every row first
        line += x;
        const ptrdiff_t off = static_cast<ptrdiff_t>(j) * line_size;
        uint8_t *out = dst + off;
        for (int i = 0; i < width; i++) {
            const int p = weighted(window, K, b, blocks, off + i, j, i);
            // Prediction and residual both carry 8 fractional bits, and 128 rounds the sum. Four
            // predictions of 100 give p = 25600; with a residual of 512 the result is (25600 + 512
            // + 128) >> 8 = 102.
            if (add)
                out[i] = clip_byte((p + line[i] + 128) >> 8);
            else
                line[i] -= p;
        }
    }
}

int glimmer_predict_area(GlimmerState *g, int m, int n, int plane, int mode, const GlimmerAreaTarget &target) {
    Area a;
    // An empty area is a normal outcome at the right and bottom edges, so it counts as success and
    // not as a damaged picture.
    if (!locate_area(g, m, n, plane, &a)) return 0;
    const int L = g->current_picture.line_sizes[plane];
    if (L <= 37 || !g->area_scratch || g->area_scratch_size < int64_t(112) * L + 16) return -1;
    uint8_t *blocks[4];
    predict_neighbours(g, a, plane, blocks);
    const int K = 2 * a.b;
    if (mode == GlimmerAreaDecode) {
        // The weighting routine returns nothing and can only stop early when a row is missing, so
        // every row is fetched here first, where a failure can still be reported.
        for (int j = 0; j < a.height; j++)
            if (!glimmer_line_pool_fetch(target.pool, a.y + j)) return -1;
        // L serves glimmer_add_obmc_row as the stride of both the predictions and the output, so
        // in this mode target.pixel_line_size has to equal the picture's line size.
        g->dsp.overlapped_block_add(a.window, K, blocks, a.width, a.height, a.x, a.y, L, target.pool, 1,
                                    target.pixels + static_cast<ptrdiff_t>(a.y) * target.pixel_line_size + a.x);
        return 0;
    }
    for (int j = 0; j < a.height; j++) {
        const ptrdiff_t off = static_cast<ptrdiff_t>(j) * L;
        if (!target.buffer) {
            // Adding to a zero residual: the prediction alone.
            if (mode != GlimmerAreaAdd) return -1;
            uint8_t *out = target.pixels + static_cast<ptrdiff_t>(a.y + j) * target.pixel_line_size + a.x;
            for (int i = 0; i < a.width; i++)
                out[i] = clip_byte((weighted(a.window, K, a.b, blocks, off + i, j, i) + 128) >> 8);
            continue;
        }
        int32_t *r = target.buffer + static_cast<ptrdiff_t>(a.y + j) * target.buffer_stride + a.x;
        // The prediction is subtracted at full precision, without rounding, so the add mode can
        // restore the same sum from an unchanged residual.
        if (mode == GlimmerAreaSubtract) {
            for (int i = 0; i < a.width; i++) r[i] -= weighted(a.window, K, a.b, blocks, off + i, j, i);
        } else {
            uint8_t *out = target.pixels + static_cast<ptrdiff_t>(a.y + j) * target.pixel_line_size + a.x;
            for (int i = 0; i < a.width; i++)
                out[i] = clip_byte((weighted(a.window, K, a.b, blocks, off + i, j, i) + r[i] + 128) >> 8);
        }
    }
    return 0;
}

int glimmer_predict_plane(GlimmerState *g, int plane, int mode, const GlimmerAreaTarget &target) {
    const int nx = g->block_columns << g->block_depth, ny = g->block_rows << g->block_depth;
    // Both ends are inclusive because areas straddle the block borders. With W = 64 and b = 16,
    // the five corners of a row cover 8, 16, 16, 16 and 8 samples, so each sample belongs to
    // exactly one area and is combined once.
    for (int n = 0; n <= ny; n++)
        for (int m = 0; m <= nx; m++)
            if (glimmer_predict_area(g, m, n, plane, mode, target) < 0) return -1;
    return 0;
}

int glimmer_estimate_block_colour(GlimmerState *g, int bx, int by, int plane) {
    const int depth = g->block_depth;
    const int nx = g->block_columns << depth;
    const int b = plane_block_size(g, plane), K = 2 * b;
    const int W = g->planes[plane].width, H = g->planes[plane].height;
    const int L = g->current_picture.line_sizes[plane];
    GlimmerBlock *block = &g->blocks[by * nx + bx];
    // The block is altered in place for the predictions below, since predict_neighbours reads it
    // through the grid. With intra colour 0 it adds nothing of its own, which leaves the
    // neighbours' share; the saved copy must go back before returning.
    const GlimmerBlock saved = *block;
    block->kind |= GLIMMER_BLOCK_INTRA;
    block->colour[plane] = 0;
    int32_t *acc = g->colour_accumulator + plane * 32 * 32;
    std::memset(acc, 0, sizeof(int32_t) * static_cast<size_t>(K * K));
    const uint8_t *source = g->input_pictures[1].planes[plane];
    const int source_line = g->input_pictures[1].line_sizes[plane];
    // 64-bit sums: a 32 x 32 window of weights near 225 and samples near
    // 255 overflows 32 bits.
    int64_t ab = 0, aa = 0;
    for (int k = 0; k < 4; k++) {
        const int m = bx + (k & 1), n = by + (k >> 1);
        Area a;
        if (!locate_area(g, m, n, plane, &a)) continue;
        if (L <= 37 || !g->area_scratch) break;
        uint8_t *blocks[4];
        predict_neighbours(g, a, plane, blocks);
        // The area's place inside the block's window, shifted like the
        // window pointer by the clipping.
        const int ux = m * b - b / 2, uy = n * b - b / 2;
        // For corner 0 of a block at bx = 0 with b = 16, ux is -8 and the clipped a.x is 0, so
        // col0 is 8: the first half of the quadrant lies outside the plane and its accumulator
        // entries stay zero.
        const int col0 = (k & 1) * b + (a.x - ux), row0 = (k >> 1) * b + (a.y - uy);
        // Window of the block itself: the quadrant opposite its corner.
        const uint8_t *own = glimmer_obmc_window(depth + (plane ? 1 : 0));
        for (int j = 0; j < a.height; j++) {
            const ptrdiff_t off = static_cast<ptrdiff_t>(j) * L;
            for (int i = 0; i < a.width; i++) {
                const int t = (row0 + j) * K + col0 + i;
                // The four areas fall into different quadrants, so each t is visited once and
                // acc[t] goes from 0 to minus the prediction P. The lines below turn it into P +
                // 128, the form in which it is left for the caller, ready to be shifted down by 8.
                acc[t] -= weighted(a.window, K, a.b, blocks, off + i, j, i);
                int v = own[t];
                if (uy < 0) v += own[t + b * K];
                if (ux < 0) v += own[t + b];
                if (uy + b > H) v += own[t - b * K];
                if (ux + b > W) v += own[t - b];
                const int d = 128 - acc[t];
                acc[t] = d;
                // Without a source plane the fit runs against mid-grey 128.
                const int s = source ? source[static_cast<ptrdiff_t>(a.y + j) * source_line + a.x + i] : 128;
                // Sums for the least-squares fit of s - P = c * v / 256, whose solution is c = 256
                // * ab / aa. If every difference equals 100 * v / 256, the result is 100.
                ab += int64_t(s - (d >> 8)) * v;
                aa += int64_t(v) * v;
            }
        }
    }
    *block = saved;
    // Weights are at least 1, so aa is zero only when no sample was visited; the block then keeps
    // the colour it had.
    if (aa == 0) return saved.colour[plane];
    const int64_t c = (256 * ab + aa / 2) / aa;
    return static_cast<int>(c < 0 ? 0 : c > 255 ? 255 : c);
}
