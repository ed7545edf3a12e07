// Process-wide lookup tables of the signal-processing kit, filled in at
// compile time (so before any codec opens) and read-only afterwards.
#pragma once

#include <cstdint>

inline constexpr int DSP_CLIP_TABLE_SIZE = 2304;
inline constexpr int DSP_CLIP_TABLE_ORIGIN = 1024;
inline constexpr int DSP_SQUARES_TABLE_SIZE = 512;
inline constexpr int DSP_SQUARES_TABLE_ORIGIN = 256;

// ClipTable: 1024 zeros, the identity 0..255, 1024 bytes of 255.
extern const uint8_t dsp_clip_table_storage[DSP_CLIP_TABLE_SIZE];
// Origin of ClipTable: dsp_clip_table[x] = clamp(x, 0, 255) for x in -1024..1279.
extern const uint8_t *const dsp_clip_table;

// SquaresTable: entry 256 + k holds k * k for k = -256..255.
extern const int32_t dsp_squares_table_storage[DSP_SQUARES_TABLE_SIZE];
// Origin of SquaresTable: dsp_squares_table[k] = k * k.
extern const int32_t *const dsp_squares_table;

// The standard 8x8 zig-zag scan: raster positions in scan order.
extern const uint8_t dsp_zigzag_direct[64];
// InverseZigzagTable: entry at raster position dsp_zigzag_direct[i] holds i + 1.
extern const uint16_t dsp_inverse_zigzag_table[64];
