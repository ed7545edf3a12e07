// The MMX2 set of the H.264 six-tap quarter-sample tables, widths 16, 8 and 4.
#include "dsp/x86/h264_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using namespace h264_qpel_mmx;

// Instantiates the shared kernels with the MMX2 byte average, indexed by width (16, 8, 4) and then
// by position dx + 4 * dy; the store table overwrites dst.
const FixedPredictionRoutine dsp_h264_qpel_store_mmx2[3][16] = {H264_QPEL_ROW(16, mmx::AvgMmx2, false),
                                                                H264_QPEL_ROW(8, mmx::AvgMmx2, false),
                                                                H264_QPEL_ROW(4, mmx::AvgMmx2, false)};
// The blend table averages each prediction into dst.
const FixedPredictionRoutine dsp_h264_qpel_blend_mmx2[3][16] = {
    H264_QPEL_ROW(16, mmx::AvgMmx2, true), H264_QPEL_ROW(8, mmx::AvgMmx2, true), H264_QPEL_ROW(4, mmx::AvgMmx2, true)};
