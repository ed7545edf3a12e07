// Rate control of the block-video encoders: chooses each picture's quality
// (rd_lambda scale, quantiser x 118) from the target bit rate with a model
// of the decoder's buffer (VBV), honours the maximum rate and buffer size by
// stuffing, and runs two-pass coding from the first pass's log.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// One line of the first pass's statistics, per input picture in display order.
struct RateControlEntry {
    int32_t picture_type;  // PictureType; the encode routine may set it for the second pass
    int32_t display_number, coded_number;
    float quality;         // the quality the first pass coded it with
    int32_t vector_bits, intra_coefficient_bits, inter_coefficient_bits, other_bits;
    int32_t intra_macroblock_count, skipped_macroblock_count;
    int32_t direction_counts[2];
    int64_t complexity;    // source or compensated variance sum
    double new_quality;    // second pass: the planned quality
};

// Opens the controller (reads the first-pass log under CodecFlag::Pass2);
// negative on failure, with a message.
int rate_control_open(MpegVideoState *s);
void rate_control_close(MpegVideoState *s);
// The quality of the picture about to be coded (dry_run 0), or an estimate
// that changes no state (1); negative on failure.
double rate_control_choose_quality(MpegVideoState *s, int dry_run);
// Under CodecFlag::Pass2, after the picture's first quantiser and lambda.
void rate_control_second_pass_setup(MpegVideoState *s);
// Adds a coded picture of bits (0 for a skipped one) to the buffer model;
// returns the stuffing bytes to append (0 for none).
int rate_control_update_buffer(MpegVideoState *s, int bits);
// Under CodecFlag::Pass1, after each coded picture: one line into the
// session's statistics text.
void rate_control_log_first_pass(MpegVideoState *s);
