// MMX H.263 loop filter in 16-bit words, four samples along the edge at a
// time: d = (P1 - Q1 + 4 (Q0 - P0)) / 8 toward zero, |d1| = max(0, 2s - |d|)
// - max(0, 2s - 2|d|) by unsigned saturation, d2 = min(|P1 - Q1| / 4,
// |d1| / 2) with the sign of P1 - Q1. Equal to the plain filter for every
// strength of the table.
#include <cstddef>
#include <cstdint>

#include "dsp/loop_filters.h"
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/mmx_ops.h"

using namespace mmx;

namespace {

// The filter of four lines across the edge in words (p1, p0, q0, q1 of each
// line in one word lane); s2 holds 2s in every word.
MMX_INLINE void filter_words(reg &p1, reg &p0, reg &q0, reg &q1, reg s2) {
    const reg e = psubw(p1, q1);
    const reg d = paddw(psllw_i<2>(psubw(q0, p0)), e);
    const reg sign = psraw_i<15>(d);
    const reg ad = psrlw_i<3>(psubw(pxor(d, sign), sign));               // |d|
    const reg ad1 = psubw(psubusw(s2, ad), psubusw(s2, paddw(ad, ad)));  // |d1|
    const reg d1 = psubw(pxor(ad1, sign), sign);
    p0 = paddw(p0, d1);
    q0 = psubw(q0, d1);
    const reg esign = psraw_i<15>(e);
    const reg ae = psrlw_i<2>(psubw(pxor(e, esign), esign));  // |e| / 4
    const reg smaller = psubw(ae, psubusw(ae, psrlw_i<1>(ad1)));
    const reg d2 = psubw(pxor(smaller, esign), esign);
    p1 = psubw(p1, d2);
    q1 = paddw(q1, d2);
}

// Eight lines whose samples p1, p0, q0, q1 sit in the bytes of four
// registers, filtered in two halves of four words and packed back.
MMX_INLINE void filter_bytes(reg &p1, reg &p0, reg &q0, reg &q1, reg s2) {
    const reg z = zero();
    reg a1 = widen_low(p1, z), a0 = widen_low(p0, z), b0 = widen_low(q0, z), b1 = widen_low(q1, z);
    reg c1 = widen_high(p1, z), c0 = widen_high(p0, z), e0 = widen_high(q0, z), e1 = widen_high(q1, z);
    filter_words(a1, a0, b0, b1, s2);
    filter_words(c1, c0, e0, e1, s2);
    p1 = packuswb(a1, c1);
    p0 = packuswb(a0, c0);
    q0 = packuswb(b0, e0);
    q1 = packuswb(b1, e1);
}

reg twice_strength(int qscale) { return splat_word(2 * dsp_h263_loop_filter_strength[qscale]); }

}  // namespace

// Four columns at a time, straight from the rows and back (eight would
// not fit the eight registers).
void dsp_h263_deblock_horizontal_mmx(uint8_t *src, int stride, int qscale) {
    const ptrdiff_t s = stride;
    const reg s2 = twice_strength(qscale), z = zero();
    for (int half = 0; half < 8; half += 4) {
        uint8_t *c = src + half;
        reg p1 = widen_low(load4(c - 2 * s), z), p0 = widen_low(load4(c - s), z), q0 = widen_low(load4(c), z),
            q1 = widen_low(load4(c + s), z);
        filter_words(p1, p0, q0, q1, s2);
        store4(c - 2 * s, packuswb(p1, z));
        store4(c - s, packuswb(p0, z));
        store4(c, packuswb(q0, z));
        store4(c + s, packuswb(q1, z));
    }
}

// The two columns on each side of the edge in 8 rows, transposed into four
// 8-byte registers and back: all in registers, as a round trip through
// memory in pieces of other sizes would stall on store forwarding.
void dsp_h263_deblock_vertical_mmx(uint8_t *src, int stride, int qscale) {
    const ptrdiff_t s = stride;
    uint8_t *p = src - 2;
    reg r[8];
    for (int i = 0; i < 8; i++) r[i] = load4(p + i * s);
    const reg m0 = punpcklbw(r[0], r[1]), m1 = punpcklbw(r[2], r[3]), m2 = punpcklbw(r[4], r[5]),
              m3 = punpcklbw(r[6], r[7]);
    const reg n0 = punpcklwd(m0, m1), n1 = punpckhwd(m0, m1), n2 = punpcklwd(m2, m3), n3 = punpckhwd(m2, m3);
    reg p1 = punpckldq(n0, n2), p0 = punpckhdq(n0, n2), q0 = punpckldq(n1, n3), q1 = punpckhdq(n1, n3);
    filter_bytes(p1, p0, q0, q1, twice_strength(qscale));
    const reg u0 = punpcklbw(p1, p0), u1 = punpckhbw(p1, p0), v0 = punpcklbw(q0, q1), v1 = punpckhbw(q0, q1);
    const reg w[4] = {punpcklwd(u0, v0), punpckhwd(u0, v0), punpcklwd(u1, v1), punpckhwd(u1, v1)};
    for (int i = 0; i < 4; i++) {
        store4(p + 2 * i * s, w[i]);
        store4(p + (2 * i + 1) * s, psrlq_i<32>(w[i]));
    }
}
