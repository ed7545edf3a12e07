// MMX2 members of chroma eighth-sample prediction (the 2-wide store and the
// blends, on pavgb and pshufw) and of H.264 weighted prediction.
#include "dsp/x86/chroma_weighted_kernels.h"
#include "dsp/x86/x86_families.h"

using chroma_mmx::bi_weighted;
using chroma_mmx::weighted;

// AvgMmx2 goes unused when Blend is false. For x = 2, y = 4 the word weights are 24 and 8 on both
// rows; they sum to 64, which the +32 and the shift by 6 divide out.
void dsp_chroma_eighth_store2_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth2<mmx::AvgMmx2, false>(dst, src, stride, h, x, y);
}
void dsp_chroma_eighth_blend8_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth8<mmx::AvgMmx2, true>(dst, src, stride, h, x, y);
}
// Rows are written in pairs, so h must be even: h = 3 would write a fourth row.
void dsp_chroma_eighth_blend4_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth4<mmx::AvgMmx2, true>(dst, src, stride, h, x, y);
}
void dsp_chroma_eighth_blend2_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth2<mmx::AvgMmx2, true>(dst, src, stride, h, x, y);
}

// Index i must name the same block size here, in the plain kit and in the bi-weighted table, since
// the variant lists pair them by index alone.
const WeightedPredictionRoutine dsp_weighted_prediction_mmx2[8] = {
    weighted<16, 16>, weighted<16, 8>, weighted<8, 16>, weighted<8, 8>,
    weighted<8, 4>,   weighted<4, 8>,  weighted<4, 4>,  weighted<4, 2>,
};
const BiWeightedPredictionRoutine dsp_bi_weighted_prediction_mmx2[8] = {
    bi_weighted<16, 16>, bi_weighted<16, 8>, bi_weighted<8, 16>, bi_weighted<8, 8>,
    bi_weighted<8, 4>,   bi_weighted<4, 8>,  bi_weighted<4, 4>,  bi_weighted<4, 2>,
};
