// MMX, MMX2 and 3DNow! instructions as small inline-assembly operations on
// values the compiler keeps in MMX registers ("y" operands). GCC turns the
// __m64 intrinsics into SSE2 code on x86-64; these do not, so the members
// built from them run on the MMX units and leave the registers in MMX use.
// None of them issues emms: the kit's callers clear the state (see
// cpu_clear_multimedia_state) before floating-point work.
#pragma once

#include <cstdint>

namespace mmx {

typedef int reg __attribute__((vector_size(8)));
typedef uint64_t __attribute__((may_alias, aligned(1))) u64_any;
typedef uint32_t __attribute__((may_alias, aligned(1))) u32_any;

#define MMX_INLINE [[gnu::always_inline]] inline

MMX_INLINE reg load8(const void *p) {
    reg r;
    __asm__("movq %1, %0" : "=y"(r) : "m"(*static_cast<const u64_any *>(p)));
    return r;
}
MMX_INLINE reg load4(const void *p) {
    reg r;
    __asm__("movd %1, %0" : "=y"(r) : "m"(*static_cast<const u32_any *>(p)));
    return r;
}
MMX_INLINE void store8(void *p, reg v) { __asm__("movq %1, %0" : "=m"(*static_cast<u64_any *>(p)) : "y"(v)); }
MMX_INLINE void store4(void *p, reg v) { __asm__("movd %1, %0" : "=m"(*static_cast<u32_any *>(p)) : "y"(v)); }
MMX_INLINE reg from_int(int x) {
    reg r;
    __asm__("movd %1, %0" : "=y"(r) : "r"(x));
    return r;
}
MMX_INLINE int to_int(reg v) {
    int x;
    __asm__("movd %1, %0" : "=r"(x) : "y"(v));
    return x;
}
MMX_INLINE reg zero() {
    reg r;
    __asm__("pxor %0, %0" : "=y"(r));
    return r;
}
MMX_INLINE reg ones() {
    reg r;
    __asm__("pcmpeqb %0, %0" : "=y"(r));
    return r;
}

#define MMX_BINARY(name, insn) \
    MMX_INLINE reg name(reg a, reg b) { \
        __asm__(insn " %1, %0" : "+y"(a) : "y"(b)); \
        return a; \
    }
MMX_BINARY(paddb, "paddb")
MMX_BINARY(paddw, "paddw")
MMX_BINARY(paddd, "paddd")
MMX_BINARY(psubb, "psubb")
MMX_BINARY(psubw, "psubw")
MMX_BINARY(paddsw, "paddsw")
MMX_BINARY(psubsw, "psubsw")
MMX_BINARY(paddusb, "paddusb")
MMX_BINARY(psubusb, "psubusb")
MMX_BINARY(paddusw, "paddusw")
MMX_BINARY(psubusw, "psubusw")
MMX_BINARY(pmullw, "pmullw")
MMX_BINARY(pmaddwd, "pmaddwd")
MMX_BINARY(punpcklbw, "punpcklbw")
MMX_BINARY(punpckhbw, "punpckhbw")
MMX_BINARY(punpcklwd, "punpcklwd")
MMX_BINARY(punpckhwd, "punpckhwd")
MMX_BINARY(punpckldq, "punpckldq")
MMX_BINARY(punpckhdq, "punpckhdq")
MMX_BINARY(packuswb, "packuswb")
MMX_BINARY(packsswb, "packsswb")
MMX_BINARY(packssdw, "packssdw")
MMX_BINARY(pand, "pand")
MMX_BINARY(pandn, "pandn")  // ~a & b
MMX_BINARY(por, "por")
MMX_BINARY(pxor, "pxor")
MMX_BINARY(pcmpeqb, "pcmpeqb")
MMX_BINARY(pcmpgtb, "pcmpgtb")
MMX_BINARY(pcmpeqw, "pcmpeqw")
MMX_BINARY(pcmpgtw, "pcmpgtw")
MMX_BINARY(psraw, "psraw")  // count in the low quadword of b
MMX_BINARY(psrlw, "psrlw")
// MMX2 (the integer extensions of SSE and of AMD's MMX).
MMX_BINARY(pavgb, "pavgb")
MMX_BINARY(pminub, "pminub")
MMX_BINARY(pmaxub, "pmaxub")
MMX_BINARY(pminsw, "pminsw")
MMX_BINARY(pmaxsw, "pmaxsw")
// 3DNow!
MMX_BINARY(pavgusb, "pavgusb")
#undef MMX_BINARY

#define MMX_SHIFT(name, insn) \
    template <int N> \
    MMX_INLINE reg name(reg a) { \
        __asm__(insn " %1, %0" : "+y"(a) : "i"(N)); \
        return a; \
    }
MMX_SHIFT(psraw_i, "psraw")
MMX_SHIFT(psrlw_i, "psrlw")
MMX_SHIFT(psllw_i, "psllw")
MMX_SHIFT(psrad_i, "psrad")
MMX_SHIFT(psrld_i, "psrld")
MMX_SHIFT(pslld_i, "pslld")
MMX_SHIFT(psrlq_i, "psrlq")
MMX_SHIFT(psllq_i, "psllq")
#undef MMX_SHIFT

// MMX2 word shuffle.
template <int Order>
MMX_INLINE reg pshufw(reg a) {
    reg r;
    __asm__("pshufw %2, %1, %0" : "=y"(r) : "y"(a), "i"(Order));
    return r;
}

// Every 16-bit word v (MMX only).
MMX_INLINE reg splat_word(int v) {
    reg r = from_int(v & 0xFFFF);
    r = punpcklwd(r, r);
    return punpckldq(r, r);
}
// Every byte v (MMX only).
MMX_INLINE reg splat_byte(int v) {
    reg r = from_int(v & 0xFF);
    r = punpcklbw(r, r);
    r = punpcklwd(r, r);
    return punpckldq(r, r);
}

// Bytes to words: the low or high four bytes against zero.
MMX_INLINE reg widen_low(reg v, reg z) { return punpcklbw(v, z); }
MMX_INLINE reg widen_high(reg v, reg z) { return punpckhbw(v, z); }

// (a + b + 1) >> 1 per byte without a byte-average instruction.
MMX_INLINE reg average_bytes_mmx(reg a, reg b, reg mask_fe) {
    return psubb(por(a, b), psrlq_i<1>(pand(pxor(a, b), mask_fe)));
}

// The byte averages that round up: MMX2 and 3DNow! spell them differently.
struct AvgMmx2 {
    MMX_INLINE static reg avg(reg a, reg b) { return pavgb(a, b); }
};
struct Avg3dnow {
    MMX_INLINE static reg avg(reg a, reg b) { return pavgusb(a, b); }
};

}  // namespace mmx
