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
        Mpeg1 = 4,              // MPEG-1/2 table zero with MPEG-1's escapes
        Mpeg2Inter = 5,         // table zero with MPEG-2's escapes
        Mpeg2Intra = 6,         // table one (intra VLC format)
    };
};
// Built once for the process on first use; null for an unknown table.
const BlockVideoCodeLengths *block_video_encoder_code_lengths(int which);

// ---------------------------------------------------------------------------
// Motion search
//
// Vectors are in the picture's units: half samples, quarter samples under
// quarter_sample_vectors (H.261: whole samples, kept doubled as half samples).
// The search reads input_picture (source), previous_picture (P and B forward)
// and next_picture (B backward) at luma_pitch; references need their 16-sample
// replicated border when the format lets vectors point outside the picture.

// Allocates the vector tables, macroblock_kinds and the search scratch for
// the state's geometry (macroblock_columns/rows, luma_pitch); 0 or -1.
// motion_estimation_release frees them (safe on a state never allocated).
int motion_estimation_allocate(MpegVideoState *s);
void motion_estimation_release(MpegVideoState *s);

// Once per picture, after slice threads are refreshed: compares from the
// CompareKind words (refused kinds fall back to SAD), rate weights from
// rd_lambda (or the quantiser), the format's vector range.
void motion_estimation_init(MpegVideoState *s);

// Search one macroblock of a P- or B-picture: fills the vector tables (P: also
// the picture's per-block motion_vectors and macroblock_types), the
// macroblock's macroblock_kinds entry, and adds to compensated_variance_sum,
// source_variance_sum and scene_change_sum. A macroblock's scene-change score
// is isqrt(SAD of the best prediction) - isqrt(absolute deviation from its
// mean + the intra bias of the mode choice), so a picture whose prediction is
// worse than intra coding in most macroblocks sums well above 0, and a flat
// picture predicted well enough stays below.
void motion_estimation_p_macroblock(MpegVideoState *s, int mb_x, int mb_y);
void motion_search_b_macroblock(MpegVideoState *s, int mb_x, int mb_y);
// Whole-sample search in reverse order (search_pre_pass set): seeds the P
// table, which the main pass reads as predictors.
void motion_estimation_pre_pass_macroblock(MpegVideoState *s, int mb_x, int mb_y);

// The range code (f_code) that suits the vectors of the macroblocks whose
// kinds hold candidate_type: the cheapest by extra vector bits against the
// macroblocks that would lose the candidate. 1 for formats with one range.
int motion_estimation_best_fcode(MpegVideoState *s, int16_t (*vectors)[2], int candidate_type);
// P-pictures: drops FourVectors where a block vector leaves forward_f_code's range.
void motion_estimation_fix_long_p_vectors(MpegVideoState *s);
// Vectors of candidate_type (only where field_selects[xy] == field_select
// when field_selects is given) that leave f_code's range are clamped into it
// (truncate 1) or lose the candidate; a macroblock left with none is intra.
void motion_estimation_fix_long_vectors(MpegVideoState *s, uint8_t *field_selects, int field_select,
                                        int16_t (*vectors)[2], int f_code, int candidate_type, int truncate);

// Vector range of a range code in vector units: [-(16 << f), (16 << f) - 1].
inline int motion_estimation_range_low(int f_code) { return -(16 << f_code); }
inline int motion_estimation_range_high(int f_code) { return (16 << f_code) - 1; }
// The same for the state's format: MPEG-1/2 range codes reach half as far
// ([-(8 << f), (8 << f) - 1] half samples).
inline int motion_estimation_range_low(const MpegVideoState *s, int f_code) {
    return s->output_format == MpegVideoFormat::Mpeg1 ? -(8 << f_code) : motion_estimation_range_low(f_code);
}
inline int motion_estimation_range_high(const MpegVideoState *s, int f_code) {
    return s->output_format == MpegVideoFormat::Mpeg1 ? (8 << f_code) - 1 : motion_estimation_range_high(f_code);
}

// Cost units of one vector bit for a compare kind (low 8 bits of kind).
int motion_penalty_factor(int lambda, int lambda_squared, int compare_kind);
// Approximate bits of a vector difference d (vector units) at range code 1 and
// beyond; d outside -2048..2047 counts as its nearest end.
int motion_estimation_vector_bits(int d);

// ---------------------------------------------------------------------------
// Encoder set-up and the picture loop
//
// Init and close are the entries of every encoder descriptor of this family;
// the session's private state is a zeroed MpegVideoState. Init returns 0 or
// -1 (on -1 the caller closes the session); close always returns 0.
int block_video_encoder_init(CodecSession *session);
int block_video_encoder_close(CodecSession *session);
// Codec.encode: takes at most one picture (null drains), returns the bytes
// of the coded picture written to buffer (0 when none was coded), -1 on error.
// Output lags input by up to b_frame_limit + 1 calls.
int block_video_encoder_encode_picture(CodecSession *session, uint8_t *buffer, int buffer_size,
                                       const Picture *picture);
void block_video_encoder_copy_picture_attributes(MpegVideoState *s, CodecPicture *destination,
                                                 const CodecPicture *source);

// Slice threads of an encoding state: slice_contexts[0] = s and
// worker_count - 1 (at most one per macroblock row) further states with
// consecutive row bands (first_row .. end_row - 1), the main state's first.
// mpeg_video_allocate creates them for encoding states and mpeg_video_release
// frees them; each thread gets its own scratch when a picture is coded.
// 0 or -1 (out of memory, nothing left allocated).
int block_video_encoder_create_slice_threads(MpegVideoState *s);
void block_video_encoder_release_slice_threads(MpegVideoState *s);

// Codes one picture whose type and source are fixed: motion search (or the
// variance pass), scene change, range codes, quantiser, header, slices on the
// workers, merge. 0, or -1 when the rate control gives no quality or a
// slice ran out of output room (the picture is then not usable).
int block_video_encoder_code_picture(MpegVideoState *s, int coded_picture_index);
// Slice bodies run through CodecSession.run_jobs, one per thread state, on
// rows first_row .. end_row - 1; each returns 0.
int block_video_encoder_measure_variance_slice(CodecSession *session, MpegVideoState *s);
int block_video_encoder_estimate_motion_slice(CodecSession *session, MpegVideoState *s);
int block_video_encoder_pre_estimate_motion_slice(CodecSession *session, MpegVideoState *s);

// ---------------------------------------------------------------------------
// Slices, macroblocks and the mode decision
//
// A bit writer has room for one more macroblock while this many bytes are
// left; each trial buffer of the mode decision has the same size.
inline constexpr int BLOCK_VIDEO_MACROBLOCK_ROOM = 3000;

// One slice thread's rows: 0, or -1 when its output ran out of room (the
// picture then fails).
int block_video_encoder_code_slice(CodecSession *session, MpegVideoState *s);
// Moves block_positions and output_planes on by one macroblock; called before
// every macroblock, column 0 included.
void block_video_encoder_step_block_index(MpegVideoState *s);
// Ends the current slice, video packet or group of blocks: partitions merged,
// stuffing, byte alignment, writer flushed.
void block_video_encoder_end_packet(MpegVideoState *s);

// Sets the mode fields of s (vector_directions, vector_layout, vectors,
// field_select, macroblock_is_intra; direct modes through
// mpeg4_set_direct_vectors) for one MacroblockCandidate bit of the current
// macroblock from the motion search's tables, and the motion arguments of
// its macroblock coder call. False (state untouched, arguments 0) for a
// value that is not one candidate bit.
bool block_video_encoder_set_candidate_mode(MpegVideoState *s, uint32_t candidate, int *motion_x, int *motion_y);

// Codes the current macroblock in the mode set in s (vector_directions,
// vector_layout, vectors, macroblock_is_intra): quantiser, source, prediction,
// frame/field lines, transform and quantisation, then the format's writer.
// The caller reconstructs afterwards.
void block_video_encoder_code_macroblock(MpegVideoState *s, int motion_x, int motion_y);
// Its first step: the macroblock's quantiser under per_macroblock_quantiser
// (from macroblock_lambdas and the picture's quantiser_table, the change held
// to what the format can code) or the quantiser trials' change.
void block_video_encoder_set_macroblock_quantiser(MpegVideoState *s);

// The rate-distortion trials of a macroblock with several candidate modes.
// The working set lives in the slice routine's frame and is reused for every
// macroblock: two whole-state copies and three pairs of trial writers over
// BLOCK_VIDEO_MACROBLOCK_ROOM-byte buffers.
void block_video_encoder_copy_context_before_trial(MpegVideoState *dst, const MpegVideoState *src);
void block_video_encoder_copy_context_after_trial(MpegVideoState *dst, const MpegVideoState *src);
// Scores are bits, or bits * rd_lambda_squared + (squared error << 7) under
// rate-distortion decision, in 64 bits (large lambdas pass 31 bits).
void block_video_encoder_try_macroblock(MpegVideoState *s, MpegVideoState *backup, MpegVideoState *best,
                                        BitWriter main_pair[2], BitWriter second_pair[2], BitWriter third_pair[2],
                                        int64_t *best_score, int *next, int motion_x, int motion_y);
// All trials of the current macroblock for the candidate set, then the commit
// of the winner into s and its real writers (trial buffers: six of
// BLOCK_VIDEO_MACROBLOCK_ROOM bytes, main pair first).
void block_video_encoder_decide_macroblock(MpegVideoState *s, MpegVideoState *backup, MpegVideoState *best,
                                           uint8_t (*trial_buffers)[BLOCK_VIDEO_MACROBLOCK_ROOM],
                                           uint32_t candidates);

// ---------------------------------------------------------------------------
// JPEG writers
//
// The Motion JPEG and lossless JPEG writers live with the image codecs, which
// build on this library; their encoder descriptors point MpegVideoState.jpeg_hooks
// at this table before calling block_video_encoder_init (without it the JPEG
// formats refuse to open).
struct MjpegEncoderHooks {
    int (*init)(MpegVideoState *s);  // 0, or negative: the open fails
    void (*close)(MpegVideoState *s);
    // Every segment up to and including the scan header.
    void (*write_picture_header)(MpegVideoState *s);
    // Blocks 0-5 (4:2:0) or 0-7 (4:2:2) of one macroblock, quantised.
    void (*write_macroblock)(MpegVideoState *s, int16_t blocks[][64]);
    // One bits up to the next byte boundary, at every slice end.
    void (*pad_with_ones)(BitWriter *w);
    // After the picture's last slice: byte stuffing of the scan data and the
    // end marker; -1 when the stuffed picture does not fit the output.
    int (*write_picture_trailer)(MpegVideoState *s);
};
