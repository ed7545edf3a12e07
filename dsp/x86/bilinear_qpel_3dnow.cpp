// The 3DNow! set of the bilinear quarter-sample tables, widths 16 and 8.
#include "dsp/x86/bilinear_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using namespace bilinear_qpel_mmx;

// Tables of 8-bit prediction routines indexed by width (row 0 is 16, row 1 is 8), then
// quarter-sample position; this one overwrites the destination.
const FixedPredictionRoutine dsp_bilinear_qpel_store_3dnow[2][16] = {
    BILINEAR_QPEL_ROW(16, mmx::Avg3dnow, false, dsp_qpel_copy16_mmx),
    BILINEAR_QPEL_ROW(8, mmx::Avg3dnow, false, dsp_qpel_copy8_mmx)};
// These entries average their prediction with the bytes already in dst.
const FixedPredictionRoutine dsp_bilinear_qpel_blend_3dnow[2][16] = {
    BILINEAR_QPEL_ROW(16, mmx::Avg3dnow, true, dsp_qpel_copy16_blend_mmx),
    BILINEAR_QPEL_ROW(8, mmx::Avg3dnow, true, dsp_qpel_copy8_blend_mmx)};
