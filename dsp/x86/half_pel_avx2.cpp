// AVX2 half-sample members: the SSE2 body (dsp/x86/half_pel_rows.h) in its
// three-operand forms with unaligned memory operands. Built with -mavx2:
// nothing here may be inlined into baseline code.
#include "dsp/x86/half_pel_rows.h"
#include "dsp/x86/half_pel_x86.h"


template <int W, int P>
void dsp_half_pel_store_avx2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 0>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_store_truncating_avx2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 1>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_blend_avx2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 2>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_blend_truncating_avx2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 3>(dst, src, stride, h);
}

#define INSTANTIATE(name)                                                                                 \
    template void name<16, 0>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<16, 1>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<16, 2>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<16, 3>(uint8_t *, const uint8_t *, int, int);                                      \
    template void name<8, 0>(uint8_t *, const uint8_t *, int, int);                                       \
    template void name<8, 1>(uint8_t *, const uint8_t *, int, int);                                       \
    template void name<8, 2>(uint8_t *, const uint8_t *, int, int);                                       \
    template void name<8, 3>(uint8_t *, const uint8_t *, int, int);
INSTANTIATE(dsp_half_pel_store_avx2)
INSTANTIATE(dsp_half_pel_store_truncating_avx2)
INSTANTIATE(dsp_half_pel_blend_avx2)
INSTANTIATE(dsp_half_pel_blend_truncating_avx2)
