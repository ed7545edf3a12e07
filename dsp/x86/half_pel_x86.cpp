// Member lists of the four half-sample tables (widths 16 and 8) and their
// installer. Widths 4 and 2 keep their plain routines.
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/half_pel_x86.h"

namespace {

// Ranks the CPU-specific half-sample prediction routines for each operation, width and position,
// and fills the matching kit slots from those rankings. Each array is one ranking: an entry gives
// a name, the feature bits it needs, the routine and its flags, and a later entry outranks an
// earlier one. The arrays are gathered into dsp_half_pel_lists under the indices
// [width][position], and dsp_kit_init_x86_half_pel walks that table and the kit's slots with the
// same indices. Changing the order inside an array therefore changes which routine is preferred,
// not just the layout.
constexpr uint32_t kMmx = CpuFeature::Mmx, kMmx2 = CpuFeature::Mmx | CpuFeature::Mmx2,
                   k3dnow = CpuFeature::Mmx | CpuFeature::ThreeDNow,
                   kSse2 = CpuFeature::Mmx | CpuFeature::Sse2, kAvx2 = CpuFeature::Mmx | CpuFeature::Avx2;
// Marks routines that work in MMX registers. These share storage with the x87 stack, so the MMX
// state must be cleared (EMMS or FEMMS) before floating-point x87 code runs. The SSE2 and AVX2
// entries carry 0 here.
constexpr uint32_t kUses = CpuVariantFlag::UsesMmxRegisters;
// The approximate averages: one more than the plain result at some samples.
constexpr uint32_t kApprox =
    CpuVariantFlag::UsesMmxRegisters | CpuVariantFlag::Inexact | CpuVariantFlag::Approximate;
using R = RowPredictionRoutine;
// The SSE2 members sit above the MMX family except at width 8 where an MMX
// or MMX2 member is as fast: the copy (no SSE2 member) and the exact byte
// averages of store[1][1], blend[1][1] and blend[1][2] (SSE2 below MMX2).
// The AVX2 members (the SSE2 body in its three-operand forms with memory
// operands) top every list where those save instructions: all but the copy
// and the 8-wide blend of whole samples.

constexpr CpuVariant<R> store_0_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<16, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<16, 0>, 0},
};
// At position 0 the only arithmetic is the rounded average of source and destination, such as (10
// + 13 + 1) >> 1 = 12. The byte-average instructions compute just that, so the 3DNow! and MMX2
// entries are exact and carry kUses, not kApprox.
constexpr CpuVariant<R> blend_0_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<16, 0>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<16, 0>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<16, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<16, 0>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<16, 0>, 0},
};
// A plain copy has no rounding to truncate, so the MMX entry is the same routine as in store_0_0.
constexpr CpuVariant<R> store_truncating_0_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<16, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<16, 0>, 0},
};
// Without interpolation the final average is the only one, and it rounds up even in the truncating
// form. The MMX entry is still a routine of its own, not the one in blend_0_0.
constexpr CpuVariant<R> blend_truncating_0_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<16, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<16, 0>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<16, 0>, 0},
};
// Position 1 averages each sample with its right neighbour, so a row reads at least one sample
// past the block's width. The average rounds up, 10 and 11 giving 11, which is what a byte average
// yields.
constexpr CpuVariant<R> store_0_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<16, 1>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_3dnow<16, 1>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_store_mmx2<16, 1>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<16, 1>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_avx2<16, 1>, 0},
};
// Two round-up averages follow each other here: source samples 10 and 11 give 11, then a
// destination of 14 gives (14 + 11 + 1) >> 1 = 13. Both steps match the byte-average instructions,
// so those members stay exact.
constexpr CpuVariant<R> blend_0_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<16, 1>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<16, 1>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<16, 1>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<16, 1>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<16, 1>, 0},
};
// Truncation turns 10 and 11 into 10, while a byte average rounds them up to 11. Members built on
// that instruction therefore carry kApprox and must stay below the exact SSE2 entry.
constexpr CpuVariant<R> store_truncating_0_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_truncating_mmx<16, 1>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_truncating_3dnow<16, 1>, kApprox},
    {"mmx2", kMmx2, dsp_half_pel_store_truncating_mmx2<16, 1>, kApprox},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<16, 1>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_truncating_avx2<16, 1>, 0},
};
// The interpolation truncates but the blend rounds up: 10 and 11 give 10, and a destination of 12
// then gives (12 + 10 + 1) >> 1 = 11. Rounding up at both steps would give 12. No byte-average
// member is listed for the truncating blend at either width.
constexpr CpuVariant<R> blend_truncating_0_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<16, 1>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<16, 1>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<16, 1>, 0},
};
// Position 2 averages each sample with the one a row below, so h output rows need h + 1 readable
// source rows.
constexpr CpuVariant<R> store_0_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<16, 2>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_3dnow<16, 2>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_store_mmx2<16, 2>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<16, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_avx2<16, 2>, 0},
};
constexpr CpuVariant<R> blend_0_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<16, 2>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<16, 2>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<16, 2>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<16, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<16, 2>, 0},
};
// Same rounding conflict as at position 1, so the two byte-average members are flagged kApprox
// here too.
constexpr CpuVariant<R> store_truncating_0_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_truncating_mmx<16, 2>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_truncating_3dnow<16, 2>, kApprox},
    {"mmx2", kMmx2, dsp_half_pel_store_truncating_mmx2<16, 2>, kApprox},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<16, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_truncating_avx2<16, 2>, 0},
};
constexpr CpuVariant<R> blend_truncating_0_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<16, 2>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<16, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<16, 2>, 0},
};
// Position 3 averages four samples, and nested byte averages cannot reproduce that: 0, 1, 0, 0 has
// a mean of 0.25, which rounds to 0, but averaging the pairs gives 1 and 0, and then 1. The list
// goes from MMX straight to SSE2 for that reason.
constexpr CpuVariant<R> store_0_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<16, 3>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<16, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_avx2<16, 3>, 0},
};
// Unlike the store at this position, the blend does list byte-average members, flagged kApprox. An
// interpolated value one too high can survive the blend: with a destination of 0, an exact 0 stays
// 0, while 1 becomes (0 + 1 + 1) >> 1 = 1.
constexpr CpuVariant<R> blend_0_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<16, 3>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<16, 3>, kApprox},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<16, 3>, kApprox},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<16, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<16, 3>, 0},
};
constexpr CpuVariant<R> store_truncating_0_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_truncating_mmx<16, 3>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<16, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_truncating_avx2<16, 3>, 0},
};
constexpr CpuVariant<R> blend_truncating_0_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<16, 3>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<16, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<16, 3>, 0},
};
constexpr CpuVariant<R> store_1_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<8, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<8, 0>, 0},
};
constexpr CpuVariant<R> blend_1_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<8, 0>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<8, 0>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<8, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<8, 0>, 0},
};
// Shares its MMX copy with store_1_0, as the 16-wide pair does.
constexpr CpuVariant<R> store_truncating_1_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<8, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<8, 0>, 0},
};
constexpr CpuVariant<R> blend_truncating_1_0[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<8, 0>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<8, 0>, 0},
};
// kSse2 does not include the Mmx2 bit, nor kMmx2 the Sse2 bit, so on a CPU with both only the
// order here ranks them. Putting MMX2 higher means a routine using MMX registers can be preferred
// on an SSE2 machine.
constexpr CpuVariant<R> store_1_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<8, 1>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_3dnow<8, 1>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<8, 1>, 0},
    {"mmx2", kMmx2, dsp_half_pel_store_mmx2<8, 1>, kUses},
    {"avx2", kAvx2, dsp_half_pel_store_avx2<8, 1>, 0},
};
constexpr CpuVariant<R> blend_1_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<8, 1>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<8, 1>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<8, 1>, 0},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<8, 1>, kUses},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<8, 1>, 0},
};
// The order of store_1_1 must not be copied here: the MMX2 member is approximate in this list, so
// the exact SSE2 one ranks above it.
constexpr CpuVariant<R> store_truncating_1_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_truncating_mmx<8, 1>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_truncating_3dnow<8, 1>, kApprox},
    {"mmx2", kMmx2, dsp_half_pel_store_truncating_mmx2<8, 1>, kApprox},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<8, 1>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_truncating_avx2<8, 1>, 0},
};
constexpr CpuVariant<R> blend_truncating_1_1[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<8, 1>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<8, 1>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<8, 1>, 0},
};
// SSE2 outranks MMX2 here, although blend_1_2 at the same width and position has them the other
// way round.
constexpr CpuVariant<R> store_1_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<8, 2>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_3dnow<8, 2>, kUses},
    {"mmx2", kMmx2, dsp_half_pel_store_mmx2<8, 2>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<8, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_avx2<8, 2>, 0},
};
constexpr CpuVariant<R> blend_1_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<8, 2>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<8, 2>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<8, 2>, 0},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<8, 2>, kUses},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<8, 2>, 0},
};
constexpr CpuVariant<R> store_truncating_1_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_truncating_mmx<8, 2>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_store_truncating_3dnow<8, 2>, kApprox},
    {"mmx2", kMmx2, dsp_half_pel_store_truncating_mmx2<8, 2>, kApprox},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<8, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_truncating_avx2<8, 2>, 0},
};
constexpr CpuVariant<R> blend_truncating_1_2[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<8, 2>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<8, 2>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<8, 2>, 0},
};
constexpr CpuVariant<R> store_1_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_mmx<8, 3>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_sse2<8, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_avx2<8, 3>, 0},
};
// The byte-average members are approximate at this position, so SSE2 stays above MMX2, unlike in
// blend_1_1 and blend_1_2.
constexpr CpuVariant<R> blend_1_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_mmx<8, 3>, kUses},
    {"3dnow", k3dnow, dsp_half_pel_blend_3dnow<8, 3>, kApprox},
    {"mmx2", kMmx2, dsp_half_pel_blend_mmx2<8, 3>, kApprox},
    {"sse2", kSse2, dsp_half_pel_blend_sse2<8, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_avx2<8, 3>, 0},
};
constexpr CpuVariant<R> store_truncating_1_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_store_truncating_mmx<8, 3>, kUses},
    {"sse2", kSse2, dsp_half_pel_store_truncating_sse2<8, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_store_truncating_avx2<8, 3>, 0},
};
constexpr CpuVariant<R> blend_truncating_1_3[] = {
    {"plain", 0, nullptr, 0},
    {"mmx", kMmx, dsp_half_pel_blend_truncating_mmx<8, 3>, kUses},
    {"sse2", kSse2, dsp_half_pel_blend_truncating_sse2<8, 3>, 0},
    {"avx2", kAvx2, dsp_half_pel_blend_truncating_avx2<8, 3>, 0},
};

}  // namespace

// The four groups follow the member order of HalfPelLists: store, blend, store_truncating,
// blend_truncating. Within a group the 16-wide lists come first, then positions 0 to 3. Every
// element has the same type although the arrays differ in length, so two swapped lists would still
// compile and would install a routine of the wrong size, position or rounding.
const HalfPelLists dsp_half_pel_lists = {
    {{CpuVariantList<R>(store_0_0), CpuVariantList<R>(store_0_1), CpuVariantList<R>(store_0_2), CpuVariantList<R>(store_0_3)}, {CpuVariantList<R>(store_1_0), CpuVariantList<R>(store_1_1), CpuVariantList<R>(store_1_2), CpuVariantList<R>(store_1_3)}},
    {{CpuVariantList<R>(blend_0_0), CpuVariantList<R>(blend_0_1), CpuVariantList<R>(blend_0_2), CpuVariantList<R>(blend_0_3)}, {CpuVariantList<R>(blend_1_0), CpuVariantList<R>(blend_1_1), CpuVariantList<R>(blend_1_2), CpuVariantList<R>(blend_1_3)}},
    {{CpuVariantList<R>(store_truncating_0_0), CpuVariantList<R>(store_truncating_0_1), CpuVariantList<R>(store_truncating_0_2), CpuVariantList<R>(store_truncating_0_3)}, {CpuVariantList<R>(store_truncating_1_0), CpuVariantList<R>(store_truncating_1_1), CpuVariantList<R>(store_truncating_1_2), CpuVariantList<R>(store_truncating_1_3)}},
    {{CpuVariantList<R>(blend_truncating_0_0), CpuVariantList<R>(blend_truncating_0_1), CpuVariantList<R>(blend_truncating_0_2), CpuVariantList<R>(blend_truncating_0_3)}, {CpuVariantList<R>(blend_truncating_1_0), CpuVariantList<R>(blend_truncating_1_1), CpuVariantList<R>(blend_truncating_1_2), CpuVariantList<R>(blend_truncating_1_3)}},
};

// Visits 2 widths, 4 positions and 4 operations, 32 slots in all, and hands the feature and
// exclusion masks unchanged to cpu_variant_install for each. The "plain" entries hold a null
// pointer, so the lists themselves cannot supply the plain routines.
void dsp_kit_init_x86_half_pel(DspKit *kit, uint32_t f, uint32_t excluded) {
    const HalfPelLists &l = dsp_half_pel_lists;
    // w is a table index, not a width: 0 is 16 samples and 1 is 8. Stopping at 2 leaves the
    // narrower widths alone.
    for (int w = 0; w < 2; w++)
        for (int p = 0; p < 4; p++) {
            cpu_variant_install(kit->half_pel_store[w][p], l.store[w][p], f, excluded);
            cpu_variant_install(kit->half_pel_blend[w][p], l.blend[w][p], f, excluded);
            // The truncating slots have their own lists, so one slot can get a different
            // instruction set from its rounding counterpart: with MMX, MMX2 and SSE2 present,
            // store[1][1] ranks MMX2 first but store_truncating[1][1] ranks SSE2 first.
            cpu_variant_install(kit->half_pel_store_truncating[w][p], l.store_truncating[w][p], f, excluded);
            cpu_variant_install(kit->half_pel_blend_truncating[w][p], l.blend_truncating[w][p], f, excluded);
        }
}
