// The seam for processor-specific code outside the kit's table: a routine slot
// of a codec or of the kit lists its plain routine and its SIMD members with
// the features each needs, and takes the best one the processor, the session
// and the environment allow (platform/cpu_features.h). The checking harness
// (tests/checkasm) walks the same lists.
#pragma once

#include <cstdint>
#include <span>

#include "platform/cpu_features.h"

template <typename Routine>
struct CpuVariant {
    const char *name;  // "plain", "sse2", "avx2", ...
    uint32_t needs;    // CpuFeature bits; 0 for the plain routine
    Routine routine;
};

template <typename Routine>
using CpuVariantList = std::span<const CpuVariant<Routine>>;

// The last listed member whose needed features are all in features. Lists
// hold the plain routine first and the others in rising preference, so the
// plain routine is left when nothing else may run.
template <typename Routine>
Routine cpu_variant_choose(CpuVariantList<Routine> list, uint32_t features) {
    Routine chosen = list.front().routine;
    for (const CpuVariant<Routine> &v : list)
        if ((v.needs & features) == v.needs) chosen = v.routine;
    return chosen;
}

// Whether the processor (not masks) can run the member at all.
template <typename Routine>
bool cpu_variant_runnable(const CpuVariant<Routine> &v) {
    return (v.needs & cpu_features_detected()) == v.needs;
}
