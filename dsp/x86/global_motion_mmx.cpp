// MMX affine global motion for blocks whose whole-sample displacement is the
// same at all four corners and whose deltas are multiples of 16: the
// bilinear weights then come from 16-bit fractions and every sum stays below
// 65536. Any other block, and one whose 9 x (h + 1) source area is not
// wholly inside the plane, goes to the plain routine.
#include <cstdint>

#include "dsp/motion.h"
#include "dsp/x86/dsp_x86.h"

void dsp_global_motion_affine_mmx(uint8_t *dst, const uint8_t *src, int stride, int h, int ox, int oy, int dxx,
                                  int dxy, int dyx, int dyy, int shift, int r, int width, int height) {
    const int s = shift + 16;
    const auto plain = [&] {
        dsp_global_motion_affine(dst, src, stride, h, ox, oy, dxx, dxy, dyx, dyy, shift, r, width, height);
    };
    // A rounder below 2^(2 shift) keeps every result within a byte (the plain
    // routine wraps larger ones, the packing here would saturate them).
    if (h <= 0 || shift < 0 || shift > 4 || r < 0 || r >= (1 << (2 * shift)) || ((dxx | dxy | dyx | dyy) & 15))
        return plain();
    // Positions at the corners, in 64 bits; the block's positions lie
    // between them, so none wraps when the corners fit in 32 bits.
    const int64_t one = int64_t(1) << s, hm = h - 1;
    const int64_t cx[4] = {ox, ox + 7 * (int64_t(dxx) - one), ox + hm * dxy, ox + 7 * (int64_t(dxx) - one) + hm * dxy};
    const int64_t cy[4] = {oy, oy + 7 * int64_t(dyx), oy + hm * (int64_t(dyy) - one),
                           oy + 7 * int64_t(dyx) + hm * (int64_t(dyy) - one)};
    const int64_t rx[4] = {0, 7 * one, 0, 7 * one}, ry[4] = {0, 0, hm * one, hm * one};
    for (int k = 0; k < 4; k++) {
        const int64_t px = cx[k] + rx[k], py = cy[k] + ry[k];
        if (px < INT32_MIN || px > INT32_MAX || py < INT32_MIN || py > INT32_MAX) return plain();
        if ((cx[k] >> s) != (int64_t(ox) >> s) || (cy[k] >> s) != (int64_t(oy) >> s)) return plain();
    }
    const int ix = ox >> s, iy = oy >> s;
    if (ix < 0 || iy < 0 || ix + 8 > width - 1 || iy + h > height - 1) return plain();

    const uint16_t f = static_cast<uint16_t>(1 << shift), mask = static_cast<uint16_t>(f - 1);
    const uint64_t fw = uint64_t(f) * 0x0001000100010001ull, rw = uint64_t(r) * 0x0001000100010001ull;
    const uint64_t shift_count = uint64_t(2 * shift);
    const uint8_t *row = src + iy * static_cast<ptrdiff_t>(stride) + ix;
    const intptr_t st = stride;
    // Fractions from the positions divided by 16 (exact: the deltas are
    // multiples of 16), whose bits 12 up are the fraction bits.
    uint32_t row_x = static_cast<uint32_t>(ox >> 4), row_y = static_cast<uint32_t>(oy >> 4);
    for (int y = 0; y < h; y++, dst += stride, row += stride) {
        alignas(8) uint16_t fx[8], fy[8];
        for (int x = 0; x < 8; x++) {
            fx[x] = static_cast<uint16_t>(((row_x + uint32_t(x) * uint32_t(dxx >> 4)) >> 12) & mask);
            fy[x] = static_cast<uint16_t>(((row_y + uint32_t(x) * uint32_t(dyx >> 4)) >> 12) & mask);
        }
        row_x += uint32_t(dxy >> 4);
        row_y += uint32_t(dyy >> 4);
        for (int half = 0; half < 8; half += 4)
            __asm__ volatile(
                "pxor %%mm7, %%mm7\n"
                "movq %[fw], %%mm5\n"
                "movq (%[fx]), %%mm0\n"  // fx
                "movq %%mm5, %%mm1\n"
                "psubw %%mm0, %%mm1\n"  // F - fx
                "movd (%[p]), %%mm2\n"
                "movd 1(%[p]), %%mm3\n"
                "punpcklbw %%mm7, %%mm2\n"
                "punpcklbw %%mm7, %%mm3\n"
                "pmullw %%mm1, %%mm2\n"
                "pmullw %%mm0, %%mm3\n"
                "paddw %%mm3, %%mm2\n"  // upper row
                "movd (%[p],%[st]), %%mm3\n"
                "movd 1(%[p],%[st]), %%mm4\n"
                "punpcklbw %%mm7, %%mm3\n"
                "punpcklbw %%mm7, %%mm4\n"
                "pmullw %%mm1, %%mm3\n"
                "pmullw %%mm0, %%mm4\n"
                "paddw %%mm4, %%mm3\n"  // lower row
                "movq (%[fy]), %%mm0\n"
                "psubw %%mm0, %%mm5\n"  // F - fy
                "pmullw %%mm5, %%mm2\n"
                "pmullw %%mm0, %%mm3\n"
                "paddw %%mm3, %%mm2\n"
                "paddw %[rw], %%mm2\n"
                "psrlw %[sh], %%mm2\n"
                "packuswb %%mm2, %%mm2\n"
                "movd %%mm2, (%[d])\n"
                :
                : [p] "r"(row + half), [st] "r"(st), [d] "r"(dst + half), [fx] "r"(fx + half), [fy] "r"(fy + half),
                  [fw] "m"(fw), [rw] "m"(rw), [sh] "m"(shift_count)
                : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm7");
    }
}
