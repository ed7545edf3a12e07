// Processor features behind the SIMD variants: detected once per process,
// narrowed by the MEDIACONV_CPU_MASK environment variable and a session's
// mask, and the clearing of the MMX register state that floating-point code
// needs after MMX routines.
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
        Sse41 = 0x100,
        Sse42 = 0x200,
        Avx = 0x400,  // with the operating system saving the 256-bit registers
        Avx2 = 0x800,
        // Every bit a mask can name (masks use the low 16 bits only).
        All = 0xFFFF,
    };
};

// What the processor offers (cpuid, and xgetbv for the AVX state), detected
// on the first call; 0 off x86.
uint32_t cpu_features_detected();

// features under a mask in the sense of CodecSession::cpu_feature_mask: a
// negative mask forces on the features of its low 16 bits (-1: all), a
// positive one switches them off (0xFFFF: all), 0 leaves features as they are.
uint32_t cpu_features_apply_mask(uint32_t features, int32_t mask);

// The mask read from MEDIACONV_CPU_MASK on the first call (decimal or 0x hex,
// read as a signed 32-bit mask as above: "-1" all, "0xffff" none), 0 when the
// variable is unset or unreadable.
int32_t cpu_features_environment_mask();

// The features that processor-specific routines may use: the detected ones
// under session_mask, then under the environment mask (a test's override has
// the last word). Never more than the processor has: forcing a feature on
// only undoes a switch-off, since a routine the processor cannot run would
// stop the process.
uint32_t cpu_features_usable(int32_t session_mask);

// Issues emms on x86 when the processor has MMX; does nothing otherwise. It
// follows the processor, not any session's mask: a kit set up under another
// mask may have run MMX members just before.
void cpu_clear_multimedia_state();
