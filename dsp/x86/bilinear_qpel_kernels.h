// Bilinear approximations of quarter-sample prediction for the fast setting:
// each sample is a copy or a rounding byte average (two steps where three
// samples meet) of its nearest full samples; position 10 averages four in
// words. Avg picks the MMX2 or 3DNow! byte average.
#pragma once

#include <cstdint>

#include "dsp/x86/mmx_ops.h"

namespace bilinear_qpel_mmx {

using namespace mmx;

template <typename Avg>
MMX_INLINE reg avg3(reg u, reg v, reg w) {
    return Avg::avg(Avg::avg(u, v), w);
}

template <int W, int P, typename Avg, bool Blend>
void entry(uint8_t *dst, const uint8_t *src, int stride) {
    const reg z = zero(), two = splat_word(2), fe = splat_byte(0xFE);
    for (int r = 0; r < W; r++, dst += stride, src += stride) {
        for (int c = 0; c < W; c += 8) {
            const uint8_t *s = src + c;
            reg v;
            if constexpr (P == 10) {
                const reg a = load8(s), b = load8(s + 1), d = load8(s + stride), e = load8(s + stride + 1);
                reg lo = paddusw(paddusw(widen_low(a, z), widen_low(b, z)), paddusw(widen_low(d, z), widen_low(e, z)));
                reg hi =
                    paddusw(paddusw(widen_high(a, z), widen_high(b, z)), paddusw(widen_high(d, z), widen_high(e, z)));
                v = packuswb(psrlw_i<2>(paddusw(lo, two)), psrlw_i<2>(paddusw(hi, two)));
                if constexpr (Blend) v = average_bytes_mmx(v, load8(dst + c), fe);
                store8(dst + c, v);
                continue;
            } else {
                auto s00 = [&] { return load8(s); };
                auto s10 = [&] { return load8(s + 1); };
                auto s01 = [&] { return load8(s + stride); };
                auto s11 = [&] { return load8(s + stride + 1); };
                if constexpr (P == 1) v = avg3<Avg>(s10(), s00(), s00());
                if constexpr (P == 2 || P == 6) v = Avg::avg(s00(), s10());
                if constexpr (P == 3) v = avg3<Avg>(s00(), s10(), s10());
                if constexpr (P == 4) v = avg3<Avg>(s01(), s00(), s00());
                if constexpr (P == 5) v = avg3<Avg>(s01(), s10(), s00());
                if constexpr (P == 7) v = avg3<Avg>(s11(), s00(), s10());
                if constexpr (P == 8 || P == 9) v = Avg::avg(s00(), s01());
                if constexpr (P == 11) v = Avg::avg(s10(), s11());
                if constexpr (P == 12) v = avg3<Avg>(s00(), s01(), s01());
                if constexpr (P == 13) v = avg3<Avg>(s00(), s11(), s01());
                if constexpr (P == 14) v = Avg::avg(s01(), s11());
                if constexpr (P == 15) v = avg3<Avg>(s10(), s01(), s11());
                if constexpr (Blend) v = Avg::avg(v, load8(dst + c));
                store8(dst + c, v);
            }
        }
    }
}

// Rows of 16 entries of one width and table; positions 0 (the copy), 2 and
// 6, and 8 and 9 share their routines.
#define BILINEAR_QPEL_ROW(W, Avg, Blend, Copy) \
    { \
        Copy, entry<W, 1, Avg, Blend>, entry<W, 2, Avg, Blend>, entry<W, 3, Avg, Blend>, entry<W, 4, Avg, Blend>, \
            entry<W, 5, Avg, Blend>, entry<W, 2, Avg, Blend>, entry<W, 7, Avg, Blend>, entry<W, 8, Avg, Blend>, \
            entry<W, 8, Avg, Blend>, entry<W, 10, Avg, Blend>, entry<W, 11, Avg, Blend>, entry<W, 12, Avg, Blend>, \
            entry<W, 13, Avg, Blend>, entry<W, 14, Avg, Blend>, entry<W, 15, Avg, Blend> \
    }

}  // namespace bilinear_qpel_mmx
