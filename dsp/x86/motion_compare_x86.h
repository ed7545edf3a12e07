// x86 members of the half-sample prediction and block-difference slots
// (dsp/x86/half_pel_sse2.cpp, dsp/x86/compare_sad_sse2.cpp), with the lists
// their checking harness walks (tests/checkasm/checkasm_motion.cpp).
#pragma once

#include <cstdint>

#include "dsp/dsp_kit.h"

// Puts the members the features f allow into kit's half-sample prediction
// (widths 16 and 8, every rounding and blend form), absolute and squared
// difference (widths 16 and 8) and MPEG-4 quarter-sample slots.
void dsp_kit_init_motion_compare_x86(DspKit *kit, uint32_t f);

// One table of the half-sample slots: width 16 or 8 (index 0 or 1), rounding
// down or not, blended or not; positions 1 to 3 (0 stays the plain copy).
void dsp_half_pel_fill_sse2(RowPredictionRoutine (&row)[4], int width_index, bool down, bool blend);

// The difference members: absolute (widths 16 and 8, full and the three
// half-sample positions as the slots order them) and squared (16 and 8).
extern const CompareRoutine dsp_compare_abs_diff_sse2[2][4];
extern const CompareRoutine dsp_compare_squared_diff_sse2[2];

// The MPEG-4 quarter-sample tables (store, truncating store, blend; widths
// 16 and 8), positions 1 to 15, with their SSE2 members.
void dsp_mpeg4_qpel_fill_sse2(DspKit *kit);
