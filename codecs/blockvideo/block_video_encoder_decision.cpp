// The mode decision of a macroblock with several candidate modes: each is
// coded into scratch writers from the same starting state, scored by its
// bits (and, under rate-distortion decision, its reconstruction error), and
// the best is committed into the slice's real writers.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "codec/codec_id.h"
#include "codec/dsp_choices.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"

namespace {

// Quantiser changes the quantiser trials try; B-pictures take only the last
// two, the even ones MPEG-4 can code there.
constexpr int quantiser_trial_changes[4] = {-1, 1, -2, 2};

// Larger than a real score can be expected to get, and trials win only by being strictly lower, so
// the first one finished becomes the best. It also marks a decision in which nothing has been
// coded yet.
constexpr int64_t NO_SCORE = INT64_MAX;

// The trial writers over the six buffers: main pair, second and third partitions.
struct TrialWriters {
    BitWriter main_pair[2], second_pair[2], third_pair[2];
    // Slot k of each pair belongs together: buffers 0 and 1 serve the main writer, 2 and 3 the
    // second partition, 4 and 5 the third. Trials take copies of these writers, so the ones held
    // here stay at the start of their buffers and a slot can be reused without a new init.
    explicit TrialWriters(uint8_t (*buffers)[BLOCK_VIDEO_MACROBLOCK_ROOM]) {
        for (int k = 0; k < 2; k++) {
            bitwriter_init(&main_pair[k], buffers[k], BLOCK_VIDEO_MACROBLOCK_ROOM);
            bitwriter_init(&second_pair[k], buffers[2 + k], BLOCK_VIDEO_MACROBLOCK_ROOM);
            bitwriter_init(&third_pair[k], buffers[4 + k], BLOCK_VIDEO_MACROBLOCK_ROOM);
        }
    }
};

// The H.261 writer keeps its macroblock address, type and vector predictor
// beside the shared state, where the context copies do not reach: each trial
// starts from the values before the macroblock, and the winner's are kept.
struct H261WriterState {
    int32_t current_mba, previous_mba, macroblock_type, current_mv_x, current_mv_y;
    // The cast holds only when the state is the head of an H261State, so save and restore may run
    // only for the H.261 codec; Decision guards each call with its h261 flag.
    void save(const MpegVideoState *s) {
        const H261State *h = reinterpret_cast<const H261State *>(s);
        *this = {h->current_mba, h->previous_mba, h->macroblock_type, h->current_mv_x, h->current_mv_y};
    }
    void restore(MpegVideoState *s) const {
        H261State *h = reinterpret_cast<H261State *>(s);
        h->current_mba = current_mba;
        h->previous_mba = previous_mba;
        h->macroblock_type = macroblock_type;
        h->current_mv_x = current_mv_x;
        h->current_mv_y = current_mv_y;
    }
};

// What a trial's caller sets before the macroblock is coded: enough to code
// the same mode again.
struct TrialSetup {
    int32_t vectors[2][4][2], field_select[2][2], direct_vector_delta[2], direct_scaled[2][4][2];
    int32_t vector_directions, vector_layout, macroblock_is_intra, skip_residual, quantiser_change;
    int motion_x, motion_y;
    void save(const MpegVideoState *s, const MpegVideoState *backup, int mx, int my) {
        std::memcpy(vectors, s->vectors, sizeof vectors);
        std::memcpy(field_select, s->field_select, sizeof field_select);
        std::memcpy(direct_vector_delta, s->direct_vector_delta, sizeof direct_vector_delta);
        std::memcpy(direct_scaled, s->direct_scaled, sizeof direct_scaled);
        vector_directions = s->vector_directions;
        vector_layout = s->vector_layout;
        macroblock_is_intra = s->macroblock_is_intra;
        skip_residual = s->skip_residual;
        // The change is read from backup, not s: each trial begins by copying backup's quantiser
        // change over the one in s, so backup holds the value that the coding will really use.
        quantiser_change = backup->quantiser_change;
        motion_x = mx;
        motion_y = my;
    }
    void restore(MpegVideoState *s, MpegVideoState *backup) const {
        std::memcpy(s->vectors, vectors, sizeof vectors);
        std::memcpy(s->field_select, field_select, sizeof field_select);
        std::memcpy(s->direct_vector_delta, direct_vector_delta, sizeof direct_vector_delta);
        std::memcpy(s->direct_scaled, direct_scaled, sizeof direct_scaled);
        s->vector_directions = vector_directions;
        s->vector_layout = vector_layout;
        s->macroblock_is_intra = macroblock_is_intra;
        s->skip_residual = skip_residual;
        backup->quantiser_change = quantiser_change;
    }
};

// Runs the trials of one macroblock and keeps the score, the slot for the next trial and the side
// data of the winner. The order is construct, any number of trial calls, requantise_winner, the
// copy of best into s, then keep_winner. The constructor may swap s->quantise, and only
// requantise_winner puts it back, so that call must not be skipped.
struct Decision {
    MpegVideoState *s, *backup, *best;
    TrialWriters writers;
    int64_t best_score = NO_SCORE;
    // Slot, 0 or 1, that the next trial writes to. It flips when a trial wins, so the best coding
    // so far lies in the other slot and a losing trial's slot is simply written over.
    int next = 0;
    bool h261 = false;
    H261WriterState h261_before{}, h261_best{};
    // The trellis is the costly part of a trial: the candidates are ranked
    // with the plain quantiser and only the winner is quantised again by it.
    decltype(MpegVideoState::quantise) trellis = nullptr;
    TrialSetup setup{}, winner{};

    Decision(MpegVideoState *state, MpegVideoState *backup_state, MpegVideoState *best_state,
             uint8_t (*buffers)[BLOCK_VIDEO_MACROBLOCK_ROOM])
        : s(state), backup(backup_state), best(best_state), writers(buffers),
          h261(state->codec_id == CodecIdentifier::H261) {
        if (h261) h261_before.save(s);
        // The trellis is put off only under rate-distortion decision; with the other decisions
        // every trial quantises with whatever s->quantise already holds.
        if (s->quantise == block_video_encoder_quantise_block_trellis && s->session &&
            s->session->macroblock_decision == MacroblockDecision::RateDistortion) {
            trellis = s->quantise;
            s->quantise = block_video_encoder_quantise_block;
        }
    }

    // The caller has set the mode fields of s and the quantiser change in backup. The setup is
    // saved before coding, so that it holds the caller's values and not what coding made of them.
    void trial(int motion_x, int motion_y) {
        if (h261) h261_before.restore(s);
        const int64_t before = best_score;
        if (trellis) setup.save(s, backup, motion_x, motion_y);
        block_video_encoder_try_macroblock(s, backup, best, writers.main_pair, writers.second_pair,
                                           writers.third_pair, &best_score, &next, motion_x, motion_y);
        // The score changes only when the trial won, so this test is enough to tell that the H.261
        // values and the setup now in hand belong to the new best.
        if (best_score != before) {
            if (h261) h261_best.save(s);
            if (trellis) winner = setup;
        }
    }
    // The winner coded again with the trellis; it replaces the plain coding.
    void requantise_winner() {
        if (!trellis) return;
        // Put back before the early returns, so that the next macroblock finds the trellis in
        // place even when this one has nothing to quantise again.
        s->quantise = trellis;
        if (best_score == NO_SCORE) return;
        // Blocks left empty by the plain quantiser gain next to nothing from
        // the trellis: they stay empty, and a winner with no coefficient at
        // all is kept as it is.
        int empty = 0;
        // One bit per block, set where the winner's last coded position is negative. With six
        // blocks of which only 0 and 4 hold levels, the mask is 0x2e; 0x3f, or 0xff with eight
        // blocks, means no block holds a level.
        for (int i = 0, n = s->chroma_format == 2 ? 8 : 6; i < n; i++)
            if (best->last_coded_position[i] < 0) empty |= 1 << i;
        if (empty == (s->chroma_format == 2 ? 0xff : 0x3f)) return;
        if (h261) h261_before.restore(s);
        winner.restore(s, backup);
        s->empty_blocks = empty;
        // A fresh score makes the new coding win against nothing: it replaces best even when it
        // costs more than the plain one. It goes into the free slot, and next flips again, so the
        // commit still finds the winner in the slot that next does not name.
        int64_t score = NO_SCORE;
        block_video_encoder_try_macroblock(s, backup, best, writers.main_pair, writers.second_pair,
                                           writers.third_pair, &score, &next, winner.motion_x, winner.motion_y);
        s->empty_blocks = 0;
        best_score = score;
        if (h261) h261_best.save(s);
        // The restored setup may have had the residual skipped; left set, the flag would carry
        // over into the following macroblock.
        s->skip_residual = 0;
    }
    // The winner's writer state, for the commit.
    void keep_winner() {
        if (h261) h261_best.restore(s);
    }
};

// Squared error of the macroblock's reconstruction against its source.
int64_t reconstruction_error(MpegVideoState *s) {
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const ptrdiff_t luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;
    const Picture &input = s->input_picture.picture;
    const uint8_t *src_y = input.planes[0] + (mb_y * luma_pitch + mb_x) * 16;
    const uint8_t *src_cb = input.planes[1] + (mb_y * chroma_pitch + mb_x) * 8;
    const uint8_t *src_cr = input.planes[2] + (mb_y * chroma_pitch + mb_x) * 8;
    uint8_t *const *out = s->output_planes;
    // Gray pictures carry no chroma of their own: whatever the targets hold
    // there would only add noise to the comparison.
    const bool chroma = !(s->flags & CodecFlag::Gray);
    int w = 16, h = 16;
    // Only samples inside the picture count at the right and bottom edges. With a width of 100,
    // column 6 starts at 96 and is compared over 4 luma and 2 chroma samples. The fixed-size
    // compare functions cannot do this, so such macroblocks take the general sum below.
    if (16 * mb_x + 16 > s->width) w = s->width - 16 * mb_x;
    if (16 * mb_y + 16 > s->height) h = s->height - 16 * mb_y;
    int64_t d;
    if (w == 16 && h == 16) {
        DspKit &kit = s->dsp_kit;
        const int kind = s->session ? s->session->macroblock_compare : s->macroblock_compare;
        if ((kind & 0xff) == CompareKind::NoisePreserving && kit.compare_noise_preserving[0] &&
            kit.compare_noise_preserving[1]) {
            d = kit.compare_noise_preserving[0](s, src_y, out[0], int(luma_pitch), 16);
            if (chroma)
                d += kit.compare_noise_preserving[1](s, src_cb, out[1], int(chroma_pitch), 8) +
                     kit.compare_noise_preserving[1](s, src_cr, out[2], int(chroma_pitch), 8);
        } else {
            d = kit.compare_squared_diff[0](nullptr, src_y, out[0], int(luma_pitch), 16);
            if (chroma)
                d += kit.compare_squared_diff[1](nullptr, src_cb, out[1], int(chroma_pitch), 8) +
                     kit.compare_squared_diff[1](nullptr, src_cr, out[2], int(chroma_pitch), 8);
        }
    } else {
        d = block_video_encoder_sum_squared_error(s, src_y, out[0], w, h, int(luma_pitch));
        if (chroma)
            d += int64_t(block_video_encoder_sum_squared_error(s, src_cb, out[1], w >> 1, h >> 1, int(chroma_pitch))) +
                 block_video_encoder_sum_squared_error(s, src_cr, out[2], w >> 1, h >> 1, int(chroma_pitch));
    }
    return d;
}

// Moves the winner's bits (flushed to whole bytes in its trial buffer) onto
// the end of the real writer.
void append_trial(BitWriter *real, BitWriter *trial) {
    // Counted before the flush, which fills up the last byte: a trial of 37 bits occupies 5 bytes,
    // but just 37 bits may join the stream, as the next macroblock continues right behind them.
    const int bits = int(bitwriter_bit_count(trial));
    bitwriter_flush(trial);
    bitwriter_append_bits(real, trial->start, bits);
}

// What both context copies carry: the predictors and the slice's statistics.
void copy_prediction_and_statistics(MpegVideoState *dst, const MpegVideoState *src) {
    std::memcpy(dst->vector_predictors, src->vector_predictors, sizeof dst->vector_predictors);
    dst->skipped_run = src->skipped_run;
    for (int i = 0; i < 3; i++) dst->dc_predictor[i] = src->dc_predictor[i];
    dst->vector_bits = src->vector_bits;
    dst->intra_coefficient_bits = src->intra_coefficient_bits;
    dst->inter_coefficient_bits = src->inter_coefficient_bits;
    dst->intra_macroblock_count = src->intra_macroblock_count;
    dst->direction_counts[0] = src->direction_counts[0];
    dst->direction_counts[1] = src->direction_counts[1];
    dst->skipped_macroblock_count = src->skipped_macroblock_count;
    dst->other_bits = src->other_bits;
}

}  // namespace

// Used in both directions: decide_macroblock first saves s into backup with it, then each trial
// loads backup into s. The mode fields are left out on purpose, since the caller has already set
// them in s for the coming trial.
void block_video_encoder_copy_context_before_trial(MpegVideoState *dst, const MpegVideoState *src) {
    copy_prediction_and_statistics(dst, src);
    dst->quantiser = src->quantiser;
    dst->quantiser_change = src->quantiser_change;
    // The trial writers start empty, so bits must be accounted from zero and not from the real
    // writer's position.
    dst->accounted_bits = 0;
    dst->macroblock_skipped = 0;
}

// Also used both ways: a winning trial goes from s to best, and the commit goes from best to s.
// Writers and the block pointer are copied as they are and still refer to the trial slot, so that
// slot must not be written again while best is in use.
void block_video_encoder_copy_context_after_trial(MpegVideoState *dst, const MpegVideoState *src) {
    std::memcpy(dst->vectors, src->vectors, sizeof dst->vectors);
    copy_prediction_and_statistics(dst, src);
    dst->macroblock_is_intra = src->macroblock_is_intra;
    dst->macroblock_skipped = src->macroblock_skipped;
    dst->global_motion_macroblock = src->global_motion_macroblock;
    dst->vector_layout = src->vector_layout;
    dst->vector_directions = src->vector_directions;
    dst->bit_writer = src->bit_writer;
    // The flag is read from the source, which at the commit is best; decide_macroblock therefore
    // sets it in best before the first trial.
    if (src->partitions_allowed) {
        dst->second_partition_writer = src->second_partition_writer;
        dst->third_partition_writer = src->third_partition_writer;
    }
    dst->blocks = src->blocks;
    for (int i = 0; i < 8; i++) dst->last_coded_position[i] = src->last_coded_position[i];
    dst->interlaced_dct = src->interlaced_dct;
    dst->quantiser = src->quantiser;
}

// Codes the mode set in s into slot *next and scores it. On a strictly lower score it updates
// *best_score, flips *next and copies the result to best; otherwise only s, the slot and what the
// macroblock coder itself stores have changed, and the slot is free for the next trial.
void block_video_encoder_try_macroblock(MpegVideoState *s, MpegVideoState *backup, MpegVideoState *best,
                                        BitWriter main_pair[2], BitWriter second_pair[2], BitWriter third_pair[2],
                                        int64_t *best_score, int *next, int motion_x, int motion_y) {
    block_video_encoder_copy_context_before_trial(s, backup);
    const int k = *next;
    // Each slot has room for 8 blocks of 64 coefficients, so slot 1 starts 512 entries in. The
    // winner's levels survive there for the final reconstruction.
    s->blocks = s->block_storage + k * 8 * 64;
    s->bit_writer = main_pair[k];
    if (s->partitions_allowed) {
        s->second_partition_writer = second_pair[k];
        s->third_partition_writer = third_pair[k];
    }
    uint8_t *planes[3] = {s->output_planes[0], s->output_planes[1], s->output_planes[2]};
    // Slot 0 reconstructs straight into the picture, slot 1 into the scratch: 16 luma lines, then
    // Cb and Cr side by side, 8 samples apart, on the lines after them. Keeping the targets apart
    // lets a later trial lose without spoiling the reconstruction of the best.
    if (k == 1) {
        s->output_planes[0] = s->trial_scratch;
        s->output_planes[1] = s->trial_scratch + 16 * ptrdiff_t(s->luma_pitch);
        s->output_planes[2] = s->output_planes[1] + 8;
    }

    block_video_encoder_code_macroblock(s, motion_x, motion_y);

    int64_t score = bitwriter_bit_count(&s->bit_writer);
    if (s->partitions_allowed)
        score += bitwriter_bit_count(&s->second_partition_writer) + bitwriter_bit_count(&s->third_partition_writer);
    if (s->session && s->session->macroblock_decision == MacroblockDecision::RateDistortion) {
        mpeg_video_reconstruct_macroblock(s, s->blocks);
        // The error is weighted by 128 against lambda-weighted bits. With a squared lambda of 200,
        // 90 bits and an error of 300 score 18000 + 38400 = 56400; a mode of 120 bits and an error
        // of 200 scores 49600 and wins.
        score = score * s->rd_lambda_squared + (reconstruction_error(s) << 7);
    }

    if (k == 1)
        for (int i = 0; i < 3; i++) s->output_planes[i] = planes[i];

    if (score < *best_score) {
        *best_score = score;
        *next ^= 1;
        block_video_encoder_copy_context_after_trial(best, s);
    }
}

// Runs in stages that build on each other: the plain modes, intra, quantiser changes on the winner
// so far, the direct modes, the winner without residual, the trellis pass, then the commit. s is
// scratch space until the commit; backup holds the state before the macroblock and best the
// leading result.
void block_video_encoder_decide_macroblock(MpegVideoState *s, MpegVideoState *backup, MpegVideoState *best,
                                           uint8_t (*trial_buffers)[BLOCK_VIDEO_MACROBLOCK_ROOM],
                                           uint32_t candidates) {
    Decision d(s, backup, best, trial_buffers);
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const int xy = mb_y * s->macroblock_pitch + mb_x;
    const MotionVectorTables &t = s->motion_vector_tables;

    block_video_encoder_copy_context_before_trial(backup, s);
    // The real writers are parked in backup, because each trial puts a scratch writer in their
    // place in s. The commit appends to them there and hands them back.
    backup->bit_writer = s->bit_writer;
    best->partitions_allowed = s->partitions_allowed;
    best->picture_partitioned = s->picture_partitioned;
    if (s->partitions_allowed) {
        backup->second_partition_writer = s->second_partition_writer;
        backup->third_partition_writer = s->third_partition_writer;
    }

    // Modes in a fixed order: of two equal scores the earlier one stays.
    static constexpr uint32_t mode_order[] = {
        MacroblockCandidate::Inter,         MacroblockCandidate::FieldInter,
        MacroblockCandidate::Skipped,       MacroblockCandidate::FourVectors,
        MacroblockCandidate::Forward,       MacroblockCandidate::Backward,
        MacroblockCandidate::Bidirectional, MacroblockCandidate::FieldForward,
        MacroblockCandidate::FieldBackward, MacroblockCandidate::FieldBidirectional,
    };
    int motion_x, motion_y;
    for (uint32_t mode : mode_order)
        if ((candidates & mode) && block_video_encoder_set_candidate_mode(s, mode, &motion_x, &motion_y))
            d.trial(motion_x, motion_y);
    // A candidate set that leaves nothing to try (none of the bits, or tables
    // missing) is coded intra, which every picture type can hold.
    const bool nothing_tried = d.best_score == NO_SCORE && !(candidates & MacroblockCandidate::Intra) &&
                               !(candidates & MacroblockCandidate::DirectZero) &&
                               !((candidates & MacroblockCandidate::Direct) && t.b_direct);
    if (nothing_tried)
        log_message(s->session, LogLevel::Error, "illegal macroblock type %u at %d,%d; coded intra\n", candidates,
                    mb_x, mb_y);
    if (((candidates & MacroblockCandidate::Intra) || nothing_tried) &&
        block_video_encoder_set_candidate_mode(s, MacroblockCandidate::Intra, &motion_x, &motion_y)) {
        d.trial(motion_x, motion_y);
        // The intra trial is the last of the modes so far, so best now tells whether intra leads.
        // The macroblock is marked as intra for prediction if it does, and its intra entries are
        // cleared if another mode won.
        if (s->mpeg4_prediction || s->advanced_intra) {
            if (best->macroblock_is_intra)
                s->intra_macroblock_map[mb_x + mb_y * s->macroblock_pitch] = 1;
            else
                mpeg_video_clear_intra_entries(s);
        }
    }

    // Tries the winning mode again at nearby quantisers, for single-vector and intra winners only.
    // The mode is first copied back from best, as s still holds whatever was tried last.
    if ((s->flags & CodecFlag::QpRateDistortion) && d.best_score < NO_SCORE &&
        best->vector_layout == VectorLayout::Single) {
        s->vector_layout = VectorLayout::Single;
        s->vector_directions = best->vector_directions;
        s->macroblock_is_intra = best->macroblock_is_intra;
        for (int dir = 0; dir < 2; dir++) {
            s->vectors[dir][0][0] = best->vectors[dir][0][0];
            s->vectors[dir][0][1] = best->vectors[dir][0][1];
        }
        const int direction = (best->vector_directions & VectorDirection::Backward) ? 1 : 0;
        // Changes count from the quantiser before the macroblock, not from the best found so far.
        // From 30 with a maximum of 31, the values tried are 29, 31 and 28; 32 is passed over.
        const int last = backup->quantiser;
        const CodecSession *session = s->session;
        const int q_min = session ? session->min_quantiser : 1, q_max = session ? session->max_quantiser : 31;
        int16_t saved_dc[6];
        int16_t saved_ac[6][16];
        for (int i = s->picture_type == PictureType::Bidirectional ? 2 : 0; i < 4; i++) {
            const int change = quantiser_trial_changes[i];
            const int q = last + change;
            if (q < q_min || q > q_max || q < 1 || q > 31) continue;
            // Set in backup because the trial loads its quantiser change from there.
            backup->quantiser_change = change;
            const bool keep_prediction = s->macroblock_is_intra && s->dc_values;
            if (keep_prediction)
                for (int b = 0; b < 6; b++) {
                    saved_dc[b] = s->dc_values[s->block_positions[b]];
                    std::memcpy(saved_ac[b], s->ac_values[s->block_positions[b]], sizeof saved_ac[b]);
                }
            d.trial(s->vectors[direction][0][0], s->vectors[direction][0][1]);
            // Intra coding replaces the stored DC and AC prediction values of the blocks. If best
            // does not carry this quantiser, the trial lost, and the values belonging to the
            // earlier coding are put back for later macroblocks to predict from.
            if (best->quantiser != q && keep_prediction)
                for (int b = 0; b < 6; b++) {
                    s->dc_values[s->block_positions[b]] = saved_dc[b];
                    std::memcpy(s->ac_values[s->block_positions[b]], saved_ac[b], sizeof saved_ac[b]);
                }
        }
    }

    bool zero_delta_tried = false;
    for (uint32_t mode : {uint32_t(MacroblockCandidate::Direct), uint32_t(MacroblockCandidate::DirectZero)}) {
        if (!(candidates & mode) || (mode == MacroblockCandidate::Direct && !t.b_direct)) continue;
        // A direct delta of zero is the zero-delta mode itself: one trial of it is enough.
        if (mode == MacroblockCandidate::Direct) zero_delta_tried = !t.b_direct[xy][0] && !t.b_direct[xy][1];
        else if (zero_delta_tried) continue;
        block_video_encoder_set_candidate_mode(s, mode, &motion_x, &motion_y);
        // The quantiser trials may have left their last change in backup; direct modes are coded
        // without one.
        backup->quantiser_change = 0;
        d.trial(motion_x, motion_y);
    }

    // Gives the winning inter mode one more trial with skip_residual set, which competes on score
    // like any other mode.
    if ((s->flags2 & CodecFlag2::SkipRateDistortion) && d.best_score < NO_SCORE && !best->macroblock_is_intra) {
        int coded = 0;
        for (int i = 0; i < 6; i++) coded |= s->last_coded_position[i];
        if (coded) {
            std::memcpy(s->vectors, best->vectors, sizeof s->vectors);
            int motion_x, motion_y;
            if (best->vector_directions & VectorDirection::Direct) {
                // A direct winner is tried here with a delta of zero, whatever delta it won with,
                // so its vectors are derived anew and both motion arguments are 0.
                mpeg4_set_direct_vectors(s, 0, 0);
                motion_x = motion_y = 0;
            } else {
                const int dir = (best->vector_directions & VectorDirection::Backward) ? 1 : 0;
                motion_x = s->vectors[dir][0][0];
                motion_y = s->vectors[dir][0][1];
            }
            s->vector_directions = best->vector_directions;
            s->vector_layout = best->vector_layout;
            s->macroblock_is_intra = 0;
            s->skip_residual = 1;
            backup->quantiser_change = 0;
            d.trial(motion_x, motion_y);
            s->skip_residual = 0;
        }
    }

    // Has to come after the last trial, when the winner is final, and before the commit, as it
    // replaces the contents of best.
    d.requantise_winner();

    // Commit.
    if (s->this_picture.quantiser_table) s->this_picture.quantiser_table[xy] = int8_t(best->quantiser);
    // From here s describes the winner, but its writers still point into the trial buffers, which
    // is what the appends below read from.
    block_video_encoder_copy_context_after_trial(s, best);
    d.keep_winner();
    // The chroma quantiser and DC scales follow the winner's quantiser.
    mpeg_video_set_qscale(s, s->quantiser);

    append_trial(&backup->bit_writer, &s->bit_writer);
    s->bit_writer = backup->bit_writer;
    if (s->partitions_allowed) {
        append_trial(&backup->second_partition_writer, &s->second_partition_writer);
        s->second_partition_writer = backup->second_partition_writer;
        append_trial(&backup->third_partition_writer, &s->third_partition_writer);
        s->third_partition_writer = backup->third_partition_writer;
    }
    // Trials counted from zero; the count now moves to the position in the real writer, so that
    // the next bits accounted start after this macroblock.
    s->accounted_bits = int32_t(bitwriter_bit_count(&s->bit_writer));

    if (s->output_format == MpegVideoFormat::H263 && s->picture_type != PictureType::Bidirectional)
        h263_store_macroblock_motion(s);

    // Next being 0 means that slot 1 won. Slot 0 writes directly to the picture, so a losing trial
    // may have left its samples there, and the copy replaces them. When slot 0 won, later trials
    // went to the scratch and the picture is already right.
    if (d.next == 0) {
        // The winner was reconstructed into the trial scratch.
        DspKit &kit = s->dsp_kit;
        const ptrdiff_t luma_pitch = s->luma_pitch;
        kit.half_pel_store[0][0](s->output_planes[0], s->trial_scratch, int(luma_pitch), 16);
        kit.half_pel_store[1][0](s->output_planes[1], s->trial_scratch + 16 * luma_pitch, s->chroma_pitch, 8);
        kit.half_pel_store[1][0](s->output_planes[2], s->trial_scratch + 16 * luma_pitch + 8, s->chroma_pitch, 8);
    }

    // Without rate-distortion decision no trial reconstructed anything.
    if (!s->session || s->session->macroblock_decision != MacroblockDecision::RateDistortion)
        mpeg_video_reconstruct_macroblock(s, s->blocks);
}
