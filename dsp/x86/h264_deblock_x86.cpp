// Which member serves each H.264 deblocking slot: SSE2 for the luma normal
// filter, MMX2 where SSE2 is absent, else plain (and no strength routine).
#include "dsp/x86/x86_families.h"

// Keeps one list of candidate routines for each deblocking slot and fills a DspKit from those
// lists. The lists are built once, in a function-local static, and later calls, including those of
// the init function, share them by const reference. Each list opens with the plain kit's entry,
// which needs no CPU feature, followed by members tagged with the feature bits they require. The
// init function passes each list to cpu_variant_install with the caller's feature and exclusion
// masks and the kit slot it belongs to.
const H264DeblockVariants &dsp_h264_deblock_variants() {
    static const H264DeblockVariants v = [] {
        const DspKit &p = dsp_x86_plain_kit();
        constexpr uint32_t mmx2 = CpuFeature::Mmx | CpuFeature::Mmx2, sse2 = CpuFeature::Sse2;
        // Only the MMX2 entries carry this flag. MMX registers share their state with the x87
        // stack, so emms must run before later x87 floating-point code; the SSE2 members work in
        // XMM registers alone.
        constexpr uint32_t uses = CpuVariantFlag::UsesMmxRegisters;
        H264DeblockVariants l;
        l.luma_horizontal = {{"plain", 0, p.h264_deblock_luma_horizontal_edge},
                             {"mmx2", mmx2, dsp_h264_deblock_luma_horizontal_mmx2, uses},
                             {"sse2", sse2, dsp_h264_deblock_luma_horizontal_sse2}};
        l.luma_vertical = {{"plain", 0, p.h264_deblock_luma_vertical_edge},
                           {"mmx2", mmx2, dsp_h264_deblock_luma_vertical_mmx2, uses},
                           {"sse2", sse2, dsp_h264_deblock_luma_vertical_sse2}};
        l.chroma_horizontal = {{"plain", 0, p.h264_deblock_chroma_horizontal_edge},
                               {"mmx2", mmx2, dsp_h264_deblock_chroma_horizontal_mmx2, uses}};
        l.chroma_vertical = {{"plain", 0, p.h264_deblock_chroma_vertical_edge},
                             {"mmx2", mmx2, dsp_h264_deblock_chroma_vertical_mmx2, uses}};
        l.chroma_intra_horizontal = {{"plain", 0, p.h264_deblock_chroma_intra_horizontal_edge},
                                     {"mmx2", mmx2, dsp_h264_deblock_chroma_intra_horizontal_mmx2, uses}};
        l.chroma_intra_vertical = {{"plain", 0, p.h264_deblock_chroma_intra_vertical_edge},
                                   {"mmx2", mmx2, dsp_h264_deblock_chroma_intra_vertical_mmx2, uses}};
        // The first entry is null because no plain strength routine exists, yet it keeps the
        // plain-first layout of the other lists.
        l.strength = {{"plain", 0, nullptr}, {"mmx2", mmx2, dsp_h264_deblock_strength_mmx2, uses}};
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_h264_deblock(DspKit *kit, uint32_t features, uint32_t excluded) {
    const H264DeblockVariants &v = dsp_h264_deblock_variants();
    cpu_variant_install<H264DeblockRoutine>(kit->h264_deblock_luma_horizontal_edge, v.luma_horizontal, features,
                                            excluded);
    cpu_variant_install<H264DeblockRoutine>(kit->h264_deblock_luma_vertical_edge, v.luma_vertical, features, excluded);
    cpu_variant_install<H264DeblockRoutine>(kit->h264_deblock_chroma_horizontal_edge, v.chroma_horizontal, features,
                                            excluded);
    cpu_variant_install<H264DeblockRoutine>(kit->h264_deblock_chroma_vertical_edge, v.chroma_vertical, features,
                                            excluded);
    // The intra and strength slots have routine types of their own, so the template argument must
    // change along with the list.
    cpu_variant_install<H264DeblockIntraRoutine>(kit->h264_deblock_chroma_intra_horizontal_edge,
                                                 v.chroma_intra_horizontal, features, excluded);
    cpu_variant_install<H264DeblockIntraRoutine>(kit->h264_deblock_chroma_intra_vertical_edge, v.chroma_intra_vertical,
                                                 features, excluded);
    cpu_variant_install<H264DeblockStrengthRoutine>(kit->h264_deblock_strength, v.strength, features, excluded);
}
