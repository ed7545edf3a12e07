// The MPEG-4 quarter-sample members that need no byte average (the half
// sample positions 2, 8 and 10 of the store and truncating tables), shared by
// the MMX2 and 3DNow! sets.
#include "dsp/x86/mpeg4_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using mpeg4_qpel_mmx::entry;
using mmx::AvgMmx2;  // not used by these positions

const FixedPredictionRoutine dsp_mpeg4_qpel_half_mmx[2][2][3] = {
    {{entry<16, 2, AvgMmx2, false, false>, entry<16, 8, AvgMmx2, false, false>, entry<16, 10, AvgMmx2, false, false>},
     {entry<8, 2, AvgMmx2, false, false>, entry<8, 8, AvgMmx2, false, false>, entry<8, 10, AvgMmx2, false, false>}},
    {{entry<16, 2, AvgMmx2, true, false>, entry<16, 8, AvgMmx2, true, false>, entry<16, 10, AvgMmx2, true, false>},
     {entry<8, 2, AvgMmx2, true, false>, entry<8, 8, AvgMmx2, true, false>, entry<8, 10, AvgMmx2, true, false>}},
};
