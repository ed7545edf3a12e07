// Compare metrics that read the calling encoder's state: the transform-domain
// sums (through the state's kit, so their scale follows the installed forward
// transform), the quantisation-error, bit-count and rate-distortion metrics
// (through the state's quantisers and code-length tables) and the
// noise-preserving compare (the weight of the state's session).
//
// They are templates over the state type so that they depend only on the
// fields they read; the block-video state instantiates them for its CompareRoutine
// entries. The fields a State must have (those of the block-video state):
//   DspKit dsp_kit;  int quantiser;  int macroblock_is_intra;
//   int32_t last_coded_position[8];
//   int (*quantise_fast)(State *, int16_t *block, int n, int quantiser, int *overflow);
//   void (*dequantise_intra)(State *, int16_t *block, int n, int quantiser);
//   void (*dequantise_inter)(State *, int16_t *block, int n, int quantiser);
//   const uint8_t *intra_code_lengths, *intra_last_code_lengths,
//                 *inter_code_lengths, *inter_last_code_lengths;  // run * 128 + level + 64
//   const uint8_t *intra_dc_code_lengths;                          // DC value + 256
//   int escape_code_length;
//   struct { uint8_t permuted_order[64]; ... } intra_scan;
//   CodecSession *session;  (noise_preserving_weight)
// Each 8x8 core scores exactly one 8x8 block and ignores h; the 16-wide forms
// add the cores of the blocks at a and a + 8 and, when h is 16, of the two
// blocks 8 rows lower. Scratch blocks live on the stack: nothing allocates.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "dsp/compare.h"
#include "dsp/dsp_kit.h"
#include "dsp/idct.h"

// Sum of absolute values of the H.264 8x8 forward core transform of a
// difference block (rows transformed in place, columns summed without storing).
int dsp_h264_transform_abs_sum(int16_t block[64]);

// Sums an 8x8 core over the two blocks side by side, and the two below them when h is 16.
template <class State, int (*Core)(State *, const uint8_t *, const uint8_t *, int)>
int dsp_compare_sixteen_wide(State *s, const uint8_t *a, const uint8_t *b, int stride, int h) {
    int score = Core(s, a, b, stride) + Core(s, a + 8, b + 8, stride);
    if (h == 16) {
        a += 8 * stride;
        b += 8 * stride;
        score += Core(s, a, b, stride) + Core(s, a + 8, b + 8, stride);
    }
    return score;
}

template <class State>
int dsp_compare_dct_abs_core(State *s, const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) int16_t temp[64];
    s->dsp_kit.subtract_blocks(temp, a, b, stride);
    s->dsp_kit.forward_dct(temp);
    return s->dsp_kit.sum_abs_coefficients(temp);
}

template <class State>
int dsp_compare_dct_peak_core(State *s, const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) int16_t temp[64];
    s->dsp_kit.subtract_blocks(temp, a, b, stride);
    s->dsp_kit.forward_dct(temp);
    int peak = 0;
    for (int i = 0; i < 64; i++) {
        int v = std::abs(static_cast<int>(temp[i]));
        peak = v > peak ? v : peak;
    }
    return peak;
}

template <class State>
int dsp_compare_h264_transform_abs_core(State *s, const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) int16_t temp[64];
    s->dsp_kit.subtract_blocks(temp, a, b, stride);
    return dsp_h264_transform_abs_sum(temp);
}

// Squared error of quantising, dequantising (inter) and inverse transforming
// the difference. Clears macroblock_is_intra and records block 0's last index.
template <class State>
int dsp_compare_quant_error_core(State *s, const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) int16_t temp[64];
    int16_t reference[64];
    int overflow;
    s->macroblock_is_intra = 0;
    s->dsp_kit.subtract_blocks(temp, a, b, stride);
    for (int i = 0; i < 64; i++) reference[i] = temp[i];
    s->last_coded_position[0] = s->quantise_fast(s, temp, 0, s->quantiser, &overflow);
    s->dequantise_inter(s, temp, 0, s->quantiser);
    idct_default(temp);  // always the accurate transform, whatever the kit holds
    int sum = 0;
    for (int i = 0; i < 64; i++) {
        int d = temp[i] - reference[i];
        sum += d * d;
    }
    return sum;
}

// Bits of the quantised levels at scan positions start..last, by the state's
// code-length tables (levels outside -64..63 cost an escape).
template <class State>
int dsp_compare_count_level_bits(const State *s, const int16_t temp[64], int start, int last, const uint8_t *length,
                                 const uint8_t *last_length) {
    int bits = 0, run = 0;
    for (int i = start; i < last; i++) {
        int level = temp[s->intra_scan.permuted_order[i]];
        if (level == 0) {
            run++;
            continue;
        }
        bits += (level >= -64 && level <= 63) ? length[run * 128 + level + 64] : s->escape_code_length;
        run = 0;
    }
    int level = temp[s->intra_scan.permuted_order[last]];
    bits += (level >= -64 && level <= 63) ? last_length[run * 128 + level + 64] : s->escape_code_length;
    return bits;
}

// Quantises the difference of a and b into temp and returns its bits;
// *last_out is the quantiser's last index (also block 0's last_coded_position).
template <class State>
int dsp_compare_quantise_and_count(State *s, int16_t temp[64], const uint8_t *a, const uint8_t *b, int stride,
                                   int *last_out) {
    int overflow;
    s->dsp_kit.subtract_blocks(temp, a, b, stride);
    int last = s->quantise_fast(s, temp, 0, s->quantiser, &overflow);
    s->last_coded_position[0] = last;
    const uint8_t *length, *last_length;
    int bits, start;
    if (s->macroblock_is_intra) {
        length = s->intra_code_lengths;
        last_length = s->intra_last_code_lengths;
        bits = s->intra_dc_code_lengths[temp[0] + 256];
        start = 1;
    } else {
        length = s->inter_code_lengths;
        last_length = s->inter_last_code_lengths;
        bits = 0;
        start = 0;
    }
    if (last >= start) bits += dsp_compare_count_level_bits(s, temp, start, last, length, last_length);
    *last_out = last;
    return bits;
}

template <class State>
int dsp_compare_bit_cost_core(State *s, const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) int16_t temp[64];
    int last;
    return dsp_compare_quantise_and_count(s, temp, a, b, stride, &last);
}

// a is the source, b the prediction: squared error of the reconstruction
// (prediction plus decoded residual) plus the bits weighted by 109/128 q^2.
// The reconstruction is formed in compact 8x8 copies, not in a stride-sized
// area, so that any stride (negative ones too) stays within the two blocks.
template <class State>
int dsp_compare_rate_distortion_core(State *s, const uint8_t *a, const uint8_t *b, int stride) {
    alignas(16) uint8_t reconstruction[64];
    alignas(16) uint8_t source[64];
    alignas(16) int16_t temp[64];
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            reconstruction[8 * y + x] = b[y * stride + x];
            source[8 * y + x] = a[y * stride + x];
        }
    }
    int last;
    int bits = dsp_compare_quantise_and_count(s, temp, a, b, stride, &last);
    if (last >= 0) {
        if (s->macroblock_is_intra)
            s->dequantise_intra(s, temp, 0, s->quantiser);
        else
            s->dequantise_inter(s, temp, 0, s->quantiser);
    }
    s->dsp_kit.inverse_dct_add(reconstruction, 8, temp);
    int distortion = s->dsp_kit.compare_squared_diff[1](nullptr, reconstruction, source, 8, 8);
    int q = s->quantiser;
    return distortion + ((q * q * 109 * bits + 64) >> 7);
}

// The noise-preserving compares with the weight of the state's session, 8
// without a state (or a state without a session, as the option's default).
template <class State>
int dsp_compare_noise_preserving_weight(const State *s) {
    return s && s->session ? s->session->noise_preserving_weight : 8;
}

template <class State>
int dsp_compare_noise_preserving_16_for(State *s, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return dsp_compare_noise_preserving_weighted_16(a, b, stride, h, dsp_compare_noise_preserving_weight(s));
}

template <class State>
int dsp_compare_noise_preserving_8_for(State *s, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return dsp_compare_noise_preserving_weighted_8(a, b, stride, h, dsp_compare_noise_preserving_weight(s));
}
