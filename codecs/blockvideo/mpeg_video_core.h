// Services of the block-video core that the decoders (and later the shared
// encoder) call on MpegVideoState: picture management, macroblock
// reconstruction, prediction helpers and error resilience.
//
// Calling order of a decoder, per picture:
//   header parsed (size, picture_type) -> mpeg_video_begin_picture ->
//   error_resilience_begin_picture -> per slice: mpeg_video_set_qscale,
//   mpeg_video_start_row at each row start, per macroblock the
//   block_positions / output_planes advance, decode, then
//   mpeg_video_reconstruct_macroblock; mpeg_video_report_rows per finished
//   row; error_resilience_note_slice per slice -> error_resilience_end_picture
//   -> mpeg_video_end_picture -> the Picture copied out ->
//   mpeg_video_finish_output.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// Error-resilience status bits (error_resilience_note_slice, error_status_table).
struct ErrorStatus {
    enum : int32_t {
        AcError = 0x02,
        DcError = 0x04,
        MotionError = 0x08,
        AcEnd = 0x10,
        DcEnd = 0x20,
        MotionEnd = 0x40,
        Damaged = AcError | DcError | MotionError,  // 0x0e
        Ended = AcEnd | DcEnd | MotionEnd,          // 0x70
        Concealed = 0x80,                           // set by the concealment on what it rebuilt
    };
};

// CodecSession.decode_urgency above this skips every picture.
inline constexpr int DECODE_URGENCY_SKIP_ALL = 4;

// ---------------------------------------------------------------------------
// State and pictures

void mpeg_video_defaults_for_decoding(MpegVideoState *s);
void mpeg_video_defaults_for_encoding(MpegVideoState *s);
// Allocates everything for s->width x s->height (0x0 allowed: geometry-free
// state, pictures come later). Refuses sizes above MPEG_VIDEO_MAX_SIDE or
// failing image_check_dimensions. 0 or negative (nothing left allocated).
[[nodiscard]] int mpeg_video_allocate(MpegVideoState *s);
// Frees all of it, the pending bitstream and parse_state's buffer; clears context_ready.
void mpeg_video_release(MpegVideoState *s);
// Index of an unused entry of s->pictures (one always exists: references
// and the current picture never fill the pool).
int mpeg_video_find_free_picture(MpegVideoState *s, int shared);
// Planes for a pool picture: from session->acquire_picture, or (shared 1)
// the caller's planes already stored in it, checked to cover the
// macroblock-aligned size. 0 or negative.
[[nodiscard]] int mpeg_video_attach_picture_buffers(MpegVideoState *s, CodecPicture *picture, int shared);
void codec_picture_duplicate(CodecPicture *dst, const CodecPicture *src);
// Slice jobs: a state of their own (zeroed; null without memory), refreshed
// from the main state before each use so that it shares its tables and
// pictures but has its own blocks and scratch. Update: 0 or negative.
[[nodiscard]] MpegVideoState *mpeg_video_alloc_slice_context();
[[nodiscard]] int mpeg_video_update_thread_context(MpegVideoState *job, const MpegVideoState *s);
void mpeg_video_free_slice_context(MpegVideoState **job);
// After picture_type is set: acquires planes for this_picture_ref, rotates
// previous/next references (not for B-pictures), copies the records into
// previous_picture, next_picture and this_picture, sets the pitches.
// 0 or negative.
[[nodiscard]] int mpeg_video_begin_picture(MpegVideoState *s, CodecSession *session);
// Zeroes the macroblock types, quantisers and vectors of macroblock rows
// [first_row, end_row) of a frame's tables, as the reset at the start of a
// picture does for all of them (its other entries, around the rows, only
// that reset and the allocation write): for a picture begun with
// keep_picture_tables, row by row before anything writes them.
void mpeg_video_reset_picture_table_rows(MpegVideoState *s, CodecPicture *p, int first_row, int end_row);
// Extends the border margins of a reference picture (unless
// borders_extended says that was done already, and clears it), counts the
// picture.
void mpeg_video_end_picture(MpegVideoState *s);
// The same for the lines of macroblock rows [first_row, end_row) of
// this_picture_ref, whose whole macroblock-aligned frame holds decoded
// samples, once their samples are final: the side borders, and the border
// above or below when the rows include the first or the last. Rows of one
// frame may be extended from several threads at once.
void mpeg_video_extend_reference_rows(MpegVideoState *s, int first_row, int end_row);
// Right after a decoder copied out the Picture it returns.
void mpeg_video_finish_output(MpegVideoState *s, Picture *out);
void mpeg_video_report_rows(MpegVideoState *s, int y, int h);
// Block positions and output planes one macroblock before column 0 of row
// macroblock_y, whatever macroblock_x holds: a slice that starts inside the
// row advances to its first column.
void mpeg_video_start_row(MpegVideoState *s);
// Block positions and output planes at macroblock (x, y) directly (x may be
// -1: one before column 0), for callers that jump between macroblocks.
void mpeg_video_place_macroblock(MpegVideoState *s, int x, int y);
// The per-macroblock advance that follows mpeg_video_start_row.
void mpeg_video_advance_macroblock(MpegVideoState *s);
void mpeg_video_set_qscale(MpegVideoState *s, int quantiser);
// Encoder, at the start of a coding pass of MPEG-1/2 and MPEG-4 Part 2: the
// picture's time (its pts in units of 1 / time_base.den) into picture_time;
// for I/P/S pictures reference_distance (TRD), reference_time and the
// whole-second counts time_base_count and previous_time_base_count (of the
// reference before it), for B-pictures backward_distance (TRB) and the field
// distances of interlaced direct mode. Calling it again for the same
// picture (coding it again) gives the same values.
void mpeg_video_picture_number_setup(MpegVideoState *s, int coded_picture_index);
// Prediction (inter) then residual, or the intra samples, at output_planes,
// from blocks and last_coded_position; skipped macroblocks copy or predict.
// Also records the macroblock's quantiser, type and intra map entries.
void mpeg_video_reconstruct_macroblock(MpegVideoState *s, int16_t *blocks);
void mpeg_video_clear_intra_entries(MpegVideoState *s);
// Value the DC prediction entries hold where no intra block is (1024 for the
// H.263 family, 1 << (intra_dc_precision + 7) for MPEG-1/2).
int mpeg_video_dc_reset_value(const MpegVideoState *s);
// Dequantiser that leaves the block as it is, for syntax layers whose
// coefficients come out already dequantised.
void mpeg_video_dequantise_passthrough(MpegVideoState *s, int16_t *block, int n, int quantiser);
// The H.263 rule on the levels at positions first..end of block: level qmul
// + qadd away from zero, zeros kept, clamped to -2048..2047.
void block_video_dequantise_h263_levels(int16_t *block, int first, int end, int qmul, int qadd);
// Installs the dequantisers for the state's format (H.263, MPEG-4 matrix, MPEG-1/2).
void mpeg_video_install_dequantisers(MpegVideoState *s);
// Builds the four CoefficientScans from the kit's permutation (alternate scan when set).
void mpeg_video_init_scans(MpegVideoState *s);
// The same only when alternate_scan asks for another order than the scans
// hold (a picture's headers set it; most streams keep it).
void mpeg_video_update_scans(MpegVideoState *s);
void coefficient_scan_init(CoefficientScan *scan, const uint8_t *permutation, const uint8_t *order);

// ---------------------------------------------------------------------------
// Prediction helpers

// Copies the block_w x block_h block at (x, y) of a w x h plane into dst
// (rows pitch apart), samples outside replaced by the nearest border sample;
// src points where (x, y) would lie. (x, y) may lie anywhere.
void edge_emulate_block(uint8_t *dst, const uint8_t *src, int pitch, int block_w, int block_h, int x, int y, int w,
                        int h);
// Chroma vector component in half chroma samples from the sum of the four
// luma vector components (half samples).
int mpeg_video_round_chroma_vector(int sum);
void h261_loop_filter_macroblock(MpegVideoState *s);
// The prediction of the current macroblock for one direction (0 forward,
// 1 backward): T a half-sample table [4][4], Q a quarter-sample table [2][16].
void block_video_encoder_motion_compensate(MpegVideoState *s, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr,
                                           int direction, uint8_t *const reference[3],
                                           RowPredictionRoutine (*T)[4], FixedPredictionRoutine (*Q)[16]);

// ---------------------------------------------------------------------------
// Error resilience

// rows_later: the caller clears each macroblock row's status
// (error_resilience_clear_rows) before anything notes or reads it.
void error_resilience_begin_picture(MpegVideoState *s, bool rows_later = false);
// Clears the status of macroblock rows [first_row, end_row).
void error_resilience_clear_rows(MpegVideoState *s, int first_row, int end_row);
// Macroblocks start .. end (raster order, inclusive; end_x may be -1) ended
// (ErrorStatus::*End bits) or are damaged (ErrorStatus::*Error bits).
void error_resilience_note_slice(MpegVideoState *s, int start_x, int start_y, int end_x, int end_y, int status);
// Conceals macroblocks not reported as ended or reported damaged, from
// neighbours and the previous picture.
void error_resilience_end_picture(MpegVideoState *s);
