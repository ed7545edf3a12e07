// Processor features behind the SIMD variants of the kit, and the clearing of
// the MMX register state that floating-point code needs after MMX routines.
#pragma once

#include <cstdint>

struct CpuFeature {
    enum : uint32_t {
        Mmx = 0x1,
        Mmx2 = 0x2,
        MmxExtended = Mmx2,
        ThreeDNow = 0x4,
        Sse = 0x8,
        Sse2 = 0x10,
        ThreeDNowExt = 0x20,
        ThreeDNowExtended = ThreeDNowExt,
        Sse3 = 0x40,
        Ssse3 = 0x80,
    };
};

// CpuFeature bits of the kit set up last; 0 until the x86 kit writes it.
extern uint32_t cpu_feature_word;

// Issues emms on x86 when cpu_feature_word has Mmx; does nothing otherwise.
void cpu_clear_multimedia_state();
