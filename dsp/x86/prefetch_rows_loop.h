// The body of the prefetch members, for the hint instruction INSN: the
// callers' four and two rows straight away, other counts four rows a pass at
// fixed offsets from one pointer (no per-row count or multiply), the last
// h % 4 rows after. h <= 0 does nothing.
#pragma once

#include <cstdint>

// Hints the cache for h rows lying stride bytes apart from mem on. INSN must be a string literal,
// since it is pasted into the assembly text. h is evaluated several times, so pass an expression
// without side effects. The stride is widened to intptr_t, so negative strides address correctly.
// With h = 7, quads is 1: the loop hints rows 0 to 3, lea moves at four rows on, and the tail
// hints rows 4 to 6. The loop tests its count only after a pass, so quads = 0 would step to -1 and
// keep going without the guard.
#define DSP_PREFETCH_ROWS(INSN, mem, stride, h)                                                             \
    do {                                                                                                    \
        const uint8_t *at = (mem);                                                                          \
        const intptr_t s = (stride), s3 = 3 * s;                                                            \
        if ((h) == 4) {                                                                                     \
            __asm__ volatile(INSN " (%0)\n\t" INSN " (%0,%1)\n\t" INSN " (%0,%1,2)\n\t" INSN " (%0,%2)"         \
                             ::"r"(at), "r"(s), "r"(s3));                                                   \
            break;                                                                                          \
        }                                                                                                   \
        if ((h) == 2) {                                                                                     \
            __asm__ volatile(INSN " (%0)\n\t" INSN " (%0,%1)" ::"r"(at), "r"(s));                            \
            break;                                                                                          \
        }                                                                                                   \
        if ((h) <= 0) break;                                                                                \
        intptr_t quads = (h) >> 2;                                                                          \
        if (quads)                                                                                          \
            __asm__ volatile("1:\n\t" INSN " (%0)\n\t" INSN " (%0,%2)\n\t" INSN " (%0,%2,2)\n\t" INSN          \
                             " (%0,%3)\n\tlea (%0,%2,4), %0\n\tdec %1\n\tjnz 1b"                               \
                             : "+r"(at), "+r"(quads)                                                        \
                             : "r"(s), "r"(s3));                                                            \
        for (int i = 0; i < ((h) & 3); i++, at += s) __asm__ volatile(INSN " (%0)" ::"r"(at));              \
    } while (0)
