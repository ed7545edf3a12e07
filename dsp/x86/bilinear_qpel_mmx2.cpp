// The MMX2 set of the bilinear quarter-sample tables, widths 16 and 8.
#include "dsp/x86/bilinear_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using namespace bilinear_qpel_mmx;

// Same table layout as the 3DNow! set, with the MMX2 byte average plugged into the shared kernels;
// this table stores the prediction outright.
const FixedPredictionRoutine dsp_bilinear_qpel_store_mmx2[2][16] = {
    BILINEAR_QPEL_ROW(16, mmx::AvgMmx2, false, dsp_qpel_copy16_mmx),
    BILINEAR_QPEL_ROW(8, mmx::AvgMmx2, false, dsp_qpel_copy8_mmx)};
// Blending reads dst, so it must already hold the first prediction.
const FixedPredictionRoutine dsp_bilinear_qpel_blend_mmx2[2][16] = {
    BILINEAR_QPEL_ROW(16, mmx::AvgMmx2, true, dsp_qpel_copy16_blend_mmx),
    BILINEAR_QPEL_ROW(8, mmx::AvgMmx2, true, dsp_qpel_copy8_blend_mmx)};
