// One slice thread's share of a picture: its macroblock rows coded with the
// slice, video-packet and group-of-blocks headers, packet sizes, simulated
// loss and the packet callback.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/dsp_kit.h"
#include "platform/cpu_features.h"
#include "util/log.h"

namespace {

// Codes the macroblock rows from first_row up to end_row into the thread's own bit writer. The
// slice function resets counters and predictors, then for each macroblock may open a packet,
// settles the mode, codes, reconstructs, and adds error sums and loop filtering as asked. A
// macroblock with one candidate mode is coded directly; several go to the trial-based decision.
// Packet handling shares packet_start and slice_start_x/y with the slice function: ending a packet
// must align and flush the writer before its size is taken, and the next header comes after that.
bool is_h263_family(int codec_id) {
    return codec_id == CodecIdentifier::H263 || codec_id == CodecIdentifier::H263Plus ||
           codec_id == CodecIdentifier::FlashH263;
}

// Asked before each macroblock, so the writers need no check of their own within one. The bit
// count includes bits not yet flushed, which write_pointer alone would miss.
bool has_room(const BitWriter &w) {
    const int64_t bits = bitwriter_bit_count(&w);
    return (int64_t)(w.limit - w.start) - bits / 8 >= BLOCK_VIDEO_MACROBLOCK_ROOM;
}

void copy_vector(int32_t dst[2], const int16_t src[2]) {
    dst[0] = src[0];
    dst[1] = src[1];
}

// Starts a new packet at the current macroblock when the size, the thread's
// first row or the format's own rule asks for one.
void maybe_start_packet(CodecSession *session, MpegVideoState *s) {
    BitWriter &w = s->bit_writer;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    int64_t bits = bitwriter_bit_count(&w);
    // Bytes in the open packet, with a started byte counted whole: 8001 bits make 1001 bytes, and
    // a packet that began at byte 400 then holds 601.
    const int64_t size_now = ((bits + 7) >> 3) - (s->packet_start - w.start);
    // The picture's first macroblock never splits, as no macroblock comes before it.
    bool starts = session->packet_size != 0 && size_now >= session->packet_size && mb_x + mb_y > 0;
    if (mb_y == s->first_row && mb_y > 0 && mb_x == 0) starts = true;  // each later thread opens a packet
    switch (s->codec_id) {
    case CodecIdentifier::H263:
    case CodecIdentifier::H263Plus:
        // Without H.263 slices a header may stand only at the first macroblock of a group of
        // blocks. With gob_height 2, row 3 cancels even a later thread's opening packet. The test
        // for gob_height <= 0 also keeps the modulo from dividing by zero.
        if (!s->h263_slices && (mb_x != 0 || s->gob_height <= 0 || mb_y % s->gob_height != 0)) starts = false;
        break;
    case CodecIdentifier::Mpeg2Video:
        // MPEG-2 slices do not run past a row, so each new row opens one. The fall-through then
        // applies the skipped-run rule to MPEG-2 as well.
        if (mb_x == 0 && mb_y != 0) starts = true;
        [[fallthrough]];
    case CodecIdentifier::Mpeg1Video:
        if (s->skipped_run != 0) starts = false;  // no slice inside a run of skipped macroblocks
        break;
    default: break;
    }
    if (!starts) return;

    // A later thread's first macroblock opens its first packet: nothing has
    // ended yet, so there is nothing to drop or report (the callback would
    // be told of an empty packet holding every row above the thread's).
    const bool opening = mb_y == s->first_row && mb_x == 0;
    int64_t size = 0;
    if (!opening) {
        // Must come before the size is taken: only after its align and flush does write_pointer
        // mark the packet's true end.
        block_video_encoder_end_packet(s);
        if (s->codec_id == CodecIdentifier::Mpeg4Part2 && s->picture_partitioned) mpeg4_init_partitions(s);
        size = w.write_pointer - s->packet_start;
        bits = bitwriter_bit_count(&w);
        const int loss = session->packet_loss_rate;
        // The picture's first packet is spared from simulated loss, since its slice start is still
        // 0, 0.
        if (loss > 0 && loss <= 100 && s->slice_start_x + s->slice_start_y > 0) {
            const int64_t r = bits / 8 + s->coded_picture_index + 16 + mb_x + mb_y;
            // Drops about one packet in 100 / loss, by position rather than by chance, so equal
            // input loses the same packets. A rate of 30 gives every third value of r.
            if (r % (100 / loss) == 0) {
                size = 0;
                // Rewinding lets the next packet overwrite the lost one. The callback is still
                // told, with size 0, and the unchanged packet_start stays right for the new
                // packet.
                w.write_pointer = s->packet_start;
            }
        }
        // The macroblock count is the raster distance from the packet's start: with 45 columns,
        // from column 40 of row 2 to column 5 of row 3 it is 45 + 5 - 40 = 10.
        if (session->packet_callback)
            session->packet_callback(session, s->packet_start, (int)size,
                                     (mb_y - s->slice_start_y) * s->macroblock_columns + mb_x - s->slice_start_x);
    }

    // A decoder may resume at a packet, so MPEG-4 and MPEG-1/2 prediction state is reset along
    // with the header and nothing refers back across the boundary.
    switch (s->codec_id) {
    case CodecIdentifier::Mpeg4Part2:
        mpeg4_write_video_packet_header(s);
        mpeg4_reset_prediction_buffers(s);
        break;
    case CodecIdentifier::Mpeg1Video:
    case CodecIdentifier::Mpeg2Video:
        mpeg1_encoder_write_slice_header(s);
        mpeg_video_reset_predictors(s);
        break;
    case CodecIdentifier::H263:
    case CodecIdentifier::H263Plus: h263_write_gob_header(s, mb_y); break;
    default: break;  // Flash H.263 and the rest carry no packet header
    }
    // First-pass statistics: header bits go to other_bits, and moving accounted_bits on keeps them
    // from being charged to the macroblock that follows.
    if (s->flags & CodecFlag::Pass1) {
        bits = bitwriter_bit_count(&w);
        s->other_bits += (int32_t)(bits - s->accounted_bits);
        s->accounted_bits = (int32_t)bits;
    }
    // size is 0 for an opening or dropped packet, so the start then stays where it was.
    s->packet_start += size;
    // Marks the row above as outside this packet; the slice loop clears it one row further down.
    s->top_row_of_slice = 1;
    s->slice_start_x = mb_x;
    s->slice_start_y = mb_y;
}

// Adds the current macroblock's squared error to the three plane sums, cropped so that padding
// beyond the picture does not count. At height 1080, row 67 starts at 1072 and contributes 8
// lines.
void add_picture_error(MpegVideoState *s) {
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    int w = 16, h = 16;
    if (mb_x * 16 + 16 > s->width) w = s->width - 16 * mb_x;
    if (mb_y * 16 + 16 > s->height) h = s->height - 16 * mb_y;
    const Picture &in = s->input_picture.picture;
    if (!in.planes[0] || w <= 0 || h <= 0) return;
    // Only the input needs an offset; output_planes is passed as it is, already at the current
    // macroblock.
    const ptrdiff_t luma = (ptrdiff_t)mb_y * 16 * s->luma_pitch + mb_x * 16;
    const ptrdiff_t chroma = (ptrdiff_t)mb_y * 8 * s->chroma_pitch + mb_x * 8;
    s->error_sums[0] +=
        block_video_encoder_sum_squared_error(s, in.planes[0] + luma, s->output_planes[0], w, h, s->luma_pitch);
    s->error_sums[1] += block_video_encoder_sum_squared_error(s, in.planes[1] + chroma, s->output_planes[1], w >> 1,
                                                              h >> 1, s->chroma_pitch);
    s->error_sums[2] += block_video_encoder_sum_squared_error(s, in.planes[2] + chroma, s->output_planes[2], w >> 1,
                                                              h >> 1, s->chroma_pitch);
}

// Stack of one slice call: the trial writers' buffers and the two whole-state
// copies of the mode decision, kept off the per-macroblock path.
struct TrialWorkingSet {
    MpegVideoState backup, best;
    // Each buffer holds the same room that has_room demands of the real writer.
    uint8_t buffers[6][BLOCK_VIDEO_MACROBLOCK_ROOM];
};

}  // namespace

namespace {

// MPEG-2 field vectors are coded against the frame predictor's vertical
// half; a difference beyond the range code's span is meant to wrap, which
// libmpeg2 does not do for that component. Such field modes give way to the
// frame mode of the same directions, which both decoders read alike.
bool mpeg2_field_differences_fit(const MpegVideoState *s) {
    // Other formats pass without a test; the limit below concerns MPEG-2 alone.
    if (s->codec_id != CodecIdentifier::Mpeg2Video) return true;
    for (int dir = 0; dir < 2; dir++) {
        if (!(s->vector_directions & (dir ? VectorDirection::Backward : VectorDirection::Forward))) continue;
        const int f = dir ? s->backward_f_code : s->forward_f_code;
        const int lo = motion_estimation_range_low(s, f), hi = motion_estimation_range_high(s, f);
        for (int i = 0; i < 2; i++) {
            // Predictors are kept in frame lines and field vectors in field lines, hence the
            // halving. A predictor of 30 becomes 15, so a vector of 80 differs by 65 and is
            // refused where hi is 63.
            const int d = s->vectors[dir][i][1] - (s->vector_predictors[dir][i][1] >> 1);
            if (d < lo || d > hi) return false;
        }
    }
    return true;
}

// The frame mode a field mode gives way to, its vectors kept in range
// (a field-only macroblock's frame vectors were not fitted to the range code).
bool frame_mode_instead(MpegVideoState *s, uint32_t candidate, int *motion_x, int *motion_y) {
    // Goes back into the mode setter with a frame mode. Those cases never come here again, so the
    // recursion ends after one step.
    if (!block_video_encoder_set_candidate_mode(s, candidate, motion_x, motion_y)) return false;
    for (int dir = 0; dir < 2; dir++) {
        const int f = dir ? s->backward_f_code : s->forward_f_code;
        const int lo = motion_estimation_range_low(s, f), hi = motion_estimation_range_high(s, f);
        for (int c = 0; c < 2; c++) {
            // Frame modes have one vector per direction, so clamping slot 0 covers them.
            int32_t &v = s->vectors[dir][0][c];
            v = v < lo ? lo : (v > hi ? hi : v);
        }
    }
    // The setter reported the vector before clamping, so it is read again here. Bidirectional
    // keeps the reported 0, 0, because one pair cannot stand for two vectors.
    if (candidate != MacroblockCandidate::Bidirectional) {
        const int dir = (s->vector_directions & VectorDirection::Forward) ? 0 : 1;
        *motion_x = s->vectors[dir][0][0];
        *motion_y = s->vectors[dir][0][1];
    }
    return true;
}

}  // namespace

// Loads one candidate mode into the state: directions, layout and vectors from the motion search
// tables. The motion_x and motion_y results carry the vector of single-vector modes and the delta
// of direct mode; the other modes leave them 0 and callers use s->vectors. Returns false for a
// value that is not a single known mode.
bool block_video_encoder_set_candidate_mode(MpegVideoState *s, uint32_t candidate, int *motion_x, int *motion_y) {
    const int xy = s->macroblock_y * s->macroblock_pitch + s->macroblock_x;
    const MotionVectorTables &t = s->motion_vector_tables;
    *motion_x = *motion_y = 0;
    // Exactly one bit must be set: 6 & 5 = 4 shows a second bit, so a set of two modes is refused.
    if (candidate == 0 || (candidate & (candidate - 1)) != 0 || candidate > MacroblockCandidate::DirectZero)
        return false;
    // Cleared for all modes first, so the intra case alone has to set it.
    s->macroblock_is_intra = 0;
    switch (candidate) {
    case MacroblockCandidate::Intra:
        s->vector_directions = 0;
        s->vector_layout = VectorLayout::Single;
        s->macroblock_is_intra = 1;
        s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
        return true;
    case MacroblockCandidate::Inter:
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::Single;
        copy_vector(s->vectors[0][0], t.p[xy]);
        *motion_x = s->vectors[0][0][0];
        *motion_y = s->vectors[0][0][1];
        return true;
    case MacroblockCandidate::FourVectors:
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::FourBlocks;
        // The four luma vectors come from the current picture's own motion field, at the positions
        // of this macroblock's blocks, so these must have been set for it beforehand.
        for (int i = 0; i < 4; i++) copy_vector(s->vectors[0][i], s->this_picture.motion_vectors[0][s->block_positions[i]]);
        return true;
    case MacroblockCandidate::Skipped:
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::Single;
        s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
        // Not coded in an S-VOP means predicted by its global motion.
        if (s->codec_id == CodecIdentifier::Mpeg4Part2 && mpeg4_encoder_sprite_picture(s))
            mpeg4_encoder_take_global_vector(s);
        return true;
    case MacroblockCandidate::Direct:
    case MacroblockCandidate::DirectZero: {
        // Direct mode derives both directions from one small delta; DirectZero is the same mode
        // with the delta fixed at 0, 0.
        s->vector_directions = VectorDirection::Forward | VectorDirection::Backward | VectorDirection::Direct;
        int dx = 0, dy = 0;
        if (candidate == MacroblockCandidate::Direct) dx = t.b_direct[xy][0], dy = t.b_direct[xy][1];
        mpeg4_set_direct_vectors(s, dx, dy);
        *motion_x = dx;
        *motion_y = dy;
        return true;
    }
    case MacroblockCandidate::Forward:
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::Single;
        copy_vector(s->vectors[0][0], t.b_forward[xy]);
        *motion_x = s->vectors[0][0][0];
        *motion_y = s->vectors[0][0][1];
        return true;
    case MacroblockCandidate::Backward:
        s->vector_directions = VectorDirection::Backward;
        s->vector_layout = VectorLayout::Single;
        // Backward vectors always live in slot 1, even when there is no forward one.
        copy_vector(s->vectors[1][0], t.b_backward[xy]);
        *motion_x = s->vectors[1][0][0];
        *motion_y = s->vectors[1][0][1];
        return true;
    case MacroblockCandidate::Bidirectional:
        s->vector_directions = VectorDirection::Forward | VectorDirection::Backward;
        s->vector_layout = VectorLayout::Single;
        copy_vector(s->vectors[0][0], t.bidirectional_forward[xy]);
        copy_vector(s->vectors[1][0], t.bidirectional_backward[xy]);
        return true;
    case MacroblockCandidate::FieldInter:
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::Field;
        for (int i = 0; i < 2; i++) {
            // The select bit says which reference field is used. It also picks the table, so the
            // stored bit and the vector must come from the same value.
            const int select = s->field_select[0][i] = t.p_field_select[i][xy] & 1;
            copy_vector(s->vectors[0][i], t.p_field[i][select][xy]);
        }
        // Field vectors are loaded before this test because it reads them; on failure the frame
        // mode overwrites directions and layout.
        if (!mpeg2_field_differences_fit(s))
            return frame_mode_instead(s, MacroblockCandidate::Inter, motion_x, motion_y);
        return true;
    case MacroblockCandidate::FieldForward:
    case MacroblockCandidate::FieldBackward:
    case MacroblockCandidate::FieldBidirectional:
        s->vector_directions = candidate == MacroblockCandidate::FieldForward    ? VectorDirection::Forward
                               : candidate == MacroblockCandidate::FieldBackward ? VectorDirection::Backward
                                                                                 : VectorDirection::Forward |
                                                                                       VectorDirection::Backward;
        s->vector_layout = VectorLayout::Field;
        for (int dir = 0; dir < 2; dir++) {
            // Direction 0 (forward) when the mode has the forward bit.
            const int bit = dir == 0 ? VectorDirection::Forward : VectorDirection::Backward;
            // Only directions the mode uses are loaded; the other slot keeps older values, which
            // the direction bits tell readers to ignore.
            if (!(s->vector_directions & bit)) continue;
            for (int i = 0; i < 2; i++) {
                const int select = s->field_select[dir][i] = t.b_field_select[dir][i][xy] & 1;
                copy_vector(s->vectors[dir][i], t.b_field[dir][i][select][xy]);
            }
        }
        // Falls back to the frame mode with the same directions, so the prediction still uses the
        // same reference pictures.
        if (!mpeg2_field_differences_fit(s))
            return frame_mode_instead(s,
                                      candidate == MacroblockCandidate::FieldForward    ? MacroblockCandidate::Forward
                                      : candidate == MacroblockCandidate::FieldBackward ? MacroblockCandidate::Backward
                                                                                        : MacroblockCandidate::Bidirectional,
                                      motion_x, motion_y);
        return true;
    default: return false;
    }
}

void block_video_encoder_step_block_index(MpegVideoState *s) { mpeg_video_advance_macroblock(s); }

// Closes the open packet on a byte boundary and pushes all pending bits out, so that write_pointer
// can be used for sizes right after.
void block_video_encoder_end_packet(MpegVideoState *s) {
    BitWriter &w = s->bit_writer;
    if (s->codec_id == CodecIdentifier::Mpeg4Part2) {
        // The partitions are joined first, because the stuffing must follow the last bits of the
        // merged packet.
        if (s->picture_partitioned) mpeg4_merge_partitions(s);
        mpeg4_stuffing(&w);
    }
    // JPEG fills its last byte with one bits, so this has to run before the general alignment.
    if (s->output_format == MpegVideoFormat::Mjpeg) s->jpeg_hooks->pad_with_ones(&w);
    bitwriter_align(&w);
    bitwriter_flush(&w);
    // The writer is aligned and flushed by now, so bytes times 8 is exact. Partitioned pictures
    // are left out of this count.
    if ((s->flags & CodecFlag::Pass1) && !s->picture_partitioned) {
        const int64_t bits = (int64_t)(w.write_pointer - w.start) * 8;
        s->other_bits += (int32_t)(bits - s->accounted_bits);
        s->accounted_bits = (int32_t)bits;
    }
}

int block_video_encoder_code_slice(CodecSession *session, MpegVideoState *s) {
    (void)dsp_kit_check_stack_alignment();
    BitWriter &w = s->bit_writer;

    // Slice start.
    s->accounted_bits = (int32_t)bitwriter_bit_count(&w);
    s->vector_bits = s->other_bits = 0;
    // Mid-level of the DC range, so the first intra block is coded against grey: 128 at precision
    // 0, 512 at precision 2.
    for (int32_t &p : s->dc_predictor) p = 128 << s->intra_dc_precision;
    s->intra_coefficient_bits = s->inter_coefficient_bits = 0;
    s->intra_macroblock_count = 0;
    s->direction_counts[0] = s->direction_counts[1] = 0;
    s->skipped_macroblock_count = 0;
    s->error_sums[0] = s->error_sums[1] = s->error_sums[2] = 0;
    s->skipped_run = 0;
    std::memset(s->vector_predictors, 0, sizeof s->vector_predictors);
    s->last_vector_directions = 0;
    if (s->codec_id == CodecIdentifier::Mpeg4Part2 && s->picture_partitioned) mpeg4_init_partitions(s);
    // Needed before the row loop, because the packet rule takes rows modulo this height.
    if (is_h263_family(s->codec_id)) s->gob_height = h263_gob_height(s);
    // Also 0, 0 for a later thread; when its opening packet starts, the true position replaces it.
    s->slice_start_x = s->slice_start_y = 0;
    s->top_row_of_slice = 1;
    // The buffer's start, not the current position, so headers already written count as part of
    // the first packet.
    s->packet_start = w.start;

    // One working set serves the whole slice; the mode decision reuses it for each macroblock.
    TrialWorkingSet trials;
    for (int mb_y = s->first_row; mb_y < s->end_row; mb_y++) {
        s->macroblock_x = 0;
        s->macroblock_y = mb_y;
        mpeg_video_set_qscale(s, s->quantiser);
        mpeg_video_start_row(s);
        for (int mb_x = 0; mb_x < s->macroblock_columns; mb_x++) {
            // A partitioned picture writes to three buffers, so each needs room for a full
            // macroblock. The slice ends here with -1 before anything could run past a limit.
            if (!has_room(w) || (s->partitions_allowed &&
                                 (!has_room(s->second_partition_writer) || !has_room(s->third_partition_writer)))) {
                log_message(session, LogLevel::Error, "coded picture too large for the output buffer\n");
                return -1;
            }
            s->macroblock_x = mb_x;
            s->macroblock_y = mb_y;
            block_video_encoder_step_block_index(s);
            // H.261 codes in its own group-of-blocks order: the hook moves the position.
            if (s->codec_id == CodecIdentifier::H261) h261_encoder_start_macroblock(s);
            // Computed after the H.261 hook, which may have changed the position; mb_x and mb_y
            // can no longer be relied on here.
            const int xy = s->macroblock_y * s->macroblock_pitch + s->macroblock_x;
            const uint32_t candidates = s->macroblock_kinds[xy];

            if (s->packet_size_mode) maybe_start_packet(session, s);
            // One row below the packet's start the macroblock above belongs to the same packet, so
            // prediction from above is allowed again. A packet begun at column 5 of row 2 clears
            // the flag at column 5 of row 3.
            if (s->slice_start_x == s->macroblock_x && s->slice_start_y + 1 == s->macroblock_y)
                s->top_row_of_slice = 0;
            s->macroblock_skipped = 0;
            s->quantiser_change = 0;

            // More than one candidate bit, or a quantiser still to be chosen by rate and
            // distortion, calls for trial coding.
            if ((candidates & (candidates - 1)) != 0 || (s->flags & CodecFlag::QpRateDistortion)) {
                block_video_encoder_decide_macroblock(s, &trials.backup, &trials.best, trials.buffers, candidates);
            } else {
                s->vector_layout = VectorLayout::Single;
                int motion_x = 0, motion_y = 0;
                // A lone Skipped candidate is not a mode to code directly. The error is logged but
                // does not end the slice.
                if (candidates == MacroblockCandidate::Skipped ||
                    !block_video_encoder_set_candidate_mode(s, candidates, &motion_x, &motion_y)) {
                    log_message(session, LogLevel::Error, "illegal macroblock type %u at %d %d\n", candidates,
                                s->macroblock_x, s->macroblock_y);
                    motion_x = motion_y = 0;
                }
                block_video_encoder_code_macroblock(s, motion_x, motion_y);
                s->last_vector_directions = s->vector_directions;
                // Later macroblocks predict their vectors from stored ones, so this is done before
                // moving on; B-pictures are left out.
                if (s->output_format == MpegVideoFormat::H263 && s->picture_type != PictureType::Bidirectional)
                    h263_store_macroblock_motion(s);
                // A P-VOP macroblock keeps the vectors it was coded with,
                // not coded or not: its prediction is in place.
                s->prediction_formed = s->codec_id == CodecIdentifier::Mpeg4Part2 &&
                                       s->picture_type == PictureType::Predicted && !s->macroblock_is_intra &&
                                       !mpeg4_encoder_sprite_picture(s) &&
                                       (s->vector_directions & (VectorDirection::Forward | VectorDirection::Backward));
                mpeg_video_reconstruct_macroblock(s, s->blocks);
                // Valid for this one reconstruction only; left set, it would carry over to the
                // next macroblock.
                s->prediction_formed = 0;
            }
            // An intra macroblock has no motion, so the search's P vector is zeroed lest later
            // readers take it as real. This applies after both branches.
            if (s->macroblock_is_intra) {
                s->motion_vector_tables.p[xy][0] = 0;
                s->motion_vector_tables.p[xy][1] = 0;
            }
            // Needs the reconstruction in place. It runs before the loop filter call, so this
            // macroblock's error is taken ahead of its own filtering.
            if (s->flags & CodecFlag::Psnr) add_picture_error(s);
            if (s->h263_loop_filter && s->output_format == MpegVideoFormat::H263) h263_loop_filter_macroblock(s);
        }
    }

    // Slice end. (MS-MPEG-4 versions 1-3 add their extended header after
    // intra pictures here; they come with that encoder.)
    block_video_encoder_end_packet(s);
    if (session->packet_callback) {
        // MMX code shares registers with x87 floating point, so the state is cleared before the
        // caller's code runs.
        cpu_clear_multimedia_state();
        // The last packet's count runs to the end of the slice: 45 columns, end row 30 and a start
        // at column 10 of row 28 give 2 * 45 - 10 = 80.
        session->packet_callback(session, s->packet_start, (int)(w.write_pointer - s->packet_start),
                                 (s->end_row - s->slice_start_y) * s->macroblock_columns - s->slice_start_x);
    }
    return 0;
}
