// The body shared by the MMX2 (pavgb) and 3DNow! (pavgusb) half-sample
// members: both byte averages round up, so the members differ only in that
// instruction. Included once by each of the two member files.
#pragma once

#include <cstdint>

#include "dsp/x86/half_pel_x86.h"

// Builds half-sample prediction rows from MMX byte averages: the row macros leave eight finished
// bytes in mm0, optional steps blend them with the destination, and a store writes them.
// HPA_DEFINE turns these pieces into hpa_rows and its exported wrappers, choosing the path by
// width, kind and position at compile time. Rows with fixed operands or a plain vertical average
// run in one assembly loop; the diagonal blend and the vertical truncating store go row by row,
// because their operands change with the row number. No emms is issued, so x87 code must not run
// until one has been.
#define HPA_PUT(o) "movq %%mm0, " #o "(%[d])\n\t"
// The average is (a + b + 1) >> 1 per byte, so 10 and 11 give 11. The neighbour is read at o1 = o
// + 1, which makes a 16-wide row touch 17 source bytes and an 8-wide row 9.
#define HPA_ROW_H(AVG, o, o1) "movq " #o "(%[s]), %%mm0\n\t" AVG " " #o1 "(%[s]), %%mm0\n\t"
#define HPA_ROW_V(AVG, o, o1) "movq " #o "(%[s]), %%mm0\n\t" AVG " " #o "(%[s],%[st]), %%mm0\n\t"
// AVG and o1 are ignored; they are accepted so that this macro has the same shape as the
// interpolating rows and can be swapped for them in a body.
#define HPA_ROW_COPY(AVG, o, o1) "movq " #o "(%[s]), %%mm0\n\t"
// Must follow the row macro, since it averages the finished prediction in mm0 with the old
// destination. Rounding up therefore happens again: source 10 and 11 give 11, and with 4 already
// in the destination the result is (4 + 11 + 1) >> 1 = 8.
#define HPA_WITH_DST(AVG, o) AVG " " #o "(%[d]), %%mm0\n\t"
// Truncating store, approximately: one operand lowered by 1 first.
#define HPA_ROW_H_LOW(AVG, o, o1) \
    "movq " #o "(%[s]), %%mm0\n\tpsubusb %[e0], %%mm0\n\t" AVG " " #o1 "(%[s]), %%mm0\n\t"
// Takes the two source rows through separate pointers so the caller decides which of them is
// lowered; the average itself is symmetric. With 8 in the lo row and 5 in the hi row, 7 and 5
// average to 6, which equals 13 >> 1, where the unlowered average would give 7.
#define HPA_ROW_V_LOW(AVG, o, o1) \
    "movq " #o "(%[lo]), %%mm0\n\tpsubusb %[e0], %%mm0\n\t" AVG " " #o "(%[hi]), %%mm0\n\t"
// Diagonal blend, approximately: two lowered horizontal averages averaged.
#define HPA_ROW_DIAG(AVG, o, o1)                                                           \
    "movq " #o "(%[s]), %%mm0\n\tpsubusb %[e0], %%mm0\n\t" AVG " " #o1 "(%[s]), %%mm0\n\t" \
    "movq " #o "(%[s],%[st]), %%mm1\n\tpsubusb %[e1], %%mm1\n\t" AVG " " #o1 "(%[s],%[st]), %%mm1\n\t" AVG " %%mm1, %%mm0\n\t"

// The bodies below share the signature (o, o1), byte offset and right neighbour, so that the loop
// macros can paste any of them at 0 and again at 8. HPA_AVG is looked up only when a body is
// expanded, so the member file may define it after including this header, but before HPA_DEFINE.
// It has to be a string literal, because it is joined to the neighbouring assembly text.
#define HPA_S1(o, o1) HPA_ROW_H(HPA_AVG, o, o1) HPA_PUT(o)
#define HPA_S2(o, o1) HPA_ROW_V(HPA_AVG, o, o1) HPA_PUT(o)
// Position 0 needs no interpolation: the source bytes are averaged straight into the destination.
#define HPA_B0(o, o1) HPA_ROW_COPY(HPA_AVG, o, o1) HPA_WITH_DST(HPA_AVG, o) HPA_PUT(o)
#define HPA_B1(o, o1) HPA_ROW_H(HPA_AVG, o, o1) HPA_WITH_DST(HPA_AVG, o) HPA_PUT(o)
#define HPA_B2(o, o1) HPA_ROW_V(HPA_AVG, o, o1) HPA_WITH_DST(HPA_AVG, o) HPA_PUT(o)
// Averaging averages rounds up too often: 4, 5 over 4, 4 gives 5 and 4, then 5, while the exact
// (17 + 2) >> 2 is 4. To offset this, hpa_rows points e0 or e1 at the ones for source rows with
// index 2 mod 4. Output row 1 then lowers its lower source row, row 2 its upper one, and rows 0
// and 3 neither. Lowering the upper row in the example gives 4 and 4, hence 4.
#define HPA_B3(o, o1) HPA_ROW_DIAG(HPA_AVG, o, o1) HPA_WITH_DST(HPA_AVG, o) HPA_PUT(o)
// Lowering the left pixel cancels the rounding: 3 and 4 become 2 and 4, whose average is 3, the
// same as 7 >> 1. The subtraction saturates, so a left pixel of 0 stays 0 and the result still
// rounds up when the right one is odd: 0 and 1 give 1, not 0. That is where the store is only
// approximately truncating.
#define HPA_T1(o, o1) HPA_ROW_H_LOW(HPA_AVG, o, o1) HPA_PUT(o)
// hpa_rows sets lo to the odd-numbered source row for each output row: row 0 uses source rows 0
// and 1 with lo at row 1, and row 1 uses rows 1 and 2 with lo still at row 1. Swapping the
// pointers changes which zero pixels escape the lowering, and so the output.
#define HPA_T2(o, o1) HPA_ROW_V_LOW(HPA_AVG, o, o1) HPA_PUT(o)

// One output row per assembly statement, for the bodies whose operands are chosen anew on each
// row: e0 and e1 for the diagonal blend, lo and hi for the vertical truncating store. Every body
// gets the same operand list, whether it uses all of it or not, so the caller must have all these
// names in scope. The pixels are reached only through pointer registers, so the memory clobber is
// what tells the compiler that they are read and written. A body that needs a register beyond mm0
// and mm1 must also extend the clobbers.
#define HPA_ASM(W, BODY)                                                                                         \
    do {                                                                                                         \
        if constexpr (W == 16)                                                                                   \
            __asm__ volatile(BODY(0, 1) BODY(8, 9)                                                               \
                             :                                                                                   \
                             : [d] "r"(dst), [s] "r"(src), [st] "r"(st), [lo] "r"(lo), [hi] "r"(hi),             \
                               [e0] "m"(*e0), [e1] "m"(*e1)                                                      \
                             : "memory", "mm0", "mm1");                                                          \
        else                                                                                                     \
            __asm__ volatile(BODY(0, 1)                                                                          \
                             :                                                                                   \
                             : [d] "r"(dst), [s] "r"(src), [st] "r"(st), [lo] "r"(lo), [hi] "r"(hi),             \
                               [e0] "m"(*e0), [e1] "m"(*e1)                                                      \
                             : "memory", "mm0", "mm1");                                                          \
    } while (0)

// The members whose rows all take the same operands: their rows in one loop,
// two a pass (both halves of a row for 16 wide), an odd last row after it.
#define HPA_STEP "add %[st], %[s]\n\tadd %[st], %[d]\n\t"
// h = 5 gives pairs = 2 and odd = 1: four rows in the loop, then one after it. The test before the
// loop lets h = 1 skip straight to the odd row. A negative h must not get here, since -2 would
// give pairs = -1, pass the zero test and keep looping; hpa_rows returns early for h <= 0. The
// statement advances dst and src itself, so they no longer point at the first row afterwards.
// Numeric labels are used because the text is emitted once per instantiation, where named labels
// would collide.
#define HPA_ROWS_LOOP(W, BODY)                                                                                   \
    do {                                                                                                         \
        intptr_t pairs = h / 2;                                                                                  \
        const intptr_t odd = h & 1;                                                                              \
        const uint64_t *e0 = &dsp_half_pel_byte_average::lowered[1];                                             \
        if constexpr (W == 16)                                                                                   \
            __asm__ volatile("test %[n], %[n]\n\tjz 2f\n1:\n\t" BODY(0, 1) BODY(8, 9) HPA_STEP BODY(0, 1)          \
                                 BODY(8, 9) HPA_STEP "dec %[n]\n\tjnz 1b\n2:\n\ttest %[odd], %[odd]\n\tjz 3f\n\t"       \
                                 BODY(0, 1) BODY(8, 9) "3:\n\t"                                                    \
                             : [d] "+r"(dst), [s] "+r"(src), [n] "+r"(pairs)                                     \
                             : [st] "r"(st), [odd] "r"(odd), [e0] "m"(*e0)                                       \
                             : "memory", "mm0", "mm1");                                                          \
        else                                                                                                     \
            __asm__ volatile("test %[n], %[n]\n\tjz 2f\n1:\n\t" BODY(0, 1) HPA_STEP BODY(0, 1) HPA_STEP                \
                             "dec %[n]\n\tjnz 1b\n2:\n\ttest %[odd], %[odd]\n\tjz 3f\n\t" BODY(0, 1) "3:\n\t"        \
                             : [d] "+r"(dst), [s] "+r"(src), [n] "+r"(pairs)                                     \
                             : [st] "r"(st), [odd] "r"(odd), [e0] "m"(*e0)                                       \
                             : "memory", "mm0", "mm1");                                                          \
    } while (0)

// The vertical members, each source row loaded once: two output rows a pass,
// the upper row consumed by the first average, the middle one by the second,
// the lower one carried in mm0/mm1 into the next pass.
#define HPA_V_OUT(BLEND, lo, hi, W)                                                                                 \
    BLEND(HPA_AVG " (%[d]), %%" #lo "\n\t") "movq %%" #lo ", (%[d])\n\t"                                             \
    W##_HI(BLEND(HPA_AVG " 8(%[d]), %%" #hi "\n\t") "movq %%" #hi ", 8(%[d])\n\t")
// W is passed as the token HPA_W16 or HPA_W8, and W##_HI pastes it into one of these two macros.
// This one keeps the instructions for bytes 8 to 15.
#define HPA_W16_HI(x) x
// Drops the upper-half instructions, so an 8-wide member neither reads nor writes past byte 7.
#define HPA_W8_HI(x)
// Selects the step that averages with the destination before storing. The commas of the
// instruction sit inside string literals, so the text still counts as one macro argument.
#define HPA_IS_BLEND(x) x
#define HPA_NO_BLEND(x)
// On entry to each pass mm0/mm1 hold the source row at s. The next row is loaded into mm2/mm3 and
// averaged into mm0, which destroys mm0 but leaves mm2 intact for the second output row; the row
// after that is then loaded into mm0 and survives into the next pass. For h = 3 the preload reads
// row 0, the single pass reads rows 1 and 2 and writes outputs 0 and 1, and the odd tail reads row
// 3 for output 2. In total h + 1 source rows are read.
#define HPA_VERTICAL(W, BLEND)                                                                                      \
    "movq (%[s]), %%mm0\n\t" W##_HI("movq 8(%[s]), %%mm1\n\t") "test %[n], %[n]\n\tjz 2f\n1:\n\t"                  \
    "movq (%[s],%[st]), %%mm2\n\t" W##_HI("movq 8(%[s],%[st]), %%mm3\n\t") "lea (%[s],%[st],2), %[s]\n\t"          \
    HPA_AVG " %%mm2, %%mm0\n\t" W##_HI(HPA_AVG " %%mm3, %%mm1\n\t") HPA_V_OUT(BLEND, mm0, mm1, W)                   \
    "movq (%[s]), %%mm0\n\t" W##_HI("movq 8(%[s]), %%mm1\n\t") "add %[st], %[d]\n\t"                                \
    HPA_AVG " %%mm0, %%mm2\n\t" W##_HI(HPA_AVG " %%mm1, %%mm3\n\t") HPA_V_OUT(BLEND, mm2, mm3, W)                   \
    "add %[st], %[d]\n\tdec %[n]\n\tjnz 1b\n2:\n\ttest %[odd], %[odd]\n\tjz 3f\n\t"                                 \
    "movq (%[s],%[st]), %%mm2\n\t" W##_HI("movq 8(%[s],%[st]), %%mm3\n\t")                                          \
    HPA_AVG " %%mm2, %%mm0\n\t" W##_HI(HPA_AVG " %%mm3, %%mm1\n\t") HPA_V_OUT(BLEND, mm0, mm1, W) "3:\n\t"
// W is the number 16 or 8 here and picks the matching token for HPA_VERTICAL. The carried row
// lives in registers across output rows, so the whole block has to stay a single assembly
// statement; mm2 and mm3 join the clobbers for the middle row. Both store and blend round up, so
// no lowering constant is passed.
#define HPA_VERTICAL_LOOP(W, BLEND)                                                                                 \
    do {                                                                                                            \
        intptr_t pairs = h / 2;                                                                                     \
        const intptr_t odd = h & 1;                                                                                 \
        if constexpr (W == 16)                                                                                      \
            __asm__ volatile(HPA_VERTICAL(HPA_W16, BLEND)                                                           \
                             : [d] "+r"(dst), [s] "+r"(src), [n] "+r"(pairs)                                        \
                             : [st] "r"(st), [odd] "r"(odd)                                                         \
                             : "memory", "mm0", "mm1", "mm2", "mm3");                                               \
        else                                                                                                        \
            __asm__ volatile(HPA_VERTICAL(HPA_W8, BLEND)                                                            \
                             : [d] "+r"(dst), [s] "+r"(src), [n] "+r"(pairs)                                        \
                             : [st] "r"(st), [odd] "r"(odd)                                                         \
                             : "memory", "mm0", "mm1", "mm2", "mm3");                                               \
    } while (0)

namespace dsp_half_pel_byte_average {

// Indexed by a condition: entry 0 makes the saturating subtraction do nothing, entry 1 takes 1
// from each of the eight bytes. The diagonal blend can thus switch lowering on and off per row
// without a branch or a second body. Being inline, the array is one object even though both member
// files include this header.
alignas(8) inline const uint64_t lowered[2] = {0, 0x0101010101010101ull};

}  // namespace dsp_half_pel_byte_average

// Kind 0 store, 1 blend, 2 approximate truncating store; positions as in the tables.
#define HPA_DEFINE(SUFFIX)                                                                                    \
    namespace {                                                                                                    \
    template <int W, int Kind, int P>                                                                              \
    void hpa_rows(uint8_t *dst, const uint8_t *src, int stride, int h) {                                           \
        using dsp_half_pel_byte_average::lowered;                                                                  \
        const intptr_t st = stride;                                                                                \
        if (h <= 0) return;                                                                                        \
        if constexpr ((Kind == 0 && (P == 1 || P == 2)) || (Kind == 1 && P <= 2) || (Kind == 2 && P == 1)) {       \
            if constexpr (Kind == 0 && P == 1) HPA_ROWS_LOOP(W, HPA_S1);                                           \
            if constexpr (Kind == 0 && P == 2) HPA_VERTICAL_LOOP(W, HPA_NO_BLEND);                                 \
            if constexpr (Kind == 1 && P == 0) HPA_ROWS_LOOP(W, HPA_B0);                                           \
            if constexpr (Kind == 1 && P == 1) HPA_ROWS_LOOP(W, HPA_B1);                                           \
            if constexpr (Kind == 1 && P == 2) HPA_VERTICAL_LOOP(W, HPA_IS_BLEND);                                 \
            if constexpr (Kind == 2 && P == 1) HPA_ROWS_LOOP(W, HPA_T1);                                           \
            return;                                                                                                \
        }                                                                                                          \
        for (int y = 0; y < h; y++, dst += stride, src += stride) {                                                \
            const uint8_t *lo = src, *hi = src;                                                                    \
            const uint64_t *e0 = &lowered[1], *e1 = &lowered[1];                                                   \
            if constexpr (Kind == 0 && P == 1) {                                                                   \
                HPA_ASM(W, HPA_S1);                                                 \
            } else if constexpr (Kind == 0 && P == 2) {                                                            \
                HPA_ASM(W, HPA_S2);                                                                                \
            } else if constexpr (Kind == 1 && P == 0) {                                                            \
                HPA_ASM(W, HPA_B0);                                                                                \
            } else if constexpr (Kind == 1 && P == 1) {                                                            \
                HPA_ASM(W, HPA_B1);                                                                                \
            } else if constexpr (Kind == 1 && P == 2) {                                                            \
                HPA_ASM(W, HPA_B2);                                                                                \
            } else if constexpr (Kind == 1 && P == 3) {                                                            \
                /* source rows whose index is 2 mod 4 are lowered */                                               \
                e0 = &lowered[(y & 3) == 2];                                                                       \
                e1 = &lowered[((y + 1) & 3) == 2];                                                                 \
                HPA_ASM(W, HPA_B3);                                                                                \
            } else if constexpr (Kind == 2 && P == 1) {                                                            \
                HPA_ASM(W, HPA_T1);                                                                                \
            } else if constexpr (Kind == 2 && P == 2) {                                                            \
                /* the odd-numbered source row of each pair is lowered */                                          \
                lo = (y & 1) ? src : src + stride;                                                                 \
                hi = (y & 1) ? src + stride : src;                                                                 \
                HPA_ASM(W, HPA_T2);                                                                                \
            }                                                                                                      \
        }                                                                                                          \
    }                                                                                                              \
    }                                                                                                              \
    template <int W, int P>                                                                                        \
    void dsp_half_pel_store_##SUFFIX(uint8_t *dst, const uint8_t *src, int stride, int h) {                        \
        hpa_rows<W, 0, P>(dst, src, stride, h);                                                                    \
    }                                                                                                              \
    template <int W, int P>                                                                                        \
    void dsp_half_pel_blend_##SUFFIX(uint8_t *dst, const uint8_t *src, int stride, int h) {                        \
        hpa_rows<W, 1, P>(dst, src, stride, h);                                                                    \
    }                                                                                                              \
    template <int W, int P>                                                                                        \
    void dsp_half_pel_store_truncating_##SUFFIX(uint8_t *dst, const uint8_t *src, int stride, int h) {             \
        hpa_rows<W, 2, P>(dst, src, stride, h);                                                                    \
    }                                                                                                              \
    template void dsp_half_pel_store_##SUFFIX<16, 1>(uint8_t *, const uint8_t *, int, int);                        \
    template void dsp_half_pel_store_##SUFFIX<16, 2>(uint8_t *, const uint8_t *, int, int);                        \
    template void dsp_half_pel_store_##SUFFIX<8, 1>(uint8_t *, const uint8_t *, int, int);                         \
    template void dsp_half_pel_store_##SUFFIX<8, 2>(uint8_t *, const uint8_t *, int, int);                         \
    template void dsp_half_pel_blend_##SUFFIX<16, 0>(uint8_t *, const uint8_t *, int, int);                        \
    template void dsp_half_pel_blend_##SUFFIX<16, 1>(uint8_t *, const uint8_t *, int, int);                        \
    template void dsp_half_pel_blend_##SUFFIX<16, 2>(uint8_t *, const uint8_t *, int, int);                        \
    template void dsp_half_pel_blend_##SUFFIX<16, 3>(uint8_t *, const uint8_t *, int, int);                        \
    template void dsp_half_pel_blend_##SUFFIX<8, 0>(uint8_t *, const uint8_t *, int, int);                         \
    template void dsp_half_pel_blend_##SUFFIX<8, 1>(uint8_t *, const uint8_t *, int, int);                         \
    template void dsp_half_pel_blend_##SUFFIX<8, 2>(uint8_t *, const uint8_t *, int, int);                         \
    template void dsp_half_pel_blend_##SUFFIX<8, 3>(uint8_t *, const uint8_t *, int, int);                         \
    template void dsp_half_pel_store_truncating_##SUFFIX<16, 1>(uint8_t *, const uint8_t *, int, int);             \
    template void dsp_half_pel_store_truncating_##SUFFIX<16, 2>(uint8_t *, const uint8_t *, int, int);             \
    template void dsp_half_pel_store_truncating_##SUFFIX<8, 1>(uint8_t *, const uint8_t *, int, int);              \
    template void dsp_half_pel_store_truncating_##SUFFIX<8, 2>(uint8_t *, const uint8_t *, int, int);
