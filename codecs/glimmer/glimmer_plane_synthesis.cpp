// The decoder's per-plane schedule over the line pool.
#include "codecs/glimmer/glimmer_plane_synthesis.h"

#include <cstddef>
#include <cstdint>

#include "codec/media_enums.h"
#include "codecs/glimmer/glimmer_lifting.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_quantiser.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_wavelet.h"

namespace {

inline uint8_t clip_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

int min_int(int a, int b) { return a < b ? a : b; }

// Places (and dequantises) the subband rows that block row m needs.
int place_slice_rows(GlimmerState *g, GlimmerPlane *plane, int m, int s0, int s1, bool unpredicted, int bw,
                     int positions[GLIMMER_MAX_LEVELS][4]) {
    GlimmerSliceBuffer *pool = &g->line_pool;
    const int levels = g->level_count;
    for (int lv = 0; lv < levels; lv++) {
        // Level 0 is the coarsest, and t is the number of halvings between plane rows and this
        // subband's rows. Only level 0 has an LL band (o = 0); at finer levels that place is taken
        // by the synthesis of the level before.
        const int t = levels - lv;
        for (int o = lv ? 1 : 0; o < 4; o++) {
            GlimmerSubband *b = &plane->subbands[lv][o];
            // Plane row s1 maps to subband row s1 >> t, and t + 3 further rows are made ready for
            // the synthesis. start uses the same formula on s0, which is the previous block row's
            // s1, so successive calls join without gap or overlap.
            int end = (s1 >> t) + t + 3;
            int start = m == 0 ? 0 : (s0 >> t) + t + 3;
            // Predicted pictures run half a block behind. With bw = 16 and t = 1, block row 0 ends
            // at 8 + 4 - 4 = 8, and block row 1 starts at 8.
            if (!unpredicted) {
                start -= bw >> (t + 1);
                end -= bw >> (t + 1);
                if (start < 0) start = 0;
                if (end < 0) end = 0;
            }
            start = min_int(start, b->height);
            end = min_int(end, b->height);
            if (start == end) continue;
            if (o) {
                if (glimmer_place_subband_rows(g, b, pool, start, end, &positions[lv][o]) < 0) return -1;
                continue;
            }
            // The LL rows are placed and unpredicted one row ahead of their
            // dequantisation, so each stays quantised until the row below
            // has been predicted from it.
            const int ahead_start = min_int(start ? start + 1 : 0, b->height);
            const int ahead_end = min_int(end + 1, b->height);
            if (ahead_start < ahead_end) {
                if (glimmer_place_subband_rows(g, b, pool, ahead_start, ahead_end, &positions[lv][o]) < 0) return -1;
                if (glimmer_unpredict_ll_rows(pool, b, ahead_start, ahead_end) < 0) return -1;
            }
            if (glimmer_dequantise_subband_rows(g, pool, b, start, end) < 0) return -1;
        }
    }
    return 0;
}

int reconstruct(GlimmerState *g, int p) {
    GlimmerPlane *plane = &g->planes[p];
    GlimmerSliceBuffer *pool = &g->line_pool;
    const int kind = g->transform_kind, levels = g->level_count;
    const int W = plane->width, H = plane->height;
    // These checks come before any cursor or pool access. They keep the level count within the
    // fixed arrays below and the plane within the pool's rows and width.
    if (!glimmer_wavelet_kind_invertible(kind) || levels < 1 || levels > GLIMMER_MAX_LEVELS ||
        !glimmer_wavelet_levels_fit(kind, W, H, levels) || W > pool->row_width || H > pool->row_count ||
        !g->current_picture.planes[p] || g->block_depth < 0 || g->block_depth > 1)
        return -1;
    const bool is97 = kind == static_cast<int>(GlimmerWaveletKind::Lifting97);
    const int bw = (p ? 8 : 16) >> g->block_depth;
    const bool unpredicted = g->is_key_picture || (g->session->debug_flags & DebugFlag::Timestamps);
    const bool lossless = g->base_quality_log == GLIMMER_LOSSLESS_QLOG;
    uint8_t *pixels = g->current_picture.planes[p];
    const int pixel_line = g->current_picture.line_sizes[p];
    // The residual buffer is null because decode mode reads the residual from the pool.
    const GlimmerAreaTarget target{pool, nullptr, 0, pixels, pixel_line};

    GlimmerComposeCursor cursors[GLIMMER_MAX_LEVELS];
    for (int d = levels - 1; d >= 0; d--) {
        const int r = is97 ? glimmer_cursor_start_97(&cursors[d], pool, H >> d, 1 << d)
                           : glimmer_cursor_start_53(&cursors[d], pool, H >> d, 1 << d);
        if (r < 0) return -1;
    }
    // List positions have to outlive the block-row loop, as each subband's entries are consumed a
    // few rows at a time.
    int positions[GLIMMER_MAX_LEVELS][4] = {};
    int synthesised = 0, shifted = 0;
    const int block_rows = g->block_rows << g->block_depth;
    const int nx = g->block_columns << g->block_depth;
    // One pass more than there are block rows: the areas of the bottom corners and the rows held
    // back by the half-block lag are finished in it.
    for (int m = 0; m <= block_rows; m++) {
        const int s0 = bw * m, s1 = bw * (m + 1);
        // The slice matches the areas of corner row m. With bw = 16, row 0 covers plane rows 0..7
        // and row 1 covers 8..23, just as locate_area places them. Slices must adjoin, since rows
        // are released by these bounds.
        const int slice_start = unpredicted ? s0 : (s0 - bw / 2 > 0 ? s0 - bw / 2 : 0);
        const int slice_end = unpredicted ? s1 : s1 - bw / 2;
        if (place_slice_rows(g, plane, m, s0, s1, unpredicted, bw, positions) < 0) return -1;

        for (; synthesised < slice_end; synthesised += 4) {
            // Coarse levels advance first because each one's output rows are the low-pass input of
            // the next finer level. The cursors keep their place between block rows, so the inner
            // loop does only the steps still due.
            for (int d = levels - 1; d >= 0; d--) {
                const int h = H >> d, w = W >> d;
                const int step_target = glimmer_lifting::synthesis_target(kind, synthesised, d, h);
                while (cursors[d].next_row <= step_target) {
                    const int r = is97 ? glimmer_cursor_advance_97(&g->dsp, &cursors[d], pool, w, h, 1 << d)
                                       : glimmer_cursor_advance_53(&cursors[d], pool, w, h, 1 << d);
                    if (r < 0) return -1;
                }
            }
        }

        if (lossless) {
            // Lossless coefficients are plain integers, while the output stages expect 8
            // fractional bits. shifted persists across block rows so that no row is scaled twice,
            // and the shift is done unsigned because shifting a negative value left was undefined
            // before C++20.
            for (const int last = min_int(slice_end, H); shifted < last; shifted++) {
                int32_t *row = glimmer_line_pool_fetch(pool, shifted);
                if (!row) return -1;
                for (int i = 0; i < W; i++) row[i] = static_cast<int32_t>(static_cast<uint32_t>(row[i]) << 8);
            }
        }

        if (unpredicted) {
            if (m < block_rows) {
                for (int y = s0, last = min_int(H, s1); y < last; y++) {
                    const int32_t *row = glimmer_line_pool_fetch(pool, y);
                    if (!row) return -1;
                    uint8_t *out = pixels + static_cast<ptrdiff_t>(y) * pixel_line;
                    // 32896 is 128 * 256 + 128, the mid-level offset plus rounding: a row value of
                    // 0 gives pixel 128, and 512 gives 130.
                    for (int i = 0; i < W; i++) out[i] = clip_byte((row[i] + 32896) >> 8);
                }
            }
        } else {
            for (int mm = 0; mm <= nx; mm++)
                if (glimmer_predict_area(g, mm, m, p, GlimmerAreaDecode, target) < 0) return -1;
        }

        // Rows go back to the pool only once their pixels are written. As slice_start equals the
        // previous slice_end, each row is released once.
        for (int y = min_int(H, slice_start), last = min_int(H, slice_end); y < last; y++)
            glimmer_line_pool_release(pool, y);
    }
    return 0;
}

}  // namespace

int glimmer_reconstruct_plane(GlimmerState *g, int plane) {
    if (plane < 0 || plane > 2) return -1;
    const int result = reconstruct(g, plane);
    // Runs after failures too, so rows left over from an abandoned plane cannot be taken for those
    // of the next one.
    glimmer_line_pool_flush(&g->line_pool);
    return result;
}
