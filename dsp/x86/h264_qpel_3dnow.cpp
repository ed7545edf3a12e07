// The 3DNow! set of the H.264 six-tap quarter-sample tables, widths 16, 8 and 4.
#include "dsp/x86/h264_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using namespace h264_qpel_mmx;

// Instantiates the shared kernels with the 3DNow! byte average. The first index picks the width (0
// for 16, 1 for 8, 2 for 4), the second the position dx + 4 * dy, so [1][6] is 8 wide at dx 2, dy
// 1.
const FixedPredictionRoutine dsp_h264_qpel_store_3dnow[3][16] = {H264_QPEL_ROW(16, mmx::Avg3dnow, false),
                                                                 H264_QPEL_ROW(8, mmx::Avg3dnow, false),
                                                                 H264_QPEL_ROW(4, mmx::Avg3dnow, false)};
const FixedPredictionRoutine dsp_h264_qpel_blend_3dnow[3][16] = {H264_QPEL_ROW(16, mmx::Avg3dnow, true),
                                                                 H264_QPEL_ROW(8, mmx::Avg3dnow, true),
                                                                 H264_QPEL_ROW(4, mmx::Avg3dnow, true)};
