// The seam for processor-specific code outside the kit's table: a routine slot
// of a codec or of the kit lists its plain routine and its SIMD members with
// the features each needs, and takes the best one the processor, the session
// and the environment allow (platform/cpu_features.h). The checking harness
// (tests/checkasm) walks the same lists.
#pragma once

#include <cstdint>
#include <span>

#include "platform/cpu_features.h"

// What a member promises beyond its slot's shape.
struct CpuVariantFlag {
    enum : uint32_t {
        // Its results differ from the plain routine's on some inputs: left
        // out of a bit-exact session's kit.
        Inexact = 0x1,
        // It trades the slot's exact result for speed (the approximate
        // averages): only in the kit of a session that asks for speed over
        // exactness (CodecFlag2.Fast), never in a bit-exact one.
        Approximate = 0x8,
        // Ends with emms or femms: the MMX register state is clear after it.
        ClearsMmxState = 0x2,
        // Works in the MMX registers and, unless it clears the state, leaves
        // them in use: the caller clears them before floating-point work.
        UsesMmxRegisters = 0x4,
    };
};

template <typename Routine>
struct CpuVariant {
    const char *name;  // "plain", "sse2", "avx2", ...
    uint32_t needs;    // CpuFeature bits; 0 for the plain routine
    Routine routine;   // null in a plain entry: whatever the kit already holds
    uint32_t flags = 0;  // CpuVariantFlag bits
};

template <typename Routine>
using CpuVariantList = std::span<const CpuVariant<Routine>>;

// The CpuVariantFlag bits whose members a session's kit leaves out: a
// bit-exact session takes only members that give the plain results, others
// take approximate members only when they ask for speed.
inline uint32_t cpu_variant_excluded(bool bit_exact, bool fast) {
    if (bit_exact) return CpuVariantFlag::Inexact | CpuVariantFlag::Approximate;
    return fast ? 0u : uint32_t{CpuVariantFlag::Approximate};
}

// The features of the processors before SSE2. Our plain routines are
// compiled for SSE2 and vectorised by the compiler, and on a processor with
// SSE2 they beat the MMX-era members (whole decodes ran 30-40% slower with
// them): a member that needs none but these features ranks below the plain
// routine when the features include SSE2, so it is taken only where SSE2 is
// absent or masked off (0x10), as checkasm and the mask runs do to prove it.
constexpr uint32_t kCpuFeaturesBeforeSse2 = CpuFeature::Mmx | CpuFeature::Mmx2 | CpuFeature::ThreeDNow |
                                            CpuFeature::ThreeDNowExt | CpuFeature::Sse;

// Whether member v may serve under features (its needs all present) and ranks
// above the plain routine there.
template <typename Routine>
bool cpu_variant_eligible(const CpuVariant<Routine> &v, uint32_t features, uint32_t excluded = 0) {
    if ((v.needs & features) != v.needs || (v.flags & excluded)) return false;
    const bool pre_sse2 = v.needs != 0 && !(v.needs & ~kCpuFeaturesBeforeSse2);
    return !(pre_sse2 && (features & CpuFeature::Sse2));
}

// The last listed member that is eligible (see above). Lists hold the plain
// routine first and the others in rising preference, so the plain routine is
// left when nothing else may run or when only pre-SSE2 members could.
template <typename Routine>
Routine cpu_variant_choose(CpuVariantList<Routine> list, uint32_t features, uint32_t excluded = 0) {
    Routine chosen = list.front().routine;
    for (const CpuVariant<Routine> &v : list)
        if (cpu_variant_eligible(v, features, excluded)) chosen = v.routine;
    return chosen;
}

// Stores the chosen member in slot; a null plain entry leaves the slot as it is.
template <typename Routine>
void cpu_variant_install(Routine &slot, CpuVariantList<Routine> list, uint32_t features, uint32_t excluded) {
    if (Routine r = cpu_variant_choose(list, features, excluded)) slot = r;
}

// Whether the processor (not masks) can run the member at all.
template <typename Routine>
bool cpu_variant_runnable(const CpuVariant<Routine> &v) {
    return (v.needs & cpu_features_detected()) == v.needs;
}
