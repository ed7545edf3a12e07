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

namespace {

alignas(8) const uint64_t top_byte = 0xFF00000000000000ull;

// Horizontal differences p[x] - p[x + 1] of 8 columns at o as words (lo, hi).
// In the last group the right neighbour of the last column is that column
// itself, so the pair beyond the block contributes 0.
#define TEXTURE_DIFFS(row, lo, hi, t0, t1, LAST)                                                          \
    "movq %c[o](%[" #row "]), %%" #lo "\n\t" LAST(row, lo, t0) "movq %%" #lo ", %%" #hi "\n\tmovq %%" #t0 \
    ", %%" #t1 "\n\tpunpcklbw %%mm7, %%" #lo "\n\tpunpckhbw %%mm7, %%" #hi "\n\tpunpcklbw %%mm7, %%" #t0    \
    "\n\tpunpckhbw %%mm7, %%" #t1 "\n\tpsubw %%" #t0 ", %%" #lo "\n\tpsubw %%" #t1 ", %%" #hi "\n\t"
#define NEXT_INSIDE(row, v, t) "movq 1+%c[o](%[" #row "]), %%" #t "\n\t"
#define NEXT_LAST(row, v, t) \
    "movq %%" #v ", %%" #t "\n\tpsrlq $8, %%" #t "\n\tmovq %%" #v ", %%mm6\n\tpand %[top], %%mm6\n\tpor %%mm6, %%" #t "\n\t"

// Sum over rows y < h - 1 of |d[y][x] - d[y + 1][x]| for the 8 columns at
// offset O, d the horizontal differences; the word lanes gather at most
// 2 x 510 a row, so h up to 64 is exact.
template <int O, bool Last>
int texture_group(const uint8_t *p, int stride, int h) {
    if (h < 2) return 0;
    const intptr_t s = stride;
    int n = h - 1, sum;
    uint64_t acc = 0;
#define TEXTURE_LOOP(LAST)                                                                                    \
    __asm__ volatile("pxor %%mm7, %%mm7\n\t" TEXTURE_DIFFS(p, mm4, mm5, mm0, mm1, LAST) "1:\n\t"              \
                     "add %[s], %[p]\n\t" TEXTURE_DIFFS(p, mm2, mm3, mm0, mm1, LAST)                          \
                     "psubw %%mm2, %%mm4\n\tpsubw %%mm3, %%mm5\n\t"                                           \
                     "movq %%mm4, %%mm0\n\tpsraw $15, %%mm0\n\tpxor %%mm0, %%mm4\n\tpsubw %%mm0, %%mm4\n\t"   \
                     "movq %%mm5, %%mm1\n\tpsraw $15, %%mm1\n\tpxor %%mm1, %%mm5\n\tpsubw %%mm1, %%mm5\n\t"   \
                     "paddw %%mm5, %%mm4\n\tpaddw %[acc], %%mm4\n\tmovq %%mm4, %[acc]\n\t"                     \
                     "movq %%mm2, %%mm4\n\tmovq %%mm3, %%mm5\n\t"                                             \
                     "dec %[n]\n\tjnz 1b\n\t"                                                                 \
                     "movq %[acc], %%mm0\n\tpmaddwd %[ones], %%mm0\n\tmovq %%mm0, %%mm1\n\tpsrlq $32, %%mm1\n\t" \
                     "paddd %%mm1, %%mm0\n\tmovd %%mm0, %[sum]\n\t"                                           \
                     : [p] "+r"(p), [n] "+r"(n), [sum] "=r"(sum), [acc] "+m"(acc)                             \
                     : [s] "r"(s), [o] "i"(O), [top] "m"(top_byte), [ones] "m"(words_ones)                    \
                     : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7")
    if constexpr (Last)
        TEXTURE_LOOP(NEXT_LAST);
    else
        TEXTURE_LOOP(NEXT_INSIDE);
#undef TEXTURE_LOOP
    return sum;
}

template <int W>
int texture(const uint8_t *p, int stride, int h) {
    int total = 0;
    // Pieces of 64 rows sharing their boundary row keep the lanes exact.
    while (h > 1) {
        const int rows = h < 64 ? h : 64;
        if constexpr (W == 16)
            total += texture_group<0, false>(p, stride, rows) + texture_group<8, true>(p, stride, rows);
        else
            total += texture_group<0, true>(p, stride, rows);
        p += (rows - 1) * static_cast<intptr_t>(stride);
        h -= rows - 1;
    }
    return total;
}

template <int W>
int noise_preserving(const uint8_t *a, const uint8_t *b, int stride, int h, int weight) {
    const int e = squared_diff<W>(a, b, stride, h);
    const int t = texture<W>(a, stride, h) - texture<W>(b, stride, h);
    return e + (t < 0 ? -t : t) * weight;
}

}  // namespace

int dsp_compare_noise_preserving_weighted_16_mmx(const uint8_t *a, const uint8_t *b, int stride, int h, int weight) {
    return noise_preserving<16>(a, b, stride, h, weight);
}
int dsp_compare_noise_preserving_weighted_8_mmx(const uint8_t *a, const uint8_t *b, int stride, int h, int weight) {
    return noise_preserving<8>(a, b, stride, h, weight);
}
