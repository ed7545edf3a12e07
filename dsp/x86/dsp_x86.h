// The x86 members of the kit's slots and, per slot, the list the x86
// initialiser chooses from (plain routine first, then rising preference; see
// dsp/cpu_variants.h). Each routine family installs its slots from its own
// dsp_kit_init_x86_<family> function, called by dsp_kit_init_x86 with the
// kit's features and the session's bit-exact setting. MMX, MMX2 and 3DNow!
// members are in inline assembly in the MMX registers and, unless their
// list entry says ClearsMmxState, leave the state for the caller to clear.
#pragma once

#include <cstdint>

#include "dsp/cpu_variants.h"
#include "dsp/dsp_kit.h"

// Block transfer, pixel statistics and byte rows.
void dsp_load_block_mmx(int16_t block[64], const uint8_t *src, int stride);
// The 64 in these array parameters is not enforced: the compiler passes a plain pointer, so a
// shorter array would still compile. The caller must provide all 64 values.
void dsp_subtract_blocks_mmx(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride);
void dsp_store_block_clamped_mmx(const int16_t block[64], uint8_t *dst, int stride);
void dsp_store_block_signed_mmx(const int16_t block[64], uint8_t *dst, int stride);
void dsp_add_block_clamped_mmx(const int16_t block[64], uint8_t *dst, int stride);
// No count is passed, so the extent cleared is fixed by the routine and the caller must own all of
// it.
void dsp_clear_six_blocks_mmx(int16_t *blocks);
// For 256 pixels the largest possible sum is 256 * 255 = 65280, and the largest sum of squares 256
// * 255 * 255 = 16646400, so both fit an int with ample room.
int dsp_pixel_sum_16x16_mmx(const uint8_t *src, int stride);
int dsp_pixel_energy_16x16_mmx(const uint8_t *src, int stride);
void dsp_add_byte_rows_mmx(uint8_t *dst, const uint8_t *src, int n);
void dsp_subtract_byte_rows_mmx(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n);
// left and left_above are passed by pointer and are not const, so a call can hand its running
// values back to the caller for the next stretch of a row.
void dsp_subtract_median_prediction_mmx2(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                         int *left_above);
// Forms for wider registers keep the exact signature of the MMX ones, since a list holds members
// of one routine type.
void dsp_load_block_sse2(int16_t block[64], const uint8_t *src, int stride);
void dsp_subtract_blocks_sse2(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride);
void dsp_subtract_blocks_avx2(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride);
void dsp_store_block_clamped_sse2(const int16_t block[64], uint8_t *dst, int stride);
void dsp_add_block_clamped_sse2(const int16_t block[64], uint8_t *dst, int stride);
int dsp_pixel_sum_16x16_sse2(const uint8_t *src, int stride);
int dsp_pixel_sum_16x16_avx2(const uint8_t *src, int stride);
int dsp_pixel_energy_16x16_avx2(const uint8_t *src, int stride);
int dsp_pixel_energy_16x16_sse2(const uint8_t *src, int stride);
// The mean is an input, so the caller has to know it before this call; a pixel sum of 32768 over
// the 256 pixels, for instance, is a mean of 128.
int dsp_pixel_deviation_16x16_sse2(const uint8_t *src, int stride, int mean);
void dsp_add_byte_rows_sse2(uint8_t *dst, const uint8_t *src, int n);
void dsp_add_byte_rows_avx2(uint8_t *dst, const uint8_t *src, int n);
void dsp_subtract_byte_rows_sse2(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n);
void dsp_subtract_byte_rows_avx2(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n);
void dsp_subtract_median_prediction_sse2(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                         int *left_above);
// The block is not const in any of these transform forms, so a caller should not count on its
// coefficients surviving the call.
void dsp_idct_fast_store_avx2(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_fast_add_avx2(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_fast_store_clear_avx2(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_fast_add_clear_avx2(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_default_store_avx2(uint8_t *dst, int stride, int16_t block[64]);
void dsp_idct_default_add_avx2(uint8_t *dst, int stride, int16_t block[64]);

// The extern is needed: without it a namespace-scope const object would be private to each file
// that includes this header.
extern const CpuVariantList<LoadBlockRoutine> dsp_load_block_variants;
extern const CpuVariantList<SubtractBlocksRoutine> dsp_subtract_blocks_variants;
// This list, the signed store's and the clamped add's share one routine type, so the compiler will
// not notice if an installer swaps them.
extern const CpuVariantList<StoreBlockRoutine> dsp_store_block_clamped_variants;
extern const CpuVariantList<StoreBlockRoutine> dsp_store_block_signed_variants;
extern const CpuVariantList<StoreBlockRoutine> dsp_add_block_clamped_variants;
extern const CpuVariantList<ClearBlocksRoutine> dsp_clear_six_blocks_variants;
// The sum and energy lists also share a type; only the slot they are installed in tells them
// apart.
extern const CpuVariantList<PixelStatisticRoutine> dsp_pixel_sum_16x16_variants;
extern const CpuVariantList<PixelStatisticRoutine> dsp_pixel_energy_16x16_variants;
extern const CpuVariantList<PixelDeviationRoutine> dsp_pixel_deviation_16x16_variants;
extern const CpuVariantList<AddByteRowsRoutine> dsp_add_byte_rows_variants;
extern const CpuVariantList<SubtractByteRowsRoutine> dsp_subtract_byte_rows_variants;
extern const CpuVariantList<MedianPredictionRoutine> dsp_subtract_median_prediction_variants;
// The fast inverse transform's store and add forms (taken only where the plain fast transform is installed).
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_store_variants;
// Eight lists have this routine type: store and add, fast and default, clearing or not. Pairing a
// list with the wrong slot compiles without complaint.
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_add_variants;
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_store_variants;
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_add_variants;
// Their clearing forms (dsp/idct_clear.h), taken where the plain clearing form is installed.
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_store_clear_variants;
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_add_clear_variants;
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_store_clear_variants;
extern const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_add_clear_variants;
// The accurate inverse transform's members, where the kit holds it (not for
// the session that asks for the plain transform only).
void dsp_kit_init_x86_accurate_transform(DspKit *kit, uint32_t f, uint32_t excluded);
// The first family installed, before the accurate transform, which the initialiser skips when the
// session asks for the plain transform only.
void dsp_kit_init_x86_block(DspKit *kit, uint32_t features, uint32_t excluded);

// Float vectors. Every member of the biased conversion keeps the plain
// routine's convention (floats biased so that 385.0 is silence).
void dsp_biased_floats_to_samples_mmx(int16_t *dst, const float *src, int n);
// Between 256 and 512 neighbouring single-precision floats are 2^-15 apart, so around the bias the
// bit pattern itself counts in steps of 1/32768: 385.0 is 0x43C08000 and 385.5 is 0x43C0C000,
// 16384 steps higher.
void dsp_biased_floats_to_samples_3dnow(int16_t *dst, const float *src, int n);
void dsp_biased_floats_to_samples_sse2(int16_t *dst, const float *src, int n);
// An SSE register holds four floats and a 3DNow! one two; the SSE forms work outside the MMX
// registers, the 3DNow! forms inside them.
void dsp_float_multiply_sse(float *dst, const float *src, int n);
void dsp_float_multiply_3dnow(float *dst, const float *src, int n);
void dsp_float_multiply_reversed_sse(float *dst, const float *a, const float *b, int n);
void dsp_float_multiply_reversed_3dnow_ext(float *dst, const float *a, const float *b, int n);
void dsp_float_multiply_add_sse(float *dst, const float *a, const float *b, const float *c, int bias, int n, int step);
void dsp_float_multiply_add_3dnow(float *dst, const float *a, const float *b, const float *c, int bias, int n,
                                  int step);
// There is no separate destination: both arrays are writable and the results replace the inputs,
// so a caller that needs the original values must copy them first.
void dsp_inverse_channel_coupling_sse(float *magnitude, float *angle, int n);
void dsp_inverse_channel_coupling_3dnow(float *magnitude, float *angle, int n);
extern const CpuVariantList<FloatsToSamplesRoutine> dsp_biased_floats_to_samples_variants;
extern const CpuVariantList<FloatMultiplyRoutine> dsp_float_multiply_variants;
extern const CpuVariantList<FloatMultiplyReversedRoutine> dsp_float_multiply_reversed_variants;
extern const CpuVariantList<FloatMultiplyAddRoutine> dsp_float_multiply_add_variants;
extern const CpuVariantList<ChannelCouplingRoutine> dsp_inverse_channel_coupling_variants;
// Reached only when the kit's features include MMX, so without that bit even the SSE float members
// are not installed.
void dsp_kit_init_x86_vectors(DspKit *kit, uint32_t features, uint32_t excluded);

// Global motion, prefetch, noise-shaping basis and the H.263 loop filter.
void dsp_global_motion_affine_mmx(uint8_t *dst, const uint8_t *src, int stride, int h, int ox, int oy, int dxx,
                                  int dxy, int dyx, int dyy, int shift, int r, int width, int height);
// Prefetch instructions are hints: they change no program-visible memory and do not fault on a bad
// address, so a block near the edge of a picture is no special case.
void dsp_prefetch_rows_mmx2(const uint8_t *mem, int stride, int h);
void dsp_prefetch_rows_3dnow(const uint8_t *mem, int stride, int h);
// The try forms take the residual as const and return a score; the add forms below take it
// writable and need no weight. A caller can thus weigh a change before making it.
int dsp_basis_try_mmx(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale);
int dsp_basis_try_3dnow(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale);
int dsp_basis_try_ssse3(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale);
void dsp_basis_add_mmx(int16_t residual[64], const int16_t basis[64], int scale);
void dsp_basis_add_3dnow(int16_t residual[64], const int16_t basis[64], int scale);
void dsp_basis_add_ssse3(int16_t residual[64], const int16_t basis[64], int scale);
// The filter works in place on the picture through src; there is no other output.
void dsp_h263_deblock_horizontal_mmx(uint8_t *src, int stride, int qscale);
void dsp_h263_deblock_vertical_mmx(uint8_t *src, int stride, int qscale);
void dsp_h263_deblock_horizontal_sse2(uint8_t *src, int stride, int qscale);
void dsp_h263_deblock_vertical_sse2(uint8_t *src, int stride, int qscale);
extern const CpuVariantList<GlobalMotionAffineRoutine> dsp_global_motion_affine_variants;
extern const CpuVariantList<PrefetchRoutine> dsp_prefetch_rows_variants;
extern const CpuVariantList<BasisTryRoutine> dsp_basis_try_variants;
extern const CpuVariantList<BasisAddRoutine> dsp_basis_add_variants;
// The horizontal and vertical lists have the same type, so their slots must be matched by hand.
extern const CpuVariantList<H263DeblockRoutine> dsp_h263_deblock_horizontal_variants;
extern const CpuVariantList<H263DeblockRoutine> dsp_h263_deblock_vertical_variants;
// Like every family installer, it is handed the same masked features and exclusions, so the
// families agree on what may be used.
void dsp_kit_init_x86_misc(DspKit *kit, uint32_t features, uint32_t excluded);

// Compare metrics, the coefficient sum and the vector squared difference.
int dsp_compare_squared_diff_16_mmx(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
// The state pointer is there to fit the common compare signature; this form does not read it. Any
// h works, odd ones by a single last row and zero by returning 0.
int dsp_compare_squared_diff_16_sse2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_squared_diff_16_avx2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_squared_diff_8_mmx(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
// Reads each difference as a signed byte, so pixel differences outside -128..127 can give another
// result than the plain routine. It is listed as inexact, as is the MMX2 form.
int dsp_compare_vertical_abs_16_mmx(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_vertical_abs_16_mmx2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
// The intra forms measure one block only; b stays in the signature to fit the slot, and the SSE2
// form ignores it.
int dsp_compare_vertical_abs_intra_16_mmx(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_vertical_abs_intra_16_mmx2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
// Sums over h - 1 pairs of neighbouring rows, so a block of fewer than two rows gives 0.
int dsp_compare_vertical_abs_intra_16_sse2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
// All the x86 Hadamard forms, 16-wide and 8-wide, can saturate and are listed as inexact.
int dsp_compare_hadamard_16_mmx(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_16_mmx2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_16_sse2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_16_ssse3(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_8_mmx(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_8_mmx2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
// h has no effect here, nor in the SSSE3 form: the size is fixed by the shared body.
int dsp_compare_hadamard_8_sse2(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_compare_hadamard_8_ssse3(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h);
int dsp_sum_abs_coefficients_mmx(const int16_t block[64]);
int dsp_sum_abs_coefficients_mmx2(const int16_t block[64]);
// This form and the SSSE3 one need the block on a 16-byte boundary, which int16_t alone does not
// guarantee; the caller has to align its array.
int dsp_sum_abs_coefficients_sse2(const int16_t block[64]);
int dsp_sum_abs_coefficients_ssse3(const int16_t block[64]);
// a is 8-bit and b 16-bit, and their difference is kept in 16 bits, so it wraps once it leaves
// -32768..32767.
int dsp_vector_squared_diff_mmx(const int8_t *a, const int16_t *b, int n);
// The noise-preserving compare with its weight given, as the plain
// dsp_compare_noise_preserving_weighted_16/8 (the kit's entries, which read
// the weight from the encoder's state, are the block-video state's:
// codecs/blockvideo/block_video_state_compares.h).
using NoisePreservingWeightedRoutine = int (*)(const uint8_t *a, const uint8_t *b, int stride, int h, int weight);
// With no state pointer these do not match CompareRoutine and cannot be stored in a compare slot
// directly; a wrapper has to supply the weight.
int dsp_compare_noise_preserving_weighted_16_mmx(const uint8_t *a, const uint8_t *b, int stride, int h, int weight);
int dsp_compare_noise_preserving_weighted_8_mmx(const uint8_t *a, const uint8_t *b, int stride, int h, int weight);
// dsp_kit_init_x86_compare installs neither of these two lists; the choice from them is made
// elsewhere.
extern const CpuVariantList<NoisePreservingWeightedRoutine> dsp_compare_noise_preserving_weighted_16_variants;
extern const CpuVariantList<NoisePreservingWeightedRoutine> dsp_compare_noise_preserving_weighted_8_variants;
// Goes to index 0 of its slot pair, with the 8-wide list at index 1.
extern const CpuVariantList<CompareRoutine> dsp_compare_squared_diff_16_variants;
extern const CpuVariantList<CompareRoutine> dsp_compare_squared_diff_8_variants;
// Installed at index 0 of the vertical slots, while the intra list goes to index 4.
extern const CpuVariantList<CompareRoutine> dsp_compare_vertical_abs_16_variants;
extern const CpuVariantList<CompareRoutine> dsp_compare_vertical_abs_intra_16_variants;
extern const CpuVariantList<CompareRoutine> dsp_compare_hadamard_16_variants;
extern const CpuVariantList<CompareRoutine> dsp_compare_hadamard_8_variants;
extern const CpuVariantList<SumAbsCoefficientsRoutine> dsp_sum_abs_coefficients_variants;
extern const CpuVariantList<VectorSquaredDiffRoutine> dsp_vector_squared_diff_variants;
// Sets the squared, vertical and Hadamard compares, the coefficient sum and the vector difference.
// The absolute-difference slots are filled separately, by dsp_kit_init_motion_compare_x86 at the
// end of the initialiser.
void dsp_kit_init_x86_compare(DspKit *kit, uint32_t features, uint32_t excluded);
