// MMX members of the H.264 transform additions, and the MMX store and add
// wrappers of the 8x8 inverse transforms. The transform members read their
// coefficients transposed (row r, column k at 4k + r or 8k + r): the stored
// rows are then the lanes the first pass combines, and one register
// transposition separates the passes. Words wrap as the standard's 16-bit
// intermediates allow; the block is left as it was.
#include "dsp/idct.h"
#include "dsp/x86/mmx_ops.h"
#include "dsp/x86/x86_families.h"

using namespace mmx;

namespace {

MMX_INLINE void transform4(reg &a, reg &b, reg &c, reg &d) {
    const reg e = paddw(a, c), f = psubw(a, c), g = psubw(psraw_i<1>(b), d), h = paddw(b, psraw_i<1>(d));
    a = paddw(e, h);
    b = paddw(f, g);
    c = psubw(f, g);
    d = psubw(e, h);
}

MMX_INLINE void transpose4(reg &a, reg &b, reg &c, reg &d) {
    const reg ab_lo = punpcklwd(a, b), ab_hi = punpckhwd(a, b), cd_lo = punpcklwd(c, d), cd_hi = punpckhwd(c, d);
    a = punpckldq(ab_lo, cd_lo);
    b = punpckhdq(ab_lo, cd_lo);
    c = punpckldq(ab_hi, cd_hi);
    d = punpckhdq(ab_hi, cd_hi);
}

// Four words added to the four samples at p with clamping.
MMX_INLINE void add4(uint8_t *p, reg v, reg z) { store4(p, packuswb(paddsw(widen_low(load4(p), z), v), z)); }

void transform8(reg d[8]) {
    const reg a0 = paddw(d[0], d[4]), a4 = psubw(d[0], d[4]), a2 = psubw(psraw_i<1>(d[2]), d[6]),
              a6 = paddw(d[2], psraw_i<1>(d[6]));
    const reg b0 = paddw(a0, a6), b2 = paddw(a4, a2), b4 = psubw(a4, a2), b6 = psubw(a0, a6);
    const reg a1 = psubw(psubw(psubw(d[5], d[3]), d[7]), psraw_i<1>(d[7]));
    const reg a3 = psubw(psubw(paddw(d[1], d[7]), d[3]), psraw_i<1>(d[3]));
    const reg a5 = paddw(paddw(psubw(d[7], d[1]), d[5]), psraw_i<1>(d[5]));
    const reg a7 = paddw(paddw(paddw(d[3], d[5]), d[1]), psraw_i<1>(d[1]));
    const reg b1 = paddw(a1, psraw_i<2>(a7)), b7 = psubw(a7, psraw_i<2>(a1)), b3 = paddw(a3, psraw_i<2>(a5)),
              b5 = psubw(psraw_i<2>(a3), a5);
    d[0] = paddw(b0, b7);
    d[1] = paddw(b2, b5);
    d[2] = paddw(b4, b3);
    d[3] = paddw(b6, b1);
    d[4] = psubw(b6, b1);
    d[5] = psubw(b4, b3);
    d[6] = psubw(b2, b5);
    d[7] = psubw(b0, b7);
}

}  // namespace

void dsp_h264_transform4_add_mmx(uint8_t *dst, int16_t *block, int stride) {
    const reg z = zero();
    // Stored row k holds column k of every coefficient row: the first pass
    // runs across the registers.
    reg a = load8(block), b = load8(block + 4), c = load8(block + 8), d = load8(block + 12);
    transform4(a, b, c, d);
    transpose4(a, b, c, d);
    a = paddw(a, splat_word(32));
    transform4(a, b, c, d);
    add4(dst, psraw_i<6>(a), z);
    add4(dst + stride, psraw_i<6>(b), z);
    add4(dst + 2 * stride, psraw_i<6>(c), z);
    add4(dst + 3 * stride, psraw_i<6>(d), z);
}

void dsp_h264_transform8_add_mmx(uint8_t *dst, int16_t *block, int stride) {
    alignas(8) int16_t scratch[64];
    const reg z = zero();
    for (int half = 0; half < 2; half++) {
        reg d[8];
        for (int k = 0; k < 8; k++) d[k] = load8(block + 8 * k + 4 * half);
        // The rounding term rides on the first coefficient.
        if (half == 0) d[0] = paddw(d[0], from_int(32));
        transform8(d);
        // Output k of rows 4 half .. 4 half + 3 to scratch[8 r + k].
        for (int g = 0; g < 2; g++) {
            reg a = d[4 * g], b = d[4 * g + 1], c = d[4 * g + 2], e = d[4 * g + 3];
            transpose4(a, b, c, e);
            int16_t *s = scratch + 8 * 4 * half + 4 * g;
            store8(s, a);
            store8(s + 8, b);
            store8(s + 16, c);
            store8(s + 24, e);
        }
    }
    for (int g = 0; g < 2; g++) {
        reg d[8];
        for (int r = 0; r < 8; r++) d[r] = load8(scratch + 8 * r + 4 * g);
        transform8(d);
        for (int r = 0; r < 8; r++) add4(dst + r * stride + 4 * g, psraw_i<6>(d[r]), z);
    }
}

// A block with only its first coefficient moves every sample by one rounded
// DC: the whole transform is wasted on it. The DC's word is broadcast by
// unpacking and packed with unsigned saturation into a rise and, negated, a
// fall, at most one of them non-zero; saturating byte arithmetic then clamps
// exactly as the plain routine does.
void dsp_h264_dc8_add_mmx(uint8_t *dst, int16_t *block, int stride) {
    reg dc = from_int((block[0] + 32) >> 6);
    dc = punpcklwd(dc, dc);
    dc = punpckldq(dc, dc);
    const reg minus = psubw(zero(), dc);
    const reg rise = packuswb(dc, dc), fall = packuswb(minus, minus);
    for (int r = 0; r < 8; r += 2, dst += 2 * stride) {
        store8(dst, psubusb(paddusb(load8(dst), rise), fall));
        store8(dst + stride, psubusb(paddusb(load8(dst + stride), rise), fall));
    }
}

namespace {

// The wrappers' writing halves: the transform's 64 words clamped to bytes,
// or added to the samples with signed saturation and then clamped.
void store_clamped(uint8_t *dst, int stride, const int16_t *block) {
    for (int r = 0; r < 8; r++, dst += stride) store8(dst, packuswb(load8(block + 8 * r), load8(block + 8 * r + 4)));
}
void add_clamped(uint8_t *dst, int stride, const int16_t *block) {
    const reg z = zero();
    for (int r = 0; r < 8; r++, dst += stride) {
        const reg p = load8(dst);
        store8(dst, packuswb(paddsw(widen_low(p, z), load8(block + 8 * r)),
                             paddsw(widen_high(p, z), load8(block + 8 * r + 4))));
    }
}

}  // namespace

void dsp_idct_alternative_store_mmx(uint8_t *dst, int stride, int16_t block[64]) {
    idct_alternative(block);
    store_clamped(dst, stride, block);
}
void dsp_idct_alternative_add_mmx(uint8_t *dst, int stride, int16_t block[64]) {
    idct_alternative(block);
    add_clamped(dst, stride, block);
}
