// Chroma eighth-sample interpolation and H.264 weighted prediction on MMX
// registers, shared by the MMX, MMX2 and 3DNow! members (Avg picks the byte
// average of the blend forms). Chroma sums stay below 16384, so unsigned
// 16-bit lanes hold them exactly.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>

#include "dsp/x86/mmx_ops.h"

namespace chroma_mmx {

using namespace mmx;

template <typename Avg, bool Blend>
MMX_INLINE void put8(uint8_t *d, reg v) {
    if constexpr (Blend) v = Avg::avg(v, load8(d));
    store8(d, v);
}
template <typename Avg, bool Blend>
MMX_INLINE void put4(uint8_t *d, reg v) {
    if constexpr (Blend) v = Avg::avg(v, load4(d));
    store4(d, v);
}

// 8 wide: a copy, a one-dimensional filter with two products, or the full
// bilinear filter whose lower row carries over to the next output row.
template <typename Avg, bool Blend>
void eighth8(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    const reg z = zero();
    if (x == 0 && y == 0) {
        int j = 0;
        for (; j + 4 <= h; j += 4, dst += 4 * stride, src += 4 * stride) {
            const reg a = load8(src), b = load8(src + stride), c = load8(src + 2 * stride), d = load8(src + 3 * stride);
            put8<Avg, Blend>(dst, a);
            put8<Avg, Blend>(dst + stride, b);
            put8<Avg, Blend>(dst + 2 * stride, c);
            put8<Avg, Blend>(dst + 3 * stride, d);
        }
        for (; j < h; j++, dst += stride, src += stride) put8<Avg, Blend>(dst, load8(src));
        return;
    }
    if (x == 0 || y == 0) {
        const int k = x + y;
        const ptrdiff_t step = y == 0 ? 1 : stride;
        const reg wb = splat_word(k), wa = splat_word(8 - k), four = splat_word(4);
        for (int j = 0; j < h; j++, dst += stride, src += stride) {
            const reg a = load8(src), b = load8(src + step);
            reg lo = paddw(pmullw(widen_low(a, z), wa), pmullw(widen_low(b, z), wb));
            reg hi = paddw(pmullw(widen_high(a, z), wa), pmullw(widen_high(b, z), wb));
            lo = psrlw_i<3>(paddw(lo, four));
            hi = psrlw_i<3>(paddw(hi, four));
            put8<Avg, Blend>(dst, packuswb(lo, hi));
        }
        return;
    }
    const int w11 = x * y, w01 = 8 * x - w11, w10 = 8 * y - w11, w00 = 64 + w11 - 8 * x - 8 * y;
    const reg k00 = splat_word(w00), k01 = splat_word(w01), k10 = splat_word(w10), k11 = splat_word(w11),
              r32 = splat_word(32);
    reg a = load8(src), b = load8(src + 1);
    reg top_lo0 = widen_low(a, z), top_hi0 = widen_high(a, z), top_lo1 = widen_low(b, z), top_hi1 = widen_high(b, z);
    for (int j = 0; j < h; j++, dst += stride, src += stride) {
        a = load8(src + stride);
        b = load8(src + stride + 1);
        const reg lo0 = widen_low(a, z), hi0 = widen_high(a, z), lo1 = widen_low(b, z), hi1 = widen_high(b, z);
        reg lo = paddw(paddw(pmullw(top_lo0, k00), pmullw(top_lo1, k01)), paddw(pmullw(lo0, k10), pmullw(lo1, k11)));
        reg hi = paddw(paddw(pmullw(top_hi0, k00), pmullw(top_hi1, k01)), paddw(pmullw(hi0, k10), pmullw(hi1, k11)));
        lo = psrlw_i<6>(paddw(lo, r32));
        hi = psrlw_i<6>(paddw(hi, r32));
        put8<Avg, Blend>(dst, packuswb(lo, hi));
        top_lo0 = lo0;
        top_hi0 = hi0;
        top_lo1 = lo1;
        top_hi1 = hi1;
    }
}

// 4 wide: rows of two output rows per pass (h even). A position on a
// sample row or column filters in one direction only, with the weights
// summing to 8 ((8 a + 32) >> 6 = (a + 4) >> 3); else horizontal weights
// first, each row's sums serving two output rows.
template <typename Avg, bool Blend>
void eighth4(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    const reg z = zero();
    if (x == 0 && y == 0) {
        for (int j = 0; j < h; j += 2, dst += 2 * stride, src += 2 * stride) {
            put4<Avg, Blend>(dst, load4(src));
            put4<Avg, Blend>(dst + stride, load4(src + stride));
        }
        return;
    }
    if (x == 0 || y == 0) {
        const int k = x + y;
        const ptrdiff_t step = y == 0 ? 1 : stride;
        const reg wa = splat_word(8 - k), wb = splat_word(k), four = splat_word(4);
        auto one = [&](const uint8_t *s) {
            const reg v = paddw(pmullw(widen_low(load4(s), z), wa), pmullw(widen_low(load4(s + step), z), wb));
            return packuswb(psrlw_i<3>(paddw(v, four)), z);
        };
        for (int j = 0; j < h; j += 2, dst += 2 * stride, src += 2 * stride) {
            put4<Avg, Blend>(dst, one(src));
            put4<Avg, Blend>(dst + stride, one(src + stride));
        }
        return;
    }
    const reg ka = splat_word(8 - x), kb = splat_word(x), kc = splat_word(8 - y), kd = splat_word(y),
              r32 = splat_word(32);
    auto horizontal = [&](const uint8_t *s) {
        return paddw(pmullw(widen_low(load4(s), z), ka), pmullw(widen_low(load4(s + 1), z), kb));
    };
    reg top = horizontal(src);
    for (int j = 0; j < h; j += 2, dst += 2 * stride, src += 2 * stride) {
        const reg mid = horizontal(src + stride), low = horizontal(src + 2 * stride);
        reg a = psrlw_i<6>(paddw(paddw(pmullw(top, kc), pmullw(mid, kd)), r32));
        reg b = psrlw_i<6>(paddw(paddw(pmullw(mid, kc), pmullw(low, kd)), r32));
        put4<Avg, Blend>(dst, packuswb(a, z));
        put4<Avg, Blend>(dst + stride, packuswb(b, z));
        top = low;
    }
}

// 2 wide (MMX2): word pairs (s0, s1, s1, s2) against the weight pairs in one
// multiply-add per row and source row, the lower one left out on a sample
// row. The window's four columns are read in one load.
template <typename Avg, bool Blend, bool Lower>
MMX_INLINE void eighth2_rows(uint8_t *dst, const uint8_t *src, int stride, int h, int upper, int lower) {
    const reg z = zero();
    const reg kup = punpckldq(from_int(upper), from_int(upper));
    const reg klo = punpckldq(from_int(lower), from_int(lower));
    const reg r32 = punpckldq(from_int(32), from_int(32));
    auto arranged = [&](const uint8_t *s) { return pshufw<0x94>(widen_low(load4(s), z)); };
    reg top = arranged(src);
    for (int j = 0; j < h; j++, dst += stride, src += stride) {
        reg v = pmaddwd(top, kup);
        if constexpr (Lower) {
            const reg next = arranged(src + stride);
            v = paddd(v, pmaddwd(next, klo));
            top = next;
        } else if (j + 1 < h) {
            top = arranged(src + stride);
        }
        v = psrld_i<6>(paddd(v, r32));
        v = packuswb(packssdw(v, z), z);
        if constexpr (Blend) {
            uint16_t d;
            std::memcpy(&d, dst, 2);
            v = Avg::avg(v, from_int(d));
        }
        const uint16_t out = static_cast<uint16_t>(to_int(v));
        std::memcpy(dst, &out, 2);
    }
}
template <typename Avg, bool Blend>
void eighth2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    const int pair = (x << 16) + (8 - x);
    const int lower = pair * y, upper = 8 * pair - lower;
    if (y == 0)
        eighth2_rows<Avg, Blend, false>(dst, src, stride, h, upper, lower);
    else
        eighth2_rows<Avg, Blend, true>(dst, src, stride, h, upper, lower);
}

// Weighted prediction of a W x H block in place: 16-bit products, the offset
// added with signed saturation, the arithmetic shift, the unsigned pack.
template <int W, int H>
void weighted(uint8_t *block, int stride, int log2_denom, int weight, int offset) {
    const reg z = zero();
    const int o = offset * (1 << log2_denom) + ((1 << log2_denom) >> 1);
    const reg kw = splat_word(weight), ko = splat_word(o), shift = from_int(log2_denom);
    auto weigh = [&](reg v) { return psraw(paddsw(pmullw(v, kw), ko), shift); };
    for (int j = 0; j < H; j++, block += stride) {
        if constexpr (W == 4) {
            store4(block, packuswb(weigh(widen_low(load4(block), z)), z));
        } else {
            for (int i = 0; i < W; i += 8) {
                const reg v = load8(block + i);
                store8(block + i, packuswb(weigh(widen_low(v, z)), weigh(widen_high(v, z))));
            }
        }
    }
}

// Bi-weighted prediction: both 16-bit products and the offset added with
// signed saturation, so sums beyond 16 bits saturate before the shift.
template <int W, int H>
void bi_weighted(uint8_t *dst, const uint8_t *src, int stride, int log2_denom, int weight_dst, int weight_src,
                 int offset) {
    const reg z = zero();
    const int o = ((offset + 1) | 1) * (1 << log2_denom);
    const reg kd = splat_word(weight_dst), ks = splat_word(weight_src), ko = splat_word(o),
              shift = from_int(log2_denom + 1);
    auto combine = [&](reg d, reg s) { return psraw(paddsw(paddsw(pmullw(d, kd), pmullw(s, ks)), ko), shift); };
    for (int j = 0; j < H; j++, dst += stride, src += stride) {
        if constexpr (W == 4) {
            store4(dst, packuswb(combine(widen_low(load4(dst), z), widen_low(load4(src), z)), z));
        } else {
            for (int i = 0; i < W; i += 8) {
                const reg d = load8(dst + i), s = load8(src + i);
                store8(dst + i, packuswb(combine(widen_low(d, z), widen_low(s, z)),
                                         combine(widen_high(d, z), widen_high(s, z))));
            }
        }
    }
}

}  // namespace chroma_mmx
