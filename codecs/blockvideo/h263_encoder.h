// Bitstream writers of the H.261 and H.263-family encoders (H.263, H.263+,
// Flash H.263) that plug into the shared block-video encoder: per-format
// set-up, picture and group-of-blocks headers, macroblock writers. Writers
// write s->bit_writer and add to the statistics fields (vector_bits,
// other_bits, intra/inter_coefficient_bits, intra_macroblock_count,
// direction_counts, skipped_macroblock_count) so the rate control can
// account the bits by kind.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// H.261 -----------------------------------------------------------------------
// The H.261 hooks take the state as the start of an H261State (h261_decoder.h):
// an H.261 encoder's private state must be that record.
// 0 for 176x144 (QCIF), 1 for 352x288 (CIF), -1 for any other size.
int h261_size_code(int width, int height);
// Per-format set-up: run-level tables (once per process), levels -127..127,
// the fixed intra DC step of 8.
void h261_encoder_init(MpegVideoState *s);
// Takes the picture number from coded_picture_index; the second argument is unused.
void h261_encoder_write_picture_header(MpegVideoState *s, int picture_number);
// Before each macroblock: moves macroblock_x/y to H.261's coding order (GOBs
// of 11 x 3 macroblocks) and writes a GOB header where one starts.
void h261_encoder_start_macroblock(MpegVideoState *s);
// Vector in half samples (H.261 codes whole samples).
void h261_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y);

// H.263 family ----------------------------------------------------------------
// Source format code of a size: 1 sub-QCIF, 2 QCIF, 3 CIF, 4 4CIF, 5 16CIF,
// 7 for any other size (custom, H.263+ only).
int h263_format_code(int width, int height);
// Whether H.263+'s custom format can describe the size (multiples of 4, at
// most 2048 x 1152); the set-up refuses other sizes for H.263+.
bool h263_custom_size_fits(int width, int height);
// Per-format set-up of H.263, H.263+, Flash H.263 and MPEG-4 Part 2 (which
// then runs mpeg4_encoder_init): coefficient limits, code-length tables,
// vector bit costs (vector_bit_cost) and range codes (range_code_by_vector),
// the DC scale tables, the picture clock of H.263+. It drops
// CodecFlag::FourMotionVectors from s->flags where the stream could not
// announce four vectors (plain H.263 without advanced prediction, Flash).
void h263_encoder_init(MpegVideoState *s);
void h263_encoder_write_picture_header(MpegVideoState *s, int picture_number);
void flash_h263_encoder_write_picture_header(MpegVideoState *s, int picture_number);
// Group-of-blocks header (or the slice header under the slice-structured
// mode) before macroblock row mb_y.
void h263_write_gob_header(MpegVideoState *s, int mb_y);
// Four vectors come from s->vectors[0][k] (vector_layout FourBlocks), one from
// motion_x/motion_y. A quantiser change the syntax cannot carry moves the
// quantiser back (s->quantiser, quantiser_change updated). Advanced intra
// blocks are left reconstructed (dequantised) with the pass-through intra
// dequantiser installed.
void h263_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y);
// Per-macroblock quantisers of a picture under per_macroblock_quantiser:
// quantiser_table from macroblock_lambdas within the session's range,
// smoothed so neighbours in coding order differ by at most 2; outside H.263+
// a macroblock whose quantiser changes loses the four-vector candidate.
void h263_prepare_macroblock_quantisers(MpegVideoState *s);
