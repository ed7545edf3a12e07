// The full-sample copies and rounding-up blends of 16x16 and 8x8 blocks that
// position 0 of every quarter-sample table shares (MMX only).
#include "dsp/x86/h264_qpel_kernels.h"
#include "dsp/x86/x86_families.h"

void dsp_qpel_copy16_mmx(uint8_t *dst, const uint8_t *src, int stride) {
    h264_qpel_mmx::copy<16, false>(dst, src, stride);
}
void dsp_qpel_copy8_mmx(uint8_t *dst, const uint8_t *src, int stride) {
    h264_qpel_mmx::copy<8, false>(dst, src, stride);
}
void dsp_qpel_copy16_blend_mmx(uint8_t *dst, const uint8_t *src, int stride) {
    h264_qpel_mmx::copy<16, true>(dst, src, stride);
}
void dsp_qpel_copy8_blend_mmx(uint8_t *dst, const uint8_t *src, int stride) {
    h264_qpel_mmx::copy<8, true>(dst, src, stride);
}
