// MMX member of the biased float-to-sample conversion: the plain routine's
// convention (385.0 is silence, one step is 2^-15), read from the bit
// patterns in integer lanes, so it gives the plain samples for every float,
// NaNs and infinities included. Ends with emms.
#include <cstdint>

#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"

namespace {

alignas(8) const uint32_t centre[2] = {0x43C08000u, 0x43C08000u};

}  // namespace

void dsp_biased_floats_to_samples_mmx(int16_t *dst, const float *src, int n) {
    int i = 0;
    if (n >= 4) {
        intptr_t groups = n / 4;
        const float *s = src;
        int16_t *d = dst;
        // Negative floats count as 0 first, so the subtraction never wraps;
        // the pack saturates what lies outside the window.
        __asm__ volatile(
            "movq %[c], %%mm7\n"
            "1:\n"
            "movq (%[s]), %%mm0\n"
            "movq 8(%[s]), %%mm1\n"
            "movq %%mm0, %%mm2\n"
            "movq %%mm1, %%mm3\n"
            "psrad $31, %%mm2\n"
            "psrad $31, %%mm3\n"
            "pandn %%mm0, %%mm2\n"
            "pandn %%mm1, %%mm3\n"
            "psubd %%mm7, %%mm2\n"
            "psubd %%mm7, %%mm3\n"
            "packssdw %%mm3, %%mm2\n"
            "movq %%mm2, (%[d])\n"
            "add $16, %[s]\n"
            "add $8, %[d]\n"
            "dec %[g]\n"
            "jnz 1b\n"
            "emms\n"
            : [s] "+r"(s), [d] "+r"(d), [g] "+r"(groups)
            : [c] "m"(centre)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm7");
        i = n & ~3;
    }
    if (i < n) dsp_biased_floats_to_samples(dst + i, src + i, n - i);
}
