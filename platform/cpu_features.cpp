#include "platform/cpu_features.h"

uint32_t cpu_feature_word = 0;

void cpu_clear_multimedia_state() {
#if defined(__i386__) || defined(__x86_64__)
    if (cpu_feature_word & CpuFeature::Mmx)
        // emms empties the x87 register stack the MMX registers alias.
        __asm__ volatile("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",
                         "st(7)");
#endif
}
