// Member lists of the float-vector routines and their installer.
#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"

namespace {

constexpr uint32_t kSse2 = CpuFeature::Mmx | CpuFeature::Sse2;

constexpr CpuVariant<FloatsToSamplesRoutine> biased_floats_to_samples[] = {
    {"plain", 0, dsp_biased_floats_to_samples},
    {"sse2", kSse2, dsp_biased_floats_to_samples_sse2},
};

}  // namespace

const CpuVariantList<FloatsToSamplesRoutine> dsp_biased_floats_to_samples_variants(biased_floats_to_samples);

void dsp_kit_init_x86_vectors(DspKit *kit, uint32_t f, bool bit_exact) {
    cpu_variant_install(kit->biased_floats_to_samples, dsp_biased_floats_to_samples_variants, f, bit_exact);
}
