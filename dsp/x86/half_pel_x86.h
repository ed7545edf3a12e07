// Half-sample motion-compensation members, by width (16 or 8) and position
// (0 copy, 1 right, 2 down, 3 both), and the installer of the four tables.
#pragma once

#include <cstdint>

#include "dsp/cpu_variants.h"
#include "dsp/dsp_kit.h"

#define DSP_HALF_PEL_MEMBER(name) \
    template <int W, int P>       \
    void name(uint8_t *dst, const uint8_t *src, int stride, int h)

// Exact members (the truncating blend rounds its final average up, as the
// plain routine does).
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_mmx);
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_truncating_mmx);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_mmx);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_truncating_mmx);
// Byte-average members: positions 1 and 2 of the store, 0 to 2 of the blend
// are exact; the truncating store (positions 1, 2) and the blend at position
// 3 are the approximate ones, one more than the plain result at some samples.
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_mmx2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_mmx2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_truncating_mmx2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_3dnow);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_3dnow);
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_truncating_3dnow);
// SSE2 members, all exact (the truncating blend's final average rounds up).
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_sse2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_truncating_sse2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_sse2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_truncating_sse2);
// AVX2 members, all exact: the SSE2 body in the three-operand forms.
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_avx2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_store_truncating_avx2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_avx2);
DSP_HALF_PEL_MEMBER(dsp_half_pel_blend_truncating_avx2);

#undef DSP_HALF_PEL_MEMBER

// The widths and positions a member file defines.
#define DSP_HALF_PEL_INSTANTIATE(name)                \
    template void name<16, 0>(uint8_t *, const uint8_t *, int, int); \
    template void name<16, 1>(uint8_t *, const uint8_t *, int, int); \
    template void name<16, 2>(uint8_t *, const uint8_t *, int, int); \
    template void name<16, 3>(uint8_t *, const uint8_t *, int, int); \
    template void name<8, 0>(uint8_t *, const uint8_t *, int, int);  \
    template void name<8, 1>(uint8_t *, const uint8_t *, int, int);  \
    template void name<8, 2>(uint8_t *, const uint8_t *, int, int);  \
    template void name<8, 3>(uint8_t *, const uint8_t *, int, int);

// The member list of each table entry [w][p], w 0 (16 wide) or 1 (8 wide).
struct HalfPelLists {
    CpuVariantList<RowPredictionRoutine> store[2][4], blend[2][4], store_truncating[2][4], blend_truncating[2][4];
};
extern const HalfPelLists dsp_half_pel_lists;
void dsp_kit_init_x86_half_pel(DspKit *kit, uint32_t features, uint32_t excluded);
