// MMX2 members of the H.264 deblocking filters and of the boundary strengths.
// Eight lines are filtered at once, never widened: the decisions are byte
// masks, the updates byte averages, minima, maxima and saturating sums. Vertical edges are transposed in registers
// so that the same code filters them.
#include <cstring>

#include "dsp/x86/mmx_ops.h"
#include "dsp/x86/x86_families.h"

using namespace mmx;

namespace {

MMX_INLINE reg abs_diff(reg a, reg b) { return por(psubusb(a, b), psubusb(b, a)); }
// 0xFF where v < limit (limit 1..256 as limit_minus_1 0..255).
MMX_INLINE reg below(reg v, reg limit_minus_1, reg z) { return pcmpeqb(psubusb(v, limit_minus_1), z); }
MMX_INLINE reg select(reg mask, reg a, reg b) { return por(pand(mask, a), pandn(mask, b)); }
// (a + b) >> 1 per byte.
MMX_INLINE reg average_down(reg a, reg b, reg one) { return psubb(pavgb(a, b), pand(pxor(a, b), one)); }

struct Thresholds {
    reg alpha, beta;  // limit - 1, as bytes
};
MMX_INLINE Thresholds thresholds(int alpha, int beta) {
    return {splat_byte(alpha > 256 ? 255 : alpha - 1), splat_byte(beta > 256 ? 255 : beta - 1)};
}
MMX_INLINE reg sample_mask(reg p1, reg p0, reg q0, reg q1, const Thresholds &t, reg z) {
    return pand(pand(below(abs_diff(p0, q0), t.alpha, z), below(abs_diff(p1, p0), t.beta, z)),
                below(abs_diff(q1, q0), t.beta, z));
}

// p0 and q0 moved by (4 (q0 - p0) + (p1 - q1) + 4) >> 3 clamped to +-tc (tc
// bytes, 0 where nothing may change), in bytes around a centre of 161:
// avg(avg(avg(255 - q1, p1), 3), (p0 ^ q0) & 1) + avg(255 - p0, q0) is that
// correction plus 161, exactly for every tc below 94.
MMX_INLINE void correct(reg p1, reg &p0, reg &q0, reg q1, reg tc, reg) {
    const reg all = ones(), one = splat_byte(1), centre = splat_byte(161);
    reg s = pavgb(pavgb(pxor(q1, all), p1), splat_byte(3));
    s = pavgb(s, pand(pxor(p0, q0), one));
    s = paddusb(s, pavgb(pxor(p0, all), q0));
    const reg up = pminub(psubusb(s, centre), tc), down = pminub(psubusb(centre, s), tc);
    p0 = paddusb(psubusb(p0, down), up);
    q0 = paddusb(psubusb(q0, up), down);
}

// Bytes of two entries, each over four lanes, and 0xFF where an entry is
// negative.
MMX_INLINE reg two_entries(int8_t a, int8_t b) {
    const uint32_t lo = uint8_t(a) * 0x01010101u, hi = uint8_t(b) * 0x01010101u;
    return punpckldq(from_int(int(lo)), from_int(int(hi)));
}

// The normal luma filter of eight lines; tc0 covers lanes 0-3 and 4-7.
MMX_INLINE void luma_lines(reg p2, reg &p1, reg &p0, reg &q0, reg &q1, reg q2, const Thresholds &t, int8_t tc_a,
                           int8_t tc_b) {
    const reg z = zero(), one = splat_byte(1);
    const reg tc_all = two_entries(tc_a, tc_b);
    const reg negative = pcmpgtb(z, tc_all);
    const reg mask = pandn(negative, sample_mask(p1, p0, q0, q1, t, z));
    const reg tc0 = pand(tc_all, mask);
    const reg ap = pand(below(abs_diff(p2, p0), t.beta, z), mask);
    const reg aq = pand(below(abs_diff(q2, q0), t.beta, z), mask);
    const reg avg_pq = pavgb(p0, q0);
    const reg new_p1 = pmaxub(pminub(average_down(p2, avg_pq, one), paddusb(p1, tc0)), psubusb(p1, tc0));
    const reg new_q1 = pmaxub(pminub(average_down(q2, avg_pq, one), paddusb(q1, tc0)), psubusb(q1, tc0));
    const reg tc = psubb(psubb(tc0, ap), aq);
    correct(p1, p0, q0, q1, tc, z);
    p1 = select(ap, new_p1, p1);
    q1 = select(aq, new_q1, q1);
}

MMX_INLINE void chroma_lines(reg p1, reg &p0, reg &q0, reg q1, const Thresholds &t, const int8_t tc[4]) {
    const reg z = zero();
    // Entries of 0 or less leave their two lines alone.
    auto entry = [](int8_t v) { return uint32_t(v > 0 ? uint8_t(v) : 0) * 0x0101u; };
    const reg tcv =
        punpckldq(from_int(int(entry(tc[0]) | entry(tc[1]) << 16)), from_int(int(entry(tc[2]) | entry(tc[3]) << 16)));
    correct(p1, p0, q0, q1, pand(tcv, sample_mask(p1, p0, q0, q1, t, z)), z);
}

MMX_INLINE void chroma_intra_lines(reg p1, reg &p0, reg &q0, reg q1, const Thresholds &t) {
    const reg z = zero(), one = splat_byte(1);
    const reg mask = sample_mask(p1, p0, q0, q1, t, z);
    const reg np0 = pavgb(average_down(p0, q1, one), p1), nq0 = pavgb(average_down(q0, p1, one), q1);
    p0 = select(mask, np0, p0);
    q0 = select(mask, nq0, q0);
}

// Eight rows of bytes a..h (8 each) to eight columns.
MMX_INLINE void transpose8(reg r[8]) {
    const reg a = punpcklbw(r[0], r[1]), b = punpckhbw(r[0], r[1]), c = punpcklbw(r[2], r[3]),
              d = punpckhbw(r[2], r[3]), e = punpcklbw(r[4], r[5]), f = punpckhbw(r[4], r[5]),
              g = punpcklbw(r[6], r[7]), h = punpckhbw(r[6], r[7]);
    const reg ac_l = punpcklwd(a, c), ac_h = punpckhwd(a, c), bd_l = punpcklwd(b, d), bd_h = punpckhwd(b, d);
    const reg eg_l = punpcklwd(e, g), eg_h = punpckhwd(e, g), fh_l = punpcklwd(f, h), fh_h = punpckhwd(f, h);
    r[0] = punpckldq(ac_l, eg_l);
    r[1] = punpckhdq(ac_l, eg_l);
    r[2] = punpckldq(ac_h, eg_h);
    r[3] = punpckhdq(ac_h, eg_h);
    r[4] = punpckldq(bd_l, fh_l);
    r[5] = punpckhdq(bd_l, fh_l);
    r[6] = punpckldq(bd_h, fh_h);
    r[7] = punpckhdq(bd_h, fh_h);
}

// Columns -2..1 of eight rows from the four column registers.
MMX_INLINE void store_columns4(uint8_t *pix, int stride, reg p1, reg p0, reg q0, reg q1) {
    const reg a = punpcklbw(p1, p0), b = punpcklbw(q0, q1), c = punpckhbw(p1, p0), d = punpckhbw(q0, q1);
    const reg rows[4] = {punpcklwd(a, b), punpckhwd(a, b), punpcklwd(c, d), punpckhwd(c, d)};
    for (int k = 0; k < 4; k++) {
        store4(pix - 2 + (2 * k) * stride, rows[k]);
        store4(pix - 2 + (2 * k + 1) * stride, psrlq_i<32>(rows[k]));
    }
}

// Columns -2..1 of eight rows as four column registers.
MMX_INLINE void load_columns4(const uint8_t *pix, int stride, reg &p1, reg &p0, reg &q0, reg &q1) {
    reg r[8];
    for (int k = 0; k < 8; k++) r[k] = load4(pix - 2 + k * stride);
    const reg a = punpcklbw(r[0], r[1]), c = punpcklbw(r[2], r[3]), e = punpcklbw(r[4], r[5]),
              g = punpcklbw(r[6], r[7]);
    const reg ac_l = punpcklwd(a, c), ac_h = punpckhwd(a, c), eg_l = punpcklwd(e, g), eg_h = punpckhwd(e, g);
    p1 = punpckldq(ac_l, eg_l);
    p0 = punpckhdq(ac_l, eg_l);
    q0 = punpckldq(ac_h, eg_h);
    q1 = punpckhdq(ac_h, eg_h);
}

}  // namespace

void dsp_h264_deblock_luma_horizontal_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    if (alpha <= 0 || beta <= 0) return;
    const Thresholds t = thresholds(alpha, beta);
    for (int g = 0; g < 2; g++) {
        if (tc0[2 * g] < 0 && tc0[2 * g + 1] < 0) continue;
        uint8_t *p = pix + 8 * g;
        const reg p2 = load8(p - 3 * stride), q2 = load8(p + 2 * stride);
        reg p1 = load8(p - 2 * stride), p0 = load8(p - stride), q0 = load8(p), q1 = load8(p + stride);
        luma_lines(p2, p1, p0, q0, q1, q2, t, tc0[2 * g], tc0[2 * g + 1]);
        store8(p - 2 * stride, p1);
        store8(p - stride, p0);
        store8(p, q0);
        store8(p + stride, q1);
    }
}

void dsp_h264_deblock_luma_vertical_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    if (alpha <= 0 || beta <= 0) return;
    const Thresholds t = thresholds(alpha, beta);
    for (int g = 0; g < 2; g++) {
        if (tc0[2 * g] < 0 && tc0[2 * g + 1] < 0) continue;
        uint8_t *p = pix + 8 * g * stride;
        reg r[8];
        for (int k = 0; k < 8; k++) r[k] = load8(p - 4 + k * stride);
        transpose8(r);
        luma_lines(r[1], r[2], r[3], r[4], r[5], r[6], t, tc0[2 * g], tc0[2 * g + 1]);
        store_columns4(p, stride, r[2], r[3], r[4], r[5]);
    }
}

void dsp_h264_deblock_chroma_horizontal_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    if (alpha <= 0 || beta <= 0) return;
    const Thresholds t = thresholds(alpha, beta);
    const reg p1 = load8(pix - 2 * stride), q1 = load8(pix + stride);
    reg p0 = load8(pix - stride), q0 = load8(pix);
    chroma_lines(p1, p0, q0, q1, t, tc);
    store8(pix - stride, p0);
    store8(pix, q0);
}

void dsp_h264_deblock_chroma_vertical_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    if (alpha <= 0 || beta <= 0) return;
    const Thresholds t = thresholds(alpha, beta);
    reg p1, p0, q0, q1;
    load_columns4(pix, stride, p1, p0, q0, q1);
    chroma_lines(p1, p0, q0, q1, t, tc);
    store_columns4(pix, stride, p1, p0, q0, q1);
}

void dsp_h264_deblock_chroma_intra_horizontal_mmx2(uint8_t *pix, int stride, int alpha, int beta) {
    if (alpha <= 0 || beta <= 0) return;
    const Thresholds t = thresholds(alpha, beta);
    const reg p1 = load8(pix - 2 * stride), q1 = load8(pix + stride);
    reg p0 = load8(pix - stride), q0 = load8(pix);
    chroma_intra_lines(p1, p0, q0, q1, t);
    store8(pix - stride, p0);
    store8(pix, q0);
}

void dsp_h264_deblock_chroma_intra_vertical_mmx2(uint8_t *pix, int stride, int alpha, int beta) {
    if (alpha <= 0 || beta <= 0) return;
    const Thresholds t = thresholds(alpha, beta);
    reg p1, p0, q0, q1;
    load_columns4(pix, stride, p1, p0, q0, q1);
    chroma_intra_lines(p1, p0, q0, q1, t);
    store_columns4(pix, stride, p1, p0, q0, q1);
}

namespace {

// Per block i of four, 0xFF where the motion of list l differs: references
// (negative ones all alike) or a vector component by 4 or more.
MMX_INLINE reg motion_differs(const int8_t *ref, const int16_t (*mv)[2], int b, int n, reg z) {
    auto refs = [&](int at) {
        int32_t v;
        std::memcpy(&v, ref + at, 4);
        const reg r = from_int(v);
        return por(r, pcmpgtb(z, r));
    };
    const reg ref_differs = pxor(pcmpeqb(refs(b), refs(n)), ones());
    const reg d01 = psubw(load8(mv[b]), load8(mv[n])), d23 = psubw(load8(mv[b + 2]), load8(mv[n + 2]));
    // Signed bytes x0 y0 x1 y1 x2 y2 x3 y3; |d| >= 4 where (d + 3) mod 256 >= 7.
    const reg d = paddb(packsswb(d01, d23), splat_byte(3));
    const reg far = pxor(pcmpeqb(psubusb(d, splat_byte(6)), z), ones());
    // Either component of a block: OR the byte pairs, then keep one per block.
    const reg pairs = por(far, psrlw_i<8>(far));
    const reg per_block = packuswb(pand(pairs, splat_word(0xFF)), z);
    return por(ref_differs, per_block);
}

MMX_INLINE void write_strengths(int16_t out[4], const uint8_t *non_zero, int b, int n, reg motion, reg z) {
    int32_t nb, nn;
    std::memcpy(&nb, non_zero + b, 4);
    std::memcpy(&nn, non_zero + n, 4);
    const reg coded = pxor(pcmpeqb(por(from_int(nb), from_int(nn)), z), ones());
    // 2 where coded, else 1 where the motion differs, else 0.
    const reg one = splat_byte(1);
    const reg s = por(pand(coded, splat_byte(2)), pandn(coded, pand(motion, one)));
    store8(out, widen_low(s, z));
}

}  // namespace

void dsp_h264_deblock_strength_mmx2(int16_t strength[2][4][4], const uint8_t non_zero[48], const int8_t ref[2][40],
                                    const int16_t mv[2][40][2], int last_list, int edges, int step, int mask_vertical,
                                    int mask_horizontal) {
    const reg z = zero();
    auto motion = [&](int b, int n) {
        reg m = z;
        for (int l = last_list; l >= 0; l--) m = por(m, motion_differs(ref[l], mv[l], b, n, z));
        return m;
    };
    for (int edge = 0; edge < edges; edge += step) {
        const int b = 12 + 8 * edge, n = b - 8;
        const reg m = (edge & mask_horizontal) ? z : motion(b, n);
        write_strengths(strength[1][edge], non_zero, b, n, m, z);
    }
    reg m = z;
    for (int row = 0; row < 4; row++) {
        const int b = 12 + 8 * row, n = b - 1;
        if (!(row & mask_vertical)) m = motion(b, n);
        write_strengths(strength[0][row], non_zero, b, n, m, z);
    }
    // strength[0][row][i] to strength[0][edge][row].
    reg r0 = load8(strength[0][0]), r1 = load8(strength[0][1]), r2 = load8(strength[0][2]), r3 = load8(strength[0][3]);
    const reg a = punpcklwd(r0, r1), b = punpckhwd(r0, r1), c = punpcklwd(r2, r3), d = punpckhwd(r2, r3);
    store8(strength[0][0], punpckldq(a, c));
    store8(strength[0][1], punpckhdq(a, c));
    store8(strength[0][2], punpckldq(b, d));
    store8(strength[0][3], punpckhdq(b, d));
}
