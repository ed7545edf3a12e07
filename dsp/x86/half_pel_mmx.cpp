// MMX half-sample members. Averages of packed bytes: rounding
// (a | b) - (((a ^ b) & 0xFE) >> 1), truncating (a & b) + (((a ^ b) & 0xFE) >> 1),
// the 0xFE mask (mm6) keeping the 64-bit shift from carrying between bytes.
// The diagonal works in 16-bit words. Any h >= 0; no alignment needed.
#include <cstdint>

#include "dsp/x86/half_pel_x86.h"

namespace {

// Rounding / truncating average of a and b into t; a is destroyed.
#define RND(a, b, t)                                                                                     \
    "movq %%" #a ", %%" #t "\n\tpor %%" #b ", %%" #t "\n\tpxor %%" #b ", %%" #a "\n\tpand %%mm6, %%" #a \
    "\n\tpsrlq $1, %%" #a "\n\tpsubb %%" #a ", %%" #t "\n\t"
#define TRN(a, b, t)                                                                                      \
    "movq %%" #a ", %%" #t "\n\tpand %%" #b ", %%" #t "\n\tpxor %%" #b ", %%" #a "\n\tpand %%mm6, %%" #a \
    "\n\tpsrlq $1, %%" #a "\n\tpaddb %%" #a ", %%" #t "\n\t"
#define MASK "pcmpeqd %%mm6, %%mm6\n\tpaddb %%mm6, %%mm6\n\t"

// One output row of 8 samples at byte offset o (o1 = o + 1): the
// interpolation in mm2, then stored or blended into dst.
#define LOAD_H(o, o1) "movq " #o "(%[s]), %%mm0\n\tmovq " #o1 "(%[s]), %%mm1\n\t"
#define LOAD_V(o, o1) "movq " #o "(%[s]), %%mm0\n\tmovq " #o "(%[s],%[st]), %%mm1\n\t"
#define PUT(o) "movq %%mm2, " #o "(%[d])\n\t"
#define BLEND(o) "movq " #o "(%[d]), %%mm3\n\t" RND(mm2, mm3, mm4) "movq %%mm4, " #o "(%[d])\n\t"

#define COPY_ROW(o, o1) "movq " #o "(%[s]), %%mm2\n\t" PUT(o)
#define COPY_BLEND_ROW(o, o1) "movq " #o "(%[s]), %%mm2\n\t" BLEND(o)
#define H_RND_ROW(o, o1) LOAD_H(o, o1) RND(mm0, mm1, mm2) PUT(o)
#define H_TRN_ROW(o, o1) LOAD_H(o, o1) TRN(mm0, mm1, mm2) PUT(o)
#define H_RND_BLEND_ROW(o, o1) LOAD_H(o, o1) RND(mm0, mm1, mm2) BLEND(o)
#define H_TRN_BLEND_ROW(o, o1) LOAD_H(o, o1) TRN(mm0, mm1, mm2) BLEND(o)
#define V_RND_ROW(o, o1) LOAD_V(o, o1) RND(mm0, mm1, mm2) PUT(o)
#define V_TRN_ROW(o, o1) LOAD_V(o, o1) TRN(mm0, mm1, mm2) PUT(o)
#define V_RND_BLEND_ROW(o, o1) LOAD_V(o, o1) RND(mm0, mm1, mm2) BLEND(o)
#define V_TRN_BLEND_ROW(o, o1) LOAD_V(o, o1) TRN(mm0, mm1, mm2) BLEND(o)

// Diagonal: the words of s[x] + s[x+1] of this row and the next, plus the
// rounding words (mm5), shifted by 2; mm7 holds zero. Low half in mm0, high
// half in mm2.
#define DIAG_SUMS(o, o1)                                                                                    \
    "movq " #o "(%[s]), %%mm0\n\tmovq " #o1 "(%[s]), %%mm1\n\t"                                             \
    "movq %%mm0, %%mm2\n\tmovq %%mm1, %%mm3\n\t"                                                            \
    "punpcklbw %%mm7, %%mm0\n\tpunpcklbw %%mm7, %%mm1\n\tpunpckhbw %%mm7, %%mm2\n\tpunpckhbw %%mm7, %%mm3\n\t" \
    "paddw %%mm1, %%mm0\n\tpaddw %%mm3, %%mm2\n\t"                                                          \
    "movq " #o "(%[s],%[st]), %%mm1\n\tmovq " #o1 "(%[s],%[st]), %%mm4\n\t"                                 \
    "movq %%mm1, %%mm3\n\tmovq %%mm4, %%mm6\n\t"                                                            \
    "punpcklbw %%mm7, %%mm1\n\tpunpcklbw %%mm7, %%mm4\n\tpunpckhbw %%mm7, %%mm3\n\tpunpckhbw %%mm7, %%mm6\n\t" \
    "paddw %%mm4, %%mm1\n\tpaddw %%mm6, %%mm3\n\t"                                                          \
    "paddw %%mm1, %%mm0\n\tpaddw %%mm3, %%mm2\n\t"                                                          \
    "paddw %%mm5, %%mm0\n\tpaddw %%mm5, %%mm2\n\t"                                                          \
    "psrlw $2, %%mm0\n\tpsrlw $2, %%mm2\n\t"
#define DIAG_ROW(o, o1) DIAG_SUMS(o, o1) "packuswb %%mm2, %%mm0\n\tmovq %%mm0, " #o "(%[d])\n\t"
// (d + p + 1) >> 1 in words.
#define DIAG_BLEND_ROW(o, o1)                                                                                \
    DIAG_SUMS(o, o1)                                                                                         \
    "movq " #o "(%[d]), %%mm1\n\tmovq %%mm1, %%mm3\n\tpunpcklbw %%mm7, %%mm1\n\tpunpckhbw %%mm7, %%mm3\n\t" \
    "paddw %%mm1, %%mm0\n\tpaddw %%mm3, %%mm2\n\t"                                                           \
    "pcmpeqw %%mm4, %%mm4\n\tpsrlw $15, %%mm4\n\tpaddw %%mm4, %%mm0\n\tpaddw %%mm4, %%mm2\n\t"              \
    "psrlw $1, %%mm0\n\tpsrlw $1, %%mm2\n\tpackuswb %%mm2, %%mm0\n\tmovq %%mm0, " #o "(%[d])\n\t"

#define CLOBBERS "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7"

// Rows of W samples (both 8-byte halves of a row for 16 wide), two rows a
// pass in one loop, the set-up done once; an odd last row on its own.
#define ROW_STEP "add %[st], %[s]\n\tadd %[st], %[d]\n\t"
#define ROWS(W, SETUP, ROW)                                                                                      \
    do {                                                                                                         \
        const intptr_t st = stride;                                                                              \
        if (h <= 0) break;                                                                                       \
        intptr_t pairs = h / 2;                                                                                  \
        if constexpr (W == 16)                                                                                   \
            __asm__ volatile(SETUP "test %[n], %[n]\n\tjz 2f\n1:\n\t" ROW(0, 1) ROW(8, 9) ROW_STEP ROW(0, 1)       \
                                 ROW(8, 9) ROW_STEP "dec %[n]\n\tjnz 1b\n2:\n\t"                                   \
                             : [d] "+r"(dst), [s] "+r"(src), [n] "+r"(pairs)                                     \
                             : [st] "r"(st), [r] "m"(rounding)                                                   \
                             : CLOBBERS);                                                                        \
        else                                                                                                     \
            __asm__ volatile(SETUP "test %[n], %[n]\n\tjz 2f\n1:\n\t" ROW(0, 1) ROW_STEP ROW(0, 1) ROW_STEP         \
                                 "dec %[n]\n\tjnz 1b\n2:\n\t"                                                      \
                             : [d] "+r"(dst), [s] "+r"(src), [n] "+r"(pairs)                                     \
                             : [st] "r"(st), [r] "m"(rounding)                                                   \
                             : CLOBBERS);                                                                        \
        if (h & 1) {                                                                                             \
            if constexpr (W == 16)                                                                               \
                __asm__ volatile(SETUP ROW(0, 1) ROW(8, 9)                                                       \
                                 :                                                                               \
                                 : [d] "r"(dst), [s] "r"(src), [st] "r"(st), [r] "m"(rounding)                   \
                                 : CLOBBERS);                                                                    \
            else                                                                                                 \
                __asm__ volatile(SETUP ROW(0, 1)                                                                 \
                                 :                                                                               \
                                 : [d] "r"(dst), [s] "r"(src), [st] "r"(st), [r] "m"(rounding)                   \
                                 : CLOBBERS);                                                                    \
        }                                                                                                        \
    } while (0)

#define DIAG_SETUP "pxor %%mm7, %%mm7\n\tmovq %[r], %%mm5\n\t"

alignas(8) const uint64_t words_2 = 0x0002000200020002ull, words_1 = 0x0001000100010001ull,
                          bytes_fe = 0xFEFEFEFEFEFEFEFEull, high_bytes = 0xFF00FF00FF00FF00ull;

// Strips of 8 columns for the vertical and diagonal positions: a whole loop
// in one block, each source row loaded (and, for the diagonal, split and
// summed) once and carried into the next output row. 16-wide members run
// two strips.
// The vertical strip runs two output rows a pass: the upper row is consumed
// by its average and the lower one carried, so one copy serves two rows; an
// odd last row follows the loop.
#define VSTRIP_OUT(t, o) "movq %%" #t ", " #o "(%[d])\n\t"
#define VSTRIP_BLEND_OUT(t, o) "movq " #o "(%[d]), %%mm4\n\t" RND(t, mm4, mm5) "movq %%mm5, " #o "(%[d])\n\t"
#define VSTRIP_BODY(AV, OUT)                                                                                  \
    "pcmpeqd %%mm6, %%mm6\n\tpaddb %%mm6, %%mm6\n\tmovq (%[s]), %%mm0\n\ttest %[h], %[h]\n\tjz 2f\n1:\n\t"   \
    "movq (%[s],%[st]), %%mm1\n\tlea (%[s],%[st],2), %[s]\n\tmovq (%[s]), %%mm2\n\t" AV(mm0, mm1, mm3)          \
    OUT(mm3, 0) AV(mm1, mm2, mm7) "add %[st], %[d]\n\t" OUT(mm7, 0) "add %[st], %[d]\n\tmovq %%mm2, %%mm0\n\t"   \
    "dec %[h]\n\tjnz 1b\n2:\n\ttest %[odd], %[odd]\n\tjz 3f\n\tmovq (%[s],%[st]), %%mm1\n\t" AV(mm0, mm1, mm3) \
    OUT(mm3, 0) "3:\n\t"
#define VSTRIP_STORE(AV) VSTRIP_BODY(AV, VSTRIP_OUT)
#define VSTRIP_BLEND(AV) VSTRIP_BODY(AV, VSTRIP_BLEND_OUT)

// The diagonal strip sums in words split by column parity rather than
// widened by unpacking: with a the row at s and b the row at s + 1, a & 0xFF
// and b & 0xFF are the even and odd columns and b >> 8 the even ones from
// column 2, so the pair sums of the even outputs are (a & 0xFF) + (b & 0xFF)
// (in ev) and those of the odd ones (b & 0xFF) + (b >> 8) (in od): two loads
// and one shift a row where unpacking took four loads and four shuffles,
// which share two pipes with the shifts on current processors. The rounding
// rides on every other row's sums (mm7), so each output's two rows add it
// once. The even outputs end in the low bytes (>> 2), the odd ones in the
// high bytes (<< 6, masked).
#define DSTRIP_SUMS(ev, od, RND)                                                                            \
    "movq (%[s]), %%" #ev "\n\tmovq 1(%[s]), %%" #od "\n\tmovq %%" #od ", %%mm4\n\tpand %%mm6, %%" #ev       \
    "\n\tpand %%mm6, %%" #od "\n\tpsrlw $8, %%mm4\n\t" RND(od) "paddw %%" #od ", %%" #ev "\n\tpaddw %%mm4, %%" \
    #od "\n\t"
#define DSTRIP_RND(od) "paddw %%mm7, %%" #od "\n\t"
#define DSTRIP_NO_RND(od)
// Two output rows a pass with the row sums in alternating registers (mm0/mm1
// with the rounding, mm2/mm3 without): each output row is formed in the
// upper row's registers, which the row after next refills, so nothing is
// copied to carry a row; an odd last row follows the loop.
#define DSTRIP_ROW(ev0, od0, ev1, od1, RND, OUT)                                                           \
    "add %[st], %[s]\n\t" DSTRIP_SUMS(ev1, od1, RND) "paddw %%" #ev1 ", %%" #ev0 "\n\tpaddw %%" #od1         \
    ", %%" #od0 "\n\tpsrlw $2, %%" #ev0 "\n\tpsllw $6, %%" #od0 "\n\tpand %[hi], %%" #od0 "\n\tpor %%" #od0 \
    ", %%" #ev0 "\n\t" OUT(ev0) "add %[st], %[d]\n\t"
#define DSTRIP_BODY(OUT)                                                                                \
    "pcmpeqw %%mm6, %%mm6\n\tpsrlw $8, %%mm6\n\tmovq %[r], %%mm7\n\t" DSTRIP_SUMS(mm0, mm1, DSTRIP_RND) \
    "test %[h], %[h]\n\tjz 2f\n1:\n\t" DSTRIP_ROW(mm0, mm1, mm2, mm3, DSTRIP_NO_RND, OUT)                \
    DSTRIP_ROW(mm2, mm3, mm0, mm1, DSTRIP_RND, OUT) "dec %[h]\n\tjnz 1b\n2:\n\ttest %[odd], %[odd]\n\t"  \
    "jz 3f\n\t" DSTRIP_ROW(mm0, mm1, mm2, mm3, DSTRIP_NO_RND, OUT) "3:\n\t"
#define DSTRIP_PUT(v) "movq %%" #v ", (%[d])\n\t"
// The rounding byte average with dst (mm5 free), the 0xFE mask from memory.
#define DSTRIP_BLEND_PUT(v)                                                                         \
    "movq (%[d]), %%mm5\n\tpxor %%" #v ", %%mm5\n\tpor (%[d]), %%" #v "\n\tpand %[fe], %%mm5\n\t"  \
    "psrlq $1, %%mm5\n\tpsubb %%mm5, %%" #v "\n\tmovq %%" #v ", (%[d])\n\t"
#define DSTRIP_STORE DSTRIP_BODY(DSTRIP_PUT)
#define DSTRIP_BLEND DSTRIP_BODY(DSTRIP_BLEND_PUT)

// Kind: 0 store, 1 truncating store, 2 blend, 3 truncating blend.
template <int Kind, bool Diagonal>
void strip(uint8_t *dst, const uint8_t *src, intptr_t st, int h) {
    if (h <= 0) return;
    const uint64_t rounding = (Kind & 1) ? words_1 : words_2;
    if constexpr (!Diagonal) {
        intptr_t pairs = h / 2, odd = h & 1;
#define VSTRIP_ASM(BODY)                                                               \
    __asm__ volatile(BODY                                                              \
                     : [d] "+r"(dst), [s] "+r"(src), [h] "+r"(pairs)                   \
                     : [st] "r"(st), [odd] "r"(odd)                                    \
                     : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7")
        if constexpr (Kind == 0) VSTRIP_ASM(VSTRIP_STORE(RND));
        if constexpr (Kind == 1) VSTRIP_ASM(VSTRIP_STORE(TRN));
        if constexpr (Kind == 2) VSTRIP_ASM(VSTRIP_BLEND(RND));
        if constexpr (Kind == 3) VSTRIP_ASM(VSTRIP_BLEND(TRN));
#undef VSTRIP_ASM
        return;
    }

    intptr_t pairs = h / 2, odd = h & 1;
#define DSTRIP_ASM(BODY)                                                                    \
    __asm__ volatile(BODY                                                                   \
                     : [d] "+r"(dst), [s] "+r"(src), [h] "+r"(pairs)                        \
                     : [st] "r"(st), [odd] "r"(odd), [r] "m"(rounding), [fe] "m"(bytes_fe), \
                       [hi] "m"(high_bytes)                                                 \
                     : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7")
    if constexpr (Kind <= 1) DSTRIP_ASM(DSTRIP_STORE);
    if constexpr (Kind >= 2) DSTRIP_ASM(DSTRIP_BLEND);
#undef DSTRIP_ASM
}

template <int W, int Kind, bool Diagonal>
void strips(uint8_t *dst, const uint8_t *src, int stride, int h) {
    strip<Kind, Diagonal>(dst, src, stride, h);
    if constexpr (W == 16) strip<Kind, Diagonal>(dst + 8, src + 8, stride, h);
}

}  // namespace

template <int W, int P>
void dsp_half_pel_store_mmx(uint8_t *dst, const uint8_t *src, int stride, int h) {
    const uint64_t rounding = words_2;
    if constexpr (P == 0) ROWS(W, "", COPY_ROW);
    if constexpr (P == 1) ROWS(W, MASK, H_RND_ROW);
    if constexpr (P == 2) strips<W, 0, false>(dst, src, stride, h);
    if constexpr (P == 3) strips<W, 0, true>(dst, src, stride, h);
}

template <int W, int P>
void dsp_half_pel_store_truncating_mmx(uint8_t *dst, const uint8_t *src, int stride, int h) {
    const uint64_t rounding = words_1;
    if constexpr (P == 0) ROWS(W, "", COPY_ROW);
    if constexpr (P == 1) ROWS(W, MASK, H_TRN_ROW);
    if constexpr (P == 2) strips<W, 1, false>(dst, src, stride, h);
    if constexpr (P == 3) strips<W, 1, true>(dst, src, stride, h);
}

template <int W, int P>
void dsp_half_pel_blend_mmx(uint8_t *dst, const uint8_t *src, int stride, int h) {
    const uint64_t rounding = words_2;
    if constexpr (P == 0) ROWS(W, MASK, COPY_BLEND_ROW);
    if constexpr (P == 1) ROWS(W, MASK, H_RND_BLEND_ROW);
    if constexpr (P == 2) strips<W, 2, false>(dst, src, stride, h);
    if constexpr (P == 3) strips<W, 2, true>(dst, src, stride, h);
}

template <int W, int P>
void dsp_half_pel_blend_truncating_mmx(uint8_t *dst, const uint8_t *src, int stride, int h) {
    const uint64_t rounding = words_1;
    if constexpr (P == 0) ROWS(W, MASK, COPY_BLEND_ROW);
    if constexpr (P == 1) ROWS(W, MASK, H_TRN_BLEND_ROW);
    if constexpr (P == 2) strips<W, 3, false>(dst, src, stride, h);
    if constexpr (P == 3) strips<W, 3, true>(dst, src, stride, h);
}

DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_store_mmx)
DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_store_truncating_mmx)
DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_blend_mmx)
DSP_HALF_PEL_INSTANTIATE(dsp_half_pel_blend_truncating_mmx)
