// Both transforms are a row pass and a column pass of 8 x 8 matrices in
// single precision, which vectorises well and leaves errors far below a
// sample; the DC term is added apart so that halves stay exact.
#include "codecs/blockvideo/dv_inverse.h"

#include <cmath>

namespace {

// The 8-8 blocks libdv makes carry a fixed offset per sample on top of a
// truncation (measured on blocks of a single coefficient and on DC sweeps,
// in 1/128 of a sample); 2-4-8 blocks round to nearest.
constexpr int OFFSETS_88[64] = {
    0, -16, 0,   -8, 8,   -16, 0,   0, 0, 16,  -48, 24,  -40, 16,  -48, 0, 0, -64, 32,  -56, 40,  -64,
    32, 0,  0,   64, -48, 72,  -40, 64, -48, 0,  0,  -80, 32,  -72, 40,  -80, 32, 0, 0, 48,  -48, 56,
    -40, 48, -48, 0, 0,   -32, 32,  -24, 40, -32, 32, 0,   0,   0,   -16, 8,   -8,  0,  -16, 0};

struct Matrices {
    float rows[8][8];     // rows[u][x]: 8-point inverse
    float columns88[8][8];  // columns88[v][y]
    float columns248[8][8];  // columns248[line][y]: 4-point inverses of the field sum and difference
    float offset88[64], offset248[64];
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
            offset248[i] = 0.5f;
        }
    }
};
const Matrices matrices;

void inverse_store(uint8_t *dst, int stride, const float *c, const float (*columns)[8], const float *offset) {
    float t[8][8];
    for (int r = 0; r < 8; r++) {
        float acc[8] = {};
        for (int u = r ? 0 : 1; u < 8; u++) {
            const float k = c[8 * r + u];
            for (int x = 0; x < 8; x++) acc[x] += k * matrices.rows[u][x];
        }
        for (int x = 0; x < 8; x++) t[r][x] = acc[x];
    }
    const float dc = c[0] * 0.125f;
    for (int y = 0; y < 8; y++) {
        float acc[8];
        for (int x = 0; x < 8; x++) acc[x] = dc + offset[8 * y + x];
        for (int r = 0; r < 8; r++) {
            const float k = columns[r][y];
            for (int x = 0; x < 8; x++) acc[x] += k * t[r][x];
        }
        uint8_t *out = dst + (long)y * stride;
        for (int x = 0; x < 8; x++) {
            const float v = acc[x] < 0 ? 0 : acc[x] > 255 ? 255 : acc[x];
            out[x] = (uint8_t)(int)v;
        }
    }
}

}  // namespace

void dv_inverse_88_store(uint8_t *dst, int stride, const float coefficients[64]) {
    inverse_store(dst, stride, coefficients, matrices.columns88, matrices.offset88);
}

void dv_inverse_248_store(uint8_t *dst, int stride, const float coefficients[64]) {
    inverse_store(dst, stride, coefficients, matrices.columns248, matrices.offset248);
}
