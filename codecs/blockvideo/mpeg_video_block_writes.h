#pragma once

// The writes of block reconstruction that both the generic path and the
// MPEG-1/2 path make: zeroing a block of coefficients for the next
// macroblock, and the flat 8x8 outputs of DC-only blocks.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/dsp_tables.h"
#include "dsp/idct_clear.h"

[[gnu::always_inline]] inline void mpeg_video_clear_block(int16_t *block) { dsp_clear_coefficients(block); }

// An 8x8 block of samples all v.
[[gnu::always_inline]] inline void mpeg_video_store_flat(uint8_t *dst, int pitch, int v) {
    for (int r = 0; r < 8; r++) std::memset(dst + ptrdiff_t(r) * pitch, v, 8);
}

// One residual added to an 8x8 block of samples, clamped.
[[gnu::always_inline]] inline void mpeg_video_add_flat(uint8_t *dst, int pitch, int residual) {
    residual = residual < -256 ? -256 : residual > 256 ? 256 : residual;
    const uint8_t *clip = dsp_clip_table + residual;
    for (int r = 0; r < 8; r++, dst += pitch)
        for (int c = 0; c < 8; c++) dst[c] = clip[dst[c]];
}
