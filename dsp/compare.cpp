// Which compare kinds and entries exist, and the filler of the kit's compare
// arrays, half-sample SAD table and vector_squared_diff.
//
// The kinds that read an encoder state (DCT and H.264 transform sums, DCT
// peak, quantisation error, bit count, rate distortion, noise preserving) are
// left to the block-video state, which instantiates the templates of
// compare_coding.h (the noise-preserving ones so far); the wavelet kinds come
// with the wavelet codec. Here their entries stay null.
#include "dsp/compare.h"

#include "codec/dsp_choices.h"

namespace {

constexpr int COMPARE_KIND_COUNT = CompareKind::H264TransformAbs + 1;

// Bit i set: entry i of the kind's array is defined ([0] 16, [1] 8, [2] 4 wide, [4] one-block form).
// Entry 3 exists only for CompareKind.Zero.
constexpr uint8_t E16 = 1 << 0, E8 = 1 << 1, E4 = 1 << 2, E3 = 1 << 3, E1 = 1 << 4;
constexpr uint8_t compare_entries[COMPARE_KIND_COUNT] = {
    E16 | E8,                 // AbsDiff
    E16 | E8 | E4,            // SquaredDiff
    E16 | E8 | E1,            // Hadamard
    E16 | E8,                 // DctAbs
    E16 | E8,                 // QuantError
    E16 | E8,                 // BitCost
    E16 | E8,                 // RateDistortion
    E16 | E8 | E4 | E3 | E1,  // Zero: the same routine in all five
    E16 | E1,                 // VerticalAbs
    E16 | E1,                 // VerticalSquared
    E16 | E8,                 // NoisePreserving
    E16 | E8,                 // Wavelet53
    E16 | E8,                 // Wavelet97
    E16 | E8,                 // DctPeak
    E16 | E8,                 // H264TransformAbs
};

}  // namespace

bool dsp_compare_kind_exists(int kind) { return (kind & 0xFF) < COMPARE_KIND_COUNT; }

bool dsp_compare_entry_exists(int kind, int index) {
    if (!dsp_compare_kind_exists(kind) || index < 0 || index > 4) return false;
    return (compare_entries[kind & 0xFF] >> index) & 1;
}

void dsp_kit_init_compare(DspKit *kit, CodecSession *) {
    kit->half_pel_abs_diff[0][0] = dsp_compare_abs_diff_16;
    kit->half_pel_abs_diff[0][1] = dsp_compare_abs_diff_16_x2;
    kit->half_pel_abs_diff[0][2] = dsp_compare_abs_diff_16_y2;
    kit->half_pel_abs_diff[0][3] = dsp_compare_abs_diff_16_xy2;
    kit->half_pel_abs_diff[1][0] = dsp_compare_abs_diff_8;
    kit->half_pel_abs_diff[1][1] = dsp_compare_abs_diff_8_x2;
    kit->half_pel_abs_diff[1][2] = dsp_compare_abs_diff_8_y2;
    kit->half_pel_abs_diff[1][3] = dsp_compare_abs_diff_8_xy2;
    kit->half_pel_abs_diff_truncating[0][0] = dsp_compare_abs_diff_16;
    kit->half_pel_abs_diff_truncating[0][1] = dsp_compare_abs_diff_16_x2_truncating;
    kit->half_pel_abs_diff_truncating[0][2] = dsp_compare_abs_diff_16_y2_truncating;
    kit->half_pel_abs_diff_truncating[0][3] = dsp_compare_abs_diff_16_xy2_truncating;
    kit->half_pel_abs_diff_truncating[1][0] = dsp_compare_abs_diff_8;
    kit->half_pel_abs_diff_truncating[1][1] = dsp_compare_abs_diff_8_x2_truncating;
    kit->half_pel_abs_diff_truncating[1][2] = dsp_compare_abs_diff_8_y2_truncating;
    kit->half_pel_abs_diff_truncating[1][3] = dsp_compare_abs_diff_8_xy2_truncating;

    kit->compare_hadamard[0] = dsp_compare_hadamard_16;
    kit->compare_hadamard[1] = dsp_compare_hadamard_8;
    kit->compare_hadamard[4] = dsp_compare_hadamard_intra_16;
    kit->compare_abs_diff[0] = dsp_compare_abs_diff_16;
    kit->compare_abs_diff[1] = dsp_compare_abs_diff_8;
    kit->compare_squared_diff[0] = dsp_compare_squared_diff_16;
    kit->compare_squared_diff[1] = dsp_compare_squared_diff_8;
    kit->compare_squared_diff[2] = dsp_compare_squared_diff_4;
    kit->compare_vertical_abs[0] = dsp_compare_vertical_abs_16;
    kit->compare_vertical_abs[4] = dsp_compare_vertical_abs_intra_16;
    kit->compare_vertical_squared[0] = dsp_compare_vertical_squared_16;
    kit->compare_vertical_squared[4] = dsp_compare_vertical_squared_intra_16;

    kit->vector_squared_diff = dsp_vector_squared_diff;
}
