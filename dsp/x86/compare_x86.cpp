// Member lists of the compare slots, the coefficient sum and the vector
// squared difference, and their installer. The Hadamard and coefficient sums
// saturate at 65535 per block, the difference gradients read each
// difference as a signed byte and the vector member wraps b - a in 16 bits:
// none of them is in a bit-exact kit.
#include "dsp/block_ops.h"
#include "dsp/compare.h"
#include "dsp/x86/dsp_x86.h"

namespace {

// Each higher mask carries the MMX bit beside its own feature, which keeps these members tied to
// MMX even when they never touch its registers. The masks are not cumulative: the SSSE3 and AVX2
// ones do not name SSE2.
constexpr uint32_t kMmx = CpuFeature::Mmx, kMmx2 = CpuFeature::Mmx | CpuFeature::Mmx2,
                   kSse2 = CpuFeature::Mmx | CpuFeature::Sse2, kSsse3 = CpuFeature::Mmx | CpuFeature::Ssse3,
                   kAvx2 = CpuFeature::Mmx | CpuFeature::Avx2;
// MMX registers share storage with the x87 stack, so floating-point code that uses x87 must not
// run after a kUses member until the state is cleared. kInexact marks members whose result can
// differ from the plain routine's; a new member needs it unless it matches for every input.
constexpr uint32_t kUses = CpuVariantFlag::UsesMmxRegisters, kInexact = CpuVariantFlag::Inexact;

// Order matters: later entries are preferred. All of these give the plain sums, so none is marked
// inexact, and only the MMX form uses the MMX registers.
constexpr CpuVariant<CompareRoutine> squared_diff_16[] = {
    {"plain", 0, dsp_compare_squared_diff_16},
    {"mmx", kMmx, dsp_compare_squared_diff_16_mmx, kUses},
    {"sse2", kSse2, dsp_compare_squared_diff_16_sse2},
    {"avx2", kAvx2, dsp_compare_squared_diff_16_avx2},
};
constexpr CpuVariant<CompareRoutine> squared_diff_8[] = {
    {"plain", 0, dsp_compare_squared_diff_8},
    {"mmx", kMmx, dsp_compare_squared_diff_8_mmx, kUses},
};
// Inexact because the difference of two pixels, which spans -255 to 255, is read as a signed byte:
// 200 is taken as -56, which changes the gradient to the next row.
constexpr CpuVariant<CompareRoutine> vertical_abs_16[] = {
    {"plain", 0, dsp_compare_vertical_abs_16},
    {"mmx", kMmx, dsp_compare_vertical_abs_16_mmx, kUses | kInexact},
    {"mmx2", kMmx2, dsp_compare_vertical_abs_16_mmx2, kUses | kInexact},
};
// These compare rows of a single block, so there is no signed difference between two blocks to
// squeeze into a byte, and the entries carry no inexact mark.
constexpr CpuVariant<CompareRoutine> vertical_abs_intra_16[] = {
    {"plain", 0, dsp_compare_vertical_abs_intra_16},
    {"mmx", kMmx, dsp_compare_vertical_abs_intra_16_mmx, kUses},
    {"mmx2", kMmx2, dsp_compare_vertical_abs_intra_16_mmx2, kUses},
    {"sse2", kSse2, dsp_compare_vertical_abs_intra_16_sse2},
};
// The saturating sums agree with the plain routine until a block's total passes 65535, which is
// enough to bar them all from a bit-exact kit. The SSE2 and SSSE3 forms share one body and differ
// in how they take magnitudes.
constexpr CpuVariant<CompareRoutine> hadamard_16[] = {
    {"plain", 0, dsp_compare_hadamard_16},
    {"mmx", kMmx, dsp_compare_hadamard_16_mmx, kUses | kInexact},
    {"mmx2", kMmx2, dsp_compare_hadamard_16_mmx2, kUses | kInexact},
    {"sse2", kSse2, dsp_compare_hadamard_16_sse2, kInexact},
    {"ssse3", kSsse3, dsp_compare_hadamard_16_ssse3, kInexact},
};
constexpr CpuVariant<CompareRoutine> hadamard_8[] = {
    {"plain", 0, dsp_compare_hadamard_8},
    {"mmx", kMmx, dsp_compare_hadamard_8_mmx, kUses | kInexact},
    {"mmx2", kMmx2, dsp_compare_hadamard_8_mmx2, kUses | kInexact},
    {"sse2", kSse2, dsp_compare_hadamard_8_sse2, kInexact},
    {"ssse3", kSsse3, dsp_compare_hadamard_8_ssse3, kInexact},
};
constexpr CpuVariant<SumAbsCoefficientsRoutine> sum_abs_coefficients[] = {
    {"plain", 0, dsp_sum_abs_coefficients},
    {"mmx", kMmx, dsp_sum_abs_coefficients_mmx, kUses | kInexact},
    {"mmx2", kMmx2, dsp_sum_abs_coefficients_mmx2, kUses | kInexact},
    {"sse2", kSse2, dsp_sum_abs_coefficients_sse2, kInexact},
    {"ssse3", kSsse3, dsp_sum_abs_coefficients_ssse3, kInexact},
};
// The wrap shows only for b near the ends of its range: a = -100 and b = 32700 differ by 32800,
// which becomes -32736 in 16 bits, so the square is too small.
constexpr CpuVariant<VectorSquaredDiffRoutine> vector_squared_diff[] = {
    {"plain", 0, dsp_vector_squared_diff},
    {"mmx", kMmx, dsp_vector_squared_diff_mmx, kUses | kInexact},
};

// These take the weight as an argument and no state pointer, so they have a routine type of their
// own. The installer below does not use them; other code reaches them through the exported lists.
constexpr CpuVariant<NoisePreservingWeightedRoutine> noise_preserving_16[] = {
    {"plain", 0, dsp_compare_noise_preserving_weighted_16},
    {"mmx", kMmx, dsp_compare_noise_preserving_weighted_16_mmx, kUses},
};
constexpr CpuVariant<NoisePreservingWeightedRoutine> noise_preserving_8[] = {
    {"plain", 0, dsp_compare_noise_preserving_weighted_8},
    {"mmx", kMmx, dsp_compare_noise_preserving_weighted_8_mmx, kUses},
};

}  // namespace

const CpuVariantList<NoisePreservingWeightedRoutine> dsp_compare_noise_preserving_weighted_16_variants(
    noise_preserving_16);
const CpuVariantList<NoisePreservingWeightedRoutine> dsp_compare_noise_preserving_weighted_8_variants(
    noise_preserving_8);
const CpuVariantList<CompareRoutine> dsp_compare_squared_diff_16_variants(squared_diff_16);
const CpuVariantList<CompareRoutine> dsp_compare_squared_diff_8_variants(squared_diff_8);
const CpuVariantList<CompareRoutine> dsp_compare_vertical_abs_16_variants(vertical_abs_16);
const CpuVariantList<CompareRoutine> dsp_compare_vertical_abs_intra_16_variants(vertical_abs_intra_16);
const CpuVariantList<CompareRoutine> dsp_compare_hadamard_16_variants(hadamard_16);
const CpuVariantList<CompareRoutine> dsp_compare_hadamard_8_variants(hadamard_8);
const CpuVariantList<SumAbsCoefficientsRoutine> dsp_sum_abs_coefficients_variants(sum_abs_coefficients);
const CpuVariantList<VectorSquaredDiffRoutine> dsp_vector_squared_diff_variants(vector_squared_diff);

// Runs after the plain routines have been stored. f is the kit's masked feature word and excluded
// holds the flags that bar a member, such as inexact ones in a bit-exact session.
void dsp_kit_init_x86_compare(DspKit *kit, uint32_t f, uint32_t excluded) {
    // Index 0 is the 16-wide slot and index 1 the 8-wide one, here and for the Hadamard sums.
    cpu_variant_install(kit->compare_squared_diff[0], dsp_compare_squared_diff_16_variants, f, excluded);
    cpu_variant_install(kit->compare_squared_diff[1], dsp_compare_squared_diff_8_variants, f, excluded);
    // Of the vertical gradients only two slots are set here: 0 compares two blocks, 4 looks at one
    // block alone. The other slots keep what they held.
    cpu_variant_install(kit->compare_vertical_abs[0], dsp_compare_vertical_abs_16_variants, f, excluded);
    cpu_variant_install(kit->compare_vertical_abs[4], dsp_compare_vertical_abs_intra_16_variants, f, excluded);
    cpu_variant_install(kit->compare_hadamard[0], dsp_compare_hadamard_16_variants, f, excluded);
    cpu_variant_install(kit->compare_hadamard[1], dsp_compare_hadamard_8_variants, f, excluded);
    cpu_variant_install(kit->sum_abs_coefficients, dsp_sum_abs_coefficients_variants, f, excluded);
    cpu_variant_install(kit->vector_squared_diff, dsp_vector_squared_diff_variants, f, excluded);
}
