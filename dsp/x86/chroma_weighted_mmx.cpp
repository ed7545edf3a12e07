// MMX members of chroma eighth-sample prediction: the 8- and 4-wide stores,
// which need no byte average.
#include "dsp/x86/chroma_weighted_kernels.h"
#include "dsp/x86/x86_families.h"

void dsp_chroma_eighth_store8_mmx(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth8<mmx::AvgMmx2, false>(dst, src, stride, h, x, y);
}
void dsp_chroma_eighth_store4_mmx(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y) {
    chroma_mmx::eighth4<mmx::AvgMmx2, false>(dst, src, stride, h, x, y);
}
