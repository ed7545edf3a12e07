// Rate control of the block-video encoders: chooses each picture's quality
// (rd_lambda scale, quantiser x 118) from the target bit rate with a model
// of the decoder's buffer (VBV), honours the maximum rate and buffer size by
// stuffing, and runs two-pass coding from the first pass's log.
//
// Model: a picture's texture bits are taken as complexity / quality, the
// complexity being learnt per picture type from the square root of the
// picture's (compensated) variance sum. The session's rate expression (rc_eq,
// "tex^qComp" by default) turns the predicted texture bits into the share of
// the rate a picture should get; a running rate factor maps shares to bits
// so that the pictures coded so far meet the target, and the error against
// the target, over the bit-rate tolerance, corrects it. I- and B-pictures
// follow the P-pictures' quality through i_qfactor/i_qoffset and
// b_qfactor/b_qoffset; qdiff limits steps between pictures of one type; qblur
// smooths the P-pictures' quality (two-pass: over the whole log, Gaussian).
// With a buffer size the quality is raised as the buffer empties and never
// lets a picture take more than the overflow share of it, and lowered as it
// fills under a minimum rate.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// One line of the first pass's statistics, per input picture in display order.
struct RateControlEntry {
    int32_t picture_type;  // PictureType; the encode routine may set it for the second pass
    int32_t display_number, coded_number;
    float quality;         // the lambda the first pass coded it with
    int32_t vector_bits, intra_coefficient_bits, inter_coefficient_bits, other_bits;  // other: headers and the rest
    int32_t intra_macroblock_count, skipped_macroblock_count;
    int32_t forward_f_code, backward_f_code;
    int64_t source_variance, compensated_variance;  // variance sums of the picture
    // Second pass: the planned lambda and the bits expected before the picture (coding order).
    double new_quality;
    double expected_bits;
};

// The encode routine re-codes a picture that takes more than the buffer
// fullness divided by this (as long as its lambda can still rise); the
// chooser keeps its own predictions inside the same share.
inline constexpr int RATE_CONTROL_OVERFLOW_DIVISOR = 3;
// MPEG-1/2 buffer delay: fullness in bits x this / maximum rate = 90 kHz ticks.
inline constexpr double RATE_CONTROL_DELAY_TICKS = 90000.0;

// Opens the controller (reads the first-pass log under CodecFlag::Pass2 and
// plans the second pass); negative on failure, with a message. Under
// per_macroblock_quantiser it allocates macroblock_lambdas when the set-up
// has not (and then frees it on close).
int rate_control_open(MpegVideoState *s);
void rate_control_close(MpegVideoState *s);
// The quality of the picture about to be coded (dry_run 0), or an estimate
// that changes no state (1); negative on failure. Under
// per_macroblock_quantiser it also fills macroblock_lambdas and the
// quantiser_table of this_picture from the masking weights (the first
// lambda entry is the picture's quality).
double rate_control_choose_quality(MpegVideoState *s, int dry_run);
// Under CodecFlag::Pass2, after the picture's first quantiser and lambda:
// the first pass's vector range codes of the picture (MPEG-1/2 and MPEG-4).
void rate_control_second_pass_setup(MpegVideoState *s);
// Adds a coded picture of bits (0 for a skipped one) to the buffer model and
// the size predictors; sets lambda_by_type of the coded picture's type;
// returns the stuffing bytes to append (0 for none).
int rate_control_update_buffer(MpegVideoState *s, int bits);
// Under CodecFlag::Pass1, after each coded picture: one line into the
// session's statistics text (pass_statistics_out, owned by the controller).
void rate_control_log_first_pass(MpegVideoState *s);

// Reads a first-pass log (lines as rate_control_log_first_pass writes them):
// the entry count (one past the highest display number) or -1 after logging
// (context) a damaged line. *entries is allocated with memory_alloc (null for
// an empty log); pictures missing from the log get defaults.
int rate_control_parse_log(const void *context, const char *text, int macroblock_count, RateControlEntry **entries);
