// Which member serves each entry of the three MPEG-4 quarter-sample tables:
// SSE2 > the MMX2 set > the 3DNow! set > plain (the sets' MMX-only members
// are not taken on a processor with neither).
#include "dsp/x86/motion_compare_x86.h"
#include "dsp/x86/x86_families.h"

// Builds a list of candidate routines for each block width and quarter-sample position, each with
// the CPU features it needs, then installs a choice from each list into a kit. The lists run from
// plain towards sse2, in rising order of preference. They are made once, on the first call, and
// handed out by reference afterwards. The installer walks the same [w][i] indices as the builder,
// so list and kit entry match.
const Mpeg4QpelVariants &dsp_mpeg4_qpel_variants() {
    static const Mpeg4QpelVariants v = [] {
        const DspKit &p = dsp_x86_plain_kit();
        constexpr uint32_t mmx2 = CpuFeature::Mmx | CpuFeature::Mmx2, now = CpuFeature::Mmx | CpuFeature::ThreeDNow;
        constexpr uint32_t uses = CpuVariantFlag::UsesMmxRegisters;
        // A scratch copy of the plain kit, filled so that the SSE2 pointers can be read back out
        // of it; p itself is shared and const.
        DspKit sse2 = p;
        dsp_mpeg4_qpel_fill_sse2(&sse2);
        constexpr uint32_t with_sse2 = CpuFeature::Mmx | CpuFeature::Sse2;
        Mpeg4QpelVariants l;
        for (int w = 0; w < 2; w++)
            for (int i = 0; i < 16; i++) {
                l.store[w][i] = {{"plain", 0, p.quarter_pel_store[w][i]},
                                 {"3dnow", now, dsp_mpeg4_qpel_store_3dnow[w][i], uses},
                                 {"mmx2", mmx2, dsp_mpeg4_qpel_store_mmx2[w][i], uses}};
                l.store_truncating[w][i] = {{"plain", 0, p.quarter_pel_store_truncating[w][i]},
                                            {"3dnow", now, dsp_mpeg4_qpel_store_truncating_3dnow[w][i], uses},
                                            {"mmx2", mmx2, dsp_mpeg4_qpel_store_truncating_mmx2[w][i], uses}};
                l.blend[w][i] = {{"plain", 0, p.quarter_pel_blend[w][i]},
                                 {"3dnow", now, dsp_mpeg4_qpel_blend_3dnow[w][i], uses},
                                 {"mmx2", mmx2, dsp_mpeg4_qpel_blend_mmx2[w][i], uses}};
                // Position 0 is the plain copy in both kits.
                if (i) {
                    // The sse2 candidates carry no uses flag because their code works in XMM
                    // registers alone. They must go in after the assignments above, which replace
                    // the whole list.
                    l.store[w][i].push_back({"sse2", with_sse2, sse2.quarter_pel_store[w][i]});
                    l.store_truncating[w][i].push_back({"sse2", with_sse2, sse2.quarter_pel_store_truncating[w][i]});
                    l.blend[w][i].push_back({"sse2", with_sse2, sse2.quarter_pel_blend[w][i]});
                }
            }
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_mpeg4_qpel(DspKit *kit, uint32_t features, uint32_t excluded) {
    const Mpeg4QpelVariants &v = dsp_mpeg4_qpel_variants();
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 16; i++) {
            // Position 0 has no sse2 candidate, so its choice stays among plain, 3dnow and mmx2
            // whatever features holds.
            cpu_variant_install<FixedPredictionRoutine>(kit->quarter_pel_store[w][i], v.store[w][i], features,
                                                        excluded);
            cpu_variant_install<FixedPredictionRoutine>(kit->quarter_pel_store_truncating[w][i],
                                                        v.store_truncating[w][i], features, excluded);
            cpu_variant_install<FixedPredictionRoutine>(kit->quarter_pel_blend[w][i], v.blend[w][i], features,
                                                        excluded);
        }
}
