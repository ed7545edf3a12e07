// The rate control's life cycle, the one-pass quality chooser, the buffer
// model and the first-pass log.
#include "codecs/blockvideo/rate_control.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/codec_id.h"
#include "codec/rate_override.h"
#include "codecs/blockvideo/rate_control_internal.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Qualities here are lambdas, one quantiser step being LAMBDA, and a larger value means coarser
// coding and fewer bits. For each picture, rate_control_choose_quality picks a lambda and leaves a
// pending record in the shared RateControlState; rate_control_update_buffer then takes the coded
// size, compares it with that record and refills the buffer model. rate_control_open has to come
// first, since it builds that state and, for a second pass, the planned entries.
constexpr double LAMBDA = RATE_CONTROL_LAMBDA_PER_QUANTISER;
// Lambda the size predictions are made at (quantiser 2).
constexpr double REFERENCE_LAMBDA = 2 * LAMBDA;

// The names are bound by position to the values array in rate_control_expression_value, so a name
// added or moved here has to be added or moved there too. The null pointer ends the list.
const char *const expression_names[] = {"iTex",     "pTex",     "tex",      "mv",       "fCode",    "iCount",
                                        "mcVar",    "var",      "isI",      "isP",      "isB",      "avgQP",
                                        "qComp",    "avgIITex", "avgPITex", "avgPPTex", "avgBPTex", "avgTex",
                                        nullptr};

// The opaque pointer is the entry that rate_control_expression_value hands to the evaluator, so
// bits2qp and qp2bits in an expression work on the statistics of the picture being evaluated.
double expression_bits_to_quality(void *opaque, double bits) {
    return rate_control_quality_for(static_cast<const RateControlEntry *>(opaque), bits);
}
double expression_quality_to_bits(void *opaque, double q) {
    return rate_control_bits_at(static_cast<const RateControlEntry *>(opaque), q);
}
const ExpressionFunction1 expression_functions[] = {expression_bits_to_quality, expression_quality_to_bits};
const char *const expression_function_names[] = {"bits2qp", "qp2bits", nullptr};

// A not-a-number setting fails every ordinary comparison and would slip through range checks, then
// stay in the running sums for the rest of the stream. Open therefore refuses it by name.
bool finite_setting(const MpegVideoState *s, float v, const char *name) {
    if (std::isfinite(v)) return true;
    log_message(s->session, LogLevel::Error, "rate control setting %s is not a finite number\n", name);
    return false;
}

// Models size as proportional to the picture's spread and inversely proportional to the quantiser.
// coefficient / count is the decayed average of bits x q per unit of spread that learn_bits
// maintains.
double predict_bits(const RateControlPredictor &p, double q, double spread) {
    return p.coefficient * spread / (q * p.count);
}

// Both sums decay together before the new sample goes in, so their ratio stays a weighted average.
// At the decay of 0.4 set by open, count settles near 1 / (1 - 0.4) = 1.67 and the newest picture
// carries about 60% of the weight. The + 1 keeps a perfectly flat picture from dividing by zero.
void learn_bits(RateControlPredictor &p, double q, double spread, double bits) {
    p.count *= p.decay;
    p.coefficient *= p.decay;
    p.count += 1;
    p.coefficient += bits * q / (spread + 1);
}

// Intra pictures are measured by their source variance, the others by what is left after motion
// compensation. The root is taken because the size model is linear in deviation, not in variance.
double picture_spread(const CodecPicture &p, int type) {
    const double v = type == PictureType::Intra ? p.source_variance_sum : p.compensated_variance_sum;
    return v > 0 ? std::sqrt(v) : 0;
}

bool can_stuff(int codec_id) {
    return codec_id == CodecIdentifier::Mpeg1Video || codec_id == CodecIdentifier::Mpeg2Video ||
           codec_id == CodecIdentifier::Mpeg4Part2;
}

// The statistics the chooser expects of the current picture, at REFERENCE_LAMBDA.
RateControlEntry predicted_entry(const MpegVideoState *s, const RateControlState *rc, int type) {
    RateControlEntry e{};
    e.picture_type = type;
    e.display_number = s->coded_picture_index;
    e.quality = float(REFERENCE_LAMBDA);
    e.source_variance = s->this_picture.source_variance_sum;
    e.compensated_variance = s->this_picture.compensated_variance_sum;
    e.forward_f_code = s->forward_f_code;
    e.backward_f_code = s->backward_f_code;
    const double bits = predict_bits(rc->predictors[type], REFERENCE_LAMBDA, picture_spread(s->this_picture, type));
    // The cap keeps the conversion to int32_t in range. A prediction that is not a number fails
    // the comparison and also becomes 2e9.
    const double capped = bits < 2e9 ? bits : 2e9;
    if (type == PictureType::Intra) {
        e.intra_coefficient_bits = int32_t(capped);
        e.intra_macroblock_count = s->macroblock_count;
    } else {
        // The single prediction covers coefficients and vectors together, so it is split 90 to 10:
        // 100000 predicted bits become 90000 coefficient bits and 10000 vector bits.
        e.inter_coefficient_bits = int32_t(capped * 0.9);
        e.vector_bits = int32_t(capped * 0.1);
    }
    e.other_bits = 1;
    return e;
}

// Complexity is bits x quality, which the size model treats as constant for a given picture, so
// pictures coded at different quantisers can be averaged together.
void add_to_type_sums(RateControlState *rc, const RateControlEntry &e, int type) {
    rc->intra_complexity[type] += double(e.intra_coefficient_bits) * e.quality;
    rc->inter_complexity[type] += double(e.inter_coefficient_bits) * e.quality;
    rc->vector_bits[type] += e.vector_bits;
    rc->picture_count[type] += 1;
}

// Seeds the one-pass rate factor with a second of pictures of the session's
// starting complexity (bits x quantiser per macroblock).
void seed_history(const MpegVideoState *s, RateControlState *rc, double complexity) {
    RateControlEntry e{};
    e.picture_type = PictureType::Predicted;
    e.quality = float(REFERENCE_LAMBDA);
    const double bits = complexity * s->macroblock_count / (REFERENCE_LAMBDA / LAMBDA);
    e.inter_coefficient_bits = int32_t(bits < 2e9 ? bits : 2e9);
    const int pictures = rc->picture_rate >= 1 ? int(rc->picture_rate) : 1;
    for (int i = 0; i < pictures; i++) {
        const double v = rate_control_expression_value(s, rc, &e);
        if (!std::isfinite(v)) return;
        rc->expression_sum += v;
        rc->wanted_bits += rc->bits_per_picture;
    }
}

// Turns the expression's value into a bit share through the running ratio of wanted bits to
// expression values, then into a quality, and passes that through the step limit, the blur and the
// buffer. It changes the sums in rc, so it must run once per coded picture; a dry run relies on
// the caller restoring them. Returns -1 if the expression gives no finite number.
double one_pass_quality(MpegVideoState *s, RateControlState *rc, int type, int index) {
    RateControlEntry e = predicted_entry(s, rc, type);
    // The expected statistics join the type sums before the expression is evaluated, so the
    // averages it reads already include this picture.
    add_to_type_sums(rc, e, type);

    const double wanted_before = rc->bits_per_picture * double(rc->pictures_booked);
    const double over = double(s->total_bits) - wanted_before;
    // With a tolerance of 1000000 bits, being 250000 over budget gives 0.75 and being 250000 under
    // gives 1.25. An overshoot of the whole tolerance or more would give zero or a negative
    // factor, hence the floor of 0.001.
    double compensation = (rc->tolerance - over) / rc->tolerance;
    if (compensation <= 0) compensation = 0.001;

    const double value = rate_control_expression_value(s, rc, &e);
    if (!std::isfinite(value)) {
        log_message(s->session, LogLevel::Error, "rate control expression \"%s\" gives no number\n",
                    s->session->rate_expression ? s->session->rate_expression : "");
        return -1;
    }
    rc->expression_sum += value;
    rc->wanted_bits += rc->bits_per_picture;
    const double rate_factor =
        (rc->expression_sum > 0 ? rc->wanted_bits / rc->expression_sum : 1.0) * compensation;
    const double share = value * rate_factor;
    // Step limits, blur and bounds can keep the chosen quality away from the share asked for. If
    // predictions at the chosen qualities have added up to 0.8 of the shares, the next share is
    // raised by 1.25. The clamp stops a few odd pictures from swinging it further than about
    // threefold.
    double correction = rc->predicted_sum > 0 ? rc->share_sum / rc->predicted_sum : 1.0;
    correction = correction < 0.33 ? 0.33 : correction > 3 ? 3 : correction;
    rc->pending_entry = e;
    // The share is stored without the correction, so the correction keeps being measured against
    // the real wish and does not feed on itself.
    rc->pending_share = share;
    rc->pending = 1;

    double q = rate_control_quality_from_share(s, rc, &e, share * correction, index);
    q = rate_control_limit_step(rc, &e, q);
    if (type == PictureType::Predicted || s->all_intra) {
        // A decayed average over successive qualities: with a blur of 0.5 the latest counts 1, the
        // one before 0.5, then 0.25. The step limit has already stored the unblurred value as
        // last_quality, so later steps are measured from that.
        rc->short_term_sum = rc->short_term_sum * rc->blur + q;
        rc->short_term_count = rc->short_term_count * rc->blur + 1;
        q = rc->short_term_sum / rc->short_term_count;
    }
    return rate_control_buffer_adjust(rc, &e, q, s->rate_buffer_fullness, index, 1);
}

// Starts from the planned quality of this picture and bends it by two measures: the distance of
// the total so far from the plan, and the ratio of real to predicted sizes. Being over by a
// quarter of the tolerance gives a compensation of 0.75 and so a lambda 1.33 times as large. The
// caller guarantees that index lies within the entries.
double second_pass_quality(MpegVideoState *s, RateControlState *rc, int index) {
    const RateControlEntry &e = s->rate_control_entries[index];
    const double over = double(s->total_bits) - e.expected_bits;
    double compensation = (rc->tolerance - over) / rc->tolerance;
    if (compensation <= 0) compensation = 0.001;
    // The first pass's sizes scaled to another quality miss by a steady
    // factor on most content: learnt from the pictures coded so far.
    double miss = rc->planned_sum > 0 ? rc->actual_sum / rc->planned_sum : 1.0;
    miss = miss < 0.5 ? 0.5 : miss > 2 ? 2 : miss;
    const double q = e.new_quality / compensation * miss;
    rc->pending_entry = e;
    rc->pending = 2;
    // The last argument of 0 leaves out the modulation and the gradual pull of the buffer level;
    // the hard buffer limits and the type's bounds still apply.
    return rate_control_buffer_adjust(rc, &e, q, s->rate_buffer_fullness, index, 0);
}

// A session override that fixes the picture's quantiser wins over the
// chooser (within the quantiser's range).
double fixed_override(const CodecSession *session, int index, double q) {
    if (!session->rate_overrides) return q;
    for (int i = 0; i < session->rate_override_count; i++) {
        const RateOverride &o = session->rate_overrides[i];
        if (index >= o.start_frame && index <= o.end_frame && o.quantiser > 0)
            q = (o.quantiser < 31 ? o.quantiser : 31) * LAMBDA;
    }
    return q;
}

// Also serves as the clean-up for an open that failed halfway: the state is allocated zeroed, so
// pointers not yet set are null.
void release(MpegVideoState *s, RateControlState *rc) {
    if (rc) {
        expression_free(rc->expression);
        // The lambda table is detached if this state allocated it; a table made by the encoder
        // set-up stays in place.
        if (rc->lambda_storage) s->macroblock_lambdas = nullptr;
        memory_free(rc->lambda_storage);
        memory_free(rc->masking_scratch);
        // The session's statistics pointer may point into rc itself, so it has to be dropped
        // before rc is freed.
        if (s->session && s->session->pass_statistics_out == rc->log_line) s->session->pass_statistics_out = nullptr;
        memory_free(rc);
    }
    s->rate_control = nullptr;
    memory_free_and_clear(&s->rate_control_entries);
    s->rate_control_entry_count = 0;
}

}  // namespace

// Anything outside the range Intra to Sprite is treated as Predicted, so the result can index the
// per-type arrays whatever value arrives.
int rate_control_type_index(int picture_type) {
    return picture_type >= PictureType::Intra && picture_type <= PictureType::Sprite ? picture_type
                                                                                     : int(PictureType::Predicted);
}

// Gives the lambda range of a picture type. With a session range of quantisers 2 to 31, a b_factor
// of 1.25 and a b_offset of 1.25, B pictures get 2 x 1.25 + 1.25 = 3.75 up to 40, which is cut
// back to 31. The sign of i_factor selects a mode elsewhere, so its magnitude is used here.
void rate_control_type_bounds(const RateControlState *rc, int type, double *low, double *high) {
    double lo = rc->lambda_min, hi = rc->lambda_max;
    if (type == PictureType::Intra) {
        lo = lo * std::fabs(rc->i_factor) + rc->i_offset * LAMBDA;
        hi = hi * std::fabs(rc->i_factor) + rc->i_offset * LAMBDA;
    } else if (type == PictureType::Bidirectional) {
        lo = lo * rc->b_factor + rc->b_offset * LAMBDA;
        hi = hi * rc->b_factor + rc->b_offset * LAMBDA;
    }
    // The moved bounds still lie inside the session's own.
    if (lo < rc->lambda_min) lo = rc->lambda_min;
    if (hi > rc->lambda_max) hi = rc->lambda_max;
    // A small factor can push the top below the session's minimum: a range of 10 to 31 with an
    // i_factor of 0.1 gives 3.1 against a floor of 10. The range then collapses to the single
    // value 10.
    if (hi < lo) hi = lo;
    *low = lo;
    *high = hi;
}

// The inverse of rate_control_quality_for: bits x quality stays constant. An entry with 9999
// coefficient bits at quality 200 is expected to take 10000 x 200 / 400 = 5000 bits at 400. Vector
// and other bits are left out, and the + 1 keeps a picture without coefficients from predicting
// zero.
double rate_control_bits_at(const RateControlEntry *e, double q) {
    const double tex = double(e->intra_coefficient_bits) + e->inter_coefficient_bits;
    return (tex + 1) * e->quality / (q > 0 ? q : 1);
}

double rate_control_quality_for(const RateControlEntry *e, double bits) {
    const double tex = double(e->intra_coefficient_bits) + e->inter_coefficient_bits;
    return e->quality * (tex + 1) / (bits > 0 ? bits : 1);
}

// Evaluates the rate expression for one entry, using the running per-type averages. The divisors
// start at 1 in open, so the averages are defined before any picture of a type has been coded.
double rate_control_expression_value(const MpegVideoState *s, const RateControlState *rc, const RateControlEntry *e) {
    (void)s;
    const int t = rate_control_type_index(e->picture_type);
    const double tex = double(e->intra_coefficient_bits) + e->inter_coefficient_bits;
    const double *count = rc->picture_count;
    const double values[] = {
        double(e->intra_coefficient_bits),
        double(e->inter_coefficient_bits),
        tex,
        double(e->vector_bits),
        double(e->forward_f_code),
        double(e->intra_macroblock_count),
        double(e->compensated_variance),
        double(e->source_variance),
        double(t == PictureType::Intra),
        double(t == PictureType::Predicted || t == PictureType::Sprite),
        double(t == PictureType::Bidirectional),
        rc->quality_sum[t] / count[t],
        double(rc->compression),
        rc->intra_complexity[PictureType::Intra] / count[PictureType::Intra],
        rc->intra_complexity[PictureType::Predicted] / count[PictureType::Predicted],
        rc->inter_complexity[PictureType::Predicted] / count[PictureType::Predicted],
        rc->inter_complexity[PictureType::Bidirectional] / count[PictureType::Bidirectional],
        (rc->intra_complexity[t] + rc->inter_complexity[t]) / count[t],
    };
    // Checks that names and values agree in number, less the closing null; it cannot notice a
    // wrong order.
    static_assert(sizeof values / sizeof *values == sizeof expression_names / sizeof *expression_names - 1);
    return expression_eval_tree(rc->expression, values, const_cast<RateControlEntry *>(e));
}

double rate_control_quality_from_share(const MpegVideoState *s, const RateControlState *rc, const RateControlEntry *e,
                                       double share, int picture_index) {
    const int t = rate_control_type_index(e->picture_type);
    double bits = share > 0 ? share : 0;
    double q = rate_control_quality_for(e, bits + 1);
    const CodecSession *session = s->session;
    if (session->rate_overrides) {
        for (int i = 0; i < session->rate_override_count; i++) {
            const RateOverride &o = session->rate_overrides[i];
            // Matching factors multiply up, so two overlapping overrides of 1.5 give 2.25.
            if (picture_index < o.start_frame || picture_index > o.end_frame) continue;
            // (A fixed quantiser is applied to the final choice.)
            if (o.quantiser <= 0 && std::isfinite(o.quality_factor) && o.quality_factor > 0) q *= o.quality_factor;
        }
    }
    if (t == PictureType::Intra && rc->i_factor < 0)
        q = -q * rc->i_factor + rc->i_offset * LAMBDA;
    else if (t == PictureType::Bidirectional && rc->b_factor < 0)
        q = -q * rc->b_factor + rc->b_offset * LAMBDA;
    return q < 1 ? 1 : q;
}

double rate_control_limit_step(RateControlState *rc, const RateControlEntry *e, double q) {
    const int t = rate_control_type_index(e->picture_type);
    // Before the first reference picture the type is still zero, so Predicted and its starting
    // quality of five quantisers stand in.
    const int reference = rc->last_reference_type ? rc->last_reference_type : int(PictureType::Predicted);
    if (t == PictureType::Intra && (rc->i_factor > 0 || rc->last_reference_type == PictureType::Predicted))
        q = rc->last_quality[PictureType::Predicted] * std::fabs(rc->i_factor) + rc->i_offset * LAMBDA;
    else if (t == PictureType::Bidirectional && rc->b_factor > 0)
        q = rc->last_quality[reference] * rc->b_factor + rc->b_offset * LAMBDA;
    // Written as a negated comparison so that not-a-number also becomes 1.
    if (!(q >= 1)) q = 1;
    // An intra picture after intra pictures, and every other type, steps at
    // most qdiff from the last of its type.
    if (rc->max_step > 0 && (rc->last_reference_type == t || t != PictureType::Intra)) {
        const double last = rc->last_quality[t], step = rc->max_step * LAMBDA;
        if (q > last + step) q = last + step;
        if (q < last - step) q = last - step;
    }
    rc->last_quality[t] = q;
    // B pictures do not move the reference, so a run of them is all derived from the same earlier
    // picture.
    if (t != PictureType::Bidirectional) rc->last_reference_type = t;
    return q;
}

// Adjusts a quality to the buffer level and finally to the type's bounds. The order sets the
// priority: the limit against emptying the buffer comes after the one against overfilling it and
// wins a conflict, and the bounds come last and win over both. With soft at 0, the modulation and
// the gradual pulls are skipped.
double rate_control_buffer_adjust(const RateControlState *rc, const RateControlEntry *e, double q, double fullness,
                                  int picture_index, int soft) {
    const int t = rate_control_type_index(e->picture_type);
    if (soft && rc->modulation_period > 0 && picture_index % rc->modulation_period == 0 &&
        t == PictureType::Predicted && rc->modulation_amplitude > 0)
        q *= rc->modulation_amplitude;
    if (rc->buffer_size > 0) {
        const double size = rc->buffer_size;
        const double aggressivity = rc->buffer_aggressivity > 0 ? rc->buffer_aggressivity : 1.0;
        if (rc->min_fill > 0) {
            // A minimum rate fills the buffer: the fuller, the more bits now.
            if (soft) {
                // Up to half full the factor is 1 and nothing changes. At three quarters full d is
                // 0.5, which halves the lambda at an aggressivity of 1; a larger aggressivity
                // softens the effect. The lower clamp keeps the power above zero.
                double d = 2 * (size - fullness) / size;
                d = d > 1 ? 1 : d < 0.0001 ? 0.0001 : d;
                q *= std::pow(d, 1.0 / aggressivity);
            }
            // The bits this picture has to use up so that the minimum fill still fits. With a size
            // of 1000000, a fullness of 990000 and a fill of 40000, that is 30000 before the
            // divisor scales it. A negative result means there is space to spare, and the limit is
            // then taken at one bit, which is very loose.
            const double room = (rc->min_fill - size + fullness) * RATE_CONTROL_OVERFLOW_DIVISOR;
            const double limit = rate_control_quality_for(e, room > 1 ? room : 1);
            if (q > limit) q = limit;
        }
        // The emptier the buffer, the fewer bits; never more than the share
        // the encode routine re-codes above.
        if (soft) {
            // The mirror image of the pull above: a buffer a quarter full gives 0.5 and doubles
            // the lambda at an aggressivity of 1.
            double d = 2 * fullness / size;
            d = d > 1 ? 1 : d < 0.0001 ? 0.0001 : d;
            q /= std::pow(d, 1.0 / aggressivity);
        }
        const double share = fullness / RATE_CONTROL_OVERFLOW_DIVISOR;
        const double limit = rate_control_quality_for(e, share > 1 ? share : 1);
        if (q < limit) q = limit;
    }
    double low, high;
    rate_control_type_bounds(rc, t, &low, &high);
    // Equal bounds have to take this branch, since the logarithmic form divides by the distance
    // between them.
    if (rc->squish == 0 || low == high) {
        if (!(q >= low)) q = low;  // also not-a-number
        if (q > high) q = high;
    } else {
        // Bend smoothly into the bounds on a logarithmic scale.
        const double lo = std::log(low), hi = std::log(high);
        // x is the position within the range, moved so that the middle is 0. At a squish of 1 the
        // curve leaves values near the middle almost unchanged, while an input right at the upper
        // bound lands at 1 / (1 + e^-2), about 88% of the way up. A larger squish makes the curve
        // steeper.
        double x = (std::log(q > 0 ? q : low) - lo) / (hi - lo) - 0.5;
        x = 1.0 / (1.0 + std::exp(-4.0 * x * rc->squish));
        q = std::exp(x * (hi - lo) + lo);
    }
    return q;
}

// Moves the buffer model on by one picture: its bits leave, then one interval's worth arrives.
// Returns the stuffing in bytes, or 0 when no buffer is modelled, in which case fullness is left
// as it was.
int rate_control_buffer_step(const RateControlState *rc, double *fullness, double bits, int *underflow) {
    *underflow = 0;
    if (rc->buffer_size <= 0) return 0;
    double f = *fullness - bits;
    if (f < 0) {
        // The decoder waits for the rest of the picture: it starts the next
        // interval empty.
        *underflow = 1;
        f = 0;
    }
    // Filling stops at a full buffer or at the maximum rate, but the minimum is applied last and
    // may exceed the space left. That is what leads to stuffing.
    double gain = rc->buffer_size - f;
    if (gain > rc->max_fill) gain = rc->max_fill;
    if (gain < rc->min_fill) gain = rc->min_fill;
    f += gain;
    int stuffing = 0;
    if (f > rc->buffer_size) {
        // Rounded up to whole bytes: 30000 bits too many become 3750 bytes. Where the codec can
        // stuff, those bits are taken off again, ending up to 7 bits below full; otherwise the
        // level is set to full. The count is returned in both cases.
        const double excess = std::ceil((f - rc->buffer_size) / 8);
        stuffing = excess < 1e9 ? int(excess) : 1000000000;
        f = rc->can_stuff ? f - 8.0 * stuffing : rc->buffer_size;
    }
    *fullness = f;
    return stuffing;
}

// Checks the settings, builds the state and, for a second pass, reads and plans the logged
// entries. Returns 0, or -1 with no state left behind. Any earlier state is released first, so a
// failed reopen does not bring it back.
int rate_control_open(MpegVideoState *s) {
    CodecSession *session = s->session;
    if (!session) return -1;
    release(s, s->rate_control);
    const Ratio tb = session->time_base;
    if (tb.num <= 0 || tb.den <= 0) {
        log_message(session, LogLevel::Error, "rate control needs a picture rate\n");
        return -1;
    }
    if (session->bit_rate <= 0 && !s->fixed_quality) {
        log_message(session, LogLevel::Error, "a bit rate above 0 is needed unless the quantiser is fixed\n");
        return -1;
    }
    if (!finite_setting(s, session->rate_control_value_a, "qcomp") ||
        !finite_setting(s, session->rate_control_value_b, "qblur") ||
        !finite_setting(s, session->rate_control_value_c, "b_qfactor") ||
        !finite_setting(s, session->rate_control_value_d, "b_qoffset") ||
        !finite_setting(s, session->rate_control_value_e, "rc_buf_aggressivity") ||
        !finite_setting(s, session->rate_control_value_f, "i_qfactor") ||
        !finite_setting(s, session->rate_control_value_g, "i_qoffset") ||
        !finite_setting(s, session->rate_control_squish, "rc_qsquish") ||
        !finite_setting(s, session->rate_control_modulation_amplitude, "rc_qmod_amp") ||
        !finite_setting(s, session->rate_control_initial_complexity, "rc_init_cplx"))
        return -1;
    if (session->min_bit_rate > 0 && session->max_bit_rate > 0 && session->min_bit_rate > session->max_bit_rate) {
        log_message(session, LogLevel::Error, "minimum bit rate %d is above the maximum %d\n", session->min_bit_rate,
                    session->max_bit_rate);
        return -1;
    }
    if (session->rate_buffer_size < 0) {
        log_message(session, LogLevel::Error, "negative rate buffer size %d\n", session->rate_buffer_size);
        return -1;
    }

    RateControlState *rc = static_cast<RateControlState *>(memory_alloc_zeroed(sizeof(RateControlState)));
    if (!rc) return -1;
    s->rate_control = rc;

    const char *text = session->rate_expression ? session->rate_expression : codec_session_default_rate_expression;
    const char *error = nullptr;
    rc->expression = expression_parse(text, expression_names, expression_functions, expression_function_names,
                                      nullptr, nullptr, &error);
    if (!rc->expression) {
        log_message(session, LogLevel::Error, "rate control expression \"%s\" does not parse: %s\n", text,
                    error ? error : "incomplete");
        release(s, rc);
        return -1;
    }

    rc->compression = session->rate_control_value_a;
    rc->blur = session->rate_control_value_b;
    rc->b_factor = session->rate_control_value_c;
    rc->b_offset = session->rate_control_value_d;
    rc->buffer_aggressivity = session->rate_control_value_e;
    rc->i_factor = session->rate_control_value_f;
    rc->i_offset = session->rate_control_value_g;
    rc->squish = session->rate_control_squish;
    rc->modulation_amplitude = session->rate_control_modulation_amplitude;
    rc->modulation_period = session->rate_control_modulation_period;
    rc->max_step = session->quantiser_limit;

    // Lambdas within the session's quantiser range (a zero lambda limit is unset).
    const int qmin = session->min_quantiser > 0 ? session->min_quantiser : 1;
    const int qmax = session->max_quantiser > 0 && session->max_quantiser < 31 ? session->max_quantiser : 31;
    // The lambda and quantiser limits are both applied and the tighter one holds. If they cross,
    // as with a smallest quantiser of 20 and a largest of 10, the minimum wins and both ends
    // become 20.
    double lmin = session->lambda_min > 0 ? session->lambda_min : 1;
    double lmax = session->lambda_max > 0 ? double(session->lambda_max) : 31 * LAMBDA;
    if (lmin > lmax) {
        log_message(session, LogLevel::Error, "smallest lambda %g is above the largest %g\n", lmin, lmax);
        release(s, rc);
        return -1;
    }
    if (lmin < qmin * LAMBDA) lmin = qmin * LAMBDA;
    if (lmax > qmax * LAMBDA) lmax = qmax * LAMBDA;
    if (lmax < lmin) lmax = lmin;
    rc->lambda_min = lmin;
    rc->lambda_max = lmax;

    // A stream that states a rate other than the time base's is decoded at the stated one.
    rc->picture_rate = s->stated_picture_rate > 0 ? s->stated_picture_rate : double(tb.den) / tb.num;
    // At 1000000 bits a second and 25 pictures a second, each picture is due 40000 bits.
    rc->bits_per_picture = double(session->bit_rate) / rc->picture_rate;
    // The tolerance sets how hard the error so far pulls the quality back;
    // more than a second's bits would let a short stream miss its rate.
    rc->tolerance = session->rate_tolerance > 0 ? session->rate_tolerance : session->bit_rate;
    if (rc->tolerance > session->bit_rate) rc->tolerance = session->bit_rate;
    // With a fixed quantiser the bit rate may be 0, and the tolerance is a divisor in both quality
    // choosers.
    if (rc->tolerance < 1) rc->tolerance = 1;
    rc->buffer_size = session->rate_buffer_size;
    // Without a maximum rate the buffer fills at the average rate. An unset minimum gives a fill
    // of 0, which turns off the overflow side of rate_control_buffer_adjust.
    rc->max_fill = (session->max_bit_rate > 0 ? session->max_bit_rate : session->bit_rate) / rc->picture_rate;
    rc->min_fill = session->min_bit_rate / rc->picture_rate;
    rc->can_stuff = can_stuff(s->codec_id);
    if (rc->buffer_size > 0) {
        const double initial = session->rate_buffer_initial_fill;
        s->rate_buffer_fullness = initial > 0 ? (initial < rc->buffer_size ? initial : rc->buffer_size)
                                              : rc->buffer_size * 3 / 4;
    } else {
        s->rate_buffer_fullness = 0;
    }

    for (int t = 0; t < RATE_CONTROL_TYPES; t++) {
        // Until a picture is coded: about 150 bits per macroblock at
        // quantiser 2 for a macroblock variance of 400.
        rc->predictors[t] = RateControlPredictor{60.0 * LAMBDA * std::sqrt(double(s->macroblock_count)), 1.0, 0.4};
        rc->intra_complexity[t] = rc->inter_complexity[t] = rc->vector_bits[t] = 1;
        rc->quality_sum[t] = rc->picture_count[t] = 1;
        rc->last_quality[t] = 5 * LAMBDA;
    }
    // Has to follow the loop above and the bit budget, because evaluating the expression divides
    // by the picture counts and each turn adds bits_per_picture.
    if (session->rate_control_initial_complexity > 0) seed_history(s, rc, session->rate_control_initial_complexity);

    if (s->per_macroblock_quantiser && s->macroblock_pitch > 0) {
        // The encoder set-up may have made the lambda table already; it
        // then keeps it.
        const size_t entries = size_t(s->macroblock_pitch) * (s->macroblock_rows + 2) + 1;
        if (!s->macroblock_lambdas) {
            rc->lambda_storage = static_cast<int32_t *>(memory_alloc_zeroed(entries * sizeof(int32_t)));
            // The pointer skips one row and one entry, so the neighbours above and to the left of
            // the first macroblock, down to index -pitch - 1, fall on element 0 of the allocation.
            if (rc->lambda_storage) s->macroblock_lambdas = rc->lambda_storage + s->macroblock_pitch + 1;
        }
        rc->masking_scratch = static_cast<float *>(memory_alloc(2 * entries * sizeof(float)));
        if (!s->macroblock_lambdas || !rc->masking_scratch) {
            release(s, rc);
            return -1;
        }
    }

    if (s->flags & CodecFlag::Pass2) {
        if (!session->pass_statistics_in) {
            log_message(session, LogLevel::Error, "the second pass needs the first pass's statistics\n");
            release(s, rc);
            return -1;
        }
        RateControlEntry *entries = nullptr;
        const int count = rate_control_parse_log(session, session->pass_statistics_in, s->macroblock_count, &entries);
        // The entries are handed to the encoder state before the count is checked, so the release
        // on the failure path frees them as well.
        s->rate_control_entries = entries;
        s->rate_control_entry_count = count > 0 ? count : 0;
        if (count <= 0) {
            if (count == 0) log_message(session, LogLevel::Error, "the first pass's statistics hold no picture\n");
            release(s, rc);
            return -1;
        }
        if (rate_control_plan_second_pass(s, rc) < 0) {
            release(s, rc);
            return -1;
        }
    }
    return 0;
}

void rate_control_close(MpegVideoState *s) { release(s, s->rate_control); }

// Returns the lambda for the current picture rounded to a whole number, or a negative value on
// failure. A dry run goes through the same steps and then puts the whole rate control state back,
// so the real call later sees the same history.
double rate_control_choose_quality(MpegVideoState *s, int dry_run) {
    RateControlState *rc = s->rate_control;
    if (!rc) {
        log_message(s->session, LogLevel::Error, "rate control is not open\n");
        return -1;
    }
    RateControlState saved;
    if (dry_run) std::memcpy(&saved, rc, sizeof saved);

    const int type = rate_control_type_index(s->picture_type);
    const int index = s->coded_picture_index;
    double q;
    // Cleared first, so a choice that fails leaves no stale record for rate_control_update_buffer
    // to learn from.
    rc->pending = 0;
    if ((s->flags & CodecFlag::Pass2) && index >= 0 && index < s->rate_control_entry_count) {
        q = second_pass_quality(s, rc, index);
    } else {
        if ((s->flags & CodecFlag::Pass2) && !rc->past_log_notice) {
            log_message(s->session, LogLevel::Error,
                        "picture %d lies past the first pass's %d pictures; rate control goes on in one pass\n", index,
                        s->rate_control_entry_count);
            rc->past_log_notice = 1;
        }
        q = one_pass_quality(s, rc, type, index);
    }
    if (q >= 0) {
        double low, high;
        // A second-pass quality was bounded by the type in the log; this applies the bounds of the
        // type actually being coded. A fixed quantiser comes afterwards and is not held to them.
        rate_control_type_bounds(rc, type, &low, &high);
        if (!(q >= low)) q = low;
        if (q > high) q = high;
        q = fixed_override(s->session, index, q);
        if (rc->pending) {
            const RateControlEntry &e = rc->pending_entry;
            // Predicted at the quality finally chosen, override included, so that later
            // corrections compare sizes at the quantiser really used.
            rc->pending_predicted = rate_control_bits_at(&e, q) + e.vector_bits + e.other_bits;
        }
        rc->quality_sum[type] += q;
        if (s->per_macroblock_quantiser && s->macroblock_lambdas) rate_control_mask_macroblocks(s, q);
        q = std::floor(q + 0.5);
    }
    if (dry_run) std::memcpy(rc, &saved, sizeof saved);
    return q;
}

// Reuses the vector range codes the first pass logged for this picture. Pictures past the end of
// the log keep the codes they have.
void rate_control_second_pass_setup(MpegVideoState *s) {
    const int index = s->coded_picture_index;
    if (!(s->flags & CodecFlag::Pass2) || index < 0 || index >= s->rate_control_entry_count) return;
    // Vector range codes only exist as such in MPEG-1/2 and MPEG-4.
    if (!(s->output_format == MpegVideoFormat::Mpeg1 || (s->mpeg4_prediction && !s->msmpeg4_family))) return;
    const RateControlEntry &e = s->rate_control_entries[index];
    s->forward_f_code = e.forward_f_code;
    s->backward_f_code = e.backward_f_code;
}

// Books a coded picture and returns the stuffing bytes it needs. A size of 0 or less teaches the
// predictors nothing, but still counts as a picture and still lets the buffer fill, so the bit
// budget keeps pace with time.
int rate_control_update_buffer(MpegVideoState *s, int bits) {
    RateControlState *rc = s->rate_control;
    if (!rc) return 0;
    if (bits > 0) {
        const int type = rate_control_type_index(s->picture_type);
        const double q = s->this_picture.picture.quality;
        if (q > 0) learn_bits(rc->predictors[type], q, picture_spread(s->this_picture, type), bits);
        s->lambda_by_type[type] = s->this_picture.picture.quality;
        // Both over about the last twenty pictures.
        if (rc->pending == 1 && rc->pending_predicted > 0) {
            // A decay of 0.95 gives a total weight of 1 / (1 - 0.95) = 20 pictures. Each pair of
            // sums decays in step, so their ratio is an average weighted by size.
            rc->share_sum = rc->share_sum * 0.95 + rc->pending_share;
            rc->predicted_sum = rc->predicted_sum * 0.95 + rc->pending_predicted;
        } else if (rc->pending == 2 && rc->pending_predicted > 0) {
            rc->actual_sum = rc->actual_sum * 0.95 + bits;
            rc->planned_sum = rc->planned_sum * 0.95 + rc->pending_predicted;
        }
    }
    // Cleared so that a following picture coded without a new choice is not matched with this
    // one's prediction.
    rc->pending = 0;
    rc->pictures_booked++;
    int underflow = 0;
    const int stuffing = rate_control_buffer_step(rc, &s->rate_buffer_fullness, bits > 0 ? bits : 0, &underflow);
    if (underflow)
        log_message(s->session, LogLevel::Error,
                    "picture of %d bits is larger than the decoder buffer holds (rate buffer underflow)\n", bits);
    return stuffing;
}

// Writes the picture's record into the state's own line buffer. The session receives a pointer,
// not a copy: the next call overwrites the text and closing the rate control ends its life, so it
// has to be taken before either. Open passes such statistics to rate_control_parse_log, so the
// labels and their order must stay in step with that parser.
void rate_control_log_first_pass(MpegVideoState *s) {
    RateControlState *rc = s->rate_control;
    if (!rc || !s->session) return;
    const CodecPicture &p = s->this_picture;
    std::snprintf(rc->log_line, sizeof rc->log_line,
                  "in:%d out:%d type:%d q:%d itex:%d ptex:%d mv:%d misc:%d fcode:%d bcode:%d icount:%d skip:%d "
                  "var:%d mcvar:%d;\n",
                  p.display_number, p.coded_number, rate_control_type_index(s->picture_type), p.picture.quality,
                  s->intra_coefficient_bits, s->inter_coefficient_bits, s->vector_bits,
                  s->picture_header_bits + s->other_bits, s->forward_f_code, s->backward_f_code,
                  s->intra_macroblock_count, s->skipped_macroblock_count, p.source_variance_sum,
                  p.compensated_variance_sum);
    s->session->pass_statistics_out = rc->log_line;
}
