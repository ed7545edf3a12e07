// The signal-processing kit: the table of routines a codec instance holds by
// value and calls for block transfer, transforms, block compares, motion
// compensation, loop filters, byte-row prediction and float vectors.
// dsp_kit_init fills it once while the codec opens; afterwards it is read only
// and may be copied freely (a copy behaves exactly like the original).
#pragma once

#include <cstdint>

#include "codec/dsp_choices.h"

struct CodecSession;
struct MpegVideoState;
struct GlimmerSliceBuffer;

// Coefficient order an installed inverse transform expects (DspKit.permutation_kind).
struct IdctPermutation {
    enum : int32_t {
        None = 0,            // never set
        Identity = 1,        // natural raster order
        AltOrder = 2,        // within each row: columns 0, 2, 4, 6, 1, 3, 5, 7
        SimdOrder = 3,       // dsp_simd_idct_order below
        Vp3WideOrder = 4,    // transposed
        Vp3NarrowOrder = 5,  // low two bits of row and column swapped
    };
};

// Block compare: a score of the difference between the blocks at a and b
// (row distance stride, h rows); 0 for identical blocks, larger when less
// alike. state is the calling encoder's; routines that need none of it accept
// null. Arrays of five are indexed [0] 16 wide, [1] 8 wide, [2] 4 wide,
// [3] never filled, [4] the one-block form (b ignored) where one exists.
using CompareRoutine = int (*)(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);

// Motion-compensation routine kinds: dst and src share one row distance.
using RowPredictionRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int h);
using FixedPredictionRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride);
using TwoSourceAverageRoutine = void (*)(uint8_t *dst, const uint8_t *a, const uint8_t *b, int stride, int h);
using ThirdPelRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
using ChromaEighthRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int h, int x, int y);
// Cb and Cr of one block at the same offset, with the planes' common stride.
using ChromaEighthPairRoutine = void (*)(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb, const uint8_t *src_cr,
                                         int stride, int h, int x, int y);
using WeightedPredictionRoutine = void (*)(uint8_t *block, int stride, int log2_denom, int weight, int offset);
using BiWeightedPredictionRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int log2_denom,
                                             int weight_dst, int weight_src, int offset);
using GlobalMotionTranslateRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int h, int x16, int y16,
                                              int rounder);
using GlobalMotionAffineRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int h, int ox, int oy, int dxx,
                                           int dxy, int dyx, int dyy, int shift, int rounder, int width, int height);

// Block transfer and statistics.
using LoadBlockRoutine = void (*)(int16_t block[64], const uint8_t *src, int stride);
using SubtractBlocksRoutine = void (*)(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride);
using StoreBlockRoutine = void (*)(const int16_t block[64], uint8_t *dst, int stride);
using AddBlockWrappingRoutine = void (*)(uint8_t *dst, const int16_t *block, int stride);
using SumAbsCoefficientsRoutine = int (*)(const int16_t block[64]);
using ClearBlocksRoutine = void (*)(int16_t *blocks);
using PixelStatisticRoutine = int (*)(const uint8_t *src, int stride);
using PixelDeviationRoutine = int (*)(const uint8_t *src, int stride, int mean);
using VectorSquaredDiffRoutine = int (*)(const int8_t *a, const int16_t *b, int n);

// Transforms. Inverse transforms work in place; the store and add forms leave
// the transform's output in the block.
using BlockTransformRoutine = void (*)(int16_t block[64]);
using InverseTransformOutputRoutine = void (*)(uint8_t *dst, int stride, int16_t block[64]);
using H264TransformAddRoutine = void (*)(uint8_t *dst, int16_t *block, int stride);
using BasisTryRoutine = int (*)(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64],
                                int scale);
using BasisAddRoutine = void (*)(int16_t residual[64], const int16_t basis[64], int scale);

// Byte rows of the lossless codecs.
using AddByteRowsRoutine = void (*)(uint8_t *dst, const uint8_t *src, int n);
using SubtractByteRowsRoutine = void (*)(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n);
using MedianPredictionRoutine = void (*)(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                         int *left_above);
using SwapBytesRoutine = void (*)(uint32_t *dst, const uint32_t *src, int n);

// Loop and deblocking filters.
using H264DeblockRoutine = void (*)(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
using H264DeblockIntraRoutine = void (*)(uint8_t *pix, int stride, int alpha, int beta);
// The same edge of both chroma planes (one stride) with one set of thresholds.
using H264DeblockPairRoutine = void (*)(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta, const int8_t tc[4]);
using H264DeblockPairIntraRoutine = void (*)(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta);
using H264DeblockStrengthRoutine = void (*)(int16_t strengths[2][4][4], const uint8_t non_zero_count_cache[48],
                                            const int8_t reference_cache[2][40],
                                            const int16_t motion_vector_cache[2][40][2], int bidirectional,
                                            int edge_count, int step, int vertical_motion_mask,
                                            int horizontal_motion_mask);
using H263DeblockRoutine = void (*)(uint8_t *src, int stride, int qscale);
using H261SmoothRoutine = void (*)(uint8_t *block, int stride);
using AvsDeblockRoutine = void (*)(uint8_t *pix, int stride, int alpha, int beta, int tc, int bs1, int bs2);

// Float vectors of the audio decoders.
using ChannelCouplingRoutine = void (*)(float *magnitude, float *angle, int n);
using FloatMultiplyRoutine = void (*)(float *dst, const float *src, int n);
using FloatMultiplyReversedRoutine = void (*)(float *dst, const float *a, const float *b, int n);
using FloatMultiplyAddRoutine = void (*)(float *dst, const float *a, const float *b, const float *c, int bias, int n,
                                         int step);
using FloatsToSamplesRoutine = void (*)(int16_t *dst, const float *src, int n);

// The wavelet codec's slots.
using WaveletVerticalComposeRoutine = void (*)(int32_t *line0, int32_t *line1, int32_t *line2, int32_t *line3,
                                               int32_t *line4, int32_t *line5, int width);
using WaveletHorizontalComposeRoutine = void (*)(int32_t *line, int width);
using OverlappedBlockAddRoutine = void (*)(const uint8_t *window, int window_stride, uint8_t *blocks[4], int width,
                                           int height, int x, int y, int line_size, GlimmerSliceBuffer *pool, int add,
                                           uint8_t *dst);

using PrefetchRoutine = void (*)(const uint8_t *mem, int stride, int h);
using ShrinkPlaneRoutine = void (*)(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width,
                                    int height);

// VC-1 slots.
using Vc1PartialTransformRoutine = void (*)(int16_t *block, int part);
using Vc1OverlapRoutine = void (*)(uint8_t *pix, int stride);
using Vc1QuarterRoutine = void (*)(uint8_t *dst, const uint8_t *src, int stride, int rounding);

// Motion-compensation tables are indexed [width row][position]: positions
// (x & 1) + 2 (y & 1) for half samples, (x & 3) + 4 (y & 3) for quarter samples.
// Store routines overwrite dst, blend routines average into it rounding up,
// truncating routines round their interpolation down. Null entries are never
// called.
struct DspKit {
    LoadBlockRoutine load_block;
    SubtractBlocksRoutine subtract_blocks;
    StoreBlockRoutine store_block_clamped;
    StoreBlockRoutine store_block_signed;
    StoreBlockRoutine add_block_clamped;
    AddBlockWrappingRoutine add_block_wrapping_8x8;
    AddBlockWrappingRoutine add_block_wrapping_4x4;  // 16 coefficients, 4 a row
    SumAbsCoefficientsRoutine sum_abs_coefficients;
    GlobalMotionTranslateRoutine global_motion_translate;
    GlobalMotionAffineRoutine global_motion_affine;
    ClearBlocksRoutine clear_six_blocks;
    PixelStatisticRoutine pixel_sum_16x16;
    PixelStatisticRoutine pixel_energy_16x16;
    PixelDeviationRoutine pixel_deviation_16x16;  // sum of |sample - mean| (mean 0..255)

    CompareRoutine compare_abs_diff[5];
    CompareRoutine compare_squared_diff[5];
    CompareRoutine compare_hadamard[5];
    CompareRoutine compare_dct_abs[5];
    CompareRoutine compare_quant_error[5];
    CompareRoutine compare_bit_cost[5];
    CompareRoutine compare_rate_distortion[5];
    CompareRoutine compare_vertical_abs[5];
    CompareRoutine compare_vertical_squared[5];
    CompareRoutine compare_noise_preserving[5];
    CompareRoutine compare_wavelet_53[5];
    CompareRoutine compare_wavelet_97[5];
    CompareRoutine compare_dct_peak[5];
    CompareRoutine compare_h264_transform_abs[5];

    // Filled by dsp_kit_select_compare during encoder set-up.
    CompareRoutine chosen_compare_a[5];
    CompareRoutine chosen_motion_compare[5];
    CompareRoutine chosen_compare_c[5];  // sub-sample motion compare
    CompareRoutine chosen_compare_d[5];
    CompareRoutine chosen_interlace_compare[5];  // frame versus field: [4] and [0]
    CompareRoutine chosen_skip_compare[5];       // per-8x8 skip score: [1]

    VectorSquaredDiffRoutine vector_squared_diff;

    // [width 16, 8, 4, 2][copy, half right, half down, both].
    RowPredictionRoutine half_pel_store[4][4];
    RowPredictionRoutine half_pel_blend[4][4];
    RowPredictionRoutine half_pel_store_truncating[4][4];      // widths 4 and 2 null
    RowPredictionRoutine half_pel_blend_truncating[4][4];      // widths 4 and 2 null
    TwoSourceAverageRoutine two_source_average_truncating[2];  // 16 and 8 wide
    ThirdPelRoutine third_pel_store[11];                       // x + 4y in thirds; 3 and 7 null
    ThirdPelRoutine third_pel_blend[11];
    // [16x16, 8x8][x + 4y]: the MPEG-4 quarter-sample filter.
    FixedPredictionRoutine quarter_pel_store[2][16];
    FixedPredictionRoutine quarter_pel_blend[2][16];
    FixedPredictionRoutine quarter_pel_store_truncating[2][16];
    FixedPredictionRoutine quarter_pel_blend_truncating[2][16];  // never filled
    FixedPredictionRoutine four_tap_store[8];                    // 8x8
    ChromaEighthRoutine chroma_eighth_store[3];                  // widths 8, 4, 2
    ChromaEighthRoutine chroma_eighth_store_truncating[3];       // only [0]
    ChromaEighthRoutine chroma_eighth_blend[3];
    // [16, 8, 4, 2][x + 4y]: the H.264 six-tap filter.
    FixedPredictionRoutine h264_quarter_store[4][16];
    FixedPredictionRoutine h264_quarter_blend[4][16];  // width 2 null
    // Approximate variants where the processor has them, else the six-tap entries.
    FixedPredictionRoutine bilinear_quarter_store[4][16];
    FixedPredictionRoutine bilinear_quarter_blend[4][16];
    // 16x16, 16x8, 8x16, 8x8, 8x4, 4x8, 4x4, 4x2, 2x4, 2x2.
    WeightedPredictionRoutine weighted_prediction[10];
    BiWeightedPredictionRoutine bi_weighted_prediction[10];

    FixedPredictionRoutine avs_quarter_store[2][16];
    FixedPredictionRoutine avs_quarter_blend[2][16];
    AvsDeblockRoutine avs_deblock_luma_vertical_edge;
    AvsDeblockRoutine avs_deblock_luma_horizontal_edge;
    AvsDeblockRoutine avs_deblock_chroma_vertical_edge;
    AvsDeblockRoutine avs_deblock_chroma_horizontal_edge;
    H264TransformAddRoutine avs_transform_add;

    // [16 wide, 8 wide][against b, b averaged right, down, both].
    CompareRoutine half_pel_abs_diff[2][4];
    // The same with the truncating averages of pictures coded with rounding control.
    CompareRoutine half_pel_abs_diff_truncating[2][4];

    AddByteRowsRoutine add_byte_rows;
    SubtractByteRowsRoutine subtract_byte_rows;
    MedianPredictionRoutine subtract_median_prediction;
    SwapBytesRoutine swap_bytes_32;

    H264DeblockRoutine h264_deblock_luma_horizontal_edge;
    H264DeblockRoutine h264_deblock_luma_vertical_edge;
    H264DeblockRoutine h264_deblock_chroma_horizontal_edge;
    H264DeblockRoutine h264_deblock_chroma_vertical_edge;
    H264DeblockIntraRoutine h264_deblock_luma_intra_horizontal_edge;  // strength-4 edges
    H264DeblockIntraRoutine h264_deblock_luma_intra_vertical_edge;
    H264DeblockIntraRoutine h264_deblock_chroma_intra_horizontal_edge;
    H264DeblockIntraRoutine h264_deblock_chroma_intra_vertical_edge;
    H264DeblockPairRoutine h264_deblock_chroma_pair_horizontal_edge;  // Cb and Cr sharing alpha, beta and tc
    H264DeblockPairRoutine h264_deblock_chroma_pair_vertical_edge;
    H264DeblockPairIntraRoutine h264_deblock_chroma_pair_intra_horizontal_edge;
    H264DeblockPairIntraRoutine h264_deblock_chroma_pair_intra_vertical_edge;
    H264DeblockStrengthRoutine h264_deblock_strength;  // null unless a processor variant exists
    H263DeblockRoutine h263_deblock_horizontal_edge;
    H263DeblockRoutine h263_deblock_vertical_edge;
    H261SmoothRoutine h261_smooth_block;

    ChannelCouplingRoutine inverse_channel_coupling;
    FloatMultiplyRoutine float_multiply;
    FloatMultiplyReversedRoutine float_multiply_reversed;
    FloatMultiplyAddRoutine float_multiply_add;
    FloatsToSamplesRoutine biased_floats_to_samples;

    BlockTransformRoutine forward_dct;
    BlockTransformRoutine forward_dct_second;  // the DV codec's second block mode
    BlockTransformRoutine inverse_dct;         // full size or reduced by the low-resolution factor
    InverseTransformOutputRoutine inverse_dct_store;
    InverseTransformOutputRoutine inverse_dct_add;
    // The same samples, the block left all zero (dsp/idct_clear.h).
    InverseTransformOutputRoutine inverse_dct_store_clear;
    InverseTransformOutputRoutine inverse_dct_add_clear;
    // Destination index of each natural-order coefficient for inverse_dct.
    uint8_t coefficient_permutation[64];
    int32_t permutation_kind;  // IdctPermutation

    BasisTryRoutine basis_try;
    BasisAddRoutine basis_add;

    // The H.264 decoder recognises the plain routines by identity.
    H264TransformAddRoutine h264_transform4_add;
    H264TransformAddRoutine h264_transform8_add;
    H264TransformAddRoutine h264_dc4_add;
    H264TransformAddRoutine h264_dc8_add;

    void (*reserved_routine)();  // keeps its place; never filled or called

    WaveletVerticalComposeRoutine wavelet_vertical_compose;
    WaveletHorizontalComposeRoutine wavelet_horizontal_compose;
    OverlappedBlockAddRoutine overlapped_block_add;

    PrefetchRoutine prefetch_rows;
    ShrinkPlaneRoutine shrink_plane[4];  // copy, 2x2, 4x4, 8x8 averaging

    BlockTransformRoutine vc1_inverse_8x8;
    Vc1PartialTransformRoutine vc1_inverse_8x4;  // half
    Vc1PartialTransformRoutine vc1_inverse_4x8;  // half
    Vc1PartialTransformRoutine vc1_inverse_4x4;  // quarter
    Vc1OverlapRoutine vc1_overlap_horizontal_edge;
    Vc1OverlapRoutine vc1_overlap_vertical_edge;
    Vc1QuarterRoutine vc1_quarter_store[16];  // (y & 3) * 4 + (x & 3)

    // chroma_eighth_store / _blend of widths 8, 4, 2 for both chroma planes in one call.
    ChromaEighthPairRoutine chroma_eighth_pair_store[3];
    ChromaEighthPairRoutine chroma_eighth_pair_blend[3];

    // The CpuFeature bits this kit's members were chosen under: the
    // processor's, narrowed by the session's and the environment's masks.
    uint32_t cpu_features;
};

// Fills kit from the session's transform choices, low-resolution factor,
// flags and processor features. Slots it does not write keep their contents,
// so holders pass zeroed memory. Returns 0, or -1 (logged) when the installed
// inverse transform names no known coefficient order: the kit is complete but
// its permutation is only the identity, and the codec must not open.
int dsp_kit_init(DspKit *kit, CodecSession *session);

// The same kit with plain routines only, whatever the masks say: the
// reference of the checking harness and of tests.
int dsp_kit_init_plain(DspKit *kit, CodecSession *session);

// Copies the compare array that the low 8 bits of kind (CompareKind) select
// into out. Returns 0, or -1 (logged) for a kind above 14: out is then left
// as it was and the caller refuses its set-up.
int dsp_kit_select_compare(DspKit *kit, CompareRoutine out[5], int kind);

// 0 when the stack is 16-byte aligned here, -1 otherwise (warned once per process).
int dsp_kit_check_stack_alignment();

// Builds kit->coefficient_permutation from kit->permutation_kind. Returns 0,
// or -1 (logged with session as context) for a kind that names no order; the
// permutation is then the identity, so it is still a permutation of 0..63.
int dsp_kit_build_permutation(DspKit *kit, CodecSession *session);

// Order read by the SIMD inverse transform of IdctPermutation.SimdOrder: the
// destination index of each natural-order coefficient. Rows and columns are
// each split even then odd (0, 2, 4, 6, 1, 3, 5, 7), which suits a
// multiply-add row pass.
extern const uint8_t dsp_simd_idct_order[64];

// Slot fillers of the routine families, called by dsp_kit_init with the kit
// and session it is filling.
// Half-, third-, quarter- and eighth-sample prediction, weighted prediction,
// four-tap and global motion compensation.
void dsp_kit_init_motion(DspKit *kit, CodecSession *session);
// Compare arrays, the half-sample SAD table and vector_squared_diff.
void dsp_kit_init_compare(DspKit *kit, CodecSession *session);
// H.264, H.263 and H.261 loop and deblocking filters (h264_deblock_strength stays null).
void dsp_kit_init_filters(DspKit *kit, CodecSession *session);
// The AVS and VC-1 slots.
void dsp_kit_init_avs(DspKit *kit, CodecSession *session);
void dsp_kit_init_vc1(DspKit *kit, CodecSession *session);
// The x86 members (dsp/x86/), which replace plain entries: the features the
// processor has, under the session's cpu_feature_mask and MEDIACONV_CPU_MASK
// (cpu_features_usable), are kept in kit->cpu_features and choose the member
// of each slot from its list (dsp/x86/dsp_x86.h); a bit-exact session gets
// only members that give the plain results.
void dsp_kit_init_x86(DspKit *kit, CodecSession *session);

// Always 0 (CompareKind.Zero).
int dsp_compare_zero(MpegVideoState *state, const uint8_t *a, const uint8_t *b, int stride, int h);
