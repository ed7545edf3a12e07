// Which member serves each chroma eighth-sample and weighted-prediction slot.
#include "codec/media_enums.h"
#include "dsp/x86/x86_families.h"

const ChromaWeightedVariants &dsp_chroma_weighted_variants() {
    static const ChromaWeightedVariants v = [] {
        const DspKit &p = dsp_x86_plain_kit();
        constexpr uint32_t mmx = CpuFeature::Mmx, mmx2 = CpuFeature::Mmx | CpuFeature::Mmx2,
                           now = CpuFeature::Mmx | CpuFeature::ThreeDNow;
        ChromaWeightedVariants l;
        l.store[0] = {{"plain", 0, p.chroma_eighth_store[0]}, {"mmx", mmx, dsp_chroma_eighth_store8_mmx}};
        l.store[1] = {{"plain", 0, p.chroma_eighth_store[1]}, {"mmx", mmx, dsp_chroma_eighth_store4_mmx}};
        l.store[2] = {{"plain", 0, p.chroma_eighth_store[2]}, {"mmx2", mmx2, dsp_chroma_eighth_store2_mmx2}};
        l.blend[0] = {{"plain", 0, p.chroma_eighth_blend[0]},
                      {"3dnow", now, dsp_chroma_eighth_blend8_3dnow},
                      {"mmx2", mmx2, dsp_chroma_eighth_blend8_mmx2}};
        l.blend[1] = {{"plain", 0, p.chroma_eighth_blend[1]},
                      {"3dnow", now, dsp_chroma_eighth_blend4_3dnow},
                      {"mmx2", mmx2, dsp_chroma_eighth_blend4_mmx2}};
        l.blend[2] = {{"plain", 0, p.chroma_eighth_blend[2]}, {"mmx2", mmx2, dsp_chroma_eighth_blend2_mmx2}};
        for (int i = 0; i < 8; i++) {
            l.weighted[i] = {{"plain", 0, p.weighted_prediction[i]}, {"mmx2", mmx2, dsp_weighted_prediction_mmx2[i]}};
            l.bi_weighted[i] = {{"plain", 0, p.bi_weighted_prediction[i]},
                                {"mmx2", mmx2, dsp_bi_weighted_prediction_mmx2[i]}};
        }
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_chroma_weighted(DspKit *kit, uint32_t features, uint32_t flags) {
    const ChromaWeightedVariants &v = dsp_chroma_weighted_variants();
    for (int i = 0; i < 3; i++) {
        kit->chroma_eighth_store[i] = cpu_variant_choose<ChromaEighthRoutine>(v.store[i], features);
        kit->chroma_eighth_blend[i] = cpu_variant_choose<ChromaEighthRoutine>(v.blend[i], features);
    }
    for (int i = 0; i < 8; i++) {
        kit->weighted_prediction[i] = cpu_variant_choose<WeightedPredictionRoutine>(v.weighted[i], features);
        // The bi-weighted member saturates where the plain routine does not:
        // a bit-exact session keeps the plain one.
        if (!(flags & CodecFlag::BitExact))
            kit->bi_weighted_prediction[i] =
                cpu_variant_choose<BiWeightedPredictionRoutine>(v.bi_weighted[i], features);
    }
}
