#include "codecs/audio/mpeg_audio_synthesis.h"

#include <cmath>

#include "codecs/audio/mpeg_audio_tables.h"

namespace {

// Sums and differences of the transform are wrapping 32-bit operations:
// damaged streams may push them out of range, which must not be undefined.
inline int32_t mulh(uint32_t a, int32_t b) { return (int32_t)(((int64_t)(int32_t)a * b) >> 32); }

struct Butterfly {
    int32_t shift;
    int32_t factor;
};

// Butterfly constants by angle m*pi/64 (m = 1..31): (a - b) / (2 cos) is
// computed as MULH((a - b) << shift, factor) with factor in [2^30, 2^31).
struct ButterflyTable {
    Butterfly entries[32];
    ButterflyTable()
    {
        entries[0] = {0, 0};
        for (int m = 1; m < 32; m++) {
            double g = 1.0 / (2.0 * std::cos(m * M_PI / 64.0));
            int s = (int)std::floor(std::log2(g)) + 2;
            entries[m] = {s, (int32_t)std::llround(std::ldexp(g, 32 - s))};
        }
    }
};

const ButterflyTable butterflies;

inline uint32_t butterfly(uint32_t diff, int m)
{
    const Butterfly &b = butterflies.entries[m];
    return (uint32_t)mulh(diff << b.shift, b.factor);
}

// X[k] = sum x[n] cos((2n + 1) k pi / (2N)) for N = 1 << log2n, in place, by
// even/odd splitting: the sums give the even outputs; the scaled differences,
// transformed, give the odd outputs as neighbouring sums. The angle of
// butterfly n at size N is (2n + 1) * (32 / N) * pi / 64.
template <int N>
__attribute__((always_inline)) inline void dct(uint32_t *x)
{
    if constexpr (N == 1) {
        (void)x;
    } else {
        constexpr int H = N / 2;
        uint32_t a[H], b[H];
        for (int n = 0; n < H; n++) {
            uint32_t p = x[n], q = x[N - 1 - n];
            a[n] = p + q;
            b[n] = butterfly(p - q, (2 * n + 1) * (32 / N));
        }
        dct<H>(a);
        dct<H>(b);
        for (int k = 0; k < H; k++) {
            x[2 * k] = a[k];
            x[2 * k + 1] = k + 1 < H ? b[k] + b[k + 1] : b[k];
        }
    }
}

inline int16_t emit(int64_t *sum)
{
    int64_t v = *sum >> 24;
    *sum &= (1 << 24) - 1;
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return (int16_t)v;
}

}  // namespace

void build_synthesis_window(int32_t *window)
{
    for (int i = 0; i < MPEG_AUDIO_HALF_WINDOW_SIZE; i++) window[i] = mpeg_audio_half_window[i];
    for (int i = 1; i < MPEG_AUDIO_HALF_WINDOW_SIZE; i++)
        window[512 - i] = (i & 63) ? -mpeg_audio_half_window[i] : mpeg_audio_half_window[i];
}

void synthesize_subbands(int32_t *ring, int32_t *ring_position, const int32_t *window, int32_t *remainder,
                         int16_t *out, int step, int32_t *subbands)
{
    uint32_t *x = reinterpret_cast<uint32_t *>(subbands);
    dct<32>(x);

    int p = *ring_position;
    int32_t *r = ring + p;
    for (int i = 0; i < 32; i++) {
        r[i] = (int32_t)x[i];
        r[i + 512] = (int32_t)x[i];
    }

    // The 32 windowed sums are independent; only the rounding carry runs
    // through the outputs in order (0, then j and 32 - j, then 16).
    const int32_t *w = window;
    int64_t first = 0, middle = 0;
    int64_t up[16], down[16];
    for (int k = 0; k < 8; k++) {
        first += (int64_t)w[64 * k] * r[16 + 64 * k];
        first -= (int64_t)w[32 + 64 * k] * r[48 + 64 * k];
        middle -= (int64_t)w[48 + 64 * k] * r[32 + 64 * k];
    }
    for (int j = 1; j < 16; j++) {
        int64_t a = 0, b = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            const int32_t *wk = w + 64 * k;
            const int32_t *rk = r + 64 * k;
            int64_t t = rk[16 + j];
            int64_t u = rk[48 - j];
            a += wk[j] * t;
            b -= wk[32 - j] * t;
            a -= wk[32 + j] * u;
            b -= wk[64 - j] * u;
        }
        up[j] = a;
        down[j] = b;
    }
    int64_t sum = *remainder + first;
    out[0] = emit(&sum);
    for (int j = 1; j < 16; j++) {
        sum += up[j];
        out[j * step] = emit(&sum);
        sum += down[j];
        out[(32 - j) * step] = emit(&sum);
    }
    sum += middle;
    out[16 * step] = emit(&sum);

    *remainder = (int32_t)sum;
    *ring_position = (p - 32) & 511;
}
