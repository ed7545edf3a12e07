// Motion-compensated prediction: reference areas are fetched with their
// coordinates held inside the coded picture (the edge samples repeat),
// brought to the current picture's range and through the intensity tables,
// then filtered.
#include <algorithm>

#include "codecs/vc1/vc1_state.h"
#include "dsp/vc1_dsp.h"

namespace {

// The two steps that turn a stored reference sample into one usable for the current picture; fetch
// does the range step first, then the table lookup.
struct Adjust {
    int range;  // 0 none, 1 halve about 128, 2 double about 128
    const uint8_t *lut;
};

// Compares the range flag of the current picture with that of the reference: if both are equal the
// samples are used as stored, whichever range that is.
Adjust adjust_for(const Vc1State *s, const Vc1Frame *ref, bool ic, bool chroma) {
    Adjust a{0, nullptr};
    if (s->range_reduced_frame && !ref->range_reduced) a.range = 1;
    if (!s->range_reduced_frame && ref->range_reduced) a.range = 2;
    if (ic) a.lut = chroma ? s->chroma_lut : s->luma_lut;
    return a;
}

// size x size samples of plane (width w, height h, stride) from (x0, y0)
// into dst (dst_stride).
void fetch(const uint8_t *plane, int stride, int w, int h, int x0, int y0, int size, uint8_t *dst, int dst_stride,
           Adjust a) {
    for (int r = 0; r < size; r++) {
        const int y = std::clamp(y0 + r, 0, h - 1);
        const uint8_t *row = plane + size_t(y) * stride;
        uint8_t *out = dst + size_t(r) * dst_stride;
        for (int c = 0; c < size; c++) {
            int v = row[std::clamp(x0 + c, 0, w - 1)];
            // Halving maps 0 to 64 and 255 to 191; doubling maps 64 back to 0 but 200 to 272, so
            // it needs the clamp, which also keeps v a valid index into the 256-entry table below.
            if (a.range == 1) v = ((v - 128) >> 1) + 128;
            if (a.range == 2) v = std::clamp((v - 128) * 2 + 128, 0, 255);
            if (a.lut) v = a.lut[v];
            out[c] = uint8_t(v);
        }
    }
}

}  // namespace

void vc1_chroma_vector(const Vc1State *s, int mx, int my, int *cx, int *cy) {
    // Halves a luma vector for the half-size chroma planes, still in quarter samples.
    // Three-quarter fractions round up, others down: 3 gives 2, 5 gives 2, and -1 gives 0.
    int x = (mx + ((mx & 3) == 3)) >> 1, y = (my + ((my & 3) == 3)) >> 1;
    if (s->fast_uvmc) {
        // Odd values move one step towards zero (3 to 2, -3 to -2), leaving only whole and half
        // sample positions.
        x += x < 0 ? (x & 1) : -(x & 1);
        y += y < 0 ? (y & 1) : -(y & 1);
    }
    *cx = x;
    *cy = y;
}

void vc1_predict_luma(Vc1State *s, const Vc1Frame *ref, int dir, int n, bool block8, bool ic, uint8_t *dst) {
    const int mx = s->mv[dir][block8 ? n : 0][0], my = s->mv[dir][block8 ? n : 0][1];
    const int size = block8 ? 8 : 16;
    // The shift rounds down, so the fraction taken later with & 3 always points right or down: mx
    // = -1 is one sample left plus three quarters.
    int sx = 16 * s->mb_x + (block8 ? (n & 1) * 8 : 0) + (mx >> 2);
    int sy = 16 * s->mb_y + (block8 ? (n & 2) * 4 : 0) + (my >> 2);
    // Only the whole-sample position is limited; the fraction still comes from the unclamped
    // vector.
    if (s->profile < 3) {
        sx = std::clamp(sx, -16, 16 * s->mb_cols);
        sy = std::clamp(sy, -16, 16 * s->mb_rows);
    } else {
        sx = std::clamp(sx, -17, s->coded_width);
        sy = std::clamp(sy, -18, s->coded_height + 1);
    }
    const int stride = s->luma_stride;
    const Adjust a = adjust_for(s, ref, ic, false);
    const uint8_t *src;
    // The area includes one sample before the block and two after it in both directions, hence
    // size + 3 in the fetch below.
    if (!a.range && !a.lut && sx >= 1 && sy >= 1 && sx + size + 2 <= s->coded_width &&
        sy + size + 2 <= s->coded_height) {
        // The area lies inside the reference as it is: filter from there.
        src = ref->plane[0].data() + size_t(sy) * stride + sx;
    } else {
        // Rows are laid out at the luma stride because the filters take a single stride for source
        // and destination. The source then starts one row and one column in, past the leading
        // margin.
        uint8_t *area = s->scratch.data();
        fetch(ref->plane[0].data(), stride, s->coded_width, s->coded_height, sx - 1, sy - 1, size + 3, area, stride,
              a);
        src = area + stride + 1;
    }
    if (s->bicubic) {
        // Vertical fraction selects the group of four, horizontal the entry: mx = 1, my = 2 gives
        // 9. A 16x16 block is filtered as four 8x8 quarters.
        const int index = (my & 3) * 4 + (mx & 3);
        for (int q = 0; q < (block8 ? 1 : 4); q++) {
            const int off = (q & 1) * 8 + (q >> 1) * 8 * stride;
            s->dsp.vc1_quarter_store[index](dst + off, src + off, stride, s->rounding);
        }
    } else {
        // Bit 0 is the horizontal half-sample flag and bit 1 the vertical one.
        const int index = (my & 2) | ((mx & 2) >> 1);
        auto &table = s->rounding ? s->dsp.half_pel_store_truncating : s->dsp.half_pel_store;
        table[block8 ? 1 : 0][index](dst, src, stride, size);
    }
}

void vc1_predict_chroma(Vc1State *s, const Vc1Frame *ref, int cx, int cy, bool ic, uint8_t *dst_cb, uint8_t *dst_cr,
                        int dst_stride) {
    int sx = 8 * s->mb_x + (cx >> 2), sy = 8 * s->mb_y + (cy >> 2);
    if (s->profile < 3) {
        sx = std::clamp(sx, -8, 8 * s->mb_cols);
        sy = std::clamp(sy, -8, 8 * s->mb_rows);
    } else {
        sx = std::clamp(sx, -8, s->coded_width >> 1);
        sy = std::clamp(sy, -8, s->coded_height >> 1);
    }
    // At least 1, so that the upper bound of the clamps in fetch never drops below 0.
    const int cw = std::max(1, s->coded_width >> 1), ch = std::max(1, s->coded_height >> 1);
    const Adjust a = adjust_for(s, ref, ic, true);
    auto routine = s->rounding ? s->dsp.chroma_eighth_store_truncating[0] : s->dsp.chroma_eighth_store[0];
    uint8_t *dsts[2] = {dst_cb, dst_cr};
    // Nine samples each way: eight plus one for interpolation. Reading in place also needs equal
    // strides, as the routine takes only one.
    const bool inside = !a.range && !a.lut && sx >= 0 && sy >= 0 && sx + 9 <= cw && sy + 9 <= ch &&
                        dst_stride == s->chroma_stride;
    for (int p = 1; p <= 2; p++) {
        if (inside) {
            // Quarter-sample fractions become eighths: 3 is passed as 6.
            routine(dsts[p - 1], ref->plane[p].data() + size_t(sy) * s->chroma_stride + sx, dst_stride, 8,
                    (cx & 3) * 2, (cy & 3) * 2);
            continue;
        }
        uint8_t *area = s->scratch.data();
        // Cr reuses the area, so Cb must be filtered before the next fetch.
        fetch(ref->plane[p].data(), s->chroma_stride, cw, ch, sx, sy, 9, area, dst_stride, a);
        routine(dsts[p - 1], area, dst_stride, 8, (cx & 3) * 2, (cy & 3) * 2);
    }
}

// Every edge between two smoothed blocks, vertical edges first, on the
// samples before clamping; the smoothed blocks are then clamped into the
// picture.
void vc1_smooth_picture(Vc1State *s) {
    Vc1Frame &f = s->frames[s->current];
    // Each pass covers all planes before the next starts, so clamping never affects samples an
    // edge filter has yet to read.
    for (int pass = 0; pass < 3; pass++)
        for (int p = 0; p < 3; p++) {
            const int gw = p ? s->mb_cols : 2 * s->mb_cols, gh = p ? s->mb_rows : 2 * s->mb_rows;
            const int stride = p ? s->chroma_stride : s->luma_stride;
            // With 2x2 macroblocks luma takes entries 0 to 15, Cb 16 to 19 and Cr 20 to 23.
            const int base = p == 0 ? 0 : 4 * s->mb_cols * s->mb_rows + (p - 1) * s->mb_cols * s->mb_rows;
            int16_t *plane = s->unclamped[p].data();
            for (int by = 0; by < gh; by++)
                for (int bx = 0; bx < gw; bx++) {
                    const int idx = base + by * gw + bx;
                    if (!s->smooth[size_t(idx)]) continue;
                    const size_t at = size_t(by) * 8 * stride + bx * 8;
                    int16_t *pix = plane + at;
                    // Without the bx and by tests, the index would reach a block of the previous
                    // row or plane.
                    if (pass == 0 && bx > 0 && s->smooth[size_t(idx - 1)]) vc1_overlap_vertical_edge_unclamped(pix, stride);
                    if (pass == 1 && by > 0 && s->smooth[size_t(idx - gw)])
                        vc1_overlap_horizontal_edge_unclamped(pix, stride);
                    if (pass == 2) {
                        uint8_t *out = f.plane[p].data() + at;
                        for (int r = 0; r < 8; r++)
                            for (int c = 0; c < 8; c++)
                                out[r * stride + c] = uint8_t(std::clamp<int>(pix[r * stride + c], 0, 255));
                    }
                }
        }
}
