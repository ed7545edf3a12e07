/*
 * Detects processor features once and combines them with two masks, one from the caller and one
 * from the environment. The raw cpuid result and the parsed variable sit in function-local
 * statics, so later calls cost no detection and a change to the variable after its first read has
 * no effect. cpu_features_usable joins the two, and the final AND with the detected set bounds the
 * answer.
 */
#include "platform/cpu_features.h"

#include <cerrno>
#include <cstdlib>

#include "util/log.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__i386__) || defined(__x86_64__)
// XCR0: which register states the operating system saves on a switch.
uint64_t read_xcr0() {
    // xgetbv faults as an undefined instruction unless OSXSAVE is set, so detect tests that bit
    // first and && skips this call otherwise.
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

uint32_t detect() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    uint32_t f = 0;
    if (d & bit_MMX) f |= CpuFeature::Mmx;
    // SSE brings the integer MMX extensions with it.
    if (d & bit_SSE) f |= CpuFeature::Sse | CpuFeature::Mmx2;
    if (d & bit_SSE2) f |= CpuFeature::Sse2;
    if (c & bit_SSE3) f |= CpuFeature::Sse3;
    if (c & bit_SSSE3) f |= CpuFeature::Ssse3;
    if (c & bit_SSE4_1) f |= CpuFeature::Sse41;
    if (c & bit_SSE4_2) f |= CpuFeature::Sse42;
    // AVX needs the processor and the operating system (XMM and YMM state saved).
    const bool avx_state = (c & bit_OSXSAVE) && (read_xcr0() & 0x6) == 0x6;
    if ((c & bit_AVX) && avx_state) {
        f |= CpuFeature::Avx;
        unsigned a7, b7, c7, d7;
        // Leaf 7 is asked inside the AVX branch because AVX2 uses the same YMM state.
        if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2)) f |= CpuFeature::Avx2;
    }
    unsigned max_extended = __get_cpuid_max(0x80000000u, nullptr);
    if (max_extended >= 0x80000001u) {
        __get_cpuid(0x80000001u, &a, &b, &c, &d);
        if (d & (1u << 31)) f |= CpuFeature::ThreeDNow;
        if (d & (1u << 30)) f |= CpuFeature::ThreeDNowExt;
        if (d & (1u << 22)) f |= CpuFeature::Mmx2;  // AMD's MMX extensions
    }
    return f;
}
#else
uint32_t detect() { return 0; }
#endif

int32_t read_environment_mask() {
    const char *text = std::getenv("MEDIACONV_CPU_MASK");
    if (!text || !*text) return 0;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (errno || *end || v < INT32_MIN || v > UINT32_MAX) {
        log_message(nullptr, LogLevel::Error, "MEDIACONV_CPU_MASK \"%s\" is not a 32-bit number: ignored\n", text);
        return 0;
    }
    // The accepted range covers signed and unsigned spellings: 0xffffffff becomes -1, while 0xffff
    // stays the positive 65535.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace

uint32_t cpu_features_detected() {
    static const uint32_t features = detect();
    return features;
}

// The sign selects the direction and the low 16 bits the features. Mask -1 gives bits 0xFFFF and
// sets them all; mask 0x10 clears Sse2; features 0x1B under 0x10 become 0x0B.
uint32_t cpu_features_apply_mask(uint32_t features, int32_t mask) {
    const uint32_t bits = static_cast<uint32_t>(mask) & CpuFeature::All;
    if (mask < 0) return features | bits;
    if (mask > 0) return features & ~bits;
    return features;
}

int32_t cpu_features_environment_mask() {
    static const int32_t mask = read_environment_mask();
    return mask;
}

uint32_t cpu_features_usable(int32_t session_mask) {
    const uint32_t detected = cpu_features_detected();
    const uint32_t f =
        cpu_features_apply_mask(cpu_features_apply_mask(detected, session_mask), cpu_features_environment_mask());
    return f & detected;
}

void cpu_clear_multimedia_state() {
#if defined(__i386__) || defined(__x86_64__)
    if (cpu_features_detected() & CpuFeature::Mmx)
        // emms empties the x87 register stack the MMX registers alias.
        __asm__ volatile("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
#endif
}
