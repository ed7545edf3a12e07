// The 8x8 Hadamard transform of a difference and the saturating magnitude
// sums, shared by the MMX and MMX2 members, which differ only in how a
// magnitude is taken (a sign mask, XOR and subtraction; or the signed
// maximum of x and -x) and how the word lanes are folded (shifts; or word
// shuffles). Sums run in 16-bit lanes with unsigned saturation: a block's
// value is min(S, 65535). Included by the two member files only.
#pragma once

#include <cstdint>

namespace dsp_hadamard_mmx {
namespace {

// x, y -> x + y, y - x, without a spare register.
#define HMX_BF(x, y) "paddw %%" #y ", %%" #x "\n\tpaddw %%" #y ", %%" #y "\n\tpsubw %%" #x ", %%" #y "\n\t"
#define HMX_ROW(r, reg) #r "(%[p])"

// The three butterfly stages down 4 columns of 8 rows (16 bytes apart).
inline void column_pass(int16_t *p) {
    __asm__ volatile(
        "movq 0(%[p]), %%mm0\n\tmovq 16(%[p]), %%mm1\n\tmovq 32(%[p]), %%mm2\n\tmovq 48(%[p]), %%mm3\n\t"
        "movq 64(%[p]), %%mm4\n\tmovq 80(%[p]), %%mm5\n\tmovq 96(%[p]), %%mm6\n\tmovq 112(%[p]), %%mm7\n\t"
        HMX_BF(mm0, mm1) HMX_BF(mm2, mm3) HMX_BF(mm4, mm5) HMX_BF(mm6, mm7)
        HMX_BF(mm0, mm2) HMX_BF(mm1, mm3) HMX_BF(mm4, mm6) HMX_BF(mm5, mm7)
        HMX_BF(mm0, mm4) HMX_BF(mm1, mm5) HMX_BF(mm2, mm6) HMX_BF(mm3, mm7)
        "movq %%mm0, 0(%[p])\n\tmovq %%mm1, 16(%[p])\n\tmovq %%mm2, 32(%[p])\n\tmovq %%mm3, 48(%[p])\n\t"
        "movq %%mm4, 64(%[p])\n\tmovq %%mm5, 80(%[p])\n\tmovq %%mm6, 96(%[p])\n\tmovq %%mm7, 112(%[p])\n\t"
        :
        : [p] "r"(p)
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7");
}

// A 4x4 tile of words (rows 16 bytes apart) transposed from s into d.
inline void transpose4(int16_t *d, const int16_t *s) {
    __asm__ volatile(
        "movq 0(%[s]), %%mm0\n\tmovq 16(%[s]), %%mm1\n\tmovq 32(%[s]), %%mm2\n\tmovq 48(%[s]), %%mm3\n\t"
        "movq %%mm0, %%mm4\n\tpunpcklwd %%mm1, %%mm0\n\tpunpckhwd %%mm1, %%mm4\n\t"  // 00 10 01 11 / 02 12 03 13
        "movq %%mm2, %%mm5\n\tpunpcklwd %%mm3, %%mm2\n\tpunpckhwd %%mm3, %%mm5\n\t"  // 20 30 21 31 / 22 32 23 33
        "movq %%mm0, %%mm1\n\tpunpckldq %%mm2, %%mm0\n\tpunpckhdq %%mm2, %%mm1\n\t"  // 00 10 20 30 / 01 11 21 31
        "movq %%mm4, %%mm3\n\tpunpckldq %%mm5, %%mm4\n\tpunpckhdq %%mm5, %%mm3\n\t"  // 02 12 22 32 / 03 13 23 33
        "movq %%mm0, 0(%[d])\n\tmovq %%mm1, 16(%[d])\n\tmovq %%mm4, 32(%[d])\n\tmovq %%mm3, 48(%[d])\n\t"
        :
        : [d] "r"(d), [s] "r"(s)
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5");
}

// min(sum of |w|, 65535) over 16 groups of 4 words at p. The magnitudes are
// all non-negative, so the saturating sums may run in any order: four
// accumulators (mm4-mm7), the groups unrolled.
#define HMX_MAG_MMX2(o, acc)                                                                              \
    "movq " #o "(%[p]), %%mm0\n\tpxor %%mm1, %%mm1\n\tpsubw %%mm0, %%mm1\n\tpmaxsw %%mm0, %%mm1\n\tpaddusw %%mm1, %%" #acc \
    "\n\t"
#define HMX_MAG_MMX(o, acc)                                                                                \
    "movq " #o "(%[p]), %%mm0\n\tmovq %%mm0, %%mm1\n\tpsraw $15, %%mm1\n\tpxor %%mm1, %%mm0\n\tpsubw %%mm1, %%mm0\n\t" \
    "paddusw %%mm0, %%" #acc "\n\t"
#define HMX_MAG_ALL(M)                                                                                      \
    M(0, mm4) M(8, mm5) M(16, mm6) M(24, mm7) M(32, mm4) M(40, mm5) M(48, mm6) M(56, mm7) M(64, mm4)       \
    M(72, mm5) M(80, mm6) M(88, mm7) M(96, mm4) M(104, mm5) M(112, mm6) M(120, mm7)
#define HMX_MAG_SETUP "pxor %%mm4, %%mm4\n\tpxor %%mm5, %%mm5\n\tpxor %%mm6, %%mm6\n\tpxor %%mm7, %%mm7\n\t"
#define HMX_MAG_JOIN "paddusw %%mm5, %%mm4\n\tpaddusw %%mm7, %%mm6\n\tpaddusw %%mm4, %%mm6\n\t"
template <bool Mmx2>
inline int magnitude_sum(const int16_t *p) {
    uint32_t sum;
    if constexpr (Mmx2)
        __asm__ volatile(
            HMX_MAG_SETUP HMX_MAG_ALL(HMX_MAG_MMX2) HMX_MAG_JOIN
            "pshufw $0x4E, %%mm6, %%mm0\n\tpaddusw %%mm0, %%mm6\n\t"
            "pshufw $0xB1, %%mm6, %%mm0\n\tpaddusw %%mm0, %%mm6\n\t"
            "movd %%mm6, %[sum]\n\t"
            : [sum] "=r"(sum)
            : [p] "r"(p)
            : "memory", "mm0", "mm1", "mm4", "mm5", "mm6", "mm7");
    else
        __asm__ volatile(
            HMX_MAG_SETUP HMX_MAG_ALL(HMX_MAG_MMX) HMX_MAG_JOIN
            "movq %%mm6, %%mm0\n\tpsrlq $32, %%mm0\n\tpaddusw %%mm0, %%mm6\n\t"
            "movq %%mm6, %%mm0\n\tpsrlq $16, %%mm0\n\tpaddusw %%mm0, %%mm6\n\t"
            "movd %%mm6, %[sum]\n\t"
            : [sum] "=r"(sum)
            : [p] "r"(p)
            : "memory", "mm0", "mm1", "mm4", "mm5", "mm6", "mm7");
    return static_cast<int>(sum & 0xFFFF);
}
#undef HMX_MAG_MMX2
#undef HMX_MAG_MMX
#undef HMX_MAG_ALL
#undef HMX_MAG_SETUP
#undef HMX_MAG_JOIN

// The last column pass over both 4-column halves of t, its magnitudes summed
// in the registers instead of stored: mm7 is spilled once per half to serve
// as the magnitudes' temporary. The same saturating sums as magnitude_sum.
#define HMX_MAG2_INPLACE(x) "pxor %%mm7, %%mm7\n\tpsubw %%" #x ", %%mm7\n\tpmaxsw %%mm7, %%" #x "\n\t"
#define HMX_MAG1_INPLACE(x) "movq %%" #x ", %%mm7\n\tpsraw $15, %%mm7\n\tpxor %%mm7, %%" #x "\n\tpsubw %%mm7, %%" #x "\n\t"
#define HMX_LAST_HALF(o, MAG)                                                                                    \
    "movq " #o "(%[p]), %%mm0\n\tmovq 16+" #o "(%[p]), %%mm1\n\tmovq 32+" #o "(%[p]), %%mm2\n\t"                   \
    "movq 48+" #o "(%[p]), %%mm3\n\tmovq 64+" #o "(%[p]), %%mm4\n\tmovq 80+" #o "(%[p]), %%mm5\n\t"                \
    "movq 96+" #o "(%[p]), %%mm6\n\tmovq 112+" #o "(%[p]), %%mm7\n\t"                                           \
    HMX_BF(mm0, mm1) HMX_BF(mm2, mm3) HMX_BF(mm4, mm5) HMX_BF(mm6, mm7)                                          \
    HMX_BF(mm0, mm2) HMX_BF(mm1, mm3) HMX_BF(mm4, mm6) HMX_BF(mm5, mm7)                                          \
    HMX_BF(mm0, mm4) HMX_BF(mm1, mm5) HMX_BF(mm2, mm6) HMX_BF(mm3, mm7)                                          \
    "movq %%mm7, (%[x])\n\t" MAG(mm0) MAG(mm1) MAG(mm2) MAG(mm3) MAG(mm4) MAG(mm5) MAG(mm6)                       \
    "paddusw %%mm1, %%mm0\n\tpaddusw %%mm3, %%mm2\n\tpaddusw %%mm5, %%mm4\n\tpaddusw %%mm2, %%mm0\n\t"           \
    "paddusw %%mm6, %%mm4\n\tpaddusw %%mm4, %%mm0\n\tmovq (%[x]), %%mm1\n\t" MAG(mm1) "paddusw %%mm1, %%mm0\n\t"
template <bool Mmx2>
inline int last_pass_sum(const int16_t *p) {
    alignas(8) uint64_t scratch[2];
    uint32_t sum;
    if constexpr (Mmx2)
        __asm__ volatile(
            HMX_LAST_HALF(0, HMX_MAG2_INPLACE) "movq %%mm0, 8(%[x])\n\t" HMX_LAST_HALF(8, HMX_MAG2_INPLACE)
            "paddusw 8(%[x]), %%mm0\n\t"
            "pshufw $0x4E, %%mm0, %%mm1\n\tpaddusw %%mm1, %%mm0\n\t"
            "pshufw $0xB1, %%mm0, %%mm1\n\tpaddusw %%mm1, %%mm0\n\t"
            "movd %%mm0, %[sum]\n\t"
            : [sum] "=r"(sum)
            : [p] "r"(p), [x] "r"(scratch)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7");
    else
        __asm__ volatile(
            HMX_LAST_HALF(0, HMX_MAG1_INPLACE) "movq %%mm0, 8(%[x])\n\t" HMX_LAST_HALF(8, HMX_MAG1_INPLACE)
            "paddusw 8(%[x]), %%mm0\n\t"
            "movq %%mm0, %%mm1\n\tpsrlq $32, %%mm1\n\tpaddusw %%mm1, %%mm0\n\t"
            "movq %%mm0, %%mm1\n\tpsrlq $16, %%mm1\n\tpaddusw %%mm1, %%mm0\n\t"
            "movd %%mm0, %[sum]\n\t"
            : [sum] "=r"(sum)
            : [p] "r"(p), [x] "r"(scratch)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7");
    return static_cast<int>(sum & 0xFFFF);
}
#undef HMX_MAG2_INPLACE
#undef HMX_MAG1_INPLACE
#undef HMX_LAST_HALF

// The 8x8 block at a and b: differences, column pass, transpose, column
// pass again (the row pass), magnitudes.
template <bool Mmx2>
inline int block(const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) int16_t d[64], t[64];
    const intptr_t s = stride;
    for (int y = 0; y < 8; y++, a += s, b += s)
        __asm__ volatile(
            "pxor %%mm7, %%mm7\n\t"
            "movq (%[a]), %%mm0\n\tmovq (%[b]), %%mm2\n\tmovq %%mm0, %%mm1\n\tmovq %%mm2, %%mm3\n\t"
            "punpcklbw %%mm7, %%mm0\n\tpunpckhbw %%mm7, %%mm1\n\tpunpcklbw %%mm7, %%mm2\n\tpunpckhbw %%mm7, %%mm3\n\t"
            "psubw %%mm2, %%mm0\n\tpsubw %%mm3, %%mm1\n\tmovq %%mm0, (%[d])\n\tmovq %%mm1, 8(%[d])\n\t"
            :
            : [a] "r"(a), [b] "r"(b), [d] "r"(d + 8 * y)
            : "memory", "mm0", "mm1", "mm2", "mm3", "mm7");
    column_pass(d);
    column_pass(d + 4);
    transpose4(t, d);
    transpose4(t + 4, d + 32);
    transpose4(t + 32, d + 4);
    transpose4(t + 36, d + 36);
    return last_pass_sum<Mmx2>(t);
}

template <bool Mmx2>
inline int blocks16(const uint8_t *a, const uint8_t *b, int stride, int h) {
    int score = block<Mmx2>(a, b, stride) + block<Mmx2>(a + 8, b + 8, stride);
    if (h == 16) {
        const intptr_t down = 8 * static_cast<intptr_t>(stride);
        score += block<Mmx2>(a + down, b + down, stride) + block<Mmx2>(a + down + 8, b + down + 8, stride);
    }
    return score;
}

#undef HMX_BF
#undef HMX_ROW

}  // namespace
}  // namespace dsp_hadamard_mmx
