// Member lists of the float-vector routines and their installer.
#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"

namespace {

// Ties five float-vector slots of the kit to their candidate routines. Each row gives a member's
// name, the CPU feature bits it needs, the function and its flags; the rows are wrapped in list
// objects, and dsp_kit_init_x86_vectors passes each list with its slot to cpu_variant_install. Row
// order is part of the meaning, since a list starts with the plain routine, which needs no
// feature, and goes on in rising preference.
constexpr uint32_t kMmx = CpuFeature::Mmx, kSse = CpuFeature::Mmx | CpuFeature::Sse,
                   kSse2 = CpuFeature::Mmx | CpuFeature::Sse2, k3dnow = CpuFeature::Mmx | CpuFeature::ThreeDNow,
                   k3dnowExt = CpuFeature::Mmx | CpuFeature::ThreeDNow | CpuFeature::ThreeDNowExt;
// 3DNow! arithmetic lacks denormals, infinities and NaNs: never in a bit-exact kit.
constexpr uint32_t k3dnowFlags =
    CpuVariantFlag::UsesMmxRegisters | CpuVariantFlag::ClearsMmxState | CpuVariantFlag::Inexact;

// Only the 3DNow! row is Inexact. The MMX row is flagged for its register use alone, and the SSE2
// row has no flags because it works in XMM registers and gives the plain routine's samples.
constexpr CpuVariant<FloatsToSamplesRoutine> biased_floats_to_samples[] = {
    {"plain", 0, dsp_biased_floats_to_samples},
    {"mmx", kMmx, dsp_biased_floats_to_samples_mmx,
     CpuVariantFlag::UsesMmxRegisters | CpuVariantFlag::ClearsMmxState},
    {"3dnow", k3dnow, dsp_biased_floats_to_samples_3dnow, k3dnowFlags},
    {"sse2", kSse2, dsp_biased_floats_to_samples_sse2},
};
constexpr CpuVariant<FloatMultiplyRoutine> float_multiply[] = {
    {"plain", 0, dsp_float_multiply},
    {"3dnow", k3dnow, dsp_float_multiply_3dnow, k3dnowFlags},
    {"sse", kSse, dsp_float_multiply_sse},
};
constexpr CpuVariant<FloatMultiplyReversedRoutine> float_multiply_reversed[] = {
    {"plain", 0, dsp_float_multiply_reversed},
    {"3dnowext", k3dnowExt, dsp_float_multiply_reversed_3dnow_ext, k3dnowFlags},
    {"sse", kSse, dsp_float_multiply_reversed_sse},
};
// The SSE row is Inexact because it rounds the product and then the sum. With the 3DNow! row
// Inexact too, a session that excludes that flag is left with the plain routine. 3DNow! ranks
// above SSE here, the reverse of the coupling list below.
constexpr CpuVariant<FloatMultiplyAddRoutine> float_multiply_add[] = {
    {"plain", 0, dsp_float_multiply_add},
    {"sse", kSse, dsp_float_multiply_add_sse, CpuVariantFlag::Inexact},
    {"3dnow", k3dnow, dsp_float_multiply_add_3dnow, k3dnowFlags},
};
constexpr CpuVariant<ChannelCouplingRoutine> inverse_channel_coupling[] = {
    {"plain", 0, inverse_channel_coupling_plain},
    {"3dnow", k3dnow, dsp_inverse_channel_coupling_3dnow, k3dnowFlags},
    {"sse", kSse, dsp_inverse_channel_coupling_sse},
};

}  // namespace

const CpuVariantList<FloatsToSamplesRoutine> dsp_biased_floats_to_samples_variants(biased_floats_to_samples);
const CpuVariantList<FloatMultiplyRoutine> dsp_float_multiply_variants(float_multiply);
const CpuVariantList<FloatMultiplyReversedRoutine> dsp_float_multiply_reversed_variants(float_multiply_reversed);
const CpuVariantList<FloatMultiplyAddRoutine> dsp_float_multiply_add_variants(float_multiply_add);
const CpuVariantList<ChannelCouplingRoutine> dsp_inverse_channel_coupling_variants(inverse_channel_coupling);

// f holds the CPU's feature bits and excluded the CpuVariantFlag bits that bar a member. Each call
// pairs one slot with the list of the same routine type, so a new slot needs its own list and its
// own call.
void dsp_kit_init_x86_vectors(DspKit *kit, uint32_t f, uint32_t excluded) {
    cpu_variant_install(kit->biased_floats_to_samples, dsp_biased_floats_to_samples_variants, f, excluded);
    cpu_variant_install(kit->float_multiply, dsp_float_multiply_variants, f, excluded);
    cpu_variant_install(kit->float_multiply_reversed, dsp_float_multiply_reversed_variants, f, excluded);
    cpu_variant_install(kit->float_multiply_add, dsp_float_multiply_add_variants, f, excluded);
    cpu_variant_install(kit->inverse_channel_coupling, dsp_inverse_channel_coupling_variants, f, excluded);
}
