// Explicit weighted prediction of H.264: one prediction scaled and offset, or
// two combined with a weight each and one offset; results clamped to 0..255.
// One instance per partition size, so every row has constant bounds.
#include <cstdint>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_vectors.h"

using dsp_motion::clip_sample;

namespace {

template <int W>
[[gnu::always_inline]] inline void weighted_row(uint8_t *__restrict b, int log2_denom, int weight, int o) {
    for (int i = 0; i < W; i++) b[i] = static_cast<uint8_t>(clip_sample((b[i] * weight + o) >> log2_denom));
}

template <int W>
[[gnu::always_inline]] inline void bi_weighted_row(uint8_t *__restrict d, const uint8_t *__restrict s, int shift,
                                                   int weight_dst, int weight_src, int o) {
    for (int i = 0; i < W; i++)
        d[i] = static_cast<uint8_t>(clip_sample((d[i] * weight_dst + s[i] * weight_src + o) >> shift));
}

template <int W, int H>
void weighted_prediction(uint8_t *block, int stride, int log2_denom, int weight, int offset) {
#if MOTION_VECTOR_LANES
    // Within the ranges of the H.264 syntax (and the default weight 2^7) every
    // step of ((x w + 2^(d-1)) >> d) + offset fits 16-bit lanes: |x w| <= 32640.
    if (weight >= -128 && weight <= 128 && offset >= -128 && offset <= 127 && log2_denom >= 0 && log2_denom <= 7) {
        using namespace dsp_motion_vectors;
        const Lanes w = splat(weight), r = splat(log2_denom ? 1 << (log2_denom - 1) : 0), o = splat(offset);
        auto weigh = [&](Lanes x) { return clip_sample(((x * w + r) >> log2_denom) + o); };
        for (int j = 0; j < H; j++, block += stride) {
            if constexpr (W == 16) {
                Lanes low, high;
                widen16(block, low, high);
                narrow16(block, weigh(low), weigh(high));
            } else {
                narrow<W>(block, weigh(widen<W>(block)));
            }
        }
        return;
    }
#endif
    // The offset and the rounding term fold into one constant:
    // (x w + offset 2^d + 2^(d-1)) >> d = ((x w + 2^(d-1)) >> d) + offset.
    int o = offset * (1 << log2_denom);
    if (log2_denom) o += 1 << (log2_denom - 1);
    for (int j = 0; j < H; j++, block += stride) weighted_row<W>(block, log2_denom, weight, o);
}

template <int W, int H>
void bi_weighted_prediction(uint8_t *dst, const uint8_t *src, int stride, int log2_denom, int weight_dst,
                            int weight_src, int offset) {
    // ((offset + 1) | 1) 2^d holds the rounding term 2^d and the halved
    // offset (offset + 1) >> 1 scaled by 2^(d+1), for every offset.
    const int o = ((offset + 1) | 1) * (1 << log2_denom);
    for (int j = 0; j < H; j++, dst += stride, src += stride)
        bi_weighted_row<W>(dst, src, log2_denom + 1, weight_dst, weight_src, o);
}

}  // namespace

void dsp_kit_init_weighted_prediction(DspKit *kit) {
    WeightedPredictionRoutine *one = kit->weighted_prediction;
    BiWeightedPredictionRoutine *two = kit->bi_weighted_prediction;
    one[0] = weighted_prediction<16, 16>;
    one[1] = weighted_prediction<16, 8>;
    one[2] = weighted_prediction<8, 16>;
    one[3] = weighted_prediction<8, 8>;
    one[4] = weighted_prediction<8, 4>;
    one[5] = weighted_prediction<4, 8>;
    one[6] = weighted_prediction<4, 4>;
    one[7] = weighted_prediction<4, 2>;
    one[8] = weighted_prediction<2, 4>;
    one[9] = weighted_prediction<2, 2>;
    two[0] = bi_weighted_prediction<16, 16>;
    two[1] = bi_weighted_prediction<16, 8>;
    two[2] = bi_weighted_prediction<8, 16>;
    two[3] = bi_weighted_prediction<8, 8>;
    two[4] = bi_weighted_prediction<8, 4>;
    two[5] = bi_weighted_prediction<4, 8>;
    two[6] = bi_weighted_prediction<4, 4>;
    two[7] = bi_weighted_prediction<4, 2>;
    two[8] = bi_weighted_prediction<2, 4>;
    two[9] = bi_weighted_prediction<2, 2>;
}
