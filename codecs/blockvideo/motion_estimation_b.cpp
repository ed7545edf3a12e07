// Encoder motion search of B-pictures: forward, backward and bidirectional.

#include <cstdlib>

#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/motion_estimation_internal.h"

namespace {

bool setup(SearchBlock &b, MpegVideoState *s, const CodecPicture &reference, int mb_x, int mb_y) {
    if (!reference.picture.planes[0] || !s->input_picture.picture.planes[0] || !s->search_scratch) return false;
    const int stride = s->luma_pitch;
    const ptrdiff_t offset = ptrdiff_t(16 * mb_y) * stride + 16 * mb_x;
    b.s = s;
    b.stride = stride;
    b.size = 16;
    b.shift = s->quarter_sample_vectors ? 2 : 1;
    b.source = s->input_picture.picture.planes[0] + offset;
    b.reference = reference.picture.planes[0] + offset;
    b.scratch = s->search_scratch;
    const DspKit &kit = s->dsp_kit;
    b.compare = kit.chosen_motion_compare[0] ? kit.chosen_motion_compare[0] : kit.compare_abs_diff[0];
    b.sub_compare = kit.chosen_compare_c[0] ? kit.chosen_compare_c[0] : kit.compare_abs_diff[0];
    b.penalty = s->penalty_factor;
    b.sub_penalty = s->subsample_penalty_factor;
    search_set_window(b, s, mb_x, mb_y);
    return true;
}

// Search of one direction from its own table's neighbours and the co-located
// vector of the later reference, scaled to this picture's distance (num/den).
int search_direction(MpegVideoState *s, SearchBlock &b, int16_t (*table)[2], int mb_x, int mb_y, int num, int den,
                     int *vx, int *vy) {
    const int pitch = s->macroblock_pitch, xy = mb_y * pitch + mb_x;
    int c[6][2];
    int n = 0;
    const bool top = !s->top_row_of_slice && mb_y > 0;
    int lx = 0, ly = 0;
    if (mb_x > 0) {
        lx = table[xy - 1][0];
        ly = table[xy - 1][1];
    }
    // B vectors are predicted from the left neighbour at slice and row starts.
    b.pred_x = lx;
    b.pred_y = ly;
    c[n][0] = lx, c[n++][1] = ly;
    if (top) {
        c[n][0] = table[xy - pitch][0], c[n++][1] = table[xy - pitch][1];
        if (mb_x + 1 < s->macroblock_columns) c[n][0] = table[xy - pitch + 1][0], c[n++][1] = table[xy - pitch + 1][1];
    }
    c[n][0] = table[xy][0], c[n++][1] = table[xy][1];  // last B-picture's vector here
    const int16_t(*co)[2] = s->next_picture.motion_vectors[0];
    if (co && den > 0) {
        const int i = 2 * mb_y * s->block8_pitch + 2 * mb_x;
        c[n][0] = co[i][0] * num / den;
        c[n++][1] = co[i][1] * num / den;
    }
    int fx, fy;
    search_whole_samples(b, s->motion_estimation_method, c, n, &fx, &fy);
    return search_refine(b, fx, fy, vx, vy);
}

// Score of the average of the two predictions (the bidirectional mode),
// built in pred with second as the backward prediction's room.
int bidirectional_score(const SearchBlock &f, const SearchBlock &bk, int fx, int fy, int bx, int by, uint8_t *pred,
                        uint8_t *second) {
    MpegVideoState *s = f.s;
    search_predict(f, pred, fx, fy);
    search_predict(bk, second, bx, by);
    // Rounding up, as the decoder averages.
    s->dsp_kit.half_pel_blend[0][0](pred, second, f.stride, 16);
    const int d = f.sub_compare(s, f.source, pred, f.stride, 16);
    const int rate = motion_estimation_vector_bits(fx - f.pred_x) + motion_estimation_vector_bits(fy - f.pred_y) +
                     motion_estimation_vector_bits(bx - bk.pred_x) + motion_estimation_vector_bits(by - bk.pred_y);
    return d + rate * f.sub_penalty;
}

// What the other direction's prediction o still leaves to explain of the
// average: 2 source - o, clamped.
// The rows do not overlap: written so that the compiler takes 16 lanes at a time.
void residual_target(uint8_t *__restrict target, const uint8_t *__restrict src, const uint8_t *__restrict o,
                     int stride) {
    for (int y = 0; y < 16; y++, target += stride, src += stride, o += stride)
        for (int x = 0; x < 16; x++) {
            const int16_t v = int16_t(2 * src[x] - o[x]);
            target[x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

// One direction of the pair searched against the target the other leaves.
void refine_against(MpegVideoState *, const SearchBlock &dir, const SearchBlock &other, int ox, int oy,
                    uint8_t *other_pred, uint8_t *target, int *vx, int *vy, int alt_x, int alt_y, int method) {
    search_predict(other, other_pred, ox, oy);
    residual_target(target, dir.source, other_pred, dir.stride);
    SearchBlock t = dir;
    t.source = target;
    const int c[2][2] = {{*vx, *vy}, {alt_x, alt_y}};
    int fx, fy;
    search_whole_samples(t, method, c, 2, &fx, &fy);
    search_refine(t, fx, fy, vx, vy);
}


// Score of MPEG-4 direct mode with delta (dx, dy): the vectors the decoder
// derives from the later reference's co-located vectors, averaged per 8x8
// block into pred. -1 when a derived vector leaves the search window.
int direct_score(MpegVideoState *s, const SearchBlock &f, const SearchBlock &bk, int dx, int dy, uint8_t *pred,
                 uint8_t *second) {
    mpeg4_set_direct_vectors(s, dx, dy);
    for (int k = 0; k < 4; k++)
        for (int d = 0; d < 2; d++) {
            const int vx = s->vectors[d][k][0], vy = s->vectors[d][k][1];
            if (vx < f.vx_min || vx > f.vx_max || vy < f.vy_min || vy > f.vy_max) return -1;
        }
    const bool single = s->vector_layout == VectorLayout::Single;
    for (int k = 0; k < (single ? 1 : 4); k++) {
        SearchBlock a = f, b = bk;
        const ptrdiff_t o = single ? 0 : ptrdiff_t(8 * (k >> 1)) * f.stride + 8 * (k & 1);
        a.size = b.size = single ? 16 : 8;
        a.reference += o;
        b.reference += o;
        search_predict(a, pred + o, s->vectors[0][k][0], s->vectors[0][k][1]);
        search_predict(b, second + o, s->vectors[1][k][0], s->vectors[1][k][1]);
        s->dsp_kit.half_pel_blend[single ? 0 : 1][0](pred + o, second + o, f.stride, a.size);
    }
    const int d = f.sub_compare(s, f.source, pred, f.stride, 16);
    return d + f.sub_penalty * (motion_estimation_vector_bits(dx) + motion_estimation_vector_bits(dy));
}

}  // namespace

void motion_search_b_macroblock(MpegVideoState *s, int mb_x, int mb_y) {
    const int pitch = s->macroblock_pitch, xy = mb_y * pitch + mb_x;
    s->macroblock_x = mb_x;
    s->macroblock_y = mb_y;
    MotionVectorTables &t = s->motion_vector_tables;
    SearchBlock f{}, bk{};
    const bool have_forward = setup(f, s, s->previous_picture, mb_x, mb_y);
    const bool have_backward = setup(bk, s, s->next_picture, mb_x, mb_y);
    if (!have_forward || !have_backward) {
        s->macroblock_kinds[xy] = MacroblockCandidate::Intra;
        return;
    }
    // Distances: TRB / TRD forward, (TRB - TRD) / TRD backward.
    const int trd = s->reference_distance, trb = s->backward_distance;
    int fvx, fvy, bvx, bvy;
    const int fscore = search_direction(s, f, t.b_forward, mb_x, mb_y, trb, trd, &fvx, &fvy);
    const int bscore = search_direction(s, bk, t.b_backward, mb_x, mb_y, trb - trd, trd, &bvx, &bvy);

    // Bidirectional: from the two single-direction vectors, each refined in
    // turn with the other fixed, by the sub-sample step.
    SearchBlock bf = f, bb = bk;
    bf.pred_x = mb_x > 0 ? t.bidirectional_forward[xy - 1][0] : 0;
    bf.pred_y = mb_x > 0 ? t.bidirectional_forward[xy - 1][1] : 0;
    bb.pred_x = mb_x > 0 ? t.bidirectional_backward[xy - 1][0] : 0;
    bb.pred_y = mb_x > 0 ? t.bidirectional_backward[xy - 1][1] : 0;
    const int stride = s->luma_pitch;
    uint8_t *second = s->search_scratch + 16 * stride, *target = s->search_scratch + 32 * stride;
    uint8_t *pred = s->search_scratch + 48 * stride;
    int ax = fvx, ay = fvy, cx = bvx, cy = bvy;
    int biscore = bidirectional_score(bf, bb, ax, ay, cx, cy, pred, second);
    // Each direction in turn against what the other leaves, while it helps;
    // from the two single-direction vectors (either one first) and from the
    // pairs of the left and top neighbours. Where direct mode stands beside
    // it (MPEG-4), the pair is searched from the single-direction vectors
    // alone, one round: the other starts and the later rounds took half of
    // the encode for 0.015 dB. Without direct mode (MPEG-1 and 2) the pair
    // wins more often, and the wide search is worth 0.04 dB.
    // At a row start, with no neighbour to start from, the first step searches
    // the whole range: the other direction's target is still a poor guess.
    const bool can_direct = s->mpeg4_prediction && s->next_picture.macroblock_types &&
                            s->next_picture.motion_vectors[0] && s->reference_distance > 0;
    const bool wide = !can_direct;
    const int method = s->motion_estimation_method;
    auto alternate = [&](int px, int py, int qx, int qy, bool backward_first, int score) {
        for (int round = 0; round < (wide ? 3 : 1); round++) {
            const int m = round == 0 && mb_x == 0 && method != MotionSearchMethod::Zero ? MotionSearchMethod::Full
                                                                                        : method;
            int nax = px, nay = py, ncx = qx, ncy = qy;
            if (backward_first) {
                refine_against(s, bb, bf, nax, nay, second, target, &ncx, &ncy, bvx, bvy, m);
                refine_against(s, bf, bb, ncx, ncy, second, target, &nax, &nay, fvx, fvy, m);
            } else {
                refine_against(s, bf, bb, ncx, ncy, second, target, &nax, &nay, fvx, fvy, m);
                refine_against(s, bb, bf, nax, nay, second, target, &ncx, &ncy, bvx, bvy, m);
            }
            const int next = bidirectional_score(bf, bb, nax, nay, ncx, ncy, pred, second);
            // The first round may pass through a worse pair on its way.
            if (next >= score && round > 0) break;
            if (next < score || round == 0) {
                if (next < biscore) {
                    biscore = next;
                    ax = nax, ay = nay, cx = ncx, cy = ncy;
                }
                score = next;
                px = nax, py = nay, qx = ncx, qy = ncy;
            }
        }
        if (score < biscore) {
            biscore = score;
            ax = px, ay = py, cx = qx, cy = qy;
        }
    };
    auto alternate_from = [&](int px, int py, int qx, int qy) {
        alternate(px, py, qx, qy, false, bidirectional_score(bf, bb, px, py, qx, qy, pred, second));
    };
    const int single_pair = biscore;
    alternate(fvx, fvy, bvx, bvy, false, single_pair);
    if (wide) {
        alternate(fvx, fvy, bvx, bvy, true, single_pair);
        if (mb_x > 0)
            alternate_from(t.bidirectional_forward[xy - 1][0], t.bidirectional_forward[xy - 1][1],
                           t.bidirectional_backward[xy - 1][0], t.bidirectional_backward[xy - 1][1]);
        if (!s->top_row_of_slice && mb_y > 0)
            alternate_from(t.bidirectional_forward[xy - pitch][0], t.bidirectional_forward[xy - pitch][1],
                           t.bidirectional_backward[xy - pitch][0], t.bidirectional_backward[xy - pitch][1]);
    }

    t.b_forward[xy][0] = int16_t(fvx), t.b_forward[xy][1] = int16_t(fvy);
    t.b_backward[xy][0] = int16_t(bvx), t.b_backward[xy][1] = int16_t(bvy);
    t.bidirectional_forward[xy][0] = int16_t(ax), t.bidirectional_forward[xy][1] = int16_t(ay);
    t.bidirectional_backward[xy][0] = int16_t(cx), t.bidirectional_backward[xy][1] = int16_t(cy);

    // Source statistics and the residual of the best single choice.
    const uint8_t *src = f.source;
    const uint32_t sum = uint32_t(s->dsp_kit.pixel_sum_16x16(src, stride));
    const uint32_t energy = uint32_t(s->dsp_kit.pixel_energy_16x16(src, stride));
    s->source_variance_sum += int32_t((energy + 628 - ((sum * sum) >> 8)) >> 8);

    uint16_t kinds;
    int best;
    if (fscore <= bscore && fscore <= biscore) {
        kinds = MacroblockCandidate::Forward;
        best = 0;
    } else if (bscore <= biscore) {
        kinds = MacroblockCandidate::Backward;
        best = 1;
    } else {
        kinds = MacroblockCandidate::Bidirectional;
        best = 2;
    }
    const int frame_best = best == 0 ? fscore : (best == 1 ? bscore : biscore);

    // Field prediction of each direction: both fields' vectors per reference
    // field (two selects more per direction than frame vectors), and the
    // average of the two directions' field predictions.
    uint16_t field_kinds = 0;
    int field_best = -1, field_mode = 0;
    if (search_fields_wanted(s, true) && method != MotionSearchMethod::Zero) {
        int score[3] = {2 * f.sub_penalty, 2 * bk.sub_penalty, 4 * f.sub_penalty};
        for (int i = 0; i < 2; i++) {
            score[0] += motion_estimation_field_search(s, f, t.b_field[0][i], t.b_field_select[0][i], i, fvx, fvy,
                                                       mb_x, mb_y);
            score[1] += motion_estimation_field_search(s, bk, t.b_field[1][i], t.b_field_select[1][i], i, bvx, bvy,
                                                       mb_x, mb_y);
        }
        motion_estimation_predict_field(f, t.b_field[0], t.b_field_select[0], mb_x, mb_y, pred);
        motion_estimation_predict_field(bk, t.b_field[1], t.b_field_select[1], mb_x, mb_y, second);
        s->dsp_kit.half_pel_blend[0][0](pred, second, stride, 16);
        score[2] += f.sub_compare(s, f.source, pred, stride, 16);
        for (int d = 0; d < 2; d++) {
            const SearchBlock &dir = d ? bk : f;
            for (int i = 0; i < 2; i++) {
                const int16_t *v = t.b_field[d][i][t.b_field_select[d][i][xy] & 1][xy];
                score[2] += f.sub_penalty * (motion_estimation_vector_bits(v[0] - dir.pred_x) +
                                             motion_estimation_vector_bits(v[1] - dir.pred_y / 2));
            }
        }
        static constexpr uint16_t modes[3] = {MacroblockCandidate::FieldForward, MacroblockCandidate::FieldBackward,
                                              MacroblockCandidate::FieldBidirectional};
        for (int m = 0; m < 3; m++) {
            // Within an eighth of the best frame mode: worth a trial.
            if (score[m] <= frame_best + frame_best / 8) field_kinds |= modes[m];
            if (field_best < 0 || score[m] < field_best) field_best = score[m], field_mode = m;
        }
        if (field_best < frame_best) {
            kinds = modes[field_mode];
            best = 4 + field_mode;
        }
    }
    // MPEG-4 direct mode: the delta around the derived vectors by small steps.
    int direct = -1, ddx = 0, ddy = 0;
    if (can_direct) {
        for (int k = 0; k < 4; k++)
            s->block_positions[k] = 2 * mb_y * s->block8_pitch + 2 * mb_x + (k & 1) + (k >> 1) * s->block8_pitch;
        direct = direct_score(s, f, bk, 0, 0, pred, second);
        static constexpr int steps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        for (int round = 0; direct >= 0 && round < 8; round++) {
            bool moved = false;
            const int cx0 = ddx, cy0 = ddy;
            for (const auto &o : steps) {
                const int score = direct_score(s, f, bk, cx0 + o[0], cy0 + o[1], pred, second);
                if (score >= 0 && score < direct) {
                    direct = score;
                    ddx = cx0 + o[0];
                    ddy = cy0 + o[1];
                    moved = true;
                }
            }
            if (!moved) break;
        }
        t.b_direct[xy][0] = int16_t(ddx);
        t.b_direct[xy][1] = int16_t(ddy);
    }
    const int single_best = best >= 4 ? field_best : frame_best;
    if (direct >= 0 && direct <= single_best) {
        kinds = ddx || ddy ? MacroblockCandidate::Direct : MacroblockCandidate::DirectZero;
        best = 3;
    }
    if (s->session && s->session->macroblock_decision != MacroblockDecision::Simple) {
        kinds = MacroblockCandidate::Forward | MacroblockCandidate::Backward | MacroblockCandidate::Bidirectional;
        if (direct >= 0) kinds |= MacroblockCandidate::Direct | MacroblockCandidate::DirectZero;
        kinds |= field_kinds;
    }
    s->macroblock_kinds[xy] = kinds;

    if (best == 0) search_predict(f, pred, fvx, fvy);
    else if (best == 1) search_predict(bk, pred, bvx, bvy);
    else if (best == 2) bidirectional_score(bf, bb, ax, ay, cx, cy, pred, second);
    else if (best == 3) direct_score(s, f, bk, ddx, ddy, pred, second);
    else {
        if (best != 5) motion_estimation_predict_field(f, t.b_field[0], t.b_field_select[0], mb_x, mb_y, pred);
        if (best != 4)
            motion_estimation_predict_field(bk, t.b_field[1], t.b_field_select[1], mb_x, mb_y,
                                            best == 5 ? pred : second);
        if (best == 6) s->dsp_kit.half_pel_blend[0][0](pred, second, stride, 16);
    }
    const uint32_t sse = uint32_t(s->dsp_kit.compare_squared_diff[0](s, src, pred, stride, 16));
    const uint32_t variance = (sse + 128) >> 8;
    if (s->this_picture.compensated_variances) s->this_picture.compensated_variances[xy] = uint16_t(variance);
    s->compensated_variance_sum += int32_t(variance);
    const int sad = s->dsp_kit.compare_abs_diff[0](s, src, pred, stride, 16);
    const int deviation = s->dsp_kit.pixel_deviation_16x16(src, stride, int((sum + 128) >> 8));
    s->scene_change_sum += search_isqrt(uint32_t(sad)) - search_isqrt(uint32_t(deviation + SEARCH_INTRA_BIAS));
}
