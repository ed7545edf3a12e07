// 3DNow! members of the chroma eighth-sample blends: the MMX2 ones with
// pavgusb, which rounds up as pavgb does.
#include "dsp/x86/chroma_weighted_kernels.h"
#include "dsp/x86/x86_families.h"

void dsp_chroma_eighth_blend8_3dnow(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth8<mmx::Avg3dnow, true>(dst, src, stride, h, x, y);
}
void dsp_chroma_eighth_blend4_3dnow(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth4<mmx::Avg3dnow, true>(dst, src, stride, h, x, y);
}
