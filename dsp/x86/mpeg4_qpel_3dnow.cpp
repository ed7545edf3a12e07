// The 3DNow! set of the MPEG-4 quarter-sample tables (store, blend and
// truncating store, widths 16 and 8); the copies and the positions that need
// no byte average are the shared MMX routines.
#include "dsp/x86/mpeg4_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

using mpeg4_qpel_mmx::entry;

namespace {

// The horizontal passes come from the helpers.
struct HelperHorizontal {
    template <int W, bool Down>
    static void run(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride, ptrdiff_t src_stride, int rows) {
        auto helper = W == 16
                          ? (Down ? dsp_mpeg4_lowpass16_horizontal_truncating_mmx : dsp_mpeg4_lowpass16_horizontal_mmx)
                          : (Down ? dsp_mpeg4_lowpass8_horizontal_truncating_mmx : dsp_mpeg4_lowpass8_horizontal_mmx);
        helper(dst, src, int(dst_stride), int(src_stride), rows);
    }
};

// Row of one width: Down for the truncating table, Blend for the blend table.
#define MPEG4_QPEL_ROW(W, Down, Blend, Copy, Half) \
    { \
        Copy, entry<W, 1, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            Blend ? entry<W, 2, mmx::Avg3dnow, Down, Blend, HelperHorizontal> : Half[0], \
            entry<W, 3, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 4, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 5, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 6, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 7, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            Blend ? entry<W, 8, mmx::Avg3dnow, Down, Blend, HelperHorizontal> : Half[1], \
            entry<W, 9, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            Blend ? entry<W, 10, mmx::Avg3dnow, Down, Blend, HelperHorizontal> : Half[2], \
            entry<W, 11, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 12, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 13, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 14, mmx::Avg3dnow, Down, Blend, HelperHorizontal>, \
            entry<W, 15, mmx::Avg3dnow, Down, Blend, HelperHorizontal> \
    }

}  // namespace

const FixedPredictionRoutine dsp_mpeg4_qpel_store_3dnow[2][16] = {
    MPEG4_QPEL_ROW(16, false, false, dsp_qpel_copy16_mmx, dsp_mpeg4_qpel_half_mmx[0][0]),
    MPEG4_QPEL_ROW(8, false, false, dsp_qpel_copy8_mmx, dsp_mpeg4_qpel_half_mmx[0][1])};
const FixedPredictionRoutine dsp_mpeg4_qpel_store_truncating_3dnow[2][16] = {
    MPEG4_QPEL_ROW(16, true, false, dsp_qpel_copy16_mmx, dsp_mpeg4_qpel_half_mmx[1][0]),
    MPEG4_QPEL_ROW(8, true, false, dsp_qpel_copy8_mmx, dsp_mpeg4_qpel_half_mmx[1][1])};
const FixedPredictionRoutine dsp_mpeg4_qpel_blend_3dnow[2][16] = {
    MPEG4_QPEL_ROW(16, false, true, dsp_qpel_copy16_blend_mmx, dsp_mpeg4_qpel_half_mmx[0][0]),
    MPEG4_QPEL_ROW(8, false, true, dsp_qpel_copy8_blend_mmx, dsp_mpeg4_qpel_half_mmx[0][1])};
