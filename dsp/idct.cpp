// Plain inverse DCTs: the accurate default, the alternative integer
// transform, the VP3 / Theora transform and the reduced sizes.
#include "dsp/idct.h"

#include <cstring>

#include "util/clamp.h"

namespace {

// 0.5 C(u) cos((2x + 1) u pi / 16) in 1/2^20 for x = 0..3; x = 7 - k takes
// the value of k with the sign (-1)^u.
constexpr int64_t kAccurate[8][4] = {
    {370728, 370728, 370728, 370728},    {514214, 435930, 291279, 102284},   {484379, 200636, -200636, -484379},
    {435930, -102284, -514214, -291279}, {370728, -370728, -370728, 370728}, {291279, -514214, 102284, 435930},
    {200636, -484379, 484379, -200636},  {102284, -291279, 435930, -514214},
};

// The same basis in 1/2^13, for the 32-bit alternative transform.
constexpr int32_t kInteger[8][4] = {
    {2896, 2896, 2896, 2896},   {4017, 3406, 2276, 799},  {3784, 1567, -1567, -3784}, {3406, -799, -4017, -2276},
    {2896, -2896, -2896, 2896}, {2276, -4017, 799, 3406}, {1567, -3784, 3784, -1567}, {799, -2276, 3406, -4017},
};

// One 8-point inverse transform by even and odd halves: in[u] at in[u * step].
template <typename T, typename K>
inline void inverse8(const T *in, int step, T out[8], const K (&k)[8][4]) {
    T f[8];
    for (int u = 0; u < 8; u++) f[u] = in[u * step];
    for (int x = 0; x < 4; x++) {
        T even = f[0] * k[0][x] + f[2] * k[2][x] + f[4] * k[4][x] + f[6] * k[6][x];
        T odd = f[1] * k[1][x] + f[3] * k[3][x] + f[5] * k[5][x] + f[7] * k[7][x];
        out[x] = even + odd;
        out[7 - x] = even - odd;
    }
}

// Clamping in 16-bit lanes, which the compiler vectorises; the add first
// limits the coefficient to -256..511, outside which every sum clamps alike.
template <int Lo, int Hi>
inline int16_t limit16(int16_t v) {
    v = v < Lo ? int16_t{Lo} : v;
    return v > Hi ? int16_t{Hi} : v;
}

inline void store8x8(uint8_t *__restrict dst, int stride, const int16_t *__restrict block) {
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = static_cast<uint8_t>(limit16<0, 255>(block[8 * y + x]));
}

inline void add8x8(uint8_t *__restrict dst, int stride, const int16_t *__restrict block) {
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) {
            const int16_t sum = static_cast<int16_t>(dst[x] + limit16<-256, 511>(block[8 * y + x]));
            dst[x] = static_cast<uint8_t>(limit16<0, 255>(sum));
        }
}

}  // namespace

namespace {

// The accurate 8-point inverse of in[0], in[step], ... when only the first
// Terms inputs (1, 4 or 8) can be non-zero: the terms left out are exact
// zeros, so every form gives the same sums as the full one.
template <int Terms, typename T>
[[gnu::always_inline]] inline void accurate8(const T *in, int step, int64_t out[8]) {
    const int64_t f0 = in[0];
    if constexpr (Terms == 1) {
        const int64_t v = f0 * kAccurate[0][0];
        for (int x = 0; x < 8; x++) out[x] = v;
    } else {
        const int64_t f1 = in[step], f2 = in[2 * step], f3 = in[3 * step];
        for (int x = 0; x < 4; x++) {
            int64_t even = f0 * kAccurate[0][x] + f2 * kAccurate[2][x];
            int64_t odd = f1 * kAccurate[1][x] + f3 * kAccurate[3][x];
            if constexpr (Terms == 8) {
                const int64_t f4 = in[4 * step], f5 = in[5 * step], f6 = in[6 * step], f7 = in[7 * step];
                even += f4 * kAccurate[4][x] + f6 * kAccurate[6][x];
                odd += f5 * kAccurate[5][x] + f7 * kAccurate[7][x];
            }
            out[x] = even + odd;
            out[7 - x] = even - odd;
        }
    }
}

inline int16_t accurate_round(int64_t v) { return clamp_int16((v + (int64_t{1} << 39)) >> 40); }

// The two passes with U terms along the rows (columns 0..U-1 can be
// non-zero) and V along the columns (rows 0..V-1). The sums are exact, so
// either pass may go first: RowsFirst transforms the used rows and then
// every column, otherwise the used columns and then every row. A pass that
// meets a zero line writes zeros without multiplying.
template <int U, int V, bool RowsFirst>
void accurate_passes(int16_t block[64], int used) {
    int64_t first[64];  // line k of the first pass at first + 8 k
    for (int k = 0; k < 8; k++) {
        int64_t *out = first + 8 * k;
        if (!(used >> k & 1)) {
            for (int i = 0; i < 8; i++) out[i] = 0;
        } else if constexpr (RowsFirst) {
            accurate8<U>(block + 8 * k, 1, out);
        } else {
            accurate8<V>(block + k, 8, out);
        }
    }
    for (int k = 0; k < 8; k++) {
        int64_t out[8];
        accurate8<RowsFirst ? V : U>(first + k, 8, out);
        for (int i = 0; i < 8; i++) {
            if constexpr (RowsFirst)
                block[8 * i + k] = accurate_round(out[i]);
            else
                block[8 * k + i] = accurate_round(out[i]);
        }
    }
}

constexpr int terms_of(int mask) { return mask > 15 ? 8 : (mask > 1 ? 4 : 1); }
// Multiplications of one line's transform.
constexpr int cost_of(int terms) { return terms == 1 ? 1 : 4 * terms; }

template <int U, int V>
void accurate_block(int16_t block[64], int rows, int columns) {
    const int rows_first = __builtin_popcount(unsigned(rows)) * cost_of(U) + 8 * cost_of(V);
    const int columns_first = __builtin_popcount(unsigned(columns)) * cost_of(V) + 8 * cost_of(U);
    if (rows_first <= columns_first)
        accurate_passes<U, V, true>(block, rows);
    else
        accurate_passes<U, V, false>(block, columns);
}

template <int U>
void accurate_block_by_rows(int16_t block[64], int rows, int columns) {
    switch (terms_of(rows)) {
    case 1: accurate_block<U, 1>(block, rows, columns); break;
    case 4: accurate_block<U, 4>(block, rows, columns); break;
    default: accurate_block<U, 8>(block, rows, columns); break;
    }
}

}  // namespace

// Rows then columns in 64-bit arithmetic; the rows keep every bit, so the
// only losses are the constants' 20-bit precision and the final rounding.
// Most blocks of a picture hold a few low coefficients: the passes take the
// shorter sums where the upper coefficients are zero and skip zero lines,
// and run in the order that costs fewer multiplications (with every bit
// kept, the order does not change a sum).
void idct_default(int16_t block[64]) {
    int rows = 0, columns = 0;  // bit k: row k / column k holds a non-zero coefficient
    int16_t any[8] = {};
    for (int y = 0; y < 8; y++) {
        uint64_t half[2];
        std::memcpy(half, block + 8 * y, sizeof half);
        rows |= ((half[0] | half[1]) != 0) << y;
        for (int x = 0; x < 8; x++) any[x] = static_cast<int16_t>(any[x] | block[8 * y + x]);
    }
    for (int x = 0; x < 8; x++) columns |= (any[x] != 0) << x;
    if (!rows) return;  // all zero: so is the result
    switch (terms_of(columns)) {
    case 1: accurate_block_by_rows<1>(block, rows, columns); break;
    case 4: accurate_block_by_rows<4>(block, rows, columns); break;
    default: accurate_block_by_rows<8>(block, rows, columns); break;
    }
}

void idct_default_store(uint8_t *dst, int stride, int16_t block[64]) {
    idct_default(block);
    store8x8(dst, stride, block);
}

void idct_default_add(uint8_t *dst, int stride, int16_t block[64]) {
    idct_default(block);
    add8x8(dst, stride, block);
}

namespace {

// The fast transform's constants: 2048 sqrt(2) cos(k pi / 16).
constexpr int kW1 = 2841, kW2 = 2676, kW3 = 2408, kW5 = 1609, kW6 = 1108, kW7 = 565;

// One row, results with 3 fraction bits; a row of only a DC is flat. Only
// coefficients 0 .. N - 1 can be non-zero (N 2, 4 or 8): the terms of the
// others drop out of the sums.
template <int N>
inline void fast_row(int16_t *b) {
    int x1 = N > 4 ? b[4] * 2048 : 0, x2 = N > 4 ? b[6] : 0, x3 = N > 2 ? b[2] : 0, x4 = b[1],
        x5 = N > 4 ? b[7] : 0, x6 = N > 4 ? b[5] : 0, x7 = N > 2 ? b[3] : 0;
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        const int16_t v = static_cast<int16_t>(b[0] * 8);
        for (int i = 0; i < 8; i++) b[i] = v;
        return;
    }
    int x0 = b[0] * 2048 + 128;
    int x8 = kW7 * (x4 + x5);
    x4 = x8 + (kW1 - kW7) * x4;
    x5 = x8 - (kW1 + kW7) * x5;
    x8 = kW3 * (x6 + x7);
    x6 = x8 - (kW3 - kW5) * x6;
    x7 = x8 - (kW3 + kW5) * x7;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = kW6 * (x3 + x2);
    x2 = x1 - (kW2 + kW6) * x2;
    x3 = x1 + (kW2 - kW6) * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = static_cast<int>((181 * (int64_t{x4} + x5) + 128) >> 8);  // 64-bit: damaged blocks can reach 2^33
    x4 = static_cast<int>((181 * (int64_t{x4} - x5) + 128) >> 8);
    b[0] = static_cast<int16_t>((x7 + x1) >> 8);
    b[1] = static_cast<int16_t>((x3 + x2) >> 8);
    b[2] = static_cast<int16_t>((x0 + x4) >> 8);
    b[3] = static_cast<int16_t>((x8 + x6) >> 8);
    b[4] = static_cast<int16_t>((x8 - x6) >> 8);
    b[5] = static_cast<int16_t>((x0 - x4) >> 8);
    b[6] = static_cast<int16_t>((x3 - x2) >> 8);
    b[7] = static_cast<int16_t>((x7 - x1) >> 8);
}

// (181 v + 128) >> 8 exactly for any 32-bit v without a 64-bit product:
// v = 256 h + l with 0 <= l < 256, and the 181 h 256 part divides out.
inline int times181_over256(int v) { return 181 * (v >> 8) + ((181 * (v & 255) + 128) >> 8); }

// The column pass over all eight columns at once, to samples (limited to
// -256..255 with Clip; the store and add forms clamp on their own). Only
// rows 0 .. N - 1 can be non-zero. Each rotation is written as the two
// products of 16-bit values it amounts to, and the pass runs in 32-bit lanes
// the compiler vectorises; a column of only a DC gives the flat
// (dc + 32) >> 6 through the same sums.
template <int N, bool Clip>
[[gnu::always_inline]] inline void fast_columns(int16_t *block) {
    int16_t in[64];
    std::memcpy(in, block, sizeof in);
    int result[64];
    for (int x = 0; x < 8; x++) {
        const int r0 = in[x], r1 = in[8 + x], r2 = N > 2 ? in[16 + x] : 0, r3 = N > 2 ? in[24 + x] : 0;
        const int r4 = N > 4 ? in[32 + x] : 0, r5 = N > 4 ? in[40 + x] : 0, r6 = N > 4 ? in[48 + x] : 0,
                  r7 = N > 4 ? in[56 + x] : 0;
        int x0 = r0 * 256 + 8192;
        int x1 = r4 * 256;
        int x4 = (kW1 * r1 + kW7 * r7 + 4) >> 3;
        int x5 = (kW7 * r1 - kW1 * r7 + 4) >> 3;
        int x6 = (kW5 * r5 + kW3 * r3 + 4) >> 3;
        int x7 = (kW3 * r5 - kW5 * r3 + 4) >> 3;
        int x2 = (kW6 * r2 - kW2 * r6 + 4) >> 3;
        int x3 = (kW2 * r2 + kW6 * r6 + 4) >> 3;
        int x8 = x0 + x1;
        x0 -= x1;
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;
        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        x2 = times181_over256(x4 + x5);
        x4 = times181_over256(x4 - x5);
        int *r = result + x;
        r[8 * 0] = (x7 + x1) >> 14;
        r[8 * 1] = (x3 + x2) >> 14;
        r[8 * 2] = (x0 + x4) >> 14;
        r[8 * 3] = (x8 + x6) >> 14;
        r[8 * 4] = (x8 - x6) >> 14;
        r[8 * 5] = (x0 - x4) >> 14;
        r[8 * 6] = (x3 - x2) >> 14;
        r[8 * 7] = (x7 - x1) >> 14;
    }
    for (int i = 0; i < 64; i++) {
        int v = result[i];
        if constexpr (Clip) v = v < -256 ? -256 : v > 255 ? 255 : v;
        block[i] = static_cast<int16_t>(v);
    }
}

// Chen-Wang butterflies in 32-bit integers (11-bit constants), rows then
// columns, within the IEEE 1180-1990 limits. Any 16-bit input keeps the
// sums inside 32 bits (the two products that could leave them are 64-bit);
// coefficients beyond -2048..2047 give row values that wrap, not faults.
template <bool Clip>
void fast_block(int16_t block[64]) {
    int rows = 0;
    for (int y = 0; y < 8; y++) {
        uint64_t half[2];
        std::memcpy(half, block + 8 * y, sizeof half);
        if (!(half[0] | half[1])) continue;
        rows |= 1 << y;
        if (half[1])
            fast_row<8>(block + 8 * y);
        else if (block[8 * y + 2] | block[8 * y + 3])
            fast_row<4>(block + 8 * y);
        else
            fast_row<2>(block + 8 * y);
    }
    if (!rows) return;
    if (rows & 0xF0)
        fast_columns<8, Clip>(block);
    else if (rows & 0x0C)
        fast_columns<4, Clip>(block);
    else
        fast_columns<2, Clip>(block);
}

}  // namespace

void idct_fast(int16_t block[64]) { fast_block<true>(block); }

void idct_fast_store(uint8_t *dst, int stride, int16_t block[64]) {
    fast_block<false>(block);
    store8x8(dst, stride, block);
}

void idct_fast_add(uint8_t *dst, int stride, int16_t block[64]) {
    fast_block<false>(block);
    add8x8(dst, stride, block);
}

// 32-bit rows with 2 extra fraction bits, then columns. Row results are
// limited to what valid coefficients can give (|v| < 2^16 in quarter units),
// which keeps the column sums inside 32 bits for any input.
void idct_alternative(int16_t block[64]) {
    int32_t rows[64];
    for (int y = 0; y < 8; y++) {
        const int16_t *in = block + 8 * y;
        // Stored order 0, 2, 4, 6, 1, 3, 5, 7: the even half first.
        int32_t f[8] = {in[0], in[4], in[1], in[5], in[2], in[6], in[3], in[7]};
        int32_t out[8];
        inverse8(f, 1, out, kInteger);
        for (int x = 0; x < 8; x++) rows[8 * y + x] = clamp_int(((out[x] + (1 << 10)) >> 11), -65535, 65535);
    }
    for (int x = 0; x < 8; x++) {
        int32_t out[8];
        inverse8(rows + x, 8, out, kInteger);
        for (int y = 0; y < 8; y++) block[8 * y + x] = clamp_int16((out[y] + (1 << 14)) >> 15);
    }
}

// VP3 / Theora: the constants are round(65536 cos(k pi / 16)); sums that feed
// a multiplication and every pass output are 16-bit values, as in the
// reference algorithm.
namespace {

constexpr int32_t C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785;

inline int32_t m16(int32_t c, int32_t v) { return (c * v) >> 16; }
inline int32_t t16(int32_t v) { return static_cast<int16_t>(v); }

// Inputs from Known on are zero: the products they feed vanish exactly, so
// the shortened forms give the full transform's results.
template <int Known>
inline void vp3_inverse8(const int16_t *in, int step, int16_t *out, int out_step) {
    const int32_t y0 = in[0];
    const int32_t y1 = Known > 1 ? in[step] : 0, y2 = Known > 2 ? in[2 * step] : 0, y3 = Known > 3 ? in[3 * step] : 0;
    const int32_t y4 = Known > 4 ? in[4 * step] : 0, y5 = Known > 5 ? in[5 * step] : 0;
    const int32_t y6 = Known > 6 ? in[6 * step] : 0, y7 = Known > 7 ? in[7 * step] : 0;
    int32_t t0 = m16(C4, t16(y0 + y4));
    int32_t t1 = m16(C4, t16(y0 - y4));
    int32_t t2 = m16(C6, y2) - m16(C2, y6);
    int32_t t3 = m16(C2, y2) + m16(C6, y6);
    int32_t t4 = m16(C7, y1) - m16(C1, y7);
    int32_t t5 = m16(C3, y5) - m16(C5, y3);
    int32_t t6 = m16(C5, y5) + m16(C3, y3);
    int32_t t7 = m16(C1, y1) + m16(C7, y7);
    int32_t r = t4 + t5;
    t5 = m16(C4, t16(t4 - t5));
    t4 = r;
    r = t7 + t6;
    t6 = m16(C4, t16(t7 - t6));
    t7 = r;
    r = t0 + t3;
    t3 = t0 - t3;
    t0 = r;
    r = t1 + t2;
    t2 = t1 - t2;
    t1 = r;
    r = t6 + t5;
    t5 = t6 - t5;
    t6 = r;
    out[0] = static_cast<int16_t>(t0 + t7);
    out[out_step] = static_cast<int16_t>(t1 + t6);
    out[2 * out_step] = static_cast<int16_t>(t2 + t5);
    out[3 * out_step] = static_cast<int16_t>(t3 + t4);
    out[4 * out_step] = static_cast<int16_t>(t3 - t4);
    out[5 * out_step] = static_cast<int16_t>(t2 - t5);
    out[6 * out_step] = static_cast<int16_t>(t1 - t6);
    out[7 * out_step] = static_cast<int16_t>(t0 - t7);
}

inline uint64_t load64(const int16_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The column pass on all eight columns at once, in 16-bit lanes the
// vectoriser maps to whole registers. Every product of the transform takes a
// 16-bit input and gives a 16-bit result (the high half of the product; a
// factor of 2^16 or more splits as (c - 2^16) v + 2^16 v), and every other
// step is a sum that is only ever truncated to 16 bits, so wrapping 16-bit
// lanes give the 32-bit transform's results exactly.
using Lanes = int16_t[8];

inline void lanes_mul(const Lanes v, int32_t c, Lanes out) {
    if (c >= 32768) {
        const int16_t low = static_cast<int16_t>(c - 65536);
        for (int x = 0; x < 8; x++)
            out[x] = static_cast<int16_t>(static_cast<int16_t>((int32_t{low} * v[x]) >> 16) + v[x]);
    } else {
        const int16_t k = static_cast<int16_t>(c);
        for (int x = 0; x < 8; x++) out[x] = static_cast<int16_t>((int32_t{k} * v[x]) >> 16);
    }
}
inline void lanes_add(const Lanes a, const Lanes b, Lanes out) {
    for (int x = 0; x < 8; x++) out[x] = static_cast<int16_t>(a[x] + b[x]);
}
inline void lanes_sub(const Lanes a, const Lanes b, Lanes out) {
    for (int x = 0; x < 8; x++) out[x] = static_cast<int16_t>(a[x] - b[x]);
}

template <int Known>
inline void vp3_columns(const int16_t *rows, int16_t *block) {
    alignas(16) Lanes y[8];
    for (int j = 0; j < 8; j++)
        for (int x = 0; x < 8; x++) y[j][x] = j < Known ? rows[8 * j + x] : 0;
    alignas(16) Lanes t0, t1, t2, t3, t4, t5, t6, t7, a, b;
    lanes_add(y[0], y[4], a);
    lanes_mul(a, C4, t0);
    lanes_sub(y[0], y[4], a);
    lanes_mul(a, C4, t1);
    lanes_mul(y[2], C6, a);
    lanes_mul(y[6], C2, b);
    lanes_sub(a, b, t2);
    lanes_mul(y[2], C2, a);
    lanes_mul(y[6], C6, b);
    lanes_add(a, b, t3);
    lanes_mul(y[1], C7, a);
    lanes_mul(y[7], C1, b);
    lanes_sub(a, b, t4);
    lanes_mul(y[5], C3, a);
    lanes_mul(y[3], C5, b);
    lanes_sub(a, b, t5);
    lanes_mul(y[5], C5, a);
    lanes_mul(y[3], C3, b);
    lanes_add(a, b, t6);
    lanes_mul(y[1], C1, a);
    lanes_mul(y[7], C7, b);
    lanes_add(a, b, t7);
    // r = t4 + t5; t5 = C4 (t4 - t5); t4 = r; likewise t7, t6.
    lanes_sub(t4, t5, a);
    lanes_add(t4, t5, t4);
    lanes_mul(a, C4, t5);
    lanes_sub(t7, t6, a);
    lanes_add(t7, t6, t7);
    lanes_mul(a, C4, t6);
    lanes_sub(t0, t3, a);
    lanes_add(t0, t3, t0);
    std::memcpy(t3, a, sizeof a);
    lanes_sub(t1, t2, a);
    lanes_add(t1, t2, t1);
    std::memcpy(t2, a, sizeof a);
    lanes_sub(t6, t5, a);
    lanes_add(t6, t5, t6);
    std::memcpy(t5, a, sizeof a);
    // Outputs, with the final (v + 8) >> 4 done without leaving 16 bits.
    Lanes *out = reinterpret_cast<Lanes *>(block);
    lanes_add(t0, t7, out[0]);
    lanes_add(t1, t6, out[1]);
    lanes_add(t2, t5, out[2]);
    lanes_add(t3, t4, out[3]);
    lanes_sub(t3, t4, out[4]);
    lanes_sub(t2, t5, out[5]);
    lanes_sub(t1, t6, out[6]);
    lanes_sub(t0, t7, out[7]);
    for (int i = 0; i < 64; i++)
        block[i] = static_cast<int16_t>((block[i] >> 4) + (((block[i] & 15) + 8) >> 4));
}

}  // namespace

// Decoded blocks are mostly a corner of low frequencies: rows of zeros are
// skipped, rows with no high half and columns below few rows take the
// shortened forms.
void idct_vp3(int16_t block[64]) {
    int16_t rows[64];
    int used_rows = 0;
    for (int y = 0; y < 8; y++) {
        const int16_t *in = block + 8 * y;
        const uint64_t low = load64(in), high = load64(in + 4);
        if ((low | high) == 0) {  // every step of the transform maps zeros to zeros
            std::memset(rows + 8 * y, 0, 8 * sizeof(int16_t));
            continue;
        }
        used_rows = y + 1;
        if (high == 0)
            vp3_inverse8<4>(in, 1, rows + 8 * y, 1);
        else
            vp3_inverse8<8>(in, 1, rows + 8 * y, 1);
    }
    if (used_rows <= 1)
        vp3_columns<1>(rows, block);
    else if (used_rows <= 2)
        vp3_columns<2>(rows, block);
    else if (used_rows <= 4)
        vp3_columns<4>(rows, block);
    else
        vp3_columns<8>(rows, block);
}

void idct_vp3_store(uint8_t *dst, int stride, int16_t block[64]) {
    idct_vp3(block);
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = clamp_uint8(block[8 * y + x] + 128);
}

void idct_vp3_add(uint8_t *dst, int stride, int16_t block[64]) {
    idct_vp3(block);
    add8x8(dst, stride, block);
}

// Reduced sizes. The low-frequency corner of an 8x8 block is, to first
// order, the DCT of the block shrunk by the same factor scaled by 8 / N, so
// the 4x4 form is the orthonormal 4-point transform of coefficients / 2.
namespace {

// (1 / sqrt 2) * 4-point basis: c(u) cos((2x + 1) u pi / 8) / sqrt(2), c(0) = 1/2,
// c(u) = 1/sqrt(2), in 1/2^13 for x = 0, 1; x = 3 - k takes (-1)^u times k.
constexpr int32_t kQuarter[4][2] = {{2896, 2896}, {3784, 1567}, {2896, -2896}, {1567, -3784}};

inline void inverse4(const int32_t f[4], int32_t out[4]) {
    for (int x = 0; x < 2; x++) {
        int32_t even = f[0] * kQuarter[0][x] + f[2] * kQuarter[2][x];
        int32_t odd = f[1] * kQuarter[1][x] + f[3] * kQuarter[3][x];
        out[x] = even + odd;
        out[3 - x] = even - odd;
    }
}

}  // namespace

void idct_4x4(int16_t block[64]) {
    int32_t rows[16];
    for (int y = 0; y < 4; y++) {
        int32_t f[4] = {block[8 * y], block[8 * y + 1], block[8 * y + 2], block[8 * y + 3]};
        int32_t out[4];
        inverse4(f, out);
        for (int x = 0; x < 4; x++) rows[4 * y + x] = clamp_int((out[x] + (1 << 10)) >> 11, -65535, 65535);
    }
    for (int x = 0; x < 4; x++) {
        int32_t f[4] = {rows[x], rows[4 + x], rows[8 + x], rows[12 + x]};
        int32_t out[4];
        inverse4(f, out);
        for (int y = 0; y < 4; y++) block[8 * y + x] = clamp_int16((out[y] + (1 << 14)) >> 15);
    }
}

// 2x2: the mean over each 4x4 quarter of the four lowest basis functions;
// weights 1/8, 0.11327 and 0.10263 in 1/65536.
void idct_2x2(int16_t block[64]) {
    const int32_t a = block[0] * 8192, b = block[1] * 7423, c = block[8] * 7423, d = block[9] * 6726;
    const int32_t r = 1 << 15;
    block[0] = clamp_int16((a + b + c + d + r) >> 16);
    block[1] = clamp_int16((a - b + c - d + r) >> 16);
    block[8] = clamp_int16((a + b - c - d + r) >> 16);
    block[9] = clamp_int16((a - b - c + d + r) >> 16);
}

void idct_1x1(int16_t block[64]) { block[0] = static_cast<int16_t>((block[0] + 4) >> 3); }

// The H.264 4x4 kernel (rows 1 1 1 1 / 1 .5 -.5 -1 / 1 -1 -1 1 / .5 -1 1 -.5)
// approximates the 4-point basis by 0.5 for the even rows and 0.6309 for the
// odd ones; those factors, the / 2 of the reduced size and 64 for the
// kernel's final shift are folded into one multiplier per coefficient
// (in 1/16): 128, 162 and 204.
namespace {

constexpr int32_t kSecondScale[4] = {128, 162, 128, 162};

inline void kernel4(int32_t &a, int32_t &b, int32_t &c, int32_t &d) {
    const int32_t e0 = a + c, e1 = a - c, e2 = (b >> 1) - d, e3 = b + (d >> 1);
    a = e0 + e3;
    b = e1 + e2;
    c = e1 - e2;
    d = e0 - e3;
}

template <bool Add>
void idct_4x4_second(uint8_t *dst, int stride, int16_t block[64]) {
    int32_t t[16];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            int32_t m = (y & 1) && (x & 1) ? 204 : kSecondScale[y] * kSecondScale[x] / 128;
            t[4 * y + x] = block[8 * y + x] * m;
        }
    for (int y = 0; y < 4; y++) kernel4(t[4 * y], t[4 * y + 1], t[4 * y + 2], t[4 * y + 3]);
    for (int x = 0; x < 4; x++) kernel4(t[x], t[4 + x], t[8 + x], t[12 + x]);
    for (int y = 0; y < 4; y++, dst += stride)
        for (int x = 0; x < 4; x++) {
            int v = (t[4 * y + x] + 512) >> 10;
            dst[x] = clamp_uint8(Add ? dst[x] + v : v);
        }
}

}  // namespace

void idct_4x4_second_store(uint8_t *dst, int stride, int16_t block[64]) { idct_4x4_second<false>(dst, stride, block); }

void idct_4x4_second_add(uint8_t *dst, int stride, int16_t block[64]) { idct_4x4_second<true>(dst, stride, block); }
