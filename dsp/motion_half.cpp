// Half-, third- and eighth-sample prediction and the two-source average.
// Each table entry is a template instance with its width, position and
// rounding built in; the per-sample arithmetic is exact integer arithmetic on
// non-negative sums, written so the compiler vectorises the rows.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_vectors.h"

using dsp_motion::average;

namespace {

// One row at position 0 copy, 1 half right, 2 half down, 3 both; t is the
// row below. Down rounds the interpolation down (the blend into dst always
// rounds up).
template <int W, int Pos, bool Down, bool Blend>
[[gnu::always_inline]] inline void half_pel_row(uint8_t *__restrict d, const uint8_t *__restrict s,
                                                const uint8_t *__restrict t) {
    for (int i = 0; i < W; i++) {
        int v;
        if constexpr (Pos == 0)
            v = s[i];
        else if constexpr (Pos == 1)
            v = average<Down>(s[i], s[i + 1]);
        else if constexpr (Pos == 2)
            v = average<Down>(s[i], t[i]);
        else
            v = (s[i] + s[i + 1] + t[i] + t[i + 1] + (Down ? 1 : 2)) >> 2;
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

// The 8-wide centre position a row of eight samples per 64-bit word: each
// sample splits into its upper six bits and its lower two, the four upper
// parts add without carries between bytes, and the lower parts, added with
// the rounding, give the remaining (lower + rounding) >> 2. A source row's
// parts serve the output rows above and below it, so each is split once.
template <bool Down, bool Blend>
void half_pel8_centre(uint8_t *dst, const uint8_t *src, int stride, int h) {
    constexpr uint64_t high = 0x3F3F3F3F3F3F3F3FULL, low = 0x0303030303030303ULL;
    constexpr uint64_t rounding = Down ? 0x0101010101010101ULL : 0x0202020202020202ULL;
    auto parts = [](const uint8_t *s, uint64_t &upper, uint64_t &lower) {
        uint64_t p, q;
        std::memcpy(&p, s, 8);
        std::memcpy(&q, s + 1, 8);
        upper = ((p >> 2) & high) + ((q >> 2) & high);
        lower = (p & low) + (q & low);
    };
    uint64_t upper, lower;
    parts(src, upper, lower);
    for (int j = 0; j < h; j++, dst += stride) {
        uint64_t next_upper, next_lower;
        parts(src + (j + 1) * static_cast<ptrdiff_t>(stride), next_upper, next_lower);
        uint64_t v = upper + next_upper + (((lower + next_lower + rounding) >> 2) & 0x0F0F0F0F0F0F0F0FULL);
        if constexpr (Blend) {
            uint64_t d;
            std::memcpy(&d, dst, 8);
            v = (d | v) - (((d ^ v) & 0xFEFEFEFEFEFEFEFEULL) >> 1);
        }
        std::memcpy(dst, &v, 8);
        upper = next_upper;
        lower = next_lower;
    }
}

template <int W, int Pos, bool Down, bool Blend>
void half_pel(uint8_t *dst, const uint8_t *src, int stride, int h) {
    if constexpr (W == 8 && Pos == 3) {
        half_pel8_centre<Down, Blend>(dst, src, stride, h);
    } else {
        // The row below is read by the vertical positions only.
        const ptrdiff_t below = Pos >= 2 ? stride : 0;
        for (int j = 0; j < h; j++, dst += stride, src += stride)
            half_pel_row<W, Pos, Down, Blend>(dst, src, src + below);
    }
}

template <int W>
[[gnu::always_inline]] inline void average_down_row(uint8_t *__restrict d, const uint8_t *__restrict p,
                                                    const uint8_t *__restrict q) {
    for (int i = 0; i < W; i++) d[i] = static_cast<uint8_t>(average<true>(p[i], q[i]));
}

template <int W>
void two_source_average_truncating(uint8_t *dst, const uint8_t *a, const uint8_t *b, int stride, int h) {
    for (int j = 0; j < h; j++, dst += stride, a += stride, b += stride) average_down_row<W>(dst, a, b);
}

// Third-sample weights of s0, s1, s2, s3 for x, y in thirds; one-dimensional
// positions divide by 3, the others by 12, both by multiply and shift
// (exact for every sum that occurs: at most 766 and 3066).
template <int X, int Y>
struct ThirdWeights;
template <>
struct ThirdWeights<1, 0> {
    static constexpr int w[4] = {2, 1, 0, 0};
};
template <>
struct ThirdWeights<2, 0> {
    static constexpr int w[4] = {1, 2, 0, 0};
};
template <>
struct ThirdWeights<0, 1> {
    static constexpr int w[4] = {2, 0, 1, 0};
};
template <>
struct ThirdWeights<0, 2> {
    static constexpr int w[4] = {1, 0, 2, 0};
};
template <>
struct ThirdWeights<1, 1> {
    static constexpr int w[4] = {4, 3, 3, 2};
};
template <>
struct ThirdWeights<2, 1> {
    static constexpr int w[4] = {3, 4, 2, 3};
};
template <>
struct ThirdWeights<1, 2> {
    static constexpr int w[4] = {3, 2, 4, 3};
};
template <>
struct ThirdWeights<2, 2> {
    static constexpr int w[4] = {2, 3, 3, 4};
};

template <int X, int Y, bool Blend>
[[gnu::always_inline]] inline void third_pel_row(uint8_t *__restrict d, const uint8_t *__restrict s,
                                                 const uint8_t *__restrict t, int width) {
    constexpr const int *w = ThirdWeights<X, Y>::w;
    for (int i = 0; i < width; i++) {
        int v;
        if constexpr (X == 0)
            v = ((w[0] * s[i] + w[2] * t[i] + 1) * 683) >> 11;
        else if constexpr (Y == 0)
            v = ((w[0] * s[i] + w[1] * s[i + 1] + 1) * 683) >> 11;
        else
            v = ((w[0] * s[i] + w[1] * s[i + 1] + w[2] * t[i] + w[3] * t[i + 1] + 6) * 2731) >> 15;
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

template <int X, int Y, bool Blend>
void third_pel(uint8_t *dst, const uint8_t *src, int stride, int width, int height) {
    const ptrdiff_t below = Y > 0 ? stride : 0;
    for (int j = 0; j < height; j++, dst += stride, src += stride)
        third_pel_row<X, Y, Blend>(dst, src, src + below, width);
}

// Entry 0 is the copy (or the average into dst) of the widths 2, 4, 8 and 16;
// any other width writes nothing.
template <bool Blend>
void third_pel_full(uint8_t *dst, const uint8_t *src, int stride, int width, int height) {
    switch (width) {
    case 2: half_pel<2, 0, false, Blend>(dst, src, stride, height); break;
    case 4: half_pel<4, 0, false, Blend>(dst, src, stride, height); break;
    case 8: half_pel<8, 0, false, Blend>(dst, src, stride, height); break;
    case 16: half_pel<16, 0, false, Blend>(dst, src, stride, height); break;
    default: break;
    }
}

// Bilinear chroma at x, y in eighths; Rounder 32 (28 for the truncating form).
// It always reads the column to the right and the row below.
template <int W, int Rounder, bool Blend>
[[gnu::always_inline]] inline void chroma_eighth_row(uint8_t *__restrict d, const uint8_t *__restrict s,
                                                     const uint8_t *__restrict t, int w0, int w1, int w2, int w3) {
    for (int i = 0; i < W; i++) {
        int v = (w0 * s[i] + w1 * s[i + 1] + w2 * t[i] + w3 * t[i + 1] + Rounder) >> 6;
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

// Two-tap rows for positions on a sample row or column: the same sums as the
// four-tap form with two weights zero, without reading the unused samples.
template <int W, int Rounder, bool Blend>
[[gnu::always_inline]] inline void chroma_eighth_pair(uint8_t *__restrict d, const uint8_t *__restrict s,
                                                      const uint8_t *__restrict t, int w0, int w1) {
    for (int i = 0; i < W; i++) {
        int v = (w0 * s[i] + w1 * t[i] + Rounder) >> 6;
        d[i] = static_cast<uint8_t>(Blend ? average<false>(d[i], v) : v);
    }
}

#if MOTION_VECTOR_LANES
// The same sums on whole rows in 16-bit lanes (at most 64 x 255 + 32), a row
// read once serving the output rows on both sides of it. Planes 2 runs Cb and
// Cr together: rows of four samples or fewer share one vector.
template <int W, int Planes>
struct ChromaRows {
    static constexpr bool shared = Planes == 2 && W <= 4;
    static constexpr int count = shared ? 1 : Planes;
    dsp_motion_vectors::Lanes v[count];
};

template <int W, int Planes>
[[gnu::always_inline]] inline ChromaRows<W, Planes> load_rows(const uint8_t *const *p, ptrdiff_t offset) {
    using namespace dsp_motion_vectors;
    ChromaRows<W, Planes> r;
    if constexpr (ChromaRows<W, Planes>::shared) {
        uint8_t both[8] = {};
        std::memcpy(both, p[0] + offset, W);
        std::memcpy(both + W, p[1] + offset, W);
        r.v[0] = widen<2 * W>(both);
    } else {
        for (int k = 0; k < Planes; k++) r.v[k] = widen<W>(p[k] + offset);
    }
    return r;
}

template <int W, int Planes>
[[gnu::always_inline]] inline void store_rows(uint8_t *const *p, ptrdiff_t offset, const ChromaRows<W, Planes> &r) {
    using namespace dsp_motion_vectors;
    if constexpr (ChromaRows<W, Planes>::shared) {
        uint8_t both[8];
        narrow<2 * W>(both, r.v[0]);
        std::memcpy(p[0] + offset, both, W);
        std::memcpy(p[1] + offset, both + W, W);
    } else {
        for (int k = 0; k < Planes; k++) narrow<W>(p[k] + offset, r.v[k]);
    }
}

template <int W, int Rounder, bool Blend, int Planes>
[[gnu::always_inline]] inline void chroma_eighth_planes(uint8_t *const *dst, const uint8_t *const *src, int stride,
                                                        int h, int x, int y) {
    using namespace dsp_motion_vectors;
    using Rows = ChromaRows<W, Planes>;
    const Lanes rounder = splat(Rounder);
    ptrdiff_t o = 0;
    auto put = [&](Rows v) {
        if constexpr (Blend) {
            const Rows d = load_rows<W, Planes>(dst, o);
            for (int k = 0; k < Rows::count; k++) v.v[k] = average_up(v.v[k], d.v[k]);
        }
        store_rows<W, Planes>(dst, o, v);
    };
    if (x && y) {
        const Lanes w0 = splat((8 - x) * (8 - y)), w1 = splat(x * (8 - y)), w2 = splat((8 - x) * y), w3 = splat(x * y);
        Rows a = load_rows<W, Planes>(src, 0), b = load_rows<W, Planes>(src, 1);
        for (int j = 0; j < h; j++, o += stride) {
            const Rows c = load_rows<W, Planes>(src, o + stride), d = load_rows<W, Planes>(src, o + stride + 1);
            Rows v;
            for (int k = 0; k < Rows::count; k++)
                v.v[k] = (w0 * a.v[k] + w1 * b.v[k] + w2 * c.v[k] + w3 * d.v[k] + rounder) >> 6;
            put(v);
            a = c;
            b = d;
        }
    } else if (x) {
        const Lanes w0 = splat(8 - x), w1 = splat(x);
        for (int j = 0; j < h; j++, o += stride) {
            const Rows a = load_rows<W, Planes>(src, o), b = load_rows<W, Planes>(src, o + 1);
            Rows v;
            for (int k = 0; k < Rows::count; k++) v.v[k] = (w0 * a.v[k] + w1 * b.v[k] + (rounder >> 3)) >> 3;
            put(v);
        }
    } else if (y) {
        const Lanes w0 = splat(8 - y), w2 = splat(y);
        Rows a = load_rows<W, Planes>(src, 0);
        for (int j = 0; j < h; j++, o += stride) {
            const Rows c = load_rows<W, Planes>(src, o + stride);
            Rows v;
            for (int k = 0; k < Rows::count; k++) v.v[k] = (w0 * a.v[k] + w2 * c.v[k] + (rounder >> 3)) >> 3;
            put(v);
            a = c;
        }
    } else {
        for (int j = 0; j < h; j++, o += stride) put(load_rows<W, Planes>(src, o));
    }
}

template <int W, int Rounder, bool Blend>
void chroma_eighth(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    uint8_t *const d[1] = {dst};
    const uint8_t *const s[1] = {src};
    chroma_eighth_planes<W, Rounder, Blend, 1>(d, s, stride, h, x, y);
}

template <int W, bool Blend>
void chroma_eighth_both(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb, const uint8_t *src_cr, int stride,
                        int h, int x, int y) {
    uint8_t *const d[2] = {dst_cb, dst_cr};
    const uint8_t *const s[2] = {src_cb, src_cr};
    chroma_eighth_planes<W, 32, Blend, 2>(d, s, stride, h, x, y);
}
#else
template <int W, int Rounder, bool Blend>
void chroma_eighth(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    const int w0 = (8 - x) * (8 - y), w1 = x * (8 - y), w2 = (8 - x) * y, w3 = x * y;
    if (x && y) {
        for (int j = 0; j < h; j++, dst += stride, src += stride)
            chroma_eighth_row<W, Rounder, Blend>(dst, src, src + stride, w0, w1, w2, w3);
    } else if (x) {
        for (int j = 0; j < h; j++, dst += stride, src += stride)
            chroma_eighth_pair<W, Rounder, Blend>(dst, src, src + 1, w0, w1);
    } else {
        // Vertical only, or a plain copy when y is 0 too (w0 = 64).
        for (int j = 0; j < h; j++, dst += stride, src += stride)
            chroma_eighth_pair<W, Rounder, Blend>(dst, src, src + stride, w0, w2);
    }
}

template <int W, bool Blend>
void chroma_eighth_both(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb, const uint8_t *src_cr, int stride,
                        int h, int x, int y) {
    chroma_eighth<W, 32, Blend>(dst_cb, src_cb, stride, h, x, y);
    chroma_eighth<W, 32, Blend>(dst_cr, src_cr, stride, h, x, y);
}
#endif

template <int W, bool Down, bool Blend>
void fill_half_row(RowPredictionRoutine (&row)[4]) {
    row[0] = half_pel<W, 0, Down, Blend>;
    row[1] = half_pel<W, 1, Down, Blend>;
    row[2] = half_pel<W, 2, Down, Blend>;
    row[3] = half_pel<W, 3, Down, Blend>;
}

template <bool Blend>
void fill_third(ThirdPelRoutine (&table)[11]) {
    table[0] = third_pel_full<Blend>;
    table[1] = third_pel<1, 0, Blend>;
    table[2] = third_pel<2, 0, Blend>;
    table[4] = third_pel<0, 1, Blend>;
    table[5] = third_pel<1, 1, Blend>;
    table[6] = third_pel<2, 1, Blend>;
    table[8] = third_pel<0, 2, Blend>;
    table[9] = third_pel<1, 2, Blend>;
    table[10] = third_pel<2, 2, Blend>;
}

}  // namespace

void dsp_kit_init_half_pel(DspKit *kit) {
    // Truncating tables exist for widths 16 and 8 only.
    fill_half_row<16, false, false>(kit->half_pel_store[0]);
    fill_half_row<16, true, false>(kit->half_pel_store_truncating[0]);
    fill_half_row<8, false, false>(kit->half_pel_store[1]);
    fill_half_row<8, true, false>(kit->half_pel_store_truncating[1]);
    fill_half_row<4, false, false>(kit->half_pel_store[2]);
    fill_half_row<2, false, false>(kit->half_pel_store[3]);
    fill_half_row<16, false, true>(kit->half_pel_blend[0]);
    fill_half_row<16, true, true>(kit->half_pel_blend_truncating[0]);
    fill_half_row<8, false, true>(kit->half_pel_blend[1]);
    fill_half_row<8, true, true>(kit->half_pel_blend_truncating[1]);
    fill_half_row<4, false, true>(kit->half_pel_blend[2]);
    fill_half_row<2, false, true>(kit->half_pel_blend[3]);

    kit->two_source_average_truncating[0] = two_source_average_truncating<16>;
    kit->two_source_average_truncating[1] = two_source_average_truncating<8>;
    fill_third<false>(kit->third_pel_store);
    fill_third<true>(kit->third_pel_blend);

    kit->chroma_eighth_store[0] = chroma_eighth<8, 32, false>;
    kit->chroma_eighth_store[1] = chroma_eighth<4, 32, false>;
    kit->chroma_eighth_store[2] = chroma_eighth<2, 32, false>;
    kit->chroma_eighth_blend[0] = chroma_eighth<8, 32, true>;
    kit->chroma_eighth_blend[1] = chroma_eighth<4, 32, true>;
    kit->chroma_eighth_blend[2] = chroma_eighth<2, 32, true>;
    kit->chroma_eighth_store_truncating[0] = chroma_eighth<8, 28, false>;
    kit->chroma_eighth_pair_store[0] = chroma_eighth_both<8, false>;
    kit->chroma_eighth_pair_store[1] = chroma_eighth_both<4, false>;
    kit->chroma_eighth_pair_store[2] = chroma_eighth_both<2, false>;
    kit->chroma_eighth_pair_blend[0] = chroma_eighth_both<8, true>;
    kit->chroma_eighth_pair_blend[1] = chroma_eighth_both<4, true>;
    kit->chroma_eighth_pair_blend[2] = chroma_eighth_both<2, true>;
}

void dsp_kit_init_motion(DspKit *kit, CodecSession *) {
    dsp_kit_init_four_tap(kit);
    dsp_kit_init_half_pel(kit);
    dsp_kit_init_mpeg4_qpel(kit);
    dsp_kit_init_h264_qpel(kit);
    dsp_kit_init_weighted_prediction(kit);
}
