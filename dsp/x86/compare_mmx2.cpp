// MMX2 compare members: vertical gradients by the byte sum of absolute
// differences (psadbw), and the Hadamard and coefficient sums with pmaxsw
// magnitudes and pshufw folds.
#include <cstdint>

#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/hadamard_mmx_body.h"

namespace {

alignas(8) const uint64_t bytes_128 = 0x8080808080808080ull;

// Rows read as bytes (or as the difference a - b, each byte offset by 128);
// psadbw sums of 8 bytes gathered in 32-bit lanes: exact for any h.
template <bool Difference>
int vertical_gradients(const uint8_t *a, const uint8_t *b, int stride, int h) {
    if (h < 2) return 0;
    const intptr_t s = stride;
    int n = h - 1;
    int sum;
    if constexpr (Difference)
        __asm__ volatile(
            "pxor %%mm6, %%mm6\n\tmovq %[c], %%mm5\n\t"
            "movq (%[a]), %%mm0\n\tpsubb (%[b]), %%mm0\n\tpxor %%mm5, %%mm0\n\t"
            "movq 8(%[a]), %%mm1\n\tpsubb 8(%[b]), %%mm1\n\tpxor %%mm5, %%mm1\n"
            "1:\n\t"
            "add %[s], %[a]\n\tadd %[s], %[b]\n\t"
            "movq (%[a]), %%mm2\n\tpsubb (%[b]), %%mm2\n\tpxor %%mm5, %%mm2\n\t"
            "movq 8(%[a]), %%mm3\n\tpsubb 8(%[b]), %%mm3\n\tpxor %%mm5, %%mm3\n\t"
            "psadbw %%mm2, %%mm0\n\tpsadbw %%mm3, %%mm1\n\tpaddd %%mm0, %%mm6\n\tpaddd %%mm1, %%mm6\n\t"
            "movq %%mm2, %%mm0\n\tmovq %%mm3, %%mm1\n\t"
            "dec %[n]\n\tjnz 1b\n\t"
            "movd %%mm6, %[sum]\n\t"
            : [a] "+r"(a), [b] "+r"(b), [n] "+r"(n), [sum] "=r"(sum)
            : [s] "r"(s), [c] "m"(bytes_128)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm5", "mm6");
    else {
        // Two rows a pass into two accumulators: the row loaded last is the
        // next pass's upper row, so nothing is copied.
        int pairs = n / 2;
        __asm__ volatile(
            "pxor %%mm6, %%mm6\n\tpxor %%mm7, %%mm7\n\t"
            "movq (%[a]), %%mm0\n\tmovq 8(%[a]), %%mm1\n\t"
            "test %[n], %[n]\n\tjz 2f\n"
            "1:\n\t"
            "movq (%[a],%[s]), %%mm2\n\tmovq 8(%[a],%[s]), %%mm3\n\tlea (%[a],%[s],2), %[a]\n\t"
            "psadbw %%mm2, %%mm0\n\tpsadbw %%mm3, %%mm1\n\tpaddd %%mm1, %%mm0\n\tpaddd %%mm0, %%mm6\n\t"
            "movq (%[a]), %%mm0\n\tmovq 8(%[a]), %%mm1\n\t"
            "psadbw %%mm0, %%mm2\n\tpsadbw %%mm1, %%mm3\n\tpaddd %%mm3, %%mm2\n\tpaddd %%mm2, %%mm7\n\t"
            "dec %[n]\n\tjnz 1b\n"
            "2:\n\t"
            : [a] "+r"(a), [n] "+r"(pairs)
            : [s] "r"(s)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm6", "mm7");
        if (n & 1)
            __asm__ volatile(
                "movq (%[a],%[s]), %%mm2\n\tmovq 8(%[a],%[s]), %%mm3\n\t"
                "psadbw %%mm2, %%mm0\n\tpsadbw %%mm3, %%mm1\n\tpaddd %%mm1, %%mm0\n\tpaddd %%mm0, %%mm6\n\t"
                :
                : [a] "r"(a), [s] "r"(s)
                : "memory", "mm0", "mm1", "mm2", "mm3", "mm6");
        __asm__ volatile("paddd %%mm7, %%mm6\n\tmovd %%mm6, %[sum]\n\t" : [sum] "=r"(sum) : : "mm6");
    }
    return sum;
}

}  // namespace

int dsp_compare_vertical_abs_16_mmx2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return vertical_gradients<true>(a, b, stride, h);
}
int dsp_compare_vertical_abs_intra_16_mmx2(MpegVideoState *, const uint8_t *a, const uint8_t *, int stride, int h) {
    return vertical_gradients<false>(a, a, stride, h);
}
int dsp_compare_hadamard_8_mmx2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int) {
    return dsp_hadamard_mmx::block<true>(a, b, stride);
}
int dsp_compare_hadamard_16_mmx2(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return dsp_hadamard_mmx::blocks16<true>(a, b, stride, h);
}
int dsp_sum_abs_coefficients_mmx2(const int16_t block[64]) { return dsp_hadamard_mmx::magnitude_sum<true>(block); }
