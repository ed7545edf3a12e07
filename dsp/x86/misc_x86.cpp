// Member lists of global motion, prefetch, the noise-shaping basis and the
// H.263 loop filter, and their installer.
#include "dsp/block_ops.h"
#include "dsp/loop_filters.h"
#include "dsp/motion.h"
#include "dsp/x86/dsp_x86.h"

namespace {

// Ties each routine slot of the kit to a list of interchangeable members. An entry gives a name,
// the mask of processor features it needs, the routine and optional flags; the public list objects
// wrap these arrays, and the installer hands each one to cpu_variant_install with its slot, the
// features f and the excluded bits. Each mask here includes the Mmx bit, even those for SSE2 and
// SSSE3 members.
constexpr uint32_t kMmx = CpuFeature::Mmx, kMmx2 = CpuFeature::Mmx | CpuFeature::Mmx2,
                   k3dnow = CpuFeature::Mmx | CpuFeature::ThreeDNow, kSsse3 = CpuFeature::Mmx | CpuFeature::Ssse3,
                   kSse2 = CpuFeature::Mmx | CpuFeature::Sse2;
// Set apart from the feature mask, since needing Mmx and touching its registers differ: the ssse3
// and sse2 members below require the bit but leave this flag out.
constexpr uint32_t kUses = CpuVariantFlag::UsesMmxRegisters;
// Without a range test on the scale and with their grouped shifts, the
// basis trials differ from the plain routine.
constexpr uint32_t kTryFlags = CpuVariantFlag::Inexact;

constexpr CpuVariant<GlobalMotionAffineRoutine> global_motion_affine[] = {
    {"plain", 0, dsp_global_motion_affine},
    {"mmx", kMmx, dsp_global_motion_affine_mmx, kUses},
};
constexpr CpuVariant<PrefetchRoutine> prefetch_rows[] = {
    {"plain", 0, dsp_prefetch_rows},
    {"3dnow", k3dnow, dsp_prefetch_rows_3dnow},
    {"mmx2", kMmx2, dsp_prefetch_rows_mmx2},
};
// The two flags are independent bits, so mmx and 3dnow carry both while ssse3 carries only the
// inexact one.
constexpr CpuVariant<BasisTryRoutine> basis_try[] = {
    {"plain", 0, dsp_basis_try},
    {"mmx", kMmx, dsp_basis_try_mmx, kUses | kTryFlags},
    {"ssse3", kSsse3, dsp_basis_try_ssse3, kTryFlags},
    {"3dnow", k3dnow, dsp_basis_try_3dnow, kUses | kTryFlags},
};
// No entry is marked inexact here, unlike the trials; a member whose results differ from the plain
// routine would need that flag.
constexpr CpuVariant<BasisAddRoutine> basis_add[] = {
    {"plain", 0, dsp_basis_add},
    {"mmx", kMmx, dsp_basis_add_mmx, kUses},
    {"ssse3", kSsse3, dsp_basis_add_ssse3},
    {"3dnow", k3dnow, dsp_basis_add_3dnow, kUses},
};
constexpr CpuVariant<H263DeblockRoutine> h263_deblock_horizontal[] = {
    {"plain", 0, dsp_h263_deblock_horizontal},
    {"mmx", kMmx, dsp_h263_deblock_horizontal_mmx, kUses},
    {"sse2", kSse2, dsp_h263_deblock_horizontal_sse2},
};
constexpr CpuVariant<H263DeblockRoutine> h263_deblock_vertical[] = {
    {"plain", 0, dsp_h263_deblock_vertical},
    {"mmx", kMmx, dsp_h263_deblock_vertical_mmx, kUses},
    {"sse2", kSse2, dsp_h263_deblock_vertical_sse2},
};

}  // namespace

// The wrapped arrays are constexpr, so they are initialised before any dynamic initialisation
// could read them.
const CpuVariantList<GlobalMotionAffineRoutine> dsp_global_motion_affine_variants(global_motion_affine);
const CpuVariantList<PrefetchRoutine> dsp_prefetch_rows_variants(prefetch_rows);
const CpuVariantList<BasisTryRoutine> dsp_basis_try_variants(basis_try);
const CpuVariantList<BasisAddRoutine> dsp_basis_add_variants(basis_add);
const CpuVariantList<H263DeblockRoutine> dsp_h263_deblock_horizontal_variants(h263_deblock_horizontal);
const CpuVariantList<H263DeblockRoutine> dsp_h263_deblock_vertical_variants(h263_deblock_vertical);

void dsp_kit_init_x86_misc(DspKit *kit, uint32_t f, uint32_t excluded) {
    cpu_variant_install(kit->global_motion_affine, dsp_global_motion_affine_variants, f, excluded);
    cpu_variant_install(kit->prefetch_rows, dsp_prefetch_rows_variants, f, excluded);
    cpu_variant_install(kit->basis_try, dsp_basis_try_variants, f, excluded);
    cpu_variant_install(kit->basis_add, dsp_basis_add_variants, f, excluded);
    // Both deblocking lists have the same type, so swapping them with the next call would still
    // compile and filter the wrong edges.
    cpu_variant_install(kit->h263_deblock_horizontal_edge, dsp_h263_deblock_horizontal_variants, f, excluded);
    cpu_variant_install(kit->h263_deblock_vertical_edge, dsp_h263_deblock_vertical_variants, f, excluded);
}
