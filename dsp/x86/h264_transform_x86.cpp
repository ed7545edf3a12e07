// Which member serves the H.264 transform and DC additions. The H.264
// decoder sees that the transform slots no longer hold the plain routines and
// hands them transposed coefficients.
#include "dsp/block_ops.h"
#include "dsp/x86/x86_families.h"

// Builds, once, the candidate routines for the H.264 transform and DC slots, then offers them to a
// kit. The lambda runs on the first call and later calls return the same static table. Each list
// opens with a plain routine that requires no CPU feature, and each MMX entry carries the
// register-use flag. The init function passes four of the six lists to the installer; the two
// alternative ones are only reachable through the returned table.
const H264TransformVariants &dsp_h264_transform_variants() {
    static const H264TransformVariants v = [] {
        const DspKit &p = dsp_x86_plain_kit();
        constexpr uint32_t mmx = CpuFeature::Mmx, mmx2 = CpuFeature::Mmx | CpuFeature::Mmx2;
        constexpr uint32_t uses = CpuVariantFlag::UsesMmxRegisters;
        H264TransformVariants l;
        l.transform4 = {{"plain", 0, p.h264_transform4_add}, {"mmx", mmx, dsp_h264_transform4_add_mmx, uses}};
        l.transform8 = {{"plain", 0, p.h264_transform8_add}, {"mmx", mmx, dsp_h264_transform8_add_mmx, uses}};
        // The full 4x4 transform can serve the DC slot because a DC-only block is simply one whose
        // other coefficients are zero. The mmx2 entry reads block[0] alone, so it fits only such
        // blocks: 64 becomes (64 + 32) >> 6 = 1 on each pixel.
        l.dc4 = {{"plain", 0, p.h264_dc4_add},
                 {"mmx", mmx, dsp_h264_transform4_add_mmx, uses},
                 {"mmx2", mmx2, dsp_h264_dc4_add_mmx2, uses}};
        l.dc8 = {{"plain", 0, p.h264_dc8_add},
                 {"mmx", mmx, dsp_h264_transform8_add_mmx, uses},
                 {"mmx-dc", mmx, dsp_h264_dc8_add_mmx, uses},
                 {"mmx2", mmx2, dsp_h264_dc8_add_mmx2, uses}};
        l.alternative_store = {{"plain", 0, dsp_idct_alternative_store}, {"mmx", mmx, dsp_idct_alternative_store_mmx, uses}};
        l.alternative_add = {{"plain", 0, dsp_idct_alternative_add}, {"mmx", mmx, dsp_idct_alternative_add_mmx, uses}};
        return l;
    }();
    return v;
}

void dsp_kit_init_x86_h264_transform(DspKit *kit, uint32_t features, uint32_t excluded) {
    const H264TransformVariants &v = dsp_h264_transform_variants();
    cpu_variant_install<H264TransformAddRoutine>(kit->h264_transform4_add, v.transform4, features, excluded);
    cpu_variant_install<H264TransformAddRoutine>(kit->h264_transform8_add, v.transform8, features, excluded);
    cpu_variant_install<H264TransformAddRoutine>(kit->h264_dc4_add, v.dc4, features, excluded);
    cpu_variant_install<H264TransformAddRoutine>(kit->h264_dc8_add, v.dc8, features, excluded);
}
