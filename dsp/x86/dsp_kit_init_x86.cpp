// The x86 initialiser: after dsp_kit_init has stored every plain routine, each
// slot with x86 members takes the best one the session's features allow.
#include "codec/codec_session.h"
#include "dsp/block_ops.h"
#include "dsp/idct.h"
#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/x86_families.h"

namespace {

template <typename Routine, size_t N>
constexpr CpuVariantList<Routine> list_of(const CpuVariant<Routine> (&members)[N]) {
    return CpuVariantList<Routine>(members, N);
}

constexpr CpuVariant<StoreBlockRoutine> store_block_clamped[] = {
    {"plain", 0, dsp_store_block_clamped},
    {"sse2", CpuFeature::Sse2, dsp_store_block_clamped_sse2},
};
constexpr CpuVariant<StoreBlockRoutine> add_block_clamped[] = {
    {"plain", 0, dsp_add_block_clamped},
    {"sse2", CpuFeature::Sse2, dsp_add_block_clamped_sse2},
};
constexpr CpuVariant<PixelStatisticRoutine> pixel_sum_16x16[] = {
    {"plain", 0, dsp_pixel_sum_16x16},
    {"sse2", CpuFeature::Sse2, dsp_pixel_sum_16x16_sse2},
    {"avx2", CpuFeature::Avx2, dsp_pixel_sum_16x16_avx2},
};
constexpr CpuVariant<PixelStatisticRoutine> pixel_energy_16x16[] = {
    {"plain", 0, dsp_pixel_energy_16x16},
    {"sse2", CpuFeature::Sse2, dsp_pixel_energy_16x16_sse2},
};
constexpr CpuVariant<AddByteRowsRoutine> add_byte_rows[] = {
    {"plain", 0, dsp_add_byte_rows},
    {"sse2", CpuFeature::Sse2, dsp_add_byte_rows_sse2},
    {"avx2", CpuFeature::Avx2, dsp_add_byte_rows_avx2},
};
constexpr CpuVariant<SubtractByteRowsRoutine> subtract_byte_rows[] = {
    {"plain", 0, dsp_subtract_byte_rows},
    {"sse2", CpuFeature::Sse2, dsp_subtract_byte_rows_sse2},
    {"avx2", CpuFeature::Avx2, dsp_subtract_byte_rows_avx2},
};
constexpr CpuVariant<MedianPredictionRoutine> subtract_median_prediction[] = {
    {"plain", 0, dsp_subtract_median_prediction},
    {"sse2", CpuFeature::Sse2, dsp_subtract_median_prediction_sse2},
};
constexpr CpuVariant<FloatsToSamplesRoutine> biased_floats_to_samples[] = {
    {"plain", 0, dsp_biased_floats_to_samples},
    {"sse2", CpuFeature::Sse2, dsp_biased_floats_to_samples_sse2},
};

constexpr CpuVariant<InverseTransformOutputRoutine> fast_transform_store[] = {
    {"plain", 0, ::idct_fast_store},
    {"avx2", CpuFeature::Avx2, dsp_idct_fast_store_avx2},
};
constexpr CpuVariant<InverseTransformOutputRoutine> fast_transform_add[] = {
    {"plain", 0, ::idct_fast_add},
    {"avx2", CpuFeature::Avx2, dsp_idct_fast_add_avx2},
};

}  // namespace

const CpuVariantList<StoreBlockRoutine> dsp_store_block_clamped_variants = list_of(store_block_clamped);
const CpuVariantList<StoreBlockRoutine> dsp_add_block_clamped_variants = list_of(add_block_clamped);
const CpuVariantList<PixelStatisticRoutine> dsp_pixel_sum_16x16_variants = list_of(pixel_sum_16x16);
const CpuVariantList<PixelStatisticRoutine> dsp_pixel_energy_16x16_variants = list_of(pixel_energy_16x16);
const CpuVariantList<AddByteRowsRoutine> dsp_add_byte_rows_variants = list_of(add_byte_rows);
const CpuVariantList<SubtractByteRowsRoutine> dsp_subtract_byte_rows_variants = list_of(subtract_byte_rows);
const CpuVariantList<MedianPredictionRoutine> dsp_subtract_median_prediction_variants =
    list_of(subtract_median_prediction);
const CpuVariantList<FloatsToSamplesRoutine> dsp_biased_floats_to_samples_variants = list_of(biased_floats_to_samples);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_store_variants = list_of(fast_transform_store);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_add_variants = list_of(fast_transform_add);

void dsp_kit_init_x86(DspKit *kit, CodecSession *session) {
    const uint32_t f = cpu_features_usable(session->cpu_feature_mask);
    cpu_feature_word.store(f, std::memory_order_relaxed);
    // Every x86 member is gated on MMX as well: a word without it leaves the kit plain.
    if (!(f & CpuFeature::Mmx)) return;
    kit->store_block_clamped = cpu_variant_choose(dsp_store_block_clamped_variants, f);
    kit->add_block_clamped = cpu_variant_choose(dsp_add_block_clamped_variants, f);
    kit->pixel_sum_16x16 = cpu_variant_choose(dsp_pixel_sum_16x16_variants, f);
    kit->pixel_energy_16x16 = cpu_variant_choose(dsp_pixel_energy_16x16_variants, f);
    kit->add_byte_rows = cpu_variant_choose(dsp_add_byte_rows_variants, f);
    kit->subtract_byte_rows = cpu_variant_choose(dsp_subtract_byte_rows_variants, f);
    kit->subtract_median_prediction = cpu_variant_choose(dsp_subtract_median_prediction_variants, f);
    kit->biased_floats_to_samples = cpu_variant_choose(dsp_biased_floats_to_samples_variants, f);
    // The transform's slots follow the session's choice: only the fast
    // transform has members here.
    if (kit->inverse_dct_store == ::idct_fast_store)
        kit->inverse_dct_store = cpu_variant_choose(dsp_idct_fast_store_variants, f);
    if (kit->inverse_dct_add == ::idct_fast_add)
        kit->inverse_dct_add = cpu_variant_choose(dsp_idct_fast_add_variants, f);
    dsp_kit_init_x86_chroma_weighted(kit, f, session->flags);
    dsp_kit_init_x86_h264_qpel(kit, f);
    dsp_kit_init_x86_bilinear_qpel(kit, f);
    dsp_kit_init_x86_h264_transform(kit, f);
    dsp_kit_init_x86_h264_deblock(kit, f);
    dsp_kit_init_x86_mpeg4_qpel(kit, f);
}
