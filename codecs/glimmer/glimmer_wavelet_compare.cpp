// Wavelet-domain compares of 32-wide areas.
#include "codecs/glimmer/glimmer_wavelet_compare.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/glimmer/glimmer_wavelet.h"

namespace {

constexpr int SIDE = 32, LEVELS = 4;

// Weight of each coefficient position of a 32 x 32 area (in 1/16): the
// norm of its synthesis function, from the inverse transform of an impulse.
struct Weights {
    uint16_t w[SIDE * SIDE];
    // Sends an impulse from each coefficient position through the inverse transform, 1024
    // transforms in all. The impulse is 4096 rather than 1 so that the integer rounding of the
    // lifting steps stays small against it. Dividing the norm by 4096 takes that scale out again:
    // an impulse that comes back with norm 4096 gets weight 16.
    explicit Weights(int kind) {
        static int32_t buffer[SIDE * SIDE];
        for (int p = 0; p < SIDE * SIDE; p++) {
            std::memset(buffer, 0, sizeof buffer);
            buffer[p] = 4096;
            glimmer_inverse_transform(buffer, SIDE, SIDE, SIDE, kind, LEVELS);
            double energy = 0;
            for (int i = 0; i < SIDE * SIDE; i++) energy += double(buffer[i]) * buffer[i];
            w[p] = static_cast<uint16_t>(std::lround(16.0 * std::sqrt(energy) / 4096.0));
        }
    }
};

int compare(const uint8_t *a, const uint8_t *b, int stride, int h, int kind, const Weights &weights) {
    if (h > SIDE) h = SIDE;
    if (h <= 0) return 0;
    int32_t d[SIDE * SIDE];
    for (int y = 0; y < h; y++)
        for (int x = 0; x < SIDE; x++) d[y * SIDE + x] = 16 * (a[y * stride + x] - b[y * stride + x]);
    int64_t sum = 0;
    // The weights belong to positions of a fully transformed 32 x 32 area, so an area of fewer
    // rows cannot use them.
    if (h == SIDE) {
        glimmer_forward_transform(d, SIDE, h, SIDE, kind, LEVELS);
        for (int i = 0; i < SIDE * h; i++) sum += int64_t(std::abs(d[i])) * weights.w[i];
    } else {
        // Other heights: the plain absolute differences, on the same scale.
        for (int i = 0; i < SIDE * h; i++) sum += int64_t(std::abs(d[i])) * 16;
    }
    // Removes both factors of 16, from the differences and from the weights: below 32 rows, a lone
    // difference of 3 gives 48 * 16 = 768, and 768 >> 8 is 3.
    sum >>= 8;
    return static_cast<int>(sum < 2147483647 ? sum : 2147483647);
}

}  // namespace

int dsp_compare_wavelet_97_32(void *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    // Built on the first call and kept, since the table costs far more than one compare.
    static const Weights weights(static_cast<int>(GlimmerWaveletKind::Lifting97));
    return compare(a, b, stride, h, static_cast<int>(GlimmerWaveletKind::Lifting97), weights);
}

int dsp_compare_wavelet_53_32(void *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    static const Weights weights(static_cast<int>(GlimmerWaveletKind::Lifting53));
    return compare(a, b, stride, h, static_cast<int>(GlimmerWaveletKind::Lifting53), weights);
}
