#include "codecs/audio/mpeg_audio_synthesis.h"

#include <cmath>
#include <utility>

#include "codecs/audio/mpeg_audio_tables.h"
#include "dsp/cpu_variants.h"

namespace {

// Sums and differences of the transform are wrapping 32-bit operations:
// damaged streams may push them out of range, which must not be undefined.
inline int32_t mulh(uint32_t a, int32_t b) { return (int32_t)(((int64_t)(int32_t)a * b) >> 32); }

struct Butterfly {
    int32_t shift;
    int32_t factor;
};

// Butterfly constants by angle m*pi/64 (m = 1..31): (a - b) / (2 cos) is
// computed as MULH((a - b) << shift, factor), shift = floor(log2(1 / (2 cos)))
// + 2 and factor = round(2^(32 - shift) / (2 cos)), in [2^30, 2^31).
constexpr Butterfly butterflies[32] = {
    {0, 0},          {1, 0x4013c251}, {1, 0x404f4672}, {1, 0x40b345bd}, {1, 0x4140fb46}, {1, 0x41fa2d6d},
    {1, 0x42e13c10}, {1, 0x43f93421}, {1, 0x4545e9ef}, {1, 0x46cc1bc4}, {1, 0x48919f44}, {1, 0x4a9d9cf0},
    {1, 0x4cf8de88}, {1, 0x4fae3711}, {1, 0x52cb0e63}, {1, 0x56601ea7}, {1, 0x5a82799a}, {1, 0x5f4cf6eb},
    {1, 0x64e2402e}, {1, 0x6b6fcf26}, {1, 0x73326bbf}, {1, 0x7c7d1db3}, {2, 0x43e224a9}, {2, 0x4ad81a97},
    {2, 0x539eba45}, {2, 0x5efc8d96}, {2, 0x6e3c92c1}, {3, 0x41d95790}, {3, 0x52036742}, {3, 0x6d0b20cf},
    {4, 0x519e4e04}, {5, 0x518522fb},
};

template <int M>
inline uint32_t butterfly(uint32_t diff) {
    return (uint32_t)mulh(diff << butterflies[M].shift, butterflies[M].factor);
}

template <int N, int... Ns>
__attribute__((always_inline)) inline void split(const uint32_t *x, uint32_t *a, uint32_t *b,
                                                 std::integer_sequence<int, Ns...>) {
    ((a[Ns] = x[Ns] + x[N - 1 - Ns], b[Ns] = butterfly<(2 * Ns + 1) * (32 / N)>(x[Ns] - x[N - 1 - Ns])), ...);
}

// X[k] = sum x[n] cos((2n + 1) k pi / (2N)) for N = 1 << log2n, in place, by
// even/odd splitting: the sums give the even outputs; the scaled differences,
// transformed, give the odd outputs as neighbouring sums. The angle of
// butterfly n at size N is (2n + 1) * (32 / N) * pi / 64.
template <int N>
__attribute__((always_inline)) inline void dct(uint32_t *x) {
    if constexpr (N == 1) {
        (void)x;
    } else {
        constexpr int H = N / 2;
        uint32_t a[H], b[H];
        split<N>(x, a, b, std::make_integer_sequence<int, H>{});
        dct<H>(a);
        dct<H>(b);
        for (int k = 0; k < H; k++) {
            x[2 * k] = a[k];
            x[2 * k + 1] = k + 1 < H ? b[k] + b[k + 1] : b[k];
        }
    }
}

inline int16_t emit(int64_t *sum) {
    int64_t v = *sum >> 24;
    *sum &= (1 << 24) - 1;
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return (int16_t)v;
}

constexpr CpuVariant<SynthesisWindowSumsRoutine> window_sums_members[] = {
    {"plain", 0, synthesis_window_sums_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, synthesis_window_sums_avx2},
#endif
};

// Chosen once per process: no session is at hand here, so the environment's
// mask is the only one that applies.
SynthesisWindowSumsRoutine chosen_window_sums() {
    static const SynthesisWindowSumsRoutine chosen =
        cpu_variant_choose(synthesis_window_sums_variants, cpu_features_usable(0));
    return chosen;
}

}  // namespace

const CpuVariantList<SynthesisWindowSumsRoutine> synthesis_window_sums_variants(window_sums_members);

void synthesis_window_sums_plain(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down) {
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
}

int synthesis_portable_only = 0;

void build_synthesis_window(int32_t *window) {
    for (int i = 0; i < MPEG_AUDIO_HALF_WINDOW_SIZE; i++) window[i] = mpeg_audio_half_window[i];
    for (int i = 1; i < MPEG_AUDIO_HALF_WINDOW_SIZE; i++)
        window[512 - i] = (i & 63) ? -mpeg_audio_half_window[i] : mpeg_audio_half_window[i];
}

void synthesize_subbands(int32_t *ring, int32_t *ring_position, const int32_t *window, int32_t *remainder, int16_t *out,
                         int step, int32_t *subbands) {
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
    (synthesis_portable_only ? synthesis_window_sums_plain : chosen_window_sums())(w, r, up, down);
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
