// MMX H.263 loop filter in 16-bit words, four samples along the edge per
// pass: d = (P1 - Q1 + 4 (Q0 - P0)) / 8 toward zero, |d1| = max(0, 2s - |d|)
// - max(0, 2s - 2|d|) by unsigned saturation, d2 = min(|P1 - Q1| / 4,
// |d1| / 2) with the sign of P1 - Q1. Equal to the plain filter for every
// strength of the table.
#include <cstdint>
#include <cstring>

#include "dsp/loop_filters.h"
#include "dsp/x86/dsp_x86.h"

namespace {

// Four columns of the rows p1, p0, q0, q1; s2 holds 2s in every word.
void filter4(uint8_t *p1, uint8_t *p0, uint8_t *q0, uint8_t *q1, const uint64_t *s2) {
    __asm__ volatile(
        "pxor %%mm7, %%mm7\n"
        "movd (%[p1]), %%mm0\n"
        "movd (%[p0]), %%mm1\n"
        "movd (%[q0]), %%mm2\n"
        "movd (%[q1]), %%mm3\n"
        "punpcklbw %%mm7, %%mm0\n"
        "punpcklbw %%mm7, %%mm1\n"
        "punpcklbw %%mm7, %%mm2\n"
        "punpcklbw %%mm7, %%mm3\n"
        "movq %%mm2, %%mm4\n"
        "psubw %%mm1, %%mm4\n"
        "psllw $2, %%mm4\n"
        "movq %%mm0, %%mm5\n"
        "psubw %%mm3, %%mm5\n"  // e = p1 - q1
        "paddw %%mm5, %%mm4\n"
        "movq %%mm4, %%mm6\n"
        "psraw $15, %%mm6\n"  // sign of d
        "pxor %%mm6, %%mm4\n"
        "psubw %%mm6, %%mm4\n"
        "psrlw $3, %%mm4\n"  // |d|
        "movq %[s2], %%mm0\n"
        "psubusw %%mm4, %%mm0\n"
        "paddw %%mm4, %%mm4\n"
        "movq %[s2], %%mm3\n"
        "psubusw %%mm4, %%mm3\n"
        "psubw %%mm3, %%mm0\n"  // |d1|
        "movq %%mm0, %%mm3\n"
        "pxor %%mm6, %%mm3\n"
        "psubw %%mm6, %%mm3\n"  // d1
        "paddw %%mm3, %%mm1\n"
        "psubw %%mm3, %%mm2\n"
        "packuswb %%mm1, %%mm1\n"
        "packuswb %%mm2, %%mm2\n"
        "movd %%mm1, (%[p0])\n"
        "movd %%mm2, (%[q0])\n"
        "movq %%mm5, %%mm6\n"
        "psraw $15, %%mm6\n"
        "pxor %%mm6, %%mm5\n"
        "psubw %%mm6, %%mm5\n"
        "psrlw $2, %%mm5\n"  // |e| / 4
        "psrlw $1, %%mm0\n"  // |d1| / 2
        "movq %%mm5, %%mm4\n"
        "psubusw %%mm0, %%mm4\n"
        "psubw %%mm4, %%mm5\n"  // the smaller
        "pxor %%mm6, %%mm5\n"
        "psubw %%mm6, %%mm5\n"  // d2
        "movd (%[p1]), %%mm0\n"
        "movd (%[q1]), %%mm3\n"
        "punpcklbw %%mm7, %%mm0\n"
        "punpcklbw %%mm7, %%mm3\n"
        "psubw %%mm5, %%mm0\n"
        "paddw %%mm5, %%mm3\n"
        "packuswb %%mm0, %%mm0\n"
        "packuswb %%mm3, %%mm3\n"
        "movd %%mm0, (%[p1])\n"
        "movd %%mm3, (%[q1])\n"
        :
        : [p1] "r"(p1), [p0] "r"(p0), [q0] "r"(q0), [q1] "r"(q1), [s2] "m"(*s2)
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7");
}

uint64_t twice_strength(int qscale) {
    const uint64_t w = 2u * dsp_h263_loop_filter_strength[qscale];
    return w | w << 16 | w << 32 | w << 48;
}

}  // namespace

void dsp_h263_deblock_horizontal_mmx(uint8_t *src, int stride, int qscale) {
    const uint64_t s2 = twice_strength(qscale);
    const ptrdiff_t s = stride;
    for (int half = 0; half < 8; half += 4)
        filter4(src - 2 * s + half, src - s + half, src + half, src + s + half, &s2);
}

// The two columns on each side of the edge in 8 rows, transposed into four
// 8-byte rows through a stack area and back.
void dsp_h263_deblock_vertical_mmx(uint8_t *src, int stride, int qscale) {
    const uint64_t s2 = twice_strength(qscale);
    alignas(8) uint8_t t[4][8];
    const intptr_t st = stride;
    uint8_t *p = src - 2;
    __asm__ volatile(
        "movd (%[p]), %%mm0\n\tmovd (%[p],%[st]), %%mm4\n\tpunpcklbw %%mm4, %%mm0\n\t"
        "lea (%[p],%[st],2), %[p]\n\t"
        "movd (%[p]), %%mm1\n\tmovd (%[p],%[st]), %%mm4\n\tpunpcklbw %%mm4, %%mm1\n\t"
        "lea (%[p],%[st],2), %[p]\n\t"
        "movd (%[p]), %%mm2\n\tmovd (%[p],%[st]), %%mm4\n\tpunpcklbw %%mm4, %%mm2\n\t"
        "lea (%[p],%[st],2), %[p]\n\t"
        "movd (%[p]), %%mm3\n\tmovd (%[p],%[st]), %%mm4\n\tpunpcklbw %%mm4, %%mm3\n\t"
        "movq %%mm0, %%mm4\n\tpunpcklwd %%mm1, %%mm0\n\tpunpckhwd %%mm1, %%mm4\n\t"
        "movq %%mm2, %%mm5\n\tpunpcklwd %%mm3, %%mm2\n\tpunpckhwd %%mm3, %%mm5\n\t"
        "movq %%mm0, %%mm1\n\tpunpckldq %%mm2, %%mm0\n\tpunpckhdq %%mm2, %%mm1\n\t"
        "movq %%mm4, %%mm3\n\tpunpckldq %%mm5, %%mm4\n\tpunpckhdq %%mm5, %%mm3\n\t"
        "movq %%mm0, (%[t])\n\tmovq %%mm1, 8(%[t])\n\tmovq %%mm4, 16(%[t])\n\tmovq %%mm3, 24(%[t])\n\t"
        : [p] "+r"(p)
        : [st] "r"(st), [t] "r"(&t[0][0])
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5");
    for (int half = 0; half < 8; half += 4) filter4(t[0] + half, t[1] + half, t[2] + half, t[3] + half, &s2);
    p = src - 2;
    __asm__ volatile(
        "movq (%[t]), %%mm0\n\tmovq 8(%[t]), %%mm1\n\tmovq 16(%[t]), %%mm2\n\tmovq 24(%[t]), %%mm3\n\t"
        "movq %%mm0, %%mm4\n\tpunpcklbw %%mm1, %%mm0\n\tpunpckhbw %%mm1, %%mm4\n\t"
        "movq %%mm2, %%mm5\n\tpunpcklbw %%mm3, %%mm2\n\tpunpckhbw %%mm3, %%mm5\n\t"
        "movq %%mm0, %%mm1\n\tpunpcklwd %%mm2, %%mm0\n\tpunpckhwd %%mm2, %%mm1\n\t"
        "movq %%mm4, %%mm3\n\tpunpcklwd %%mm5, %%mm4\n\tpunpckhwd %%mm5, %%mm3\n\t"
        "movd %%mm0, (%[p])\n\tpsrlq $32, %%mm0\n\tmovd %%mm0, (%[p],%[st])\n\tlea (%[p],%[st],2), %[p]\n\t"
        "movd %%mm1, (%[p])\n\tpsrlq $32, %%mm1\n\tmovd %%mm1, (%[p],%[st])\n\tlea (%[p],%[st],2), %[p]\n\t"
        "movd %%mm4, (%[p])\n\tpsrlq $32, %%mm4\n\tmovd %%mm4, (%[p],%[st])\n\tlea (%[p],%[st],2), %[p]\n\t"
        "movd %%mm3, (%[p])\n\tpsrlq $32, %%mm3\n\tmovd %%mm3, (%[p],%[st])\n\t"
        : [p] "+r"(p)
        : [st] "r"(st), [t] "r"(&t[0][0])
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5");
}
