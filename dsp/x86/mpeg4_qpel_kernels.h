// MPEG-4 Part 2 quarter-sample interpolation on MMX registers: the eight-tap
// (20, -6, 3, -1) half-sample filter over a (W + 1)-sample line mirrored at
// its ends, and the averages that make the quarter positions. Sums lie within
// -14 x 255 .. 46 x 255, so words hold them until the saturating pack. Avg
// picks the MMX2 or 3DNow! byte average; Down selects the truncating table
// (rounding term 15, averages rounding down).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/mmx_ops.h"

namespace mpeg4_qpel_mmx {

using namespace mmx;

// 20 p1 - p4 + 3 (p3 - 2 p2) + round, shifted by 5.
MMX_INLINE reg taps(reg p1, reg p2, reg p3, reg p4, reg k20, reg k3, reg round) {
    const reg v = paddw(psubw(pmullw(p1, k20), p4), pmullw(psubw(p3, psllw_i<1>(p2)), k3));
    return psraw_i<5>(paddw(v, round));
}

// Eight outputs from the eight byte vectors at offsets 0..7 of the taps.
MMX_INLINE reg filter8(const reg s[8], reg z, reg k20, reg k3, reg round) {
    auto half = [&](reg (*widen)(reg, reg)) {
        const reg p1 = paddw(widen(s[3], z), widen(s[4], z)), p2 = paddw(widen(s[2], z), widen(s[5], z)),
                  p3 = paddw(widen(s[1], z), widen(s[6], z)), p4 = paddw(widen(s[0], z), widen(s[7], z));
        return taps(p1, p2, p3, p4, k20, k3, round);
    };
    return packuswb(half(widen_low), half(widen_high));
}

// A row's W + 1 samples with three mirrored at either end (2, 1, 0, 0 ... W,
// W, W - 1, W - 2) as quadwords q[i] = samples 8 i - 3 .. 8 i + 4, built in
// registers: bytes stored one by one and read back as quadwords would stall
// every load on store forwarding. Reads samples 0 .. W only.
template <int W>
MMX_INLINE void mirrored_row(reg (&q)[W / 8 + 1], const uint8_t *src) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + W - 3, 4);
    q[0] = por(psllq_i<24>(load8(src)), from_int(int(__builtin_bswap32(head) >> 8)));
    for (int i = 1; i < W / 8; i++) q[i] = load8(src + 8 * i - 3);
    q[W / 8] = punpckldq(from_int(int(tail)), from_int(int(__builtin_bswap32(tail) & 0xFFFFFF)));
}

// The eight bytes from byte K of lo on, continuing into hi.
template <int K>
MMX_INLINE reg window(reg lo, reg hi) {
    return por(psrlq_i<8 * K>(lo), psllq_i<64 - 8 * K>(hi));
}

// Horizontal pass H on rows rows: W outputs per row from its W + 1 samples.
template <int W, bool Down>
void horizontal(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride, int rows) {
    const reg z = zero(), k20 = splat_word(20), k3 = splat_word(3), round = splat_word(Down ? 15 : 16);
    for (int r = 0; r < rows; r++, dst += dst_stride, src += src_stride) {
        reg q[W / 8 + 1];
        mirrored_row<W>(q, src);
        for (int c = 0; c < W / 8; c++) {
            const reg lo = q[c], hi = q[c + 1];
            const reg s[8] = {lo,
                              window<1>(lo, hi),
                              window<2>(lo, hi),
                              window<3>(lo, hi),
                              window<4>(lo, hi),
                              window<5>(lo, hi),
                              window<6>(lo, hi),
                              window<7>(lo, hi)};
            store8(dst + 8 * c, filter8(s, z, k20, k3, round));
        }
    }
}

// Vertical pass V: W rows from the W + 1 rows of src, the rows beyond either
// end mirrored.
template <int W, bool Down>
void vertical(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride) {
    const reg z = zero(), k20 = splat_word(20), k3 = splat_word(3), round = splat_word(Down ? 15 : 16);
    const uint8_t *rows[W + 7];
    for (int k = 0; k < W + 7; k++) {
        const int i = k - 3;
        rows[k] = src + (i < 0 ? -1 - i : (i > W ? 2 * W + 1 - i : i)) * src_stride;
    }
    for (int c = 0; c < W; c += 8)
        for (int r = 0; r < W; r++) {
            reg s[8];
            for (int k = 0; k < 8; k++) s[k] = load8(rows[r + k] + c);
            store8(dst + r * dst_stride + c, filter8(s, z, k20, k3, round));
        }
}

// The table's average: rounding up, or down by complementing both operands.
template <typename Avg, bool Down>
MMX_INLINE reg average(reg a, reg b) {
    if constexpr (Down) {
        const reg all = ones();
        return pxor(Avg::avg(pxor(a, all), pxor(b, all)), all);
    } else {
        return Avg::avg(a, b);
    }
}

// dst rows = a, or the average of a and b, then averaged into dst when Blend.
template <int W, typename Avg, bool Down, bool Blend>
MMX_INLINE void combine(uint8_t *dst, ptrdiff_t stride, const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b,
                        ptrdiff_t b_stride, int rows) {
    if (!b) b_stride = 0;
    for (int r = 0; r < rows; r++, dst += stride, a += a_stride, b += b_stride)
        for (int c = 0; c < W; c += 8) {
            reg v = load8(a + c);
            if (b) v = average<Avg, Down>(v, load8(b + c));
            if constexpr (Blend) v = Avg::avg(v, load8(dst + c));
            store8(dst + c, v);
        }
}

// Where an entry takes its horizontal pass: inline, or (the 3DNow! set) from
// the out-of-line helpers.
struct InlineHorizontal {
    template <int W, bool Down>
    MMX_INLINE static void run(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride, int rows) {
        horizontal<W, Down>(dst, src, dst_stride, src_stride, rows);
    }
};

// Entry of position P = x + 4 y (P != 0).
template <int W, int P, typename Avg, bool Down, bool Blend, typename H = InlineHorizontal>
void entry(uint8_t *dst, const uint8_t *src, int stride) {
    constexpr int x = P & 3, y = P >> 2;
    const ptrdiff_t s = stride;
    alignas(8) uint8_t a[(W + 1) * W], b[W * W];
    if constexpr (y == 0) {
        H::template run<W, Down>(a, src, W, s, W);
        combine<W, Avg, Down, Blend>(dst, s, a, W, x == 2 ? nullptr : src + (x == 3), s, W);
    } else if constexpr (x == 0) {
        vertical<W, Down>(b, src, W, s);
        combine<W, Avg, Down, Blend>(dst, s, b, W, y == 2 ? nullptr : src + (y == 3 ? s : 0), s, W);
    } else {
        H::template run<W, Down>(a, src, W, s, W + 1);
        if constexpr (x != 2) combine<W, Avg, Down, false>(a, W, a, W, src + (x == 3), s, W + 1);
        vertical<W, Down>(b, a, W, W);
        combine<W, Avg, Down, Blend>(dst, s, b, W, y == 2 ? nullptr : a + (y == 3 ? W : 0), W, W);
    }
}

}  // namespace mpeg4_qpel_mmx
