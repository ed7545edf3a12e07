// MMX compare members: squared differences, vertical gradients, the 8x8
// Hadamard transform of the difference, the coefficient sum and the vector
// squared difference. Shared by the MMX2 file: the Hadamard and coefficient
// sums take the magnitude and fold steps as parameters there.
#include <cstdint>

#include "dsp/compare.h"
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/hadamard_mmx_body.h"

namespace {

alignas(8) const uint64_t bytes_128 = 0x8080808080808080ull;
alignas(8) const uint64_t words_ones = 0x0001000100010001ull;

// |a - b| of 8 bytes at o, squared and pair-summed into mm6 (mm7 zero).
#define SQD8(o)                                                                                          \
    "movq " #o "(%[a]), %%mm0\n\tmovq " #o "(%[b]), %%mm1\n\tmovq %%mm0, %%mm2\n\t"                      \
    "psubusb %%mm1, %%mm0\n\tpsubusb %%mm2, %%mm1\n\tpor %%mm1, %%mm0\n\t"                              \
    "movq %%mm0, %%mm1\n\tpunpcklbw %%mm7, %%mm0\n\tpunpckhbw %%mm7, %%mm1\n\t"                         \
    "pmaddwd %%mm0, %%mm0\n\tpmaddwd %%mm1, %%mm1\n\tpaddd %%mm0, %%mm6\n\tpaddd %%mm1, %%mm6\n\t"

#define FOLD_DWORDS "movq %%mm6, %%mm0\n\tpsrlq $32, %%mm6\n\tpaddd %%mm0, %%mm6\n\tmovd %%mm6, %[sum]\n\t"

template <int W>
int squared_diff(const uint8_t *a, const uint8_t *b, int stride, int h) {
    if (h <= 0) return 0;
    const intptr_t s = stride;
    int sum;
    if constexpr (W == 16)
        __asm__ volatile("pxor %%mm7, %%mm7\n\tpxor %%mm6, %%mm6\n"
                         "1:\n\t" SQD8(0) SQD8(8) "add %[s], %[a]\n\tadd %[s], %[b]\n\tdec %[h]\n\tjnz 1b\n\t" FOLD_DWORDS
                         : [a] "+r"(a), [b] "+r"(b), [h] "+r"(h), [sum] "=r"(sum)
                         : [s] "r"(s)
                         : "memory", "mm0", "mm1", "mm2", "mm6", "mm7");
    else
        __asm__ volatile("pxor %%mm7, %%mm7\n\tpxor %%mm6, %%mm6\n"
                         "1:\n\t" SQD8(0) "add %[s], %[a]\n\tadd %[s], %[b]\n\tdec %[h]\n\tjnz 1b\n\t" FOLD_DWORDS
                         : [a] "+r"(a), [b] "+r"(b), [h] "+r"(h), [sum] "=r"(sum)
                         : [s] "r"(s)
                         : "memory", "mm0", "mm1", "mm2", "mm6", "mm7");
    return sum;
}

// |u - v| of 8 bytes in mm0 (row y) and mm1 (row y + 1), zero-extended and
// added into the word lanes of mm6; mm1 is kept.
#define ABS_STEP                                                                                           \
    "movq %%mm0, %%mm2\n\tpsubusb %%mm1, %%mm0\n\tmovq %%mm1, %%mm3\n\tpsubusb %%mm2, %%mm3\n\tpor %%mm3, %%mm0\n\t" \
    "movq %%mm0, %%mm2\n\tpunpcklbw %%mm7, %%mm0\n\tpunpckhbw %%mm7, %%mm2\n\tpaddw %%mm0, %%mm6\n\tpaddw %%mm2, %%mm6\n\t"
// The word lanes of mm6 widened (pmaddwd by ones) and summed.
#define FOLD_WORDS "pmaddwd %[ones], %%mm6\n\t" FOLD_DWORDS

// Vertical gradients of a, or of the difference a - b read as signed bytes
// (each byte offset by 128), for up to 64 rows: the word lanes gather at
// most 4 x 255 a row.
template <bool Difference>
int vertical_gradients_64(const uint8_t *a, const uint8_t *b, int stride, int h) {
    const intptr_t s = stride;
    const int rows = h - 1;
    int sum, total = 0;
    for (int half = 0; half < 16; half += 8) {
        const uint8_t *pa = a + half, *pb = b + half;
        int n = rows;
        if constexpr (Difference)
            __asm__ volatile(
                "pxor %%mm7, %%mm7\n\tpxor %%mm6, %%mm6\n\tmovq %[c], %%mm5\n\t"
                "movq (%[a]), %%mm1\n\tpsubb (%[b]), %%mm1\n\tpxor %%mm5, %%mm1\n"
                "1:\n\t"
                "add %[s], %[a]\n\tadd %[s], %[b]\n\t"
                "movq %%mm1, %%mm0\n\tmovq (%[a]), %%mm1\n\tpsubb (%[b]), %%mm1\n\tpxor %%mm5, %%mm1\n\t" ABS_STEP
                "dec %[n]\n\tjnz 1b\n\t" FOLD_WORDS
                : [a] "+r"(pa), [b] "+r"(pb), [n] "+r"(n), [sum] "=r"(sum)
                : [s] "r"(s), [c] "m"(bytes_128), [ones] "m"(words_ones)
                : "memory", "mm0", "mm1", "mm2", "mm3", "mm5", "mm6", "mm7");
        else
            __asm__ volatile(
                "pxor %%mm7, %%mm7\n\tpxor %%mm6, %%mm6\n\t"
                "movq (%[a]), %%mm1\n"
                "1:\n\t"
                "add %[s], %[a]\n\t"
                "movq %%mm1, %%mm0\n\tmovq (%[a]), %%mm1\n\t" ABS_STEP "dec %[n]\n\tjnz 1b\n\t" FOLD_WORDS
                : [a] "+r"(pa), [n] "+r"(n), [sum] "=r"(sum)
                : [s] "r"(s), [ones] "m"(words_ones), "r"(pb)
                : "memory", "mm0", "mm1", "mm2", "mm3", "mm6", "mm7");
        total += sum;
    }
    return total;
}

// Taller blocks in pieces of 64 rows that share their boundary row.
template <bool Difference>
int vertical_gradients(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int total = 0;
    while (h > 1) {
        const int rows = h < 64 ? h : 64;
        total += vertical_gradients_64<Difference>(a, b, stride, rows);
        a += (rows - 1) * static_cast<intptr_t>(stride);
        b += (rows - 1) * static_cast<intptr_t>(stride);
        h -= rows - 1;
    }
    return total;
}

}  // namespace

int dsp_compare_squared_diff_16_mmx(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return squared_diff<16>(a, b, stride, h);
}
int dsp_compare_squared_diff_8_mmx(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return squared_diff<8>(a, b, stride, h);
}
int dsp_compare_vertical_abs_16_mmx(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return vertical_gradients<true>(a, b, stride, h);
}
int dsp_compare_vertical_abs_intra_16_mmx(MpegVideoState *, const uint8_t *a, const uint8_t *, int stride, int h) {
    return vertical_gradients<false>(a, a, stride, h);
}

// Eight elements a step from the last group towards the first: b - a in
// wrapping 16 bits, squared and pair-summed; single elements finish a length
// that is not a multiple of 8.
int dsp_vector_squared_diff_mmx(const int8_t *a, const int16_t *b, int n) {
    if (n <= 0) return 0;
    uint32_t sum = 0;
    const int whole = n & ~7;
    if (whole) {
        intptr_t i = whole - 8;
        uint32_t part;
        __asm__ volatile(
            "pxor %%mm6, %%mm6\n"
            "1:\n\t"
            "movq (%[a],%[i]), %%mm0\n\t"
            "movq %%mm0, %%mm1\n\t"
            "punpcklbw %%mm0, %%mm0\n\t"
            "punpckhbw %%mm1, %%mm1\n\t"
            "psraw $8, %%mm0\n\t"
            "psraw $8, %%mm1\n\t"
            "movq (%[b],%[i],2), %%mm2\n\t"
            "movq 8(%[b],%[i],2), %%mm3\n\t"
            "psubw %%mm0, %%mm2\n\t"
            "psubw %%mm1, %%mm3\n\t"
            "pmaddwd %%mm2, %%mm2\n\t"
            "pmaddwd %%mm3, %%mm3\n\t"
            "paddd %%mm2, %%mm6\n\t"
            "paddd %%mm3, %%mm6\n\t"
            "sub $8, %[i]\n\t"
            "jge 1b\n\t"
            "movq %%mm6, %%mm0\n\tpsrlq $32, %%mm6\n\tpaddd %%mm0, %%mm6\n\tmovd %%mm6, %[sum]\n\t"
            : [i] "+r"(i), [sum] "=r"(part)
            : [a] "r"(a), [b] "r"(b)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm6");
        sum = part;
    }
    for (int i = whole; i < n; i++) {
        const int d = a[i] - b[i];
        sum += static_cast<uint32_t>(d * d);
    }
    return static_cast<int>(sum);
}

int dsp_compare_hadamard_8_mmx(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int) {
    return dsp_hadamard_mmx::block<false>(a, b, stride);
}
int dsp_compare_hadamard_16_mmx(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return dsp_hadamard_mmx::blocks16<false>(a, b, stride, h);
}
int dsp_sum_abs_coefficients_mmx(const int16_t block[64]) { return dsp_hadamard_mmx::magnitude_sum<false>(block); }
