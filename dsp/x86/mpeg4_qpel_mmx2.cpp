// The MMX2 set of the MPEG-4 quarter-sample tables (store, blend and
// truncating store, widths 16 and 8); the copies and the positions that need
// no byte average are the shared MMX routines.
#include "dsp/x86/mpeg4_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using mpeg4_qpel_mmx::entry;

namespace {

// Row of one width: Down for the truncating table, Blend for the blend table.
#define MPEG4_QPEL_ROW(W, Down, Blend, Copy, Half) \
    { \
        Copy, entry<W, 1, mmx::AvgMmx2, Down, Blend>, Blend ? entry<W, 2, mmx::AvgMmx2, Down, Blend> : Half[0], \
            entry<W, 3, mmx::AvgMmx2, Down, Blend>, entry<W, 4, mmx::AvgMmx2, Down, Blend>, \
            entry<W, 5, mmx::AvgMmx2, Down, Blend>, entry<W, 6, mmx::AvgMmx2, Down, Blend>, \
            entry<W, 7, mmx::AvgMmx2, Down, Blend>, Blend ? entry<W, 8, mmx::AvgMmx2, Down, Blend> : Half[1], \
            entry<W, 9, mmx::AvgMmx2, Down, Blend>, Blend ? entry<W, 10, mmx::AvgMmx2, Down, Blend> : Half[2], \
            entry<W, 11, mmx::AvgMmx2, Down, Blend>, entry<W, 12, mmx::AvgMmx2, Down, Blend>, \
            entry<W, 13, mmx::AvgMmx2, Down, Blend>, entry<W, 14, mmx::AvgMmx2, Down, Blend>, \
            entry<W, 15, mmx::AvgMmx2, Down, Blend> \
    }

}  // namespace

const FixedPredictionRoutine dsp_mpeg4_qpel_store_mmx2[2][16] = {
    MPEG4_QPEL_ROW(16, false, false, dsp_qpel_copy16_mmx, dsp_mpeg4_qpel_half_mmx[0][0]),
    MPEG4_QPEL_ROW(8, false, false, dsp_qpel_copy8_mmx, dsp_mpeg4_qpel_half_mmx[0][1])};
const FixedPredictionRoutine dsp_mpeg4_qpel_store_truncating_mmx2[2][16] = {
    MPEG4_QPEL_ROW(16, true, false, dsp_qpel_copy16_mmx, dsp_mpeg4_qpel_half_mmx[1][0]),
    MPEG4_QPEL_ROW(8, true, false, dsp_qpel_copy8_mmx, dsp_mpeg4_qpel_half_mmx[1][1])};
const FixedPredictionRoutine dsp_mpeg4_qpel_blend_mmx2[2][16] = {
    MPEG4_QPEL_ROW(16, false, true, dsp_qpel_copy16_blend_mmx, dsp_mpeg4_qpel_half_mmx[0][0]),
    MPEG4_QPEL_ROW(8, false, true, dsp_qpel_copy8_blend_mmx, dsp_mpeg4_qpel_half_mmx[0][1])};
