// SSE2 half-sample members (dsp/x86/half_pel_rows.h).
#include "dsp/x86/half_pel_rows.h"
#include "dsp/x86/half_pel_x86.h"


template <int W, int P>
void dsp_half_pel_store_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 0>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_store_truncating_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 1>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_blend_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
    half_pel<W, P, 2>(dst, src, stride, h);
}
template <int W, int P>
void dsp_half_pel_blend_truncating_sse2(uint8_t *dst, const uint8_t *src, int stride, int h) {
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
INSTANTIATE(dsp_half_pel_store_sse2)
INSTANTIATE(dsp_half_pel_store_truncating_sse2)
INSTANTIATE(dsp_half_pel_blend_sse2)
INSTANTIATE(dsp_half_pel_blend_truncating_sse2)
