// Shared pieces of the rate control's files: the controller's state and the
// steps both passes use.
#pragma once

#include <cstdint>

#include "codec/expression.h"
#include "codecs/blockvideo/rate_control.h"

inline constexpr double RATE_CONTROL_LAMBDA_PER_QUANTISER = 118.0;
// Picture types the statistics are kept by (PictureType values 1..4).
inline constexpr int RATE_CONTROL_TYPES = 5;

// Bits of a picture type as complexity / quality, learnt with decay.
struct RateControlPredictor {
    double coefficient, count, decay;
};

struct RateControlState {
    ExpressionNode *expression;  // the session's rate expression
    float compression;           // qcomp
    float blur;                  // qblur
    float b_factor, b_offset, i_factor, i_offset;  // offsets in quantiser steps
    float buffer_aggressivity;
    float squish;
    float modulation_amplitude;
    int32_t modulation_period;
    int32_t max_step;             // qdiff, in quantiser steps
    double lambda_min, lambda_max;  // session lambdas within its quantiser range
    double picture_rate;          // pictures per second
    double bits_per_picture;      // bit_rate / picture_rate
    double tolerance;             // bits
    double buffer_size;           // bits; 0 = no buffer model
    double min_fill, max_fill;    // bits the buffer gains per picture at least / at most
    int32_t can_stuff;            // the format writes stuffing

    RateControlPredictor predictors[RATE_CONTROL_TYPES];
    // Sums by picture type of what the rate expression sees (start at 1 so
    // that averages exist before a picture of the type).
    double intra_complexity[RATE_CONTROL_TYPES], inter_complexity[RATE_CONTROL_TYPES];
    double vector_bits[RATE_CONTROL_TYPES], quality_sum[RATE_CONTROL_TYPES];
    double picture_count[RATE_CONTROL_TYPES];
    double last_quality[RATE_CONTROL_TYPES];
    int32_t last_reference_type;  // 0 before the first reference picture
    double short_term_sum, short_term_count;
    double expression_sum;  // rate expression outputs of the pictures chosen so far
    double wanted_bits;     // target bits of those pictures
    int64_t pictures_booked;  // pictures added to the buffer model (coding order, skipped ones too)
    // Shares the rate factor gave against the bits the chosen qualities are
    // predicted to take, decayed sums: how far the I/B ties, limits and
    // bounds move pictures off their shares. The one-pass picture being
    // chosen keeps its share and prediction until it is booked.
    double share_sum, predicted_sum;
    RateControlEntry pending_entry;
    double pending_share, pending_predicted;
    int32_t pending;  // 1 one-pass choice, 2 second-pass choice
    // Second pass: bits the pictures took against what the first pass's
    // statistics predicted at their qualities (decayed sums).
    double actual_sum, planned_sum;
    int32_t past_log_notice;  // said once that the second pass ran past its log

    int32_t *lambda_storage;  // behind macroblock_lambdas (spare row and column)
    float *masking_scratch;   // two floats per macroblock
    char log_line[512];       // pass_statistics_out of the last coded picture
};

// Picture type as an index of the per-type tables (1..4; anything else as P).
int rate_control_type_index(int picture_type);
// Lambda bounds of a picture type: the session's, moved for I- and B-pictures
// by their factors and offsets.
void rate_control_type_bounds(const RateControlState *rc, int type, double *low, double *high);
// Texture bits the entry's statistics give at lambda q, and its inverse.
double rate_control_bits_at(const RateControlEntry *e, double q);
double rate_control_quality_for(const RateControlEntry *e, double bits);
// The rate expression's share for the entry (its output before the rate
// factor); not-a-number when it gives none.
double rate_control_expression_value(const MpegVideoState *s, const RateControlState *rc, const RateControlEntry *e);
// The quality that gives the entry share bits, with the session's overrides
// of the picture and the I/B factors of negative sign applied.
double rate_control_quality_from_share(const MpegVideoState *s, const RateControlState *rc, const RateControlEntry *e,
                                       double share, int picture_index);
// I/B pictures tied to the last P quality, then the step limit of qdiff;
// records the result as the type's last quality.
double rate_control_limit_step(RateControlState *rc, const RateControlEntry *e, double q);
// The buffer model and modulation applied to q, then the type's bounds.
// soft: also scale by how full the buffer is (the one-pass chooser and the
// plan); otherwise only the hard limits of the buffer apply.
double rate_control_buffer_adjust(const RateControlState *rc, const RateControlEntry *e, double q, double fullness,
                                  int picture_index, int soft);
// One picture of bits through the buffer model: fullness updated, the
// stuffing bytes it asks for returned; *underflow set when the picture took
// more than the buffer held.
int rate_control_buffer_step(const RateControlState *rc, double *fullness, double bits, int *underflow);

// Two-pass planning over s->rate_control_entries; negative after a message.
int rate_control_plan_second_pass(MpegVideoState *s, RateControlState *rc);
// Per-macroblock lambdas and quantisers of this_picture around quality q.
void rate_control_mask_macroblocks(MpegVideoState *s, double q);
