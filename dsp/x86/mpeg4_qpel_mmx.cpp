// The MPEG-4 quarter-sample members that need no byte average (the half
// sample positions 2, 8 and 10 of the store and truncating tables), shared by
// the MMX2 and 3DNow! sets, and the horizontal filter helpers of the 3DNow!
// set.
#include "dsp/x86/mpeg4_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using mmx::AvgMmx2;  // not used by these positions
using mpeg4_qpel_mmx::entry;

const FixedPredictionRoutine dsp_mpeg4_qpel_half_mmx[2][2][3] = {
    {{entry<16, 2, AvgMmx2, false, false>, entry<16, 8, AvgMmx2, false, false>, entry<16, 10, AvgMmx2, false, false>},
     {entry<8, 2, AvgMmx2, false, false>, entry<8, 8, AvgMmx2, false, false>, entry<8, 10, AvgMmx2, false, false>}},
    {{entry<16, 2, AvgMmx2, true, false>, entry<16, 8, AvgMmx2, true, false>, entry<16, 10, AvgMmx2, true, false>},
     {entry<8, 2, AvgMmx2, true, false>, entry<8, 8, AvgMmx2, true, false>, entry<8, 10, AvgMmx2, true, false>}},
};

void dsp_mpeg4_lowpass16_horizontal_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int rows) {
    mpeg4_qpel_mmx::horizontal<16, false>(dst, src, dst_stride, src_stride, rows);
}
void dsp_mpeg4_lowpass8_horizontal_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int rows) {
    mpeg4_qpel_mmx::horizontal<8, false>(dst, src, dst_stride, src_stride, rows);
}
void dsp_mpeg4_lowpass16_horizontal_truncating_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride,
                                                   int rows) {
    mpeg4_qpel_mmx::horizontal<16, true>(dst, src, dst_stride, src_stride, rows);
}
void dsp_mpeg4_lowpass8_horizontal_truncating_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride,
                                                  int rows) {
    mpeg4_qpel_mmx::horizontal<8, true>(dst, src, dst_stride, src_stride, rows);
}
