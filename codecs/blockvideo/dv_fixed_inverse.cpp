#include "codecs/blockvideo/dv_fixed_inverse.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Each coefficient enters through the high half of its product with a factor
// (16384 = 1), indexed 8 x column + line: the weighting rule's inverse weight
// times the scaled transform's factor a(column) a(line) / 4, a(0) = 1,
// a(k) = sqrt(2) cos(k pi / 16), as libdv rounds them (-1.5 to +0.2 off).
// Columns 6 and 7 are held at twice and four times the scale of the others,
// and so is column 5 on lines 4 to 7. Measured through libdv's decoding of
// lone coefficients (DvLibdvIdct.PrescaleFactorsAreMeasuredFromLoneCoefficients);
// where DV's coefficients cannot tell neighbours apart, the one nearest the
// rule's value.
// clang-format off
constexpr int PRESCALE[64] = {
    16384, 11585, 11585, 10703,  9362,  7568,  5792,  3134,  // column 0
    11585, 16384, 16384, 15136, 13240, 10703,  8192,  4433,  // column 1
    11585, 16384, 16383, 15137, 13240, 10703,  8191,  4433,  // column 2
    10703, 15136, 15137, 13984, 12232,  9888,  7568,  4095,  // column 3
     9362, 13240, 13240, 12232, 10699,  8649,  6620,  3583,  // column 4
     7568, 10703, 10703,  9888, 17299, 13984, 10703,  5792,  // column 5
    11585, 16384, 16383, 15136, 13240, 10703,  8191,  4432,  // column 6
    12539, 17734, 17733, 16383, 14330, 11584,  8866,  4798,  // column 7
};
// clang-format on

inline int high(int a, int b) { return (a * b) >> 16; }

// The first pass along a line, even and odd halves apart, in 1/16 of a
// sample. Lines 0 to 3 halve their sums before the products; lines 4 to 7
// take column 5 at twice the scale, keep their sums whole and round their
// column 7 term up by a line-dependent amount (line 7 one further, which
// leaves an empty line 7 a unit of alternating sign on columns 1 to 6).
void first_pass_low(const int p[8], int16_t even[8], int16_t odd[8]) {
    const int p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], p4 = p[4], p5 = p[5], p6 = p[6], p7 = p[7];
    const int t10 = (p0 + p4) >> 1, t11 = (p0 - p4) >> 1, t13 = (2 * p2 + p6) >> 2;
    const int t12 = 2 * (high(p2 - (p6 >> 1), 23170) - ((2 * p2 + p6) >> 3));
    const int e[4] = {t10 + t13, t11 + t12, t11 - t12, t10 - t13};
    const int z11 = (p1 + (p7 >> 2)) >> 1, z13 = (p3 + p5) >> 1, z10 = p5 - p3, z12 = p1 - (p7 >> 2);
    const int d = (z10 >> 1) - (z12 >> 1);
    const int o7 = z11 + z13, o11 = 4 * high(z11 - z13, 23170);
    const int o12 = 2 * high(z12, 17734) - 2 * high(d, 25080), o10 = -4 * high(z10, 21407) + 2 * high(d, 25080);
    const int o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
    const int o[8] = {o7, o6, o5, -o4, o4, -o5, -o6, -o7};
    for (int x = 0; x < 8; x++) {
        even[x] = (int16_t)e[x < 4 ? x : 7 - x];
        odd[x] = (int16_t)o[x];
    }
}

void first_pass_high(const int p[8], int line, int16_t even[8], int16_t odd[8]) {
    static constexpr int ROUND7[4] = {1, 1, 2, 5};
    const int p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], p4 = p[4], p5 = p[5], p6 = p[6], p7 = p[7];
    const int s = 2 * p2 + p6, t11 = (p0 - p4) >> 1, t13 = s >> 2, t12 = high(2 * p2 - p6, 23170) - t13;
    const int t0 = (2 * (p0 + p4) + s) >> 2;
    const int e[4] = {t0, t11 + t12, t11 - t12, t0 - (s >> 1)};
    const int u7 = (p7 + ROUND7[line - 4]) >> 2;
    const int z11 = p1 + u7, z12 = p1 - u7, z13 = p3 + (p5 >> 1), z10 = (p5 >> 1) - p3, d = z10 - z12;
    const int o7 = (z11 + z13) >> 1, o11 = 2 * high(z11 - z13, 23170);
    const int o12 = high(2 * z12, 17734) - high(d, 25080), o10 = high(d, 25080) - 2 * high(p5 - 2 * p3, 21407);
    const int o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
    const int o[8] = {o7, o6, o5, -o4, o4, -o5, -o6, -o7};
    for (int x = 0; x < 8; x++) {
        even[x] = (int16_t)e[x < 4 ? x : 7 - x];
        odd[x] = (int16_t)o[x];
    }
}

// Eight columns side by side, in libdv's own 16-bit lanes.
typedef int16_t Lanes __attribute__((vector_size(16)));

Lanes load(const int16_t *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The high half of each lane's product with c.
Lanes high(Lanes a, int16_t c) {
#if defined(__SSE2__)
    __m128i r = _mm_mulhi_epi16((__m128i)a, _mm_set1_epi16(c));
    return (Lanes)r;
#else
    Lanes r;
    for (int i = 0; i < 8; i++) r[i] = (int16_t)((a[i] * c) >> 16);
    return r;
#endif
}

// The second pass along the columns of first-pass values, in 1/16 of a
// sample; stores the samples.
void second_pass_store(const Lanes q[8], uint8_t *dst, int stride) {
    const Lanes t10 = q[0] + q[4], t11 = q[0] - q[4], t13 = q[2] + q[6];
    const Lanes t12 = 4 * high(q[2] - q[6], 23170) - t13;
    const Lanes e0 = t10 + t13, e1 = t11 + t12, e2 = t11 - t12, e3 = t10 - t13;
    const Lanes z11 = q[1] + q[7], z13 = q[3] + q[5], z10 = q[5] - q[3], z12 = q[1] - q[7], d = z10 - z12;
    const Lanes o7 = z11 + z13, o11 = 4 * high(z11 - z13, 23170);
    const Lanes o12 = 4 * high(z12, 17734) - 2 * high(d, 25080), o10 = 2 * high(d, 25080) - 8 * high(z10, 21407);
    const Lanes o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
    const Lanes out[8] = {e0 + o7, e1 + o6, e2 + o5, e3 - o4, e3 + o4, e2 - o5, e1 - o6, e0 - o7};
    for (int y = 0; y < 8; y++) {
        const Lanes v = (out[y] >> 4) + 128;
        uint8_t row[8];
#if defined(__SSE2__)
        const __m128i packed = _mm_packus_epi16((__m128i)v, (__m128i)v);
        _mm_storel_epi64((__m128i *)row, packed);
#else
        for (int x = 0; x < 8; x++) row[x] = (uint8_t)std::clamp((int)v[x], 0, 255);
#endif
        std::memcpy(dst + (long)y * stride, row, 8);
    }
}

// An empty line 7 still leaves the first pass with a unit of alternating
// sign on columns 1 to 6 (its column 7 term rounds up to one).
constexpr int16_t EMPTY_LINE7[8] = {0, -1, 1, -1, 1, -1, 1, 0};
constexpr int16_t ROUNDED_COLUMNS[8] = {0, 1, 1, 0, 0, 1, 1, 0};

}  // namespace

namespace {

__attribute__((always_inline)) inline bool inverse_88_store(uint8_t *dst, int stride, const int32_t coefficients[64],
                                                            unsigned rows, const int prescale[64]) {
    rows |= 1;
    int16_t even[8][8] = {}, odd[8][8] = {};
    std::memcpy(odd[7], EMPTY_LINE7, sizeof odd[7]);
    for (int v = 0; v < 8; v++) {
        if (!(rows >> v & 1)) continue;
        int p[8];
        for (int h = 0; h < 8; h++) {
            const int32_t c = coefficients[8 * v + h];
            // Past this libdv's 16-bit sums can wrap, which is not modelled.
            if (c < -16384 || c > 16383) return false;
            p[h] = (c * prescale[8 * h + v]) >> 16;
        }
        if (v < 4)
            first_pass_low(p, even[v], odd[v]);
        else
            first_pass_high(p, v, even[v], odd[v]);
    }
    // Columns 1, 2, 5 and 6 leave the first pass rounded: lines 1 to 3 drop
    // the lowest bit of their even half, and line 0 takes one less unless
    // the lowest bits of the odd halves of lines 0 to 3 and of the whole
    // values of lines 4 to 7 (line 7 one more) sum to an odd value.
    const Lanes rounded = load(ROUNDED_COLUMNS);
    Lanes q[8], parity = rounded;
    for (int v = 0; v < 8; v++) {
        const Lanes e = load(even[v]), o = load(odd[v]);
        q[v] = e + o;
        if (v == 0) {
            parity ^= o;
        } else if (v < 4) {
            parity ^= o;
            q[v] -= e & rounded;
        } else {
            parity ^= q[v] + (Lanes)(v == 7 ? rounded : Lanes{});
        }
    }
    q[0] -= parity & rounded;
    second_pass_store(q, dst, stride);
    return true;
}

}  // namespace

bool dv_fixed_inverse_88_store(uint8_t *dst, int stride, const int32_t coefficients[64], unsigned rows) {
    return inverse_88_store(dst, stride, coefficients, rows, PRESCALE);
}

bool dv_fixed_inverse_88_store_prescaled(uint8_t *dst, int stride, const int32_t coefficients[64], unsigned rows,
                                         const int prescale[64]) {
    return inverse_88_store(dst, stride, coefficients, rows, prescale);
}

const int *dv_fixed_inverse_prescale() { return PRESCALE; }
