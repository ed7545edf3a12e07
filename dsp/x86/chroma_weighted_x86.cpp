// Which member serves each chroma eighth-sample and weighted-prediction slot.
#include "dsp/x86/x86_families.h"

// The lists are built on the first call and then shared for the life of the program; C++ makes the
// initialization of a local static happen once even with concurrent callers.
const ChromaWeightedVariants &dsp_chroma_weighted_variants() {
    static const ChromaWeightedVariants v = [] {
        // Plain entries come from the plain kit rather than from the kit being set up, so they
        // don't depend on what was installed there earlier.
        const DspKit &p = dsp_x86_plain_kit();
        constexpr uint32_t mmx = CpuFeature::Mmx, mmx2 = CpuFeature::Mmx | CpuFeature::Mmx2,
                           now = CpuFeature::Mmx | CpuFeature::ThreeDNow,
                           ssse3 = CpuFeature::Sse2 | CpuFeature::Ssse3;
        // MMX registers alias the x87 register stack, so members that write them carry this flag;
        // the SSSE3 entries are listed without it.
        constexpr uint32_t uses = CpuVariantFlag::UsesMmxRegisters;
        ChromaWeightedVariants l;
        // Index 0 is 8 wide, 1 is 4 wide and 2 is 2 wide. The plain entry has feature mask 0, so
        // it asks nothing of the CPU.
        l.store[0] = {{"plain", 0, p.chroma_eighth_store[0]},
                      {"mmx", mmx, dsp_chroma_eighth_store8_mmx, uses},
                      {"ssse3", ssse3, dsp_chroma_eighth_store8_ssse3}};
        l.store[1] = {{"plain", 0, p.chroma_eighth_store[1]}, {"mmx", mmx, dsp_chroma_eighth_store4_mmx, uses}};
        // The 2-wide kernel arranges its columns with pshufw, which base MMX lacks, so this list
        // has no "mmx" entry.
        l.store[2] = {{"plain", 0, p.chroma_eighth_store[2]}, {"mmx2", mmx2, dsp_chroma_eighth_store2_mmx2, uses}};
        l.blend[0] = {{"plain", 0, p.chroma_eighth_blend[0]},
                      {"3dnow", now, dsp_chroma_eighth_blend8_3dnow, uses},
                      {"mmx2", mmx2, dsp_chroma_eighth_blend8_mmx2, uses},
                      {"ssse3", ssse3, dsp_chroma_eighth_blend8_ssse3}};
        l.pair_store = {{"plain", 0, p.chroma_eighth_pair_store[0]},
                        {"ssse3", ssse3, dsp_chroma_eighth_pair_store8_ssse3}};
        l.pair_blend = {{"plain", 0, p.chroma_eighth_pair_blend[0]},
                        {"ssse3", ssse3, dsp_chroma_eighth_pair_blend8_ssse3}};
        l.blend[1] = {{"plain", 0, p.chroma_eighth_blend[1]},
                      {"3dnow", now, dsp_chroma_eighth_blend4_3dnow, uses},
                      {"mmx2", mmx2, dsp_chroma_eighth_blend4_mmx2, uses}};
        l.blend[2] = {{"plain", 0, p.chroma_eighth_blend[2]}, {"mmx2", mmx2, dsp_chroma_eighth_blend2_mmx2, uses}};
        for (int i = 0; i < 8; i++) {
            l.weighted[i] = {{"plain", 0, p.weighted_prediction[i]}, {"mmx2", mmx2, dsp_weighted_prediction_mmx2[i], uses}};
            // Worked case for Inexact: both samples 255, both weights 127, log2_denom 7, offset
            // -128. The products sum to 64770 but saturate to 32767; adding -16256 and shifting by
            // 8 gives 64, where unsaturated arithmetic gives 189.
            l.bi_weighted[i] = {{"plain", 0, p.bi_weighted_prediction[i]},
                                {"mmx2", mmx2, dsp_bi_weighted_prediction_mmx2[i], uses | CpuVariantFlag::Inexact}};
        }
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_chroma_weighted(DspKit *kit, uint32_t features, uint32_t excluded) {
    const ChromaWeightedVariants &v = dsp_chroma_weighted_variants();
    for (int i = 0; i < 3; i++) {
        cpu_variant_install<ChromaEighthRoutine>(kit->chroma_eighth_store[i], v.store[i], features, excluded);
        cpu_variant_install<ChromaEighthRoutine>(kit->chroma_eighth_blend[i], v.blend[i], features, excluded);
    }
    // Pair routines have lists for the 8-wide slot only, so this function leaves any other pair
    // slot as it found it.
    cpu_variant_install<ChromaEighthPairRoutine>(kit->chroma_eighth_pair_store[0], v.pair_store, features, excluded);
    cpu_variant_install<ChromaEighthPairRoutine>(kit->chroma_eighth_pair_blend[0], v.pair_blend, features, excluded);
    // The bi-weighted member saturates where the plain routine does not: it
    // is listed Inexact, so a bit-exact session keeps the plain one.
    for (int i = 0; i < 8; i++) {
        cpu_variant_install<WeightedPredictionRoutine>(kit->weighted_prediction[i], v.weighted[i], features, excluded);
        cpu_variant_install<BiWeightedPredictionRoutine>(kit->bi_weighted_prediction[i], v.bi_weighted[i], features,
                                                         excluded);
    }
}
