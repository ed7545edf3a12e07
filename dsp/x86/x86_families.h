// The MMX, MMX2 and 3DNow! members of the motion-compensation, weighted
// prediction, H.264 deblocking and transform-add slots, their lists (plain
// routine first, then in rising preference; dsp/cpu_variants.h) and each
// family's installer, which dsp_kit_init_x86 calls with the kit's features and
// the CpuVariantFlag bits the session leaves out (cpu_variant_install).
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/cpu_variants.h"
#include "dsp/dsp_kit.h"

template <typename Routine>
using CpuVariantVector = std::vector<CpuVariant<Routine>>;

// dsp_kit_init_plain's kit, made once: the lists' plain entries come from it.
const DspKit &dsp_x86_plain_kit();

// Chroma eighth-sample prediction and weighted prediction.
void dsp_chroma_eighth_store8_mmx(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_store4_mmx(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_store2_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_blend8_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_blend4_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_blend2_mmx2(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_blend8_3dnow(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_blend4_3dnow(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
// SSSE3 width-8 members (one plane, and Cb with Cr in one call).
void dsp_chroma_eighth_store8_ssse3(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_blend8_ssse3(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
void dsp_chroma_eighth_pair_store8_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                         const uint8_t *src_cr, int stride, int h, int x, int y);
void dsp_chroma_eighth_pair_blend8_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                         const uint8_t *src_cr, int stride, int h, int x, int y);
extern const WeightedPredictionRoutine dsp_weighted_prediction_mmx2[8];
// Saturates its 16-bit sums where the plain routine does not (weights and
// offset whose weighted sum leaves -32768..32767): listed Inexact, so never
// installed under CodecFlag.BitExact.
extern const BiWeightedPredictionRoutine dsp_bi_weighted_prediction_mmx2[8];

struct ChromaWeightedVariants {
    CpuVariantVector<ChromaEighthRoutine> store[3], blend[3];
    CpuVariantVector<ChromaEighthPairRoutine> pair_store, pair_blend;  // width 8
    CpuVariantVector<WeightedPredictionRoutine> weighted[8];
    CpuVariantVector<BiWeightedPredictionRoutine> bi_weighted[8];
};
const ChromaWeightedVariants &dsp_chroma_weighted_variants();
void dsp_kit_init_x86_chroma_weighted(DspKit *kit, uint32_t features, uint32_t excluded);

// Full-sample copies and their rounding-up blends, shared by position 0 of
// the quarter-sample tables.
void dsp_qpel_copy16_mmx(uint8_t *dst, const uint8_t *src, int stride);
void dsp_qpel_copy8_mmx(uint8_t *dst, const uint8_t *src, int stride);
void dsp_qpel_copy16_blend_mmx(uint8_t *dst, const uint8_t *src, int stride);
void dsp_qpel_copy8_blend_mmx(uint8_t *dst, const uint8_t *src, int stride);

// H.264 six-tap quarter-sample tables, widths 16, 8 and 4: the MMX2 set and
// the 3DNow! one (the same with pavgusb).
extern const FixedPredictionRoutine dsp_h264_qpel_store_mmx2[3][16];
extern const FixedPredictionRoutine dsp_h264_qpel_blend_mmx2[3][16];
extern const FixedPredictionRoutine dsp_h264_qpel_store_3dnow[3][16];
extern const FixedPredictionRoutine dsp_h264_qpel_blend_3dnow[3][16];
// Bilinear approximations, widths 16 and 8.
extern const FixedPredictionRoutine dsp_bilinear_qpel_store_mmx2[2][16];
extern const FixedPredictionRoutine dsp_bilinear_qpel_blend_mmx2[2][16];
extern const FixedPredictionRoutine dsp_bilinear_qpel_store_3dnow[2][16];
extern const FixedPredictionRoutine dsp_bilinear_qpel_blend_3dnow[2][16];

struct H264QpelVariants {
    CpuVariantVector<FixedPredictionRoutine> store[3][16], blend[3][16];
};
const H264QpelVariants &dsp_h264_qpel_variants();
void dsp_kit_init_x86_h264_qpel(DspKit *kit, uint32_t features, uint32_t excluded);

// The first entry of each list is the six-tap routine the kit falls back to,
// which the members only approximate (listed Inexact: a bit-exact session
// keeps the six-tap routine).
struct BilinearQpelVariants {
    CpuVariantVector<FixedPredictionRoutine> store[2][16], blend[2][16];
};
const BilinearQpelVariants &dsp_bilinear_qpel_variants();
void dsp_kit_init_x86_bilinear_qpel(DspKit *kit, uint32_t features, uint32_t excluded);

// H.264 transform additions (coefficients transposed, see
// h264_transform_mmx.cpp) and DC-only additions.
void dsp_h264_transform4_add_mmx(uint8_t *dst, int16_t *block, int stride);
void dsp_h264_transform8_add_mmx(uint8_t *dst, int16_t *block, int stride);
void dsp_h264_dc8_add_mmx(uint8_t *dst, int16_t *block, int stride);
void dsp_h264_dc4_add_mmx2(uint8_t *dst, int16_t *block, int stride);
void dsp_h264_dc8_add_mmx2(uint8_t *dst, int16_t *block, int stride);
// Store and add wrappers of the alternative 8x8 inverse transform.
void dsp_idct_alternative_store_mmx(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_alternative_add_mmx(uint8_t *dst, int stride, int16_t block[64]);

struct H264TransformVariants {
    // The DC slots list the transform members after the plain DC routine;
    // the 8x8 one ranks an MMX DC-only member above its transform member.
    CpuVariantVector<H264TransformAddRoutine> transform4, transform8, dc4, dc8;
    CpuVariantVector<InverseTransformOutputRoutine> alternative_store, alternative_add;
};
const H264TransformVariants &dsp_h264_transform_variants();
void dsp_kit_init_x86_h264_transform(DspKit *kit, uint32_t features, uint32_t excluded);

// H.264 deblocking (MMX2).
void dsp_h264_deblock_luma_horizontal_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void dsp_h264_deblock_luma_vertical_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void dsp_h264_deblock_luma_horizontal_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void dsp_h264_deblock_luma_vertical_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void dsp_h264_deblock_chroma_horizontal_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void dsp_h264_deblock_chroma_vertical_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void dsp_h264_deblock_chroma_intra_horizontal_mmx2(uint8_t *pix, int stride, int alpha, int beta);
void dsp_h264_deblock_chroma_intra_vertical_mmx2(uint8_t *pix, int stride, int alpha, int beta);
// Boundary strengths of a macroblock from its caches (8 entries a row of 4x4
// blocks, the macroblock's block (r, k) at 12 + 8 r + k): strength[1][edge]
// for the horizontal edges edge = 0, step, ... below edges, strength[0][edge]
// for the four vertical ones; 2 for coefficients on either side, else 1 for
// differing references or a vector component apart by 4 or more in any list
// up to last_list, else 0.
void dsp_h264_deblock_strength_mmx2(int16_t strength[2][4][4], const uint8_t non_zero[48], const int8_t ref[2][40],
                                    const int16_t mv[2][40][2], int last_list, int edges, int step, int mask_vertical,
                                    int mask_horizontal);

struct H264DeblockVariants {
    CpuVariantVector<H264DeblockRoutine> luma_horizontal, luma_vertical, chroma_horizontal, chroma_vertical;
    CpuVariantVector<H264DeblockIntraRoutine> chroma_intra_horizontal, chroma_intra_vertical;
    // Its first entry is null: the plain kit has no strength routine.
    CpuVariantVector<H264DeblockStrengthRoutine> strength;
};
const H264DeblockVariants &dsp_h264_deblock_variants();
void dsp_kit_init_x86_h264_deblock(DspKit *kit, uint32_t features, uint32_t excluded);

// MPEG-4 quarter-sample tables, widths 16 and 8: the MMX2 and 3DNow! sets,
// and the MMX members of positions 2, 8 and 10 ([store, truncating][width])
// that both share.
extern const FixedPredictionRoutine dsp_mpeg4_qpel_half_mmx[2][2][3];
extern const FixedPredictionRoutine dsp_mpeg4_qpel_store_mmx2[2][16];
extern const FixedPredictionRoutine dsp_mpeg4_qpel_store_truncating_mmx2[2][16];
extern const FixedPredictionRoutine dsp_mpeg4_qpel_blend_mmx2[2][16];
extern const FixedPredictionRoutine dsp_mpeg4_qpel_store_3dnow[2][16];
extern const FixedPredictionRoutine dsp_mpeg4_qpel_store_truncating_3dnow[2][16];
extern const FixedPredictionRoutine dsp_mpeg4_qpel_blend_3dnow[2][16];

// The horizontal filter pass over rows rows (nothing for rows <= 0): 16 or 8
// outputs a row from 17 or 9 samples, rounding term 16 or (truncating) 15.
void dsp_mpeg4_lowpass16_horizontal_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int rows);
void dsp_mpeg4_lowpass8_horizontal_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride, int rows);
void dsp_mpeg4_lowpass16_horizontal_truncating_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride,
                                                   int rows);
void dsp_mpeg4_lowpass8_horizontal_truncating_mmx(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride,
                                                  int rows);

struct Mpeg4QpelVariants {
    CpuVariantVector<FixedPredictionRoutine> store[2][16], store_truncating[2][16], blend[2][16];
};
const Mpeg4QpelVariants &dsp_mpeg4_qpel_variants();
void dsp_kit_init_x86_mpeg4_qpel(DspKit *kit, uint32_t features, uint32_t excluded);
