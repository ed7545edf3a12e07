// Constant and computed tables of MPEG audio shared by the decoder (all
// layers) and the layer II encoder: the layer II allocation data, the
// synthesis window half, and the layer I/II scale-factor multipliers.
#pragma once

#include <cstdint>

// Layer II allocation tables 0-4: the four MPEG-1 tables (27, 30, 8 and 12
// coded subbands) and the low-sampling-frequency one (30 subbands).
inline constexpr int MPEG_AUDIO_LAYER2_TABLE_COUNT = 5;
// Quantiser classes of layers I/II.
inline constexpr int MPEG_AUDIO_QUANT_CLASS_COUNT = 17;

// Coded subbands per allocation table.
extern const int32_t mpeg_audio_layer2_sblimits[MPEG_AUDIO_LAYER2_TABLE_COUNT];
// Allocation byte list per table: for each subband a byte n (allocation
// bits), then 2^n - 1 bytes, the quantiser class of allocation values
// 1 .. 2^n - 1. The next subband's list starts 2^n bytes further on.
extern const uint8_t *const mpeg_audio_layer2_alloc_tables[MPEG_AUDIO_LAYER2_TABLE_COUNT];
// Per quantiser class: bits per sample, or minus the bits of one grouped
// code word carrying three samples.
extern const int32_t mpeg_audio_quant_bits[MPEG_AUDIO_QUANT_CLASS_COUNT];
// Per quantiser class: the number of quantiser steps.
extern const int32_t mpeg_audio_quant_steps[MPEG_AUDIO_QUANT_CLASS_COUNT];

// Allocation table (0-4) for a layer II stream of kbit_per_second over all
// channels. Free format (0 kbit/s) takes a low-rate table.
int mpeg_audio_select_layer2_table(int kbit_per_second, int channels, int sample_rate, int lsf);

// Coefficients D[0]..D[256] of the synthesis window in units of 2^-16 (the
// values are exact multiples of 2^-16); the other half follows by symmetry.
inline constexpr int MPEG_AUDIO_HALF_WINDOW_SIZE = 257;
extern const int32_t mpeg_audio_half_window[MPEG_AUDIO_HALF_WINDOW_SIZE];

// Layer I/II dequantisation by scale factor (0-63). A scale factor f splits
// into modshift[f] = ((f / 3) << 2) | (f % 3): a shift and one of three
// multipliers 2^(-m/3).
extern uint16_t mpeg_audio_scale_factor_modshift[64];
// [bits - 2][m] for ungrouped classes of 2..16 bits: the multiplier that
// takes a centred sample of that many bits to 23 fraction bits.
extern int32_t mpeg_audio_scale_factor_mult[15][3];
// [steps >> 2][m] for the grouped classes of 3, 5 and 9 steps.
extern const int32_t mpeg_audio_scale_factor_mult2[3][3];

// Fills the computed tables above; repeated calls write the same values.
void mpeg_audio_scale_factor_tables_init();
