// MMX noise-shaping basis members. The basis term (scale * basis + 512) >> 10
// comes from the high half of basis * (scale << 7), then (x + 1) >> 1: exact
// while scale << 7 fits in 16 bits (scale -256..255).
#include <cstdint>

#include "dsp/block_ops.h"
#include "dsp/x86/dsp_x86.h"

namespace {

alignas(8) const uint64_t words_1 = 0x0001000100010001ull;

inline uint64_t replicate(int v) {
    const uint64_t w = static_cast<uint16_t>(v);
    return w | w << 16 | w << 32 | w << 48;
}

}  // namespace

// Sums of squares are added in 16 x 16 -> 32-bit pairs, each half of a group
// of 8 shifted right by 4 before it is accumulated; no range test, so
// results differ from the plain routine's (see the kit's member list).
int dsp_basis_try_mmx(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale) {
    const uint64_t s = replicate(scale << 7);
    int groups = 8;
    uint32_t sum;
    __asm__ volatile(
        "pxor %%mm7, %%mm7\n"
        "movq %[s], %%mm6\n"
        "1:\n"
        "movq (%[b]), %%mm0\n"
        "movq 8(%[b]), %%mm1\n"
        "pmulhw %%mm6, %%mm0\n"
        "pmulhw %%mm6, %%mm1\n"
        "paddw %[one], %%mm0\n"
        "paddw %[one], %%mm1\n"
        "psraw $1, %%mm0\n"
        "psraw $1, %%mm1\n"
        "paddw (%[r]), %%mm0\n"
        "paddw 8(%[r]), %%mm1\n"
        "psraw $6, %%mm0\n"
        "psraw $6, %%mm1\n"
        "pmullw (%[w]), %%mm0\n"
        "pmullw 8(%[w]), %%mm1\n"
        "pmaddwd %%mm0, %%mm0\n"
        "pmaddwd %%mm1, %%mm1\n"
        "paddd %%mm1, %%mm0\n"
        "psrld $4, %%mm0\n"
        "paddd %%mm0, %%mm7\n"
        "add $16, %[b]\n"
        "add $16, %[r]\n"
        "add $16, %[w]\n"
        "dec %[g]\n"
        "jnz 1b\n"
        "movq %%mm7, %%mm0\n"
        "psrlq $32, %%mm7\n"
        "paddd %%mm0, %%mm7\n"
        "movd %%mm7, %[sum]\n"
        : [b] "+r"(basis), [r] "+r"(residual), [w] "+r"(weight), [g] "+r"(groups), [sum] "=r"(sum)
        : [s] "m"(s), [one] "m"(words_1)
        : "memory", "mm0", "mm1", "mm6", "mm7");
    return static_cast<int>(sum >> 2);
}

void dsp_basis_add_mmx(int16_t residual[64], const int16_t basis[64], int scale) {
    if (scale < -255 || scale > 255) {
        dsp_basis_add(residual, basis, scale);
        return;
    }
    const uint64_t s = replicate(scale << 7);
    int groups = 8;
    __asm__ volatile(
        "movq %[s], %%mm6\n"
        "movq %[one], %%mm7\n"
        "1:\n"
        "movq (%[b]), %%mm0\n"
        "movq 8(%[b]), %%mm1\n"
        "pmulhw %%mm6, %%mm0\n"
        "pmulhw %%mm6, %%mm1\n"
        "paddw %%mm7, %%mm0\n"
        "paddw %%mm7, %%mm1\n"
        "psraw $1, %%mm0\n"
        "psraw $1, %%mm1\n"
        "paddw (%[r]), %%mm0\n"
        "paddw 8(%[r]), %%mm1\n"
        "movq %%mm0, (%[r])\n"
        "movq %%mm1, 8(%[r])\n"
        "add $16, %[b]\n"
        "add $16, %[r]\n"
        "dec %[g]\n"
        "jnz 1b\n"
        : [b] "+r"(basis), [r] "+r"(residual), [g] "+r"(groups)
        : [s] "m"(s), [one] "m"(words_1)
        : "memory", "mm0", "mm1", "mm6", "mm7");
}
