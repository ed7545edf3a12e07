// Plain forward DCTs: the accurate default pair, the scaled fixed-point pair
// A (Arai-Agui-Nakajima, no output scaling) and the floating-point pair B.
#include "dsp/dct.h"

#include <array>
#include <cmath>

#include "dsp/dct_forward_basis.h"
#include "util/clamp.h"

#if defined(__i386__) || defined(__x86_64__)
#include "dsp/x86/dct_x86.h"
#include "platform/cpu_features.h"
#endif

namespace {

// The basis in 64-bit entries: the plain sums multiply by it in 64 bits.
constexpr auto kForward = [] {
    std::array<std::array<int64_t, 4>, 8> basis{};
    for (int u = 0; u < 8; u++)
        for (int k = 0; k < 4; k++) basis[u][k] = DSP_DCT_FORWARD_BASIS[u][k];
    return basis;
}();

// sqrt(2) C(v) cos((2z + 1) v pi / 8) in 1/2^18: the vertical 4-point stage of
// the 2-4-8 forms.
constexpr int64_t kForward4[4][4] = {
    {262144, 262144, 262144, 262144},
    {342508, 141871, -141871, -342508},
    {262144, -262144, -262144, 262144},
    {141871, -342508, 342508, -141871},
};

template <typename T>
inline void forward8(const T *in, int step, T out[8]) {
    T s[4], d[4];
    for (int k = 0; k < 4; k++) {
        s[k] = in[k * step] + in[(7 - k) * step];
        d[k] = in[k * step] - in[(7 - k) * step];
    }
    for (int u = 0; u < 8; u += 2) {
        out[u] = s[0] * kForward[u][0] + s[1] * kForward[u][1] + s[2] * kForward[u][2] + s[3] * kForward[u][3];
        out[u + 1] = d[0] * kForward[u + 1][0] + d[1] * kForward[u + 1][1] + d[2] * kForward[u + 1][2] +
                     d[3] * kForward[u + 1][3];
    }
}

template <typename T, typename K>
inline void forward4(const T in[4], T out[4], const K (&k)[4][4]) {
    for (int v = 0; v < 4; v++) out[v] = in[0] * k[v][0] + in[1] * k[v][1] + in[2] * k[v][2] + in[3] * k[v][3];
}

// Vertical 2-4-8 stage over the columns of rows (already horizontally
// transformed): sums of line pairs to rows 2v, differences to rows 2v + 1.
template <typename T, typename K, typename Out>
inline void vertical248(const T *rows, const K (&k)[4][4], Out store) {
    for (int x = 0; x < 8; x++) {
        T sum[4], diff[4], fs[4], fd[4];
        for (int z = 0; z < 4; z++) {
            sum[z] = rows[16 * z + x] + rows[16 * z + 8 + x];
            diff[z] = rows[16 * z + x] - rows[16 * z + 8 + x];
        }
        forward4(sum, fs, k);
        forward4(diff, fd, k);
        for (int v = 0; v < 4; v++) {
            store(2 * v, x, fs[v]);
            store(2 * v + 1, x, fd[v]);
        }
    }
}

// The whole transform in 64-bit sums, for blocks of any 16-bit values.
void dct_forward_wide(int16_t block[64]) {
    int64_t rows[64];
    for (int y = 0; y < 8; y++) {
        int64_t f[8];
        for (int x = 0; x < 8; x++) f[x] = block[8 * y + x];
        forward8(f, 1, rows + 8 * y);
    }
    for (int x = 0; x < 8; x++) {
        int64_t out[8];
        forward8(rows + x, 8, out);
        for (int v = 0; v < 8; v++) block[8 * v + x] = clamp_int16((out[v] + (int64_t{1} << 35)) >> 36);
    }
}

}  // namespace

// Columns first in 32-bit lanes, then rows in 64-bit sums: the separable sum
// is the same exact integer either way round. A column stage output is at
// most 2^21 times the largest input magnitude, and the row stage adds two of
// them, so inputs below 512 in magnitude (every residual and sample of the
// encoders) keep the first stage and the row stage's sums inside 32 bits;
// larger blocks take the 64-bit form throughout.
void dct_forward_default_plain(int16_t block[64]) {
    int small = 1;
    for (int i = 0; i < 64; i++) small &= (block[i] >= -511) & (block[i] <= 511);
    if (!small) {
        dct_forward_wide(block);
        return;
    }
    int32_t s[4][8], d[4][8];
    for (int k = 0; k < 4; k++)
        for (int x = 0; x < 8; x++) {
            s[k][x] = block[8 * k + x] + block[8 * (7 - k) + x];
            d[k][x] = block[8 * k + x] - block[8 * (7 - k) + x];
        }
    // Even outputs from the sums (the 0 and 4 rows are plain shifts of
    // 2^18), odd outputs from the differences.
    int32_t t[8][8];
    for (int x = 0; x < 8; x++) {
        const int32_t a = s[0][x] + s[3][x], b = s[1][x] + s[2][x];
        const int32_t c = s[0][x] - s[3][x], e = s[1][x] - s[2][x];
        t[0][x] = (a + b) * 262144;
        t[4][x] = (a - b) * 262144;
        t[2][x] = c * 342508 + e * 141871;
        t[6][x] = c * 141871 - e * 342508;
    }
    for (int u = 1; u < 8; u += 2)
        for (int x = 0; x < 8; x++)
            t[u][x] = d[0][x] * int32_t(kForward[u][0]) + d[1][x] * int32_t(kForward[u][1]) +
                      d[2][x] * int32_t(kForward[u][2]) + d[3][x] * int32_t(kForward[u][3]);
    for (int v = 0; v < 8; v++) {
        const int32_t *r = t[v];
        int64_t rs[4], rd[4];
        for (int k = 0; k < 4; k++) {
            rs[k] = r[k] + r[7 - k];
            rd[k] = r[k] - r[7 - k];
        }
        const int64_t a = rs[0] + rs[3], b = rs[1] + rs[2], c = rs[0] - rs[3], e = rs[1] - rs[2];
        int64_t out[8];
        out[0] = (a + b) * 262144;
        out[4] = (a - b) * 262144;
        out[2] = c * 342508 + e * 141871;
        out[6] = c * 141871 - e * 342508;
        for (int u = 1; u < 8; u += 2)
            out[u] = rd[0] * kForward[u][0] + rd[1] * kForward[u][1] + rd[2] * kForward[u][2] + rd[3] * kForward[u][3];
        for (int u = 0; u < 8; u++) block[8 * v + u] = clamp_int16((out[u] + (int64_t{1} << 35)) >> 36);
    }
}

// The kit's slot keeps pointing here (the quantiser tables key on it); the
// AVX2 form gives the same integers. Kits carry their own masked features and
// this routine is called without one, so it follows the process's features
// under MEDIACONV_CPU_MASK.
void dct_forward_default(int16_t block[64]) {
#if defined(__i386__) || defined(__x86_64__)
    // The processor's features and the environment's mask never change once read.
    // Fused multiply-adds come with every AVX2 processor but one or two; the
    // mask has no bit of its own for them and switches them off with AVX2.
    static const bool avx2 = (cpu_features_usable(0) & CpuFeature::Avx2) != 0;
    static const bool fma = avx2 && dsp_fma_runnable();
    if (fma ? dsp_dct_forward_default_fma(block) : avx2 && dsp_dct_forward_default_avx2(block)) return;
#endif
    dct_forward_default_plain(block);
}

void dct_forward_second_default(int16_t block[64]) {
    int64_t rows[64];
    for (int y = 0; y < 8; y++) {
        int64_t f[8];
        for (int x = 0; x < 8; x++) f[x] = block[8 * y + x];
        forward8(f, 1, rows + 8 * y);
    }
    vertical248(rows, kForward4, [block](int row, int x, int64_t v) {
        block[8 * row + x] = clamp_int16((v + (int64_t{1} << 35)) >> 36);
    });
}

// Pair A: the AAN flow graph in 32-bit fixed point with 14-bit constants and
// 2 guard bits through both passes. Its outputs carry the factors
// a(u) a(v) = dct_alternative_a_scale / 16384. Inputs within -255..255 keep
// every intermediate of the 8-8 form inside 32 bits.
namespace {

constexpr int32_t kA0707 = 11585, kA0382 = 6270, kA0541 = 8867, kA1306 = 21407;
inline int32_t mul14(int32_t v, int32_t c) { return (v * c + 8192) >> 14; }

inline void aan8(const int32_t *in, int step, int32_t out[8]) {
    const int32_t t0 = in[0] + in[7 * step], t7 = in[0] - in[7 * step];
    const int32_t t1 = in[step] + in[6 * step], t6 = in[step] - in[6 * step];
    const int32_t t2 = in[2 * step] + in[5 * step], t5 = in[2 * step] - in[5 * step];
    const int32_t t3 = in[3 * step] + in[4 * step], t4 = in[3 * step] - in[4 * step];

    const int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    out[0] = e10 + e11;
    out[4] = e10 - e11;
    const int32_t z1 = mul14(e12 + e13, kA0707);
    out[2] = e13 + z1;
    out[6] = e13 - z1;

    const int32_t o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const int32_t z5 = mul14(o10 - o12, kA0382);
    const int32_t z2 = mul14(o10, kA0541) + z5;
    const int32_t z4 = mul14(o12, kA1306) + z5;
    const int32_t z3 = mul14(o11, kA0707);
    const int32_t z11 = t7 + z3, z13 = t7 - z3;
    out[5] = z13 + z2;
    out[3] = z13 - z2;
    out[1] = z11 + z4;
    out[7] = z11 - z4;
}

// 65536 / a(u): removes the row factors before the 2-4-8 stage.
constexpr int32_t kAInverse[8] = {65536, 47249, 50159, 55734, 65536, 83412, 121095, 237536};

}  // namespace

const uint16_t dct_alternative_a_scale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520, 22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906, 19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520, 12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446, 4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247,
};

void dct_forward_alternative_a(int16_t block[64]) {
    int32_t rows[64];
    for (int y = 0; y < 8; y++) {
        int32_t f[8];
        for (int x = 0; x < 8; x++) f[x] = block[8 * y + x] * 4;
        aan8(f, 1, rows + 8 * y);
    }
    for (int x = 0; x < 8; x++) {
        int32_t out[8];
        aan8(rows + x, 8, out);
        for (int v = 0; v < 8; v++) block[8 * v + x] = clamp_int16((out[v] + 2) >> 2);
    }
}

// Removing the row factors magnifies the rounding of the small ones, so the
// rows get 4 guard bits here and the vertical stage runs in 64 bits.
void dct_forward_second_alternative_a(int16_t block[64]) {
    int64_t rows[64];
    for (int y = 0; y < 8; y++) {
        int32_t f[8], out[8];
        for (int x = 0; x < 8; x++) f[x] = block[8 * y + x] * 16;
        aan8(f, 1, out);
        for (int u = 0; u < 8; u++) rows[8 * y + u] = (int64_t{out[u]} * kAInverse[u] + 32768) >> 16;
    }
    vertical248(rows, kForward4, [block](int row, int x, int64_t v) {
        block[8 * row + x] = clamp_int16((v + (int64_t{1} << 21)) >> 22);
    });
}

// Pair B: the AAN flow graph in single precision, each output divided by its
// factors and rounded to the nearest integer.
namespace {

inline void aan8f(const float *in, int step, float out[8]) {
    const float t0 = in[0] + in[7 * step], t7 = in[0] - in[7 * step];
    const float t1 = in[step] + in[6 * step], t6 = in[step] - in[6 * step];
    const float t2 = in[2 * step] + in[5 * step], t5 = in[2 * step] - in[5 * step];
    const float t3 = in[3 * step] + in[4 * step], t4 = in[3 * step] - in[4 * step];

    const float e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    out[0] = e10 + e11;
    out[4] = e10 - e11;
    const float z1 = (e12 + e13) * 0.707106781f;
    out[2] = e13 + z1;
    out[6] = e13 - z1;

    const float o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const float z5 = (o10 - o12) * 0.382683433f;
    const float z2 = 0.541196100f * o10 + z5;
    const float z4 = 1.306562965f * o12 + z5;
    const float z3 = o11 * 0.707106781f;
    const float z11 = t7 + z3, z13 = t7 - z3;
    out[5] = z13 + z2;
    out[3] = z13 - z2;
    out[1] = z11 + z4;
    out[7] = z11 - z4;
}

// 1 / a(u) with a(0) = 1, a(k) = sqrt(2) cos(k pi / 16).
constexpr float kBInverse[8] = {1.0f, 0.720959822f, 0.765366865f, 0.850430094f,
                                1.0f, 1.272758580f, 1.847759065f, 3.624509785f};

constexpr float kForward4Float[4][4] = {
    {1.0f, 1.0f, 1.0f, 1.0f},
    {1.306562965f, 0.541196100f, -0.541196100f, -1.306562965f},
    {1.0f, -1.0f, -1.0f, 1.0f},
    {0.541196100f, -1.306562965f, 1.306562965f, -0.541196100f},
};

inline int16_t round_float(float v) { return clamp_int16(std::lrint(v)); }

}  // namespace

void dct_forward_alternative_b(int16_t block[64]) {
    float rows[64];
    for (int y = 0; y < 8; y++) {
        float f[8];
        for (int x = 0; x < 8; x++) f[x] = block[8 * y + x];
        aan8f(f, 1, rows + 8 * y);
    }
    for (int x = 0; x < 8; x++) {
        float out[8];
        aan8f(rows + x, 8, out);
        for (int v = 0; v < 8; v++) block[8 * v + x] = round_float(out[v] * (kBInverse[v] * kBInverse[x]));
    }
}

void dct_forward_second_alternative_b(int16_t block[64]) {
    float rows[64];
    for (int y = 0; y < 8; y++) {
        float f[8], out[8];
        for (int x = 0; x < 8; x++) f[x] = block[8 * y + x];
        aan8f(f, 1, out);
        for (int u = 0; u < 8; u++) rows[8 * y + u] = out[u] * kBInverse[u];
    }
    vertical248(rows, kForward4Float, [block](int row, int x, float v) { block[8 * row + x] = round_float(v); });
}
