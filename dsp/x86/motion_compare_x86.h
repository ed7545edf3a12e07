// SSE2 members of the block-difference and MPEG-4 quarter-sample slots
// (dsp/x86/compare_sad_sse2.cpp, dsp/x86/mpeg4_qpel_sse2.cpp), checked by
// tests/checkasm/codec/checkasm_motion.cpp. The half-sample members are in
// the half-sample family's lists (dsp/x86/half_pel_x86.cpp).
#pragma once

#include <cstdint>

#include "dsp/dsp_kit.h"

// Puts the members the features f allow into kit's absolute difference
// slots (widths 16 and 8, full and half-sample positions).
void dsp_kit_init_motion_compare_x86(DspKit *kit, uint32_t f);

// The difference members: absolute (widths 16 and 8, full and the three
// half-sample positions as the slots order them) and squared (16 and 8).
extern const CompareRoutine dsp_compare_abs_diff_sse2[2][4];
// The same with the truncating half-sample averages.
extern const CompareRoutine dsp_compare_abs_diff_truncating_sse2[2][4];
// AVX2 members of the 16-wide half-sample positions 1..3, rounding up [0]
// and truncating [1] (dsp/x86/compare_sad_avx2.cpp).
extern const CompareRoutine dsp_compare_abs_diff_16_half_avx2[2][3];
extern const CompareRoutine dsp_compare_abs_diff_16_avx2;  // whole samples
extern const CompareRoutine dsp_compare_squared_diff_sse2[2];

// Fills kit's MPEG-4 quarter-sample tables (store, truncating store, blend;
// widths 16 and 8), positions 1 to 15, with their SSE2 members; the
// quarter-sample family's lists take them from there.
void dsp_mpeg4_qpel_fill_sse2(DspKit *kit);
