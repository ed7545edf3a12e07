// H.264 six-tap quarter-sample interpolation on MMX registers, shared by the
// MMX2 and 3DNow! members (Avg picks the byte average). Four 16-bit lanes a
// register: six-tap sums of 8-bit samples lie within -2550..10710, so no
// pass needs more than a word until the saturating pack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "dsp/x86/mmx_ops.h"

namespace h264_qpel_mmx {

using namespace mmx;

// The six-tap sum of E..J with rounding term R, shifted by 5 and packed.
MMX_INLINE reg tap6(reg e, reg f, reg g, reg h, reg i, reg j, reg five, reg round) {
    reg gh = psllw_i<2>(paddw(g, h));
    gh = pmullw(psubw(gh, paddw(f, i)), five);
    return psraw_i<5>(paddw(paddw(gh, paddw(e, j)), round));
}
MMX_INLINE reg tap6_raw(reg e, reg f, reg g, reg h, reg i, reg j, reg five) {
    reg gh = psllw_i<2>(paddw(g, h));
    gh = pmullw(psubw(gh, paddw(f, i)), five);
    return paddw(gh, paddw(e, j));
}

// Horizontal half samples b of a W x W block.
template <int W>
void horizontal(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride) {
    const reg z = zero(), five = splat_word(5), round = splat_word(16);
    for (int r = 0; r < W; r++, dst += dst_stride, src += src_stride) {
        if constexpr (W == 4) {
            const reg e = widen_low(load4(src - 2), z), f = widen_low(load4(src - 1), z), g = widen_low(load4(src), z),
                      h = widen_low(load4(src + 1), z), i = widen_low(load4(src + 2), z),
                      j = widen_low(load4(src + 3), z);
            store4(dst, packuswb(tap6(e, f, g, h, i, j, five, round), z));
        } else {
            for (int c = 0; c < W; c += 8) {
                const uint8_t *s = src + c;
                const reg e = load8(s - 2), f = load8(s - 1), g = load8(s), h = load8(s + 1), i = load8(s + 2),
                          j = load8(s + 3);
                const reg lo = tap6(widen_low(e, z), widen_low(f, z), widen_low(g, z), widen_low(h, z), widen_low(i, z),
                                    widen_low(j, z), five, round);
                const reg hi = tap6(widen_high(e, z), widen_high(f, z), widen_high(g, z), widen_high(h, z),
                                    widen_high(i, z), widen_high(j, z), five, round);
                store8(dst + c, packuswb(lo, hi));
            }
        }
    }
}

// Vertical half samples h: strips four columns wide, the last five widened
// rows kept while the strip is walked down.
template <int W>
void vertical(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride) {
    const reg z = zero(), five = splat_word(5), round = splat_word(16);
    for (int c = 0; c < W; c += 4) {
        const uint8_t *s = src + c - 2 * src_stride;
        uint8_t *d = dst + c;
        reg r0 = widen_low(load4(s), z), r1 = widen_low(load4(s + src_stride), z),
            r2 = widen_low(load4(s + 2 * src_stride), z), r3 = widen_low(load4(s + 3 * src_stride), z),
            r4 = widen_low(load4(s + 4 * src_stride), z);
        s += 5 * src_stride;
        for (int r = 0; r < W; r++, s += src_stride, d += dst_stride) {
            const reg r5 = widen_low(load4(s), z);
            store4(d, packuswb(tap6(r0, r1, r2, r3, r4, r5, five, round), z));
            r0 = r1;
            r1 = r2;
            r2 = r3;
            r3 = r4;
            r4 = r5;
        }
    }
}

// Row pitch of the centre intermediate: W + 5 columns used, room for W + 8.
template <int W>
constexpr int kMid = W + 8;

// Centre samples j: unrounded vertical sums of columns -2 .. W + 2 into mid
// (W rows of kMid<W> words), then the horizontal filter over them with the
// shifts split so that every step stays within a word.
template <int W>
void centre(uint8_t *dst, int16_t *mid, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride) {
    const reg z = zero(), five = splat_word(5), r32 = splat_word(32);
    // Strips of four columns over -2 .. W + 2, the last one overlapping its
    // neighbour so that nothing right of column W + 2 is read.
    for (int strip = 0; strip < (W + 8) / 4; strip++) {
        const int c = std::min(-2 + 4 * strip, W - 1);
        const uint8_t *s = src + c - 2 * src_stride;
        int16_t *m = mid + c + 2;
        reg r0 = widen_low(load4(s), z), r1 = widen_low(load4(s + src_stride), z),
            r2 = widen_low(load4(s + 2 * src_stride), z), r3 = widen_low(load4(s + 3 * src_stride), z),
            r4 = widen_low(load4(s + 4 * src_stride), z);
        s += 5 * src_stride;
        for (int r = 0; r < W; r++, s += src_stride, m += kMid<W>) {
            const reg r5 = widen_low(load4(s), z);
            store8(m, tap6_raw(r0, r1, r2, r3, r4, r5, five));
            r0 = r1;
            r1 = r2;
            r2 = r3;
            r3 = r4;
            r4 = r5;
        }
    }
    for (int r = 0; r < W; r++, dst += dst_stride) {
        const int16_t *m = mid + r * kMid<W>;
        for (int c = 0; c < W; c += 4) {
            const int16_t *t = m + c;
            const reg p = paddw(load8(t), load8(t + 5)), q = paddw(load8(t + 1), load8(t + 4)),
                      rr = paddw(load8(t + 2), load8(t + 3));
            reg u = psubw(psraw_i<2>(psubw(p, q)), q);
            u = psraw_i<2>(paddsw(u, rr));
            u = psraw_i<6>(paddsw(paddsw(u, rr), r32));
            store4(dst + c, packuswb(u, z));
        }
    }
}

// Vertical half samples of column k (2: x, 3: x + 1) taken from the centre
// intermediate.
template <int W>
void half_from_mid(uint8_t *dst, const int16_t *mid, int k) {
    const reg z = zero(), round = splat_word(16);
    for (int r = 0; r < W; r++, dst += W) {
        const int16_t *t = mid + r * kMid<W> + k;
        for (int c = 0; c < W; c += 4) store4(dst + c, packuswb(psraw_i<5>(paddw(load8(t + c), round)), z));
    }
}

// dst = a, or avg(a, b), then averaged into dst when Blend.
template <int W, typename Avg, bool Blend>
MMX_INLINE void finish(uint8_t *dst, ptrdiff_t stride, const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b,
                       ptrdiff_t b_stride) {
    for (int r = 0; r < W; r++, dst += stride, a += a_stride, b += b_stride) {
        for (int c = 0; c < W; c += (W == 4 ? 4 : 8)) {
            if constexpr (W == 4) {
                reg v = load4(a + c);
                if (b) v = Avg::avg(v, load4(b + c));
                if constexpr (Blend) v = Avg::avg(v, load4(dst + c));
                store4(dst + c, v);
            } else {
                reg v = load8(a + c);
                if (b) v = Avg::avg(v, load8(b + c));
                if constexpr (Blend) v = Avg::avg(v, load8(dst + c));
                store8(dst + c, v);
            }
        }
    }
}

// The full-sample copy and its blend, on MMX instructions only.
template <int W, bool Blend>
void copy(uint8_t *dst, const uint8_t *src, int stride) {
    const reg fe = splat_byte(0xFE);
    for (int r = 0; r < W; r++, dst += stride, src += stride) {
        for (int c = 0; c < W; c += (W == 4 ? 4 : 8)) {
            if constexpr (W == 4) {
                reg v = load4(src + c);
                if constexpr (Blend) v = average_bytes_mmx(v, load4(dst + c), fe);
                store4(dst + c, v);
            } else {
                reg v = load8(src + c);
                if constexpr (Blend) v = average_bytes_mmx(v, load8(dst + c), fe);
                store8(dst + c, v);
            }
        }
    }
}

// One table entry: position P = dx + 4 dy.
template <int W, int P, typename Avg, bool Blend>
void entry(uint8_t *dst, const uint8_t *src, int stride) {
    alignas(8) uint8_t t0[W * W], t1[W * W];
    alignas(8) int16_t mid[W * kMid<W>];
    const ptrdiff_t s = stride;
    if constexpr (P == 0) {
        copy<W, Blend>(dst, src, stride);
    } else if constexpr (P == 2 || P == 8 || P == 10) {
        uint8_t *out = Blend ? t0 : dst;
        const ptrdiff_t out_stride = Blend ? W : s;
        if constexpr (P == 2) horizontal<W>(out, src, out_stride, s);
        if constexpr (P == 8) vertical<W>(out, src, out_stride, s);
        if constexpr (P == 10) centre<W>(out, mid, src, out_stride, s);
        if constexpr (Blend) finish<W, Avg, true>(dst, s, t0, W, nullptr, 0);
    } else if constexpr (P == 1 || P == 3) {
        horizontal<W>(t0, src, W, s);
        finish<W, Avg, Blend>(dst, s, t0, W, src + (P == 3), s);
    } else if constexpr (P == 4 || P == 12) {
        vertical<W>(t0, src, W, s);
        finish<W, Avg, Blend>(dst, s, t0, W, src + (P == 12 ? s : 0), s);
    } else if constexpr (P == 9 || P == 11) {
        centre<W>(t0, mid, src, W, s);
        half_from_mid<W>(t1, mid, P == 9 ? 2 : 3);
        finish<W, Avg, Blend>(dst, s, t0, W, t1, W);
    } else {
        // A second plane (vertical or centre) averaged with a horizontal pass.
        constexpr int dx = P & 3, dy = P >> 2;
        if constexpr (dx == 2)
            centre<W>(t0, mid, src, W, s);
        else
            vertical<W>(t0, src + (dx == 3), W, s);
        horizontal<W>(t1, src + (dy == 3 ? s : 0), W, s);
        finish<W, Avg, Blend>(dst, s, t0, W, t1, W);
    }
}

// The 16 entries of one width and table.
#define H264_QPEL_ROW(W, Avg, Blend) \
    { \
        entry<W, 0, Avg, Blend>, entry<W, 1, Avg, Blend>, entry<W, 2, Avg, Blend>, entry<W, 3, Avg, Blend>, \
            entry<W, 4, Avg, Blend>, entry<W, 5, Avg, Blend>, entry<W, 6, Avg, Blend>, entry<W, 7, Avg, Blend>, \
            entry<W, 8, Avg, Blend>, entry<W, 9, Avg, Blend>, entry<W, 10, Avg, Blend>, entry<W, 11, Avg, Blend>, \
            entry<W, 12, Avg, Blend>, entry<W, 13, Avg, Blend>, entry<W, 14, Avg, Blend>, entry<W, 15, Avg, Blend> \
    }

}  // namespace h264_qpel_mmx
