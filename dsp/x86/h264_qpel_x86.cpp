// Which member serves each entry of the H.264 six-tap and the bilinear
// quarter-sample tables: MMX2 > 3DNow! > plain (the bilinear tables are left
// empty without either, for dsp_kit_init to fill from the six-tap ones).
#include "dsp/x86/x86_families.h"

namespace {
// Builds the candidate lists for the six-tap and the bilinear tables and uses them to fill a
// DspKit. Each pair of accessor and init function works alike: the accessor builds its lists once
// in a function-local static, and the init function walks every width and position, resolving
// store and blend separately against the caller's feature and exclusion masks. The six-tap path
// installs its result straight into the kit, while the bilinear path compares the chosen routine
// with the list's first entry before writing.
constexpr uint32_t kMmx2 = CpuFeature::Mmx | CpuFeature::Mmx2, kNow = CpuFeature::Mmx | CpuFeature::ThreeDNow;
constexpr uint32_t kUses = CpuVariantFlag::UsesMmxRegisters;
// The bilinear members approximate the six-tap routine their lists start with.
constexpr uint32_t kBilinear = kUses | CpuVariantFlag::Inexact;
}

const H264QpelVariants &dsp_h264_qpel_variants() {
    static const H264QpelVariants v = [] {
        const DspKit &p = dsp_x86_plain_kit();
        H264QpelVariants l;
        for (int w = 0; w < 3; w++)
            for (int i = 0; i < 16; i++) {
                // Entries run from the least to the most preferred, and w and i index the plain,
                // 3DNow! and MMX2 tables alike, so all three must keep the same width and position
                // order.
                l.store[w][i] = {{"plain", 0, p.h264_quarter_store[w][i]},
                                 {"3dnow", kNow, dsp_h264_qpel_store_3dnow[w][i], kUses},
                                 {"mmx2", kMmx2, dsp_h264_qpel_store_mmx2[w][i], kUses}};
                l.blend[w][i] = {{"plain", 0, p.h264_quarter_blend[w][i]},
                                 {"3dnow", kNow, dsp_h264_qpel_blend_3dnow[w][i], kUses},
                                 {"mmx2", kMmx2, dsp_h264_qpel_blend_mmx2[w][i], kUses}};
            }
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_h264_qpel(DspKit *kit, uint32_t features, uint32_t excluded) {
    const H264QpelVariants &v = dsp_h264_qpel_variants();
    for (int w = 0; w < 3; w++)
        for (int i = 0; i < 16; i++) {
            cpu_variant_install<FixedPredictionRoutine>(kit->h264_quarter_store[w][i], v.store[w][i], features,
                                                        excluded);
            cpu_variant_install<FixedPredictionRoutine>(kit->h264_quarter_blend[w][i], v.blend[w][i], features,
                                                        excluded);
        }
}

const BilinearQpelVariants &dsp_bilinear_qpel_variants() {
    static const BilinearQpelVariants v = [] {
        const DspKit &p = dsp_x86_plain_kit();
        BilinearQpelVariants l;
        // Two widths here against three in the six-tap tables.
        for (int w = 0; w < 2; w++)
            for (int i = 0; i < 16; i++) {
                l.store[w][i] = {{"sixtap", 0, p.h264_quarter_store[w][i]},
                                 {"3dnow", kNow, dsp_bilinear_qpel_store_3dnow[w][i], kBilinear},
                                 {"mmx2", kMmx2, dsp_bilinear_qpel_store_mmx2[w][i], kBilinear}};
                l.blend[w][i] = {{"sixtap", 0, p.h264_quarter_blend[w][i]},
                                 {"3dnow", kNow, dsp_bilinear_qpel_blend_3dnow[w][i], kBilinear},
                                 {"mmx2", kMmx2, dsp_bilinear_qpel_blend_mmx2[w][i], kBilinear}};
            }
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_bilinear_qpel(DspKit *kit, uint32_t features, uint32_t excluded) {
    const BilinearQpelVariants &v = dsp_bilinear_qpel_variants();
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 16; i++) {
            const FixedPredictionRoutine s = cpu_variant_choose<FixedPredictionRoutine>(v.store[w][i], features, excluded);
            const FixedPredictionRoutine b = cpu_variant_choose<FixedPredictionRoutine>(v.blend[w][i], features, excluded);
            // The first entry is the six-tap routine, so getting it back means no bilinear member
            // was chosen; the slot is then not written. Store and blend are tested apart, so one
            // can be set without the other.
            if (s != v.store[w][i].front().routine) kit->bilinear_quarter_store[w][i] = s;
            if (b != v.blend[w][i].front().routine) kit->bilinear_quarter_blend[w][i] = b;
        }
}
