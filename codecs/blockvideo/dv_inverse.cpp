// Both transforms are a row pass and a column pass of 8 x 8 matrices in
// single precision, which vectorises well and leaves errors far below a
// sample; the DC term is added apart so that halves stay exact.
#include "codecs/blockvideo/dv_inverse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct Matrices {
    float rows[8][8];        // rows[u][x]: 8-point inverse
    float columns88[8][8];   // columns88[v][y]
    float columns248[8][8];  // columns248[line][y]: 4-point inverses of the field sum and difference
    float offset[64];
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
        for (int i = 0; i < 64; i++) offset[i] = 0.5f;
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
    inverse_store(dst, stride, coefficients, rows, matrices.columns88, matrices.offset);
}

void dv_inverse_248_store(uint8_t *dst, int stride, const float coefficients[64], unsigned rows) {
    inverse_store(dst, stride, coefficients, rows, matrices.columns248, matrices.offset);
}
