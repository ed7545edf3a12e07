// 3DNow! float-vector members: two floats per register, any n (scalar tails),
// unaligned data; each ends with femms. 3DNow! arithmetic has no denormals,
// infinities or NaNs, so these members equal the plain routines only for
// normal finite values (and the multiply-add rounds twice).
#include <cstdint>

#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"

namespace {

alignas(8) const uint32_t sign_bits[2] = {0x80000000u, 0x80000000u};
alignas(8) const float silence[2] = {385.0f, 385.0f}, step_scale[2] = {32768.0f, 32768.0f};

}  // namespace

void dsp_float_multiply_3dnow(float *dst, const float *src, int n) {
    int i = 0;
    for (; i + 2 <= n; i += 2)
        __asm__ volatile("movq (%0), %%mm0\n\tpfmul (%1), %%mm0\n\tmovq %%mm0, (%0)" ::"r"(dst + i), "r"(src + i)
                         : "memory", "mm0");
    __asm__ volatile("femms");
    for (; i < n; i++) dst[i] *= src[i];
}

void dsp_float_multiply_reversed_3dnow_ext(float *dst, const float *a, const float *b, int n) {
    int i = 0;
    for (; i + 2 <= n; i += 2)
        __asm__ volatile("pswapd (%2), %%mm0\n\tpfmul (%1), %%mm0\n\tmovq %%mm0, (%0)" ::"r"(dst + i), "r"(a + i),
                         "r"(b + n - 2 - i)
                         : "memory", "mm0");
    __asm__ volatile("femms");
    for (; i < n; i++) dst[i] = a[i] * b[n - 1 - i];
}

void dsp_float_multiply_add_3dnow(float *dst, const float *a, const float *b, const float *c, int bias, int n,
                                  int step) {
    if (bias != 0 || (step != 1 && step != 2)) {
        dsp_float_multiply_add(dst, a, b, c, bias, n, step);
        __asm__ volatile("femms");
        return;
    }
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        float lanes[2];
        __asm__ volatile("movq (%1), %%mm0\n\tpfmul (%2), %%mm0\n\tpfadd (%3), %%mm0\n\tmovq %%mm0, (%0)" ::"r"(lanes),
                         "r"(a + i), "r"(b + i), "r"(c + i)
                         : "memory", "mm0");
        dst[i * step] = lanes[0];
        dst[(i + 1) * step] = lanes[1];
    }
    __asm__ volatile("femms");
    for (; i < n; i++) {
        const float p = a[i] * b[i];
        dst[i * step] = p + c[i];
    }
}

void dsp_inverse_channel_coupling_3dnow(float *magnitude, float *angle, int n) {
    int i = 0;
    for (; i + 2 <= n; i += 2)
        __asm__ volatile(
            "pxor %%mm7, %%mm7\n\t"
            "movq (%0), %%mm0\n\t"      // m
            "movq (%1), %%mm1\n\t"      // a
            "movq %%mm0, %%mm2\n\t"
            "pfcmpgt %%mm7, %%mm2\n\t"  // m > 0
            "pand %2, %%mm2\n\t"
            "pxor %%mm1, %%mm2\n\t"     // a'
            "pfcmpgt %%mm7, %%mm1\n\t"  // a > 0
            "movq %%mm0, %%mm3\n\t"
            "pfsub %%mm2, %%mm3\n\t"    // m - a'
            "movq %%mm0, %%mm4\n\t"
            "pfadd %%mm2, %%mm4\n\t"    // m + a'
            "movq %%mm1, %%mm5\n\t"
            "pand %%mm0, %%mm5\n\t"
            "movq %%mm1, %%mm6\n\t"
            "pandn %%mm3, %%mm6\n\t"
            "por %%mm6, %%mm5\n\t"      // magnitude
            "pand %%mm1, %%mm4\n\t"
            "pandn %%mm0, %%mm1\n\t"
            "por %%mm4, %%mm1\n\t"      // angle
            "movq %%mm5, (%0)\n\t"
            "movq %%mm1, (%1)\n\t" ::"r"(magnitude + i),
            "r"(angle + i), "m"(sign_bits)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7");
    __asm__ volatile("femms");
    if (i < n) inverse_channel_coupling_plain(magnitude + i, angle + i, n - i);
}

// (f - 385) * 32768 is a whole number for the floats of the window, so the
// truncating conversion is exact there; outside it the conversion and the
// pack saturate by sign.
void dsp_biased_floats_to_samples_3dnow(int16_t *dst, const float *src, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4)
        __asm__ volatile(
            "movq (%1), %%mm0\n\tmovq 8(%1), %%mm1\n\t"
            "pfsub %2, %%mm0\n\tpfsub %2, %%mm1\n\t"
            "pfmul %3, %%mm0\n\tpfmul %3, %%mm1\n\t"
            "pf2id %%mm0, %%mm0\n\tpf2id %%mm1, %%mm1\n\t"
            "packssdw %%mm1, %%mm0\n\tmovq %%mm0, (%0)" ::"r"(dst + i),
            "r"(src + i), "m"(silence), "m"(step_scale)
            : "memory", "mm0", "mm1");
    __asm__ volatile("femms");
    if (i < n) dsp_biased_floats_to_samples(dst + i, src + i, n - i);
}
