// The inverse transforms' store and add forms that leave the block's 64
// coefficients zero instead of the transform's output: a decoder that
// clears each block for the next one saves the clear and the loads of the
// lines it has just written. The plain forms are the transform's own form,
// then the clear.
#pragma once

#include <cstdint>

#include "dsp/dsp_kit.h"

// Sixteen-byte stores: the compiler makes a memset of this size a string
// instruction that costs several times as much. Written out, not as a loop,
// which it would turn back into that instruction.
[[gnu::always_inline]] inline void dsp_clear_coefficients(int16_t block[64]) {
    typedef int16_t Row [[gnu::vector_size(16), gnu::aligned(2), gnu::may_alias]];
    Row *rows = reinterpret_cast<Row *>(block);
    rows[0] = Row{};
    rows[1] = Row{};
    rows[2] = Row{};
    rows[3] = Row{};
    rows[4] = Row{};
    rows[5] = Row{};
    rows[6] = Row{};
    rows[7] = Row{};
}

// The clearing form of any store or add routine.
template <InverseTransformOutputRoutine output>
void dsp_idct_then_clear(uint8_t *dst, int stride, int16_t block[64]) {
    output(dst, stride, block);
    dsp_clear_coefficients(block);
}

// The plain clearing forms of the transforms with processor members, which
// the x86 initialiser recognises by identity.
void idct_fast_store_clear(uint8_t *dst, int stride, int16_t block[64]);
void idct_fast_add_clear(uint8_t *dst, int stride, int16_t block[64]);
void idct_default_store_clear(uint8_t *dst, int stride, int16_t block[64]);
void idct_default_add_clear(uint8_t *dst, int stride, int16_t block[64]);
