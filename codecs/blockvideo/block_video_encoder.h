// Shared declarations of the block-video encoder (the H.261, H.263-family,
// MPEG-4 Part 2 and MPEG-1/2 encoders built on MpegVideoState).
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// ---------------------------------------------------------------------------
// Quantisation
//
// Both quantisers transform the block (DspKit.forward_dct), run
// s->reduce_noise when noise_error_sums exists, and leave the levels at the
// transform's permutated positions. They return the scan index of the last
// non-zero level: -1 for an empty inter block, 0 for an intra block with only
// its DC. *overflow becomes 1 when a level may lie above highest_level (the
// caller then clamps with block_video_encoder_clip_coefficients).
int block_video_encoder_quantise_block(MpegVideoState *s, int16_t block[64], int n, int q, int *overflow);
// Rate-distortion choice among the two nearest levels of each coefficient,
// by the code-length tables and rd_lambda_squared; block_rd_scores[n] gets
// the chosen path's cost.
int block_video_encoder_quantise_block_trellis(MpegVideoState *s, int16_t block[64], int n, int q, int *overflow);
// Transform-domain noise reduction: counts the block, adds its magnitudes to
// noise_error_sums and moves each coefficient towards zero by noise_offsets.
void block_video_encoder_denoise_block(MpegVideoState *s, int16_t block[64]);

// Reciprocals with 22 fractional bits (table) and, for transforms other than
// the default and B ones, 16-bit reciprocals with rounding biases (table16)
// for quantisers q_first..q_last; matrix at permutated positions, bias in
// 1/256 of a step. Reciprocals whose products with the largest coefficient
// pass 31 bits are noted in the log; the quantisers multiply in 64 bits, so
// such levels come out true and are clamped by the caller on *overflow.
void block_video_encoder_build_quantiser_tables(const DspKit *kit, int32_t table[32][64], uint16_t table16[32][2][64],
                                                const uint16_t matrix[64], int bias, int q_first, int q_last,
                                                int first_coefficient);

// Noise shaping: adjusts the levels one step at a time while the weighted
// spatial error plus the bit cost falls. source is the block before the
// transform, weights from block_video_encoder_block_weights (rewritten).
// Levels never step outside lowest_level..highest_level. Returns the new last
// scan index.
int block_video_encoder_shape_noise(MpegVideoState *s, int16_t levels[64], int16_t weights[64],
                                    const int16_t source[64], int n, int q);
// The process-wide DCT basis table noise shaping uses, built once. The encoder
// init calls it so that the table exists before any slice thread runs.
void block_video_encoder_prepare_noise_shaping();
const int16_t (*block_video_encoder_basis_table())[64];
// Per-sample weights of an 8x8 block from its local standard deviation.
void block_video_encoder_block_weights(int16_t weights[64], const uint8_t *pixels, int stride);

// Zeroes a block holding only scattered +-1 levels whose weight by run lies
// below |threshold| (negative: the DC counts).
void block_video_encoder_drop_lone_coefficients(MpegVideoState *s, int n, int threshold);
// Clamps the levels at scan indexes start..last_index to lowest_level..highest_level.
void block_video_encoder_clip_coefficients(MpegVideoState *s, int16_t block[64], int last_index);
uint32_t block_video_encoder_sum_squared_error(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int width,
                                               int height, int stride);
// load_intra_quantiser_matrix style field: 1 and 64 bytes in zig-zag order
// (matrix given in natural order), or one 0 bit without a matrix.
void block_video_encoder_write_quant_matrix(BitWriter *w, const uint16_t *matrix);

// Bit lengths of coefficient codes, sign included, at run * 128 + level + 64
// (levels -64..63; 0 for level 0), not last and last of a block, and the
// length of an escape-coded level. MPEG-4 tables take the shortest of its
// three escapes for levels outside the code table.
struct BlockVideoCodeLengths {
    uint8_t plain[64 * 128];
    uint8_t last[64 * 128];
    int32_t escape;
};
struct BlockVideoCodeTable {
    enum : int32_t {
        H263 = 0,               // TCOEF: H.263 intra AC and inter blocks
        H263AdvancedIntra = 1,  // the advanced intra (alternative inter) table
        Mpeg4Inter = 2,         // TCOEF with MPEG-4's escapes
        Mpeg4Intra = 3,         // MPEG-4 intra TCOEF with its escapes
    };
};
// Built once for the process on first use; null for an unknown table.
const BlockVideoCodeLengths *block_video_encoder_code_lengths(int which);
