// Both transforms are a row pass and a column pass of 8 x 8 matrices in
// single precision, which vectorises well and leaves errors far below a
// sample; the DC term is added apart so that halves stay exact.
#include "codecs/blockvideo/dv_inverse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The 8-8 blocks libdv makes carry a fixed offset per sample on top of a
// truncation, in 1/128 of a sample; 2-4-8 blocks round to nearest. Flat
// blocks and blocks whose AC terms all lie on the first line take the offsets
// of libdv's DC sweeps and single-coefficient blocks; where those fall below
// -1/2 (-72 and -80) libdv leaves the exact transform by more than a step, so
// ours stops at -1/2. Blocks with AC terms on other lines pass through
// libdv's truncating first pass and then its second, which drifts further
// from the exact transform; their offsets are the ones that, per sample, put
// ours most often within a step of libdv on natural-looking blocks at every
// quantiser. All offsets lie in -1/2 .. 1, so ours stays within one step of
// the exact transform rounded to nearest.
constexpr int OFFSETS_88[64] = {0, -16, 0,  -8,  8,  -16, 0,  0, 0, 16, -48, 24, -40, 16, -48, 0,
                                0, -64, 32, -56, 40, -64, 32, 0, 0, 64, -48, 72, -40, 64, -48, 0,
                                0, -64, 32, -64, 40, -64, 32, 0, 0, 48, -48, 56, -40, 48, -48, 0,
                                0, -32, 32, -24, 40, -32, 32, 0, 0, 0,  -16, 8,  -8,  0,  -16, 0};
constexpr int OFFSETS_88_BOTH_PASSES[64] = {-46, -14, -64, 70,  -64, 68,  -32, 1,  -13, -6, -26, 5,   -20, -6, -49, -13,
                                            -24, -17, 11,  -19, 16,  -7,  17,  9,  9,   31, -48, 39,  -57, 36, -29, 19,
                                            -10, -33, 39,  -30, 65,  -10, 57,  2,  28,  70, -27, 104, -18, 86, -8,  33,
                                            -13, -35, -17, -23, 14,  -12, 18,  -5, 1,   20, -16, 20,  -14, 20, -2,  5};

struct Matrices {
    float rows[8][8];        // rows[u][x]: 8-point inverse
    float columns88[8][8];   // columns88[v][y]
    float columns248[8][8];  // columns248[line][y]: 4-point inverses of the field sum and difference
    float offset88[64], offset88_both[64], offset248[64];
    Matrices() {
        for (int u = 0; u < 8; u++)
            for (int x = 0; x < 8; x++) {
                rows[u][x] = (float)((u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16));
                columns88[u][x] = rows[u][x];
            }
        for (int line = 0; line < 8; line++) {
            const int v = line >> 1, difference = line & 1;
            for (int y = 0; y < 8; y++) {
                const int z = y >> 1;
                const double c = (v ? 1.0 : 1.0 / std::sqrt(2.0)) * std::cos((2 * z + 1) * v * M_PI / 8) / 2;
                columns248[line][y] = (float)(difference && (y & 1) ? -c : c);
            }
        }
        for (int i = 0; i < 64; i++) {
            offset88[i] = (float)OFFSETS_88[i] / 128;
            offset88_both[i] = (float)OFFSETS_88_BOTH_PASSES[i] / 128;
            offset248[i] = 0.5f;
        }
    }
};
const Matrices matrices;

// Four lanes of a line: the compiler's generic vectors, which it maps to the
// processor's own where it has them.
typedef float Lanes __attribute__((vector_size(16)));
typedef int32_t IntLanes __attribute__((vector_size(16)));
typedef uint8_t ByteLanes __attribute__((vector_size(4)));

Lanes load(const float *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// rows: bit r set when line r holds an AC coefficient; the other lines are
// all zero (apart from the DC) and are skipped.
void inverse_store(uint8_t *dst, int stride, const float *c, unsigned rows, const float (*columns)[8],
                   const float *offset) {
    const float dc = c[0] * 0.125f;
    Lanes t[8][2];
    int lines[8], count = 0;
    for (int r = 0; r < 8; r++) {
        if (!(rows >> r & 1)) continue;
        Lanes a = {}, b = {};
        for (int u = r ? 0 : 1; u < 8; u++) {
            const float k = c[8 * r + u];
            a += k * load(matrices.rows[u]);
            b += k * load(matrices.rows[u] + 4);
        }
        t[count][0] = a;
        t[count][1] = b;
        lines[count++] = r;
    }
    const Lanes low = {}, high = {255, 255, 255, 255};
    for (int y = 0; y < 8; y++) {
        Lanes a = dc + load(offset + 8 * y), b = dc + load(offset + 8 * y + 4);
        for (int i = 0; i < count; i++) {
            const float k = columns[lines[i]][y];
            a += k * t[i][0];
            b += k * t[i][1];
        }
        a = a < low ? low : a > high ? high : a;
        b = b < low ? low : b > high ? high : b;
        const ByteLanes pa = __builtin_convertvector(__builtin_convertvector(a, IntLanes), ByteLanes);
        const ByteLanes pb = __builtin_convertvector(__builtin_convertvector(b, IntLanes), ByteLanes);
        uint8_t *out = dst + (long)y * stride;
        std::memcpy(out, &pa, 4);
        std::memcpy(out + 4, &pb, 4);
    }
}

}  // namespace

void dv_inverse_88_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows) {
    inverse_store(dst, stride, coefficients, rows, matrices.columns88,
                  rows > 1 ? matrices.offset88_both : matrices.offset88);
}

void dv_inverse_248_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows) {
    inverse_store(dst, stride, coefficients, rows, matrices.columns248, matrices.offset248);
}
