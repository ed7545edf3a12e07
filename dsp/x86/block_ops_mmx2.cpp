// MMX2 member of the median prediction residual of the lossless coders.
#include <cstdint>

#include "dsp/x86/dsp_x86.h"

namespace {

inline int median3(int a, int b, int c) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    const int m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

}  // namespace

// Element 0 takes the carried values; groups of 8 from element 1 read the
// left and above-left bytes inside the rows (none before them) and stop at
// the last whole group, so nothing past n is read or written; single
// elements finish the row.
void dsp_subtract_median_prediction_mmx2(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                         int *left_above) {
    if (n <= 0) {
        *left &= 0xFF;
        *left_above &= 0xFF;
        return;
    }
    dst[0] = static_cast<uint8_t>(cur[0] - median3(*left & 0xFF, above[0], ((*left & 0xFF) + above[0] - (*left_above & 0xFF)) & 0xFF));
    int i = 1;
    if (n >= 9) {
        intptr_t groups = (n - 1) / 8;
        const uint8_t *c = cur + 1, *t = above + 1;
        uint8_t *d = dst + 1;
        __asm__ volatile(
            "1:\n"
            "movq -1(%[c]), %%mm0\n"  // l
            "movq (%[t]), %%mm1\n"    // t
            "movq -1(%[t]), %%mm2\n"  // tl
            "movq %%mm0, %%mm3\n"
            "paddb %%mm1, %%mm3\n"
            "psubb %%mm2, %%mm3\n"    // g = l + t - tl
            "movq %%mm0, %%mm4\n"
            "pminub %%mm1, %%mm4\n"   // min(l, t)
            "pmaxub %%mm1, %%mm0\n"   // max(l, t)
            "pminub %%mm3, %%mm0\n"
            "pmaxub %%mm4, %%mm0\n"   // median
            "movq (%[c]), %%mm5\n"
            "psubb %%mm0, %%mm5\n"
            "movq %%mm5, (%[d])\n"
            "add $8, %[c]\n"
            "add $8, %[t]\n"
            "add $8, %[d]\n"
            "dec %[g]\n"
            "jnz 1b\n"
            : [c] "+r"(c), [t] "+r"(t), [d] "+r"(d), [g] "+r"(groups)
            :
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5");
        i = 1 + 8 * ((n - 1) / 8);
    }
    for (; i < n; i++)
        dst[i] = static_cast<uint8_t>(cur[i] - median3(cur[i - 1], above[i], (cur[i - 1] + above[i] - above[i - 1]) & 0xFF));
    *left = cur[n - 1];
    *left_above = above[n - 1];
}
