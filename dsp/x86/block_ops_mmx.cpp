// MMX members of block transfer, pixel statistics and byte rows. They work in
// the MMX registers and leave the state for the caller to clear (emms).
#include <cstdint>

#include "dsp/x86/dsp_x86.h"

namespace {

// Converts 8x8 blocks between bytes and 16-bit words, measures 16x16 pixel areas, and adds or
// subtracts byte rows, all in inline assembly on 8-byte registers. Bytes that need wider
// arithmetic are interleaved with a zeroed register, and saturating packs bring words back to
// bytes. The routines do not call each other; each sets up the registers it needs, and the
// constant here serves only the signed store.
alignas(8) const uint64_t bytes_128 = 0x8080808080808080ull;

}  // namespace

// Two rows (one for the subtraction) at the block offset o, unrolled.
#define LOAD_ROWS(o)                                                                                        \
    "movq (%[src]), %%mm0\n\tmovq (%[src],%[s]), %%mm2\n\tmovq %%mm0, %%mm1\n\tmovq %%mm2, %%mm3\n\t"        \
    "punpcklbw %%mm7, %%mm0\n\tpunpckhbw %%mm7, %%mm1\n\tpunpcklbw %%mm7, %%mm2\n\tpunpckhbw %%mm7, %%mm3\n\t" \
    "movq %%mm0, " #o "(%[blk])\n\tmovq %%mm1, 8+" #o "(%[blk])\n\tmovq %%mm2, 16+" #o "(%[blk])\n\t"          \
    "movq %%mm3, 24+" #o "(%[blk])\n\tlea (%[src],%[s],2), %[src]\n\t"
// Expects mm7 to be zero. Widening before the subtraction keeps the full range -255..255, which
// bytes could not hold. The offset counts bytes, so consecutive rows of eight words lie 16 apart,
// and both sources advance by one stride.
#define SUBTRACT_ROW(o)                                                                                     \
    "movq (%[a]), %%mm0\n\tmovq (%[b]), %%mm2\n\tmovq %%mm0, %%mm1\n\tmovq %%mm2, %%mm3\n\t"                 \
    "punpcklbw %%mm7, %%mm0\n\tpunpckhbw %%mm7, %%mm1\n\tpunpcklbw %%mm7, %%mm2\n\tpunpckhbw %%mm7, %%mm3\n\t" \
    "psubw %%mm2, %%mm0\n\tpsubw %%mm3, %%mm1\n\tmovq %%mm0, " #o "(%[blk])\n\tmovq %%mm1, 8+" #o "(%[blk])\n\t" \
    "add %[s], %[a]\n\tadd %[s], %[b]\n\t"

// Each macro use widens two rows into 32 bytes of the block, so the four offsets 0, 32, 64 and 96
// fill all 128 bytes. The macro moves src on by two strides itself, which is why src is an in-out
// operand.
void dsp_load_block_mmx(int16_t block[64], const uint8_t *src, int stride) {
    // The stride is used in address arithmetic, so it is sign-extended to pointer width first; a
    // negative stride then steps upwards correctly.
    const intptr_t s = stride;
    __asm__ volatile("pxor %%mm7, %%mm7\n\t" LOAD_ROWS(0) LOAD_ROWS(32) LOAD_ROWS(64) LOAD_ROWS(96)
                     : [src] "+r"(src)
                     : [s] "r"(s), [blk] "r"(block)
                     : "memory", "mm0", "mm1", "mm2", "mm3", "mm7");
}

// Eight macro uses write eight rows of a - b. Both sources share one stride, and mm7 is cleared
// once because the macro never changes it.
void dsp_subtract_blocks_mmx(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride) {
    const intptr_t s = stride;
    __asm__ volatile("pxor %%mm7, %%mm7\n\t" SUBTRACT_ROW(0) SUBTRACT_ROW(16) SUBTRACT_ROW(32) SUBTRACT_ROW(48)
                         SUBTRACT_ROW(64) SUBTRACT_ROW(80) SUBTRACT_ROW(96) SUBTRACT_ROW(112)
                     : [a] "+r"(a), [b] "+r"(b)
                     : [s] "r"(s), [blk] "r"(block)
                     : "memory", "mm0", "mm1", "mm2", "mm3", "mm7");
}

// The unsigned saturating pack does the clamping: a coefficient of -5 stores 0 and one of 300
// stores 255.
void dsp_store_block_clamped_mmx(const int16_t block[64], uint8_t *dst, int stride) {
    const intptr_t s = stride;
    // Two rows are stored in each pass, so four passes cover the block, with 32 bytes of
    // coefficients consumed each time.
    int rows = 4;
    __asm__ volatile(
        "1:\n"
        "movq (%[blk]), %%mm0\n"
        "movq 16(%[blk]), %%mm1\n"
        "packuswb 8(%[blk]), %%mm0\n"
        "packuswb 24(%[blk]), %%mm1\n"
        "movq %%mm0, (%[dst])\n"
        "movq %%mm1, (%[dst],%[s])\n"
        "lea (%[dst],%[s],2), %[dst]\n"
        "add $32, %[blk]\n"
        "dec %[rows]\n"
        "jnz 1b\n"
        : [dst] "+r"(dst), [blk] "+r"(block), [rows] "+r"(rows)
        : [s] "r"(s)
        : "memory", "mm0", "mm1");
}

// Stores coefficient + 128 clamped to 0..255. The pack first saturates to -128..127, then the
// wrapping byte add of 128 shifts that range: -128 becomes 0, 0 becomes 128, and 200 saturates to
// 127 and becomes 255. Adding before the pack would need a saturating word add to get the same
// result at the extremes.
void dsp_store_block_signed_mmx(const int16_t block[64], uint8_t *dst, int stride) {
    const intptr_t s = stride;
    int rows = 8;
    __asm__ volatile(
        "movq %[c128], %%mm7\n"
        "1:\n"
        "movq (%[blk]), %%mm0\n"
        "packsswb 8(%[blk]), %%mm0\n"
        "paddb %%mm7, %%mm0\n"
        "movq %%mm0, (%[dst])\n"
        "add %[s], %[dst]\n"
        "add $16, %[blk]\n"
        "dec %[rows]\n"
        "jnz 1b\n"
        : [dst] "+r"(dst), [blk] "+r"(block), [rows] "+r"(rows)
        : [s] "r"(s), [c128] "m"(bytes_128)
        : "memory", "mm0", "mm7");
}

// Adds the block to the pixels in words and clamps on the way back to bytes. The word add must
// saturate too: 255 + 32767 would otherwise wrap to a negative value and be packed to 0 instead of
// 255.
void dsp_add_block_clamped_mmx(const int16_t block[64], uint8_t *dst, int stride) {
    const intptr_t s = stride;
    // Each pass reads, updates and writes back two destination rows.
    int rows = 4;
    __asm__ volatile(
        "pxor %%mm7, %%mm7\n"
        "1:\n"
        "movq (%[dst]), %%mm0\n"
        "movq (%[dst],%[s]), %%mm2\n"
        "movq %%mm0, %%mm1\n"
        "movq %%mm2, %%mm3\n"
        "punpcklbw %%mm7, %%mm0\n"
        "punpckhbw %%mm7, %%mm1\n"
        "punpcklbw %%mm7, %%mm2\n"
        "punpckhbw %%mm7, %%mm3\n"
        "paddsw (%[blk]), %%mm0\n"
        "paddsw 8(%[blk]), %%mm1\n"
        "paddsw 16(%[blk]), %%mm2\n"
        "paddsw 24(%[blk]), %%mm3\n"
        "packuswb %%mm1, %%mm0\n"
        "packuswb %%mm3, %%mm2\n"
        "movq %%mm0, (%[dst])\n"
        "movq %%mm2, (%[dst],%[s])\n"
        "lea (%[dst],%[s],2), %[dst]\n"
        "add $32, %[blk]\n"
        "dec %[rows]\n"
        "jnz 1b\n"
        : [dst] "+r"(dst), [blk] "+r"(block), [rows] "+r"(rows)
        : [s] "r"(s)
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm7");
}

void dsp_clear_six_blocks_mmx(int16_t *blocks) {
    // Each step clears 32 bytes, so 24 steps clear 768 bytes, exactly six blocks of 64 16-bit
    // coefficients.
    int steps = 24;
    __asm__ volatile(
        "pxor %%mm0, %%mm0\n"
        "1:\n"
        "movq %%mm0, (%[p])\n"
        "movq %%mm0, 8(%[p])\n"
        "movq %%mm0, 16(%[p])\n"
        "movq %%mm0, 24(%[p])\n"
        "add $32, %[p]\n"
        "dec %[n]\n"
        "jnz 1b\n"
        : [p] "+r"(blocks), [n] "+r"(steps)
        :
        : "memory", "mm0");
}

// The even bytes of a row by a mask and the odd ones by a word shift (no
// shuffles), the four word groups added together before they reach one of
// the two accumulators (alternate rows), so the additions form no long chain.
#define PIXEL_SUM_ROW(o, acc)                                                                                 \
    "movq " #o "(%[src]), %%mm0\n\tmovq 8+" #o "(%[src]), %%mm2\n\tmovq %%mm0, %%mm1\n\tmovq %%mm2, %%mm3\n\t" \
    "pand %%mm7, %%mm0\n\tpsrlw $8, %%mm1\n\tpand %%mm7, %%mm2\n\tpsrlw $8, %%mm3\n\t"                         \
    "paddw %%mm1, %%mm0\n\tpaddw %%mm3, %%mm2\n\tpaddw %%mm2, %%mm0\n\tpaddw %%mm0, %%" #acc "\n\t"
// Sums 256 pixels in 16-bit lanes. Even the largest total, 256 x 255 = 65280, fits an unsigned
// word, so neither the accumulators nor the final folding can overflow. mm7 holds 0x00FF in each
// word, built by shifting all ones right by 8.
int dsp_pixel_sum_16x16_mmx(const uint8_t *src, int stride) {
    const intptr_t s = stride;
    // Each pass takes two rows, one for each accumulator.
    int rows = 8, sum;
    __asm__ volatile(
        "pcmpeqw %%mm7, %%mm7\n"
        "psrlw $8, %%mm7\n"
        "pxor %%mm6, %%mm6\n"
        "pxor %%mm5, %%mm5\n"
        "1:\n\t" PIXEL_SUM_ROW(0, mm6) "add %[s], %[src]\n\t" PIXEL_SUM_ROW(0, mm5)
        "add %[s], %[src]\n\t"
        "dec %[rows]\n"
        "jnz 1b\n"
        "paddw %%mm5, %%mm6\n"
        "movq %%mm6, %%mm5\n"
        "psrlq $32, %%mm6\n"
        "paddw %%mm5, %%mm6\n"
        "movq %%mm6, %%mm5\n"
        "psrlq $16, %%mm6\n"
        "paddw %%mm5, %%mm6\n"
        "movd %%mm6, %[sum]\n"
        : [src] "+r"(src), [rows] "+r"(rows), [sum] "=r"(sum)
        : [s] "r"(s)
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm5", "mm6", "mm7");
    // The move copies 32 bits, and the second word still holds a partial sum from the folding; the
    // mask keeps only the total.
    return sum & 0xFFFF;
}
#undef PIXEL_SUM_ROW

// Sums the squares of 256 pixels. Once widened, pmaddwd of a register with itself squares each
// word and adds neighbours into 32-bit lanes. The largest total, 256 x 255 x 255 = 16646400, fits
// easily.
int dsp_pixel_energy_16x16_mmx(const uint8_t *src, int stride) {
    const intptr_t s = stride;
    int rows = 16, sum;
    __asm__ volatile(
        "pxor %%mm7, %%mm7\n"
        "pxor %%mm6, %%mm6\n"
        "1:\n"
        "movq (%[src]), %%mm0\n"
        "movq 8(%[src]), %%mm2\n"
        "movq %%mm0, %%mm1\n"
        "movq %%mm2, %%mm3\n"
        "punpcklbw %%mm7, %%mm0\n"
        "punpckhbw %%mm7, %%mm1\n"
        "punpcklbw %%mm7, %%mm2\n"
        "punpckhbw %%mm7, %%mm3\n"
        "pmaddwd %%mm0, %%mm0\n"
        "pmaddwd %%mm1, %%mm1\n"
        "pmaddwd %%mm2, %%mm2\n"
        "pmaddwd %%mm3, %%mm3\n"
        "paddd %%mm0, %%mm6\n"
        "paddd %%mm1, %%mm6\n"
        "paddd %%mm2, %%mm6\n"
        "paddd %%mm3, %%mm6\n"
        "add %[s], %[src]\n"
        "dec %[rows]\n"
        "jnz 1b\n"
        "movq %%mm6, %%mm5\n"
        "psrlq $32, %%mm6\n"
        "paddd %%mm5, %%mm6\n"
        "movd %%mm6, %[sum]\n"
        : [src] "+r"(src), [rows] "+r"(rows), [sum] "=r"(sum)
        : [s] "r"(s)
        : "memory", "mm0", "mm1", "mm2", "mm3", "mm5", "mm6", "mm7");
    // The total fills the low 32-bit lane alone, so unlike the word sum it needs no mask.
    return sum;
}

// Groups of 16 only while a whole group lies inside the row (the length is
// tested before the first group), then single bytes.
void dsp_add_byte_rows_mmx(uint8_t *dst, const uint8_t *src, int n) {
    // Stays 0 for rows shorter than 16, leaving all the work to the byte loop; with n <= 0 nothing
    // is touched.
    int i = 0;
    if (n >= 16) {
        // For n = 55 there are 3 groups: one pair covers 32 bytes, the odd group 16 more, and the
        // byte loop finishes the last 7.
        const intptr_t groups = n / 16;
        // Pairs of groups (32 bytes) with the loads ahead of the stores, then
        // an odd group.
        intptr_t g = groups / 2;
        const intptr_t odd = groups & 1;
        // The assembly advances these copies, while dst and src keep their starting values for the
        // indexed loop below.
        uint8_t *d = dst;
        const uint8_t *sp = src;
        // The pair count is tested first because a row of 16 to 31 bytes has no pair, and the loop
        // decrements only after its body.
        __asm__ volatile(
            "test %[g], %[g]\n"
            "jz 2f\n"
            "1:\n"
            "movq (%[d]), %%mm0\n"
            "movq 8(%[d]), %%mm1\n"
            "movq 16(%[d]), %%mm2\n"
            "movq 24(%[d]), %%mm3\n"
            "paddb (%[s]), %%mm0\n"
            "paddb 8(%[s]), %%mm1\n"
            "paddb 16(%[s]), %%mm2\n"
            "paddb 24(%[s]), %%mm3\n"
            "movq %%mm0, (%[d])\n"
            "movq %%mm1, 8(%[d])\n"
            "movq %%mm2, 16(%[d])\n"
            "movq %%mm3, 24(%[d])\n"
            "add $32, %[d]\n"
            "add $32, %[s]\n"
            "dec %[g]\n"
            "jnz 1b\n"
            "2:\n"
            "test %[odd], %[odd]\n"
            "jz 3f\n"
            "movq (%[d]), %%mm0\n"
            "movq 8(%[d]), %%mm1\n"
            "paddb (%[s]), %%mm0\n"
            "paddb 8(%[s]), %%mm1\n"
            "movq %%mm0, (%[d])\n"
            "movq %%mm1, 8(%[d])\n"
            "3:\n"
            : [d] "+r"(d), [s] "+r"(sp), [g] "+r"(g)
            : [odd] "r"(odd)
            : "memory", "mm0", "mm1", "mm2", "mm3");
        // The tail resumes after the last whole group, whether or not that group was paired.
        i = static_cast<int>(groups * 16);
    }
    // Sums wrap modulo 256, as paddb does, so 200 + 100 gives 44 in either path.
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
}

// Writes a - b modulo 256, with the same split into pairs, an odd group and single bytes as the
// addition. Each chunk is fully read from both inputs before it is stored, so dst may be the same
// buffer as a or b.
void dsp_subtract_byte_rows_mmx(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n) {
    int i = 0;
    if (n >= 16) {
        const intptr_t groups = n / 16;
        intptr_t g = groups / 2;
        const intptr_t odd = groups & 1;
        uint8_t *d = dst;
        // Separate cursors again, since the byte loop indexes a and b from their starts.
        const uint8_t *x = a, *y = b;
        __asm__ volatile(
            "test %[g], %[g]\n"
            "jz 2f\n"
            "1:\n"
            "movq (%[x]), %%mm0\n"
            "movq 8(%[x]), %%mm1\n"
            "movq 16(%[x]), %%mm2\n"
            "movq 24(%[x]), %%mm3\n"
            "psubb (%[y]), %%mm0\n"
            "psubb 8(%[y]), %%mm1\n"
            "psubb 16(%[y]), %%mm2\n"
            "psubb 24(%[y]), %%mm3\n"
            "movq %%mm0, (%[d])\n"
            "movq %%mm1, 8(%[d])\n"
            "movq %%mm2, 16(%[d])\n"
            "movq %%mm3, 24(%[d])\n"
            "add $32, %[d]\n"
            "add $32, %[x]\n"
            "add $32, %[y]\n"
            "dec %[g]\n"
            "jnz 1b\n"
            "2:\n"
            "test %[odd], %[odd]\n"
            "jz 3f\n"
            "movq (%[x]), %%mm0\n"
            "movq 8(%[x]), %%mm1\n"
            "psubb (%[y]), %%mm0\n"
            "psubb 8(%[y]), %%mm1\n"
            "movq %%mm0, (%[d])\n"
            "movq %%mm1, 8(%[d])\n"
            "3:\n"
            : [d] "+r"(d), [x] "+r"(x), [y] "+r"(y), [g] "+r"(g)
            : [odd] "r"(odd)
            : "memory", "mm0", "mm1", "mm2", "mm3");
        i = static_cast<int>(groups * 16);
    }
    // Wraps like psubb: 10 - 20 stores 246.
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(a[i] - b[i]);
}
