// Encoder motion search of P-pictures: set-up, tables, the per-macroblock
// search with its four-vector variant, and the reverse-order pre-pass.

#include <cstdlib>
#include <cstring>

#include "codec/dsp_choices.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/motion_estimation_internal.h"
#include "dsp/compare.h"
#include "util/memory.h"

namespace {

// Penalty rows: which result of motion_penalty_factor each CompareKind takes.
// 0 lambda >> 7, 1 (2 lambda) >> 7, 2 (3 lambda) >> 8, 3 (4 lambda) >> 7,
// 4 lambda_squared >> 7, 5 the constant 1.
constexpr uint8_t penalty_kind[15] = {0, 4, 1, 2, 4, 5, 4, 5, 0, 4, 4, 3, 1, 2, 1};

size_t tables_per_picture() { return 6 + 4 + 8; }  // vector tables
size_t selects_per_picture() { return 2 + 4; }

CompareRoutine pick(DspKit &kit, CompareRoutine out[5], int kind, int index) {
    if (!dsp_compare_kind_exists(kind) || dsp_kit_select_compare(&kit, out, kind) < 0 || !out[index]) {
        out[0] = kit.compare_abs_diff[0];
        out[1] = kit.compare_abs_diff[1];
    }
    return out[index];
}

}  // namespace

int motion_estimation_vector_bits(int d) { return search_vector_bits(d); }

int motion_penalty_factor(int lambda, int lambda_squared, int compare_kind) {
    const int kind = compare_kind & 0xFF;
    switch (kind < 15 ? penalty_kind[kind] : 0) {
    case 1: return (2 * lambda) >> 7;
    case 2: return (3 * lambda) >> 8;
    case 3: return (4 * lambda) >> 7;
    case 4: return lambda_squared >> 7;
    case 5: return 1;
    default: return lambda >> 7;
    }
}

int motion_estimation_allocate(MpegVideoState *s) {
    motion_estimation_release(s);
    (void)search_vector_bit_table();
    const size_t pitch = size_t(s->macroblock_pitch);
    // Spare row above, spare column left, one spare row below.
    const size_t entries = (size_t(s->macroblock_rows) + 2) * pitch + 1;
    const size_t origin = pitch + 1;
    const size_t vector_bytes = entries * sizeof(int16_t[2]);
    const size_t total = vector_bytes * tables_per_picture() + entries * selects_per_picture() +
                         entries * sizeof(uint16_t) + 16;
    if (s->macroblock_pitch <= 0 || s->macroblock_rows <= 0 || s->luma_pitch <= 0) return -1;
    uint8_t *p = static_cast<uint8_t *>(memory_alloc_zeroed(total));
    uint8_t *scratch = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(s->luma_pitch) * 64 + 64));
    if (!p || !scratch) {
        memory_free(p);
        memory_free(scratch);
        return -1;
    }
    s->motion_table_storage = p;
    s->search_scratch = scratch;
    auto vectors = [&]() {
        auto *t = reinterpret_cast<int16_t(*)[2]>(p) + origin;
        p += vector_bytes;
        return t;
    };
    MotionVectorTables &t = s->motion_vector_tables;
    t.p = vectors();
    t.b_forward = vectors();
    t.b_backward = vectors();
    t.bidirectional_forward = vectors();
    t.bidirectional_backward = vectors();
    t.b_direct = vectors();
    for (auto &f : t.p_field)
        for (auto &r : f) r = vectors();
    for (auto &d : t.b_field)
        for (auto &f : d)
            for (auto &r : f) r = vectors();
    auto selects = [&]() {
        uint8_t *q = p + origin;
        p += entries;
        return q;
    };
    for (auto &f : t.p_field_select) f = selects();
    for (auto &d : t.b_field_select)
        for (auto &f : d) f = selects();
    // 2-byte entries after byte tables: realign.
    p = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + 1) & ~uintptr_t(1));
    s->macroblock_kinds = reinterpret_cast<uint16_t *>(p) + origin;
    return 0;
}

void motion_estimation_release(MpegVideoState *s) {
    memory_free(s->motion_table_storage);
    memory_free(s->search_scratch);
    s->motion_table_storage = nullptr;
    s->search_scratch = nullptr;
    s->motion_vector_tables = MotionVectorTables{};
    s->macroblock_kinds = nullptr;
}

void motion_estimation_init(MpegVideoState *s) {
    DspKit &kit = s->dsp_kit;
    s->search_stride = s->luma_pitch;
    s->search_chroma_stride = s->chroma_pitch;
    pick(kit, kit.chosen_motion_compare, s->motion_compare, 0);
    pick(kit, kit.chosen_compare_c, s->subsample_compare, 0);
    int lambda = s->rd_lambda, lambda_squared = s->rd_lambda_squared;
    if (lambda <= 0) {
        // No rate-distortion multiplier yet: the one the quantiser stands for.
        const int q = s->quantiser > 0 ? s->quantiser : 4;
        lambda = q * 118;
        lambda_squared = (lambda * lambda + 64) >> 7;
    }
    s->penalty_factor = motion_penalty_factor(lambda, lambda_squared, s->motion_compare);
    s->subsample_penalty_factor = motion_penalty_factor(lambda, lambda_squared, s->subsample_compare);
    s->macroblock_penalty_factor = motion_penalty_factor(lambda, lambda_squared, s->macroblock_compare);
    s->search_quick = s->session && s->session->macroblock_decision == MacroblockDecision::Simple;

    // The format's vector range (vector units) and edge rule.
    s->search_whole_samples = 0;
    if (s->output_format == MpegVideoFormat::H261) {
        s->search_vector_min = -15 * 2;
        s->search_vector_max = 15 * 2;
        s->search_unrestricted = 0;
        s->search_whole_samples = 1;
    } else if (s->output_format == MpegVideoFormat::H263 && !s->mpeg4_prediction && !s->msmpeg4_family) {
        // One range code; without unrestricted vectors the blocks stay inside the picture.
        s->search_vector_min = motion_estimation_range_low(1);
        s->search_vector_max = motion_estimation_range_high(1);
        s->search_unrestricted = s->h263_unrestricted_vectors || s->unrestricted_vectors;
    } else {
        s->search_vector_min = motion_estimation_range_low(s, 7);
        s->search_vector_max = motion_estimation_range_high(s, 7);
        s->search_unrestricted = s->output_format != MpegVideoFormat::Mpeg1 || s->unrestricted_vectors;
    }
}

namespace {

// A block of the current macroblock against the picture's reference.
bool setup_block(SearchBlock &b, MpegVideoState *s, const CodecPicture &reference, int mb_x, int mb_y) {
    const int stride = s->luma_pitch;
    if (!reference.picture.planes[0] || !s->input_picture.picture.planes[0] || !s->search_scratch) return false;
    b.s = s;
    b.stride = stride;
    b.size = 16;
    b.shift = s->quarter_sample_vectors ? 2 : 1;
    const ptrdiff_t offset = ptrdiff_t(16 * mb_y) * stride + 16 * mb_x;
    b.source = s->input_picture.picture.planes[0] + offset;
    b.reference = reference.picture.planes[0] + offset;
    b.scratch = s->search_scratch;
    b.compare = s->dsp_kit.chosen_motion_compare[0] ? s->dsp_kit.chosen_motion_compare[0] : s->dsp_kit.compare_abs_diff[0];
    b.sub_compare = s->dsp_kit.chosen_compare_c[0] ? s->dsp_kit.chosen_compare_c[0] : s->dsp_kit.compare_abs_diff[0];
    b.penalty = s->penalty_factor;
    b.sub_penalty = s->subsample_penalty_factor;
    b.pred_x = b.pred_y = 0;
    search_set_window(b, s, mb_x, mb_y);
    return true;
}

// Source statistics of the macroblock; returns the absolute deviation from its mean.
int source_statistics(MpegVideoState *s, const uint8_t *src, int xy) {
    const int stride = s->luma_pitch;
    const uint32_t sum = uint32_t(s->dsp_kit.pixel_sum_16x16(src, stride));
    const uint32_t energy = uint32_t(s->dsp_kit.pixel_energy_16x16(src, stride));
    const uint32_t variance = (energy + 628 - ((sum * sum) >> 8)) >> 8;
    s->source_variance_sum += int32_t(variance);
    CodecPicture &p = s->this_picture;
    if (p.macroblock_variances) p.macroblock_variances[xy] = uint16_t(variance);
    if (p.macroblock_means) p.macroblock_means[xy] = uint8_t((sum + 128) >> 8);
    return s->dsp_kit.pixel_deviation_16x16(src, stride, int((sum + 128) >> 8));
}

// Residual statistics of the chosen prediction (16x16 at pred, stride
// luma_pitch); returns its absolute difference (known_sad where the search
// has it already, else -1).
int residual_statistics(MpegVideoState *s, const uint8_t *src, const uint8_t *pred, int xy, int known_sad) {
    const int stride = s->luma_pitch;
    const uint32_t sse = uint32_t(s->dsp_kit.compare_squared_diff[0](s, src, pred, stride, 16));
    const uint32_t variance = (sse + 128) >> 8;
    if (s->this_picture.compensated_variances) s->this_picture.compensated_variances[xy] = uint16_t(variance);
    s->compensated_variance_sum += int32_t(variance);
    return known_sad >= 0 ? known_sad : s->dsp_kit.compare_abs_diff[0](s, src, pred, stride, 16);
}

// Candidate vectors of the P table: neighbours of this picture (left, top,
// top right and their median), then those the table still holds from the
// previous picture or the pre-pass (this position, right, below).
int p_candidates(const MpegVideoState *s, int mb_x, int mb_y, int (*c)[2], int *median) {
    const int16_t(*t)[2] = s->motion_vector_tables.p;
    const int pitch = s->macroblock_pitch, xy = mb_y * pitch + mb_x;
    int n = 0;
    const bool top = !s->top_row_of_slice && mb_y > 0;
    const int lx = mb_x > 0 ? t[xy - 1][0] : 0, ly = mb_x > 0 ? t[xy - 1][1] : 0;
    int tx = lx, ty = ly, rx = lx, ry = ly;
    if (top) {
        tx = t[xy - pitch][0];
        ty = t[xy - pitch][1];
        if (mb_x + 1 < s->macroblock_columns) {
            rx = t[xy - pitch + 1][0];
            ry = t[xy - pitch + 1][1];
        } else {
            rx = ry = 0;
        }
    }
    median[0] = top ? search_median(lx, tx, rx) : lx;
    median[1] = top ? search_median(ly, ty, ry) : ly;
    c[n][0] = median[0], c[n++][1] = median[1];
    if (mb_x > 0) c[n][0] = lx, c[n++][1] = ly;
    if (top) {
        c[n][0] = tx, c[n++][1] = ty;
        c[n][0] = rx, c[n++][1] = ry;
    }
    c[n][0] = t[xy][0], c[n++][1] = t[xy][1];
    if (mb_x + 1 < s->macroblock_columns) c[n][0] = t[xy + 1][0], c[n++][1] = t[xy + 1][1];
    if (mb_y + 1 < s->end_row) c[n][0] = t[xy + pitch][0], c[n++][1] = t[xy + pitch][1];
    return n;
}

// Block k (0..3) of the macroblock searched as an 8x8 block, its rate
// counted against (px, py).
SearchBlock quarter_block(const SearchBlock &b, int k, int px, int py) {
    SearchBlock e = b;
    const ptrdiff_t o = ptrdiff_t(8 * (k >> 1)) * b.stride + 8 * (k & 1);
    const DspKit &kit = b.s->dsp_kit;
    e.source += o;
    e.reference += o;
    e.size = 8;
    e.compare = kit.chosen_motion_compare[1] ? kit.chosen_motion_compare[1] : kit.compare_abs_diff[1];
    e.sub_compare = kit.chosen_compare_c[1] ? kit.chosen_compare_c[1] : kit.compare_abs_diff[1];
    e.pred_x = px;
    e.pred_y = py;
    e.quick = false;
    return e;
}

// Field i (0 top, 1 bottom) of the macroblock searched against field j of
// the reference: 16x8 blocks of every second line, vectors in field lines.
SearchBlock field_block(const SearchBlock &b, int i, int j, int mb_x, int mb_y) {
    SearchBlock e = b;
    // Field line 8 mb_y of either field is frame line 16 mb_y or the one below.
    e.source += ptrdiff_t(i) * b.stride;
    e.reference += ptrdiff_t(j) * b.stride;
    e.stride = 2 * b.stride;
    e.rows = 8;
    e.quick = false;
    search_set_window(e, b.s, mb_x, mb_y, 1);
    return e;
}

}  // namespace

// Field prediction is a choice of frame pictures of interlaced coding.
// MPEG-4 keeps to P-pictures, and there to half-sample layers: xvidcore's
// decoder predicts quarter-sample field vectors otherwise than ours (its
// pictures part from ours at once), and the B-picture field modes are left
// out for it anyway; streams must decode alike in both.
bool search_fields_wanted(const MpegVideoState *s, bool b_picture) {
    if (!(s->flags & CodecFlag::InterlacedMotion) || !s->motion_vector_tables.p_field_select[0]) return false;
    if (s->picture_structure != 3) return false;
    if (s->output_format == MpegVideoFormat::Mpeg1) return true;
    return !b_picture && s->output_format == MpegVideoFormat::H263 && s->mpeg4_prediction &&
           !s->quarter_sample_vectors;
}

int motion_estimation_field_search(MpegVideoState *s, const SearchBlock &frame, int16_t (*const tables[2])[2],
                                   uint8_t *selects, int i, int frame_x, int frame_y, int mb_x, int mb_y) {
    const int pitch = s->macroblock_pitch, xy = mb_y * pitch + mb_x;
    int best = 0;
    for (int j = 0; j < 2; j++) {
        SearchBlock e = field_block(frame, i, j, mb_x, mb_y);
        e.pred_x = frame.pred_x;
        e.pred_y = frame.pred_y / 2;
        // From the frame vector in field lines and the neighbours' vectors of
        // this field and reference field.
        int c[4][2];
        int n = 0;
        c[n][0] = frame_x, c[n++][1] = frame_y >> 1;
        int16_t(*t)[2] = tables[j];
        if (mb_x > 0) c[n][0] = t[xy - 1][0], c[n++][1] = t[xy - 1][1];
        if (!s->top_row_of_slice && mb_y > 0) c[n][0] = t[xy - pitch][0], c[n++][1] = t[xy - pitch][1];
        c[n][0] = t[xy][0], c[n++][1] = t[xy][1];
        int wx, wy, vx, vy;
        search_whole_samples(e, s->motion_estimation_method, c, n, &wx, &wy);
        const int score = search_refine(e, wx, wy, &vx, &vy);
        t[xy][0] = int16_t(vx);
        t[xy][1] = int16_t(vy);
        if (j == 0 || score < best) {
            best = score;
            selects[xy] = uint8_t(j);
        }
    }
    return best;
}

void motion_estimation_predict_field(const SearchBlock &frame, int16_t (*const tables[2][2])[2],
                                     uint8_t *const selects[2], int mb_x, int mb_y, uint8_t *dst) {
    const int xy = mb_y * frame.s->macroblock_pitch + mb_x;
    for (int i = 0; i < 2; i++) {
        const int j = selects[i][xy] & 1;
        const SearchBlock e = field_block(frame, i, j, mb_x, mb_y);
        search_predict(e, dst + ptrdiff_t(i) * frame.stride, tables[i][j][xy][0], tables[i][j][xy][1]);
    }
}

void motion_estimation_p_macroblock(MpegVideoState *s, int mb_x, int mb_y) {
    const int pitch = s->macroblock_pitch, xy = mb_y * pitch + mb_x;
    const int b8 = 2 * mb_y * s->block8_pitch + 2 * mb_x;
    s->macroblock_x = mb_x;
    s->macroblock_y = mb_y;
    const uint8_t *src = s->input_picture.picture.planes[0] + ptrdiff_t(16 * mb_y) * s->luma_pitch + 16 * mb_x;
    SearchBlock b{};
    if (!setup_block(b, s, s->previous_picture, mb_x, mb_y)) {
        if (s->input_picture.picture.planes[0]) source_statistics(s, src, xy);
        s->macroblock_kinds[xy] = MacroblockCandidate::Intra;
        s->motion_vector_tables.p[xy][0] = s->motion_vector_tables.p[xy][1] = 0;
        return;
    }
    int candidates[8][2], median[2];
    const int count = p_candidates(s, mb_x, mb_y, candidates, median);
    b.pred_x = median[0];
    b.pred_y = median[1];
    b.quick = s->search_quick != 0;
    int fx, fy, vx, vy;
    const int whole = search_whole_samples(b, s->motion_estimation_method, candidates, count, &fx, &fy);
    // With the same compare and penalty the whole-sample score is the
    // refinement's starting score.
    const bool same_scores = b.compare == b.sub_compare && b.penalty == b.sub_penalty;
    const int refined = search_refine(b, fx, fy, &vx, &vy, same_scores ? whole : -1);

    // Four vectors: each 8x8 block refined around the macroblock's vector.
    int block_vectors[4][2];
    bool four = false;
    int four_score = 0;
    if ((s->flags & CodecFlag::FourMotionVectors) && s->output_format == MpegVideoFormat::H263 &&
        s->motion_estimation_method != MotionSearchMethod::Zero) {
        int total = 0;
        for (int k = 0; k < 4; k++) {
            SearchBlock e = quarter_block(b, k, vx, vy);
            // From the macroblock's vector, the blocks already searched here,
            // and the left and top neighbours' blocks.
            int start[6][2];
            int n = 0;
            start[n][0] = vx, start[n++][1] = vy;
            const int i = b8 + (k & 1) + (k >> 1) * s->block8_pitch;
            int16_t(*mv)[2] = s->this_picture.motion_vectors[0];
            if (k & 1) start[n][0] = block_vectors[k - 1][0], start[n++][1] = block_vectors[k - 1][1];
            else if (mv && mb_x > 0) start[n][0] = mv[i - 1][0], start[n++][1] = mv[i - 1][1];
            if (k & 2) start[n][0] = block_vectors[k - 2][0], start[n++][1] = block_vectors[k - 2][1];
            else if (mv && !s->top_row_of_slice && mb_y > 0)
                start[n][0] = mv[i - s->block8_pitch][0], start[n++][1] = mv[i - s->block8_pitch][1];
            int bx, by;
            search_whole_samples(e, s->motion_estimation_method, start, n, &bx, &by);
            total += search_refine(e, bx, by, &block_vectors[k][0], &block_vectors[k][1]);
        }
        // The sixteen-sample vector's score by the same compare, rate included.
        int whole = 0;
        for (int k = 0; k < 4; k++) whole += search_sub_score(quarter_block(b, k, vx, vy), vx, vy);
        // Three more vectors and the macroblock type cost about 20 bits.
        four_score = total + 20 * b.sub_penalty;
        four = four_score < whole;
        if (four) {
            uint8_t *pred = b.scratch + 16 * b.stride;
            for (int k = 0; k < 4; k++) {
                SearchBlock e = b;
                e.size = 8;
                e.reference += ptrdiff_t(8 * (k >> 1)) * b.stride + 8 * (k & 1);
                search_predict(e, pred + ptrdiff_t(8 * (k >> 1)) * b.stride + 8 * (k & 1), block_vectors[k][0],
                               block_vectors[k][1]);
            }
        }
    }

    // Field vectors: each field of the macroblock from either reference
    // field. Two field selects more than a frame vector, and the second
    // vector's own bits are in its field's score.
    MotionVectorTables &mt = s->motion_vector_tables;
    bool field = false, field_near = false;
    if (search_fields_wanted(s, false) && s->motion_estimation_method != MotionSearchMethod::Zero) {
        const int frame_score = search_sub_score(b, vx, vy);
        const int chosen = four ? four_score : frame_score;
        int total = 2 * b.sub_penalty;
        for (int i = 0; i < 2; i++)
            total += motion_estimation_field_search(s, b, mt.p_field[i], mt.p_field_select[i], i, vx, vy, mb_x, mb_y);
        field = total < chosen;
        // Within an eighth: worth a trial where the coder tries modes.
        field_near = total <= chosen + chosen / 8;
        if (field) {
            four = false;
            motion_estimation_predict_field(b, mt.p_field, mt.p_field_select, mb_x, mb_y, b.scratch + 16 * b.stride);
        }
    }

    // Statistics of the prediction the coder is likely to use.
    uint8_t *pred = b.scratch + 16 * b.stride;
    if (!four && !field) search_predict(b, pred, vx, vy);  // the others' predictions are there already
    const int intra_deviation = source_statistics(s, src, xy);
    // The refinement's score of a single vector by absolute differences is
    // that difference plus the vector's rate.
    int known_sad = -1;
    if (!four && !field && b.sub_compare == s->dsp_kit.compare_abs_diff[0])
        known_sad = refined - b.sub_penalty * (search_vector_bits(vx - b.pred_x) + search_vector_bits(vy - b.pred_y));
    const int inter_sad = residual_statistics(s, src, pred, xy, known_sad);
    s->scene_change_sum +=
        search_isqrt(uint32_t(inter_sad)) - search_isqrt(uint32_t(intra_deviation + SEARCH_INTRA_BIAS));

    // Candidates.
    uint16_t kinds;
    if (s->session && s->session->macroblock_decision != MacroblockDecision::Simple) {
        kinds = MacroblockCandidate::Inter;
        if (four) kinds |= MacroblockCandidate::FourVectors;
        if (field_near) kinds |= MacroblockCandidate::FieldInter;
        if (inter_sad > intra_deviation / 2) kinds |= MacroblockCandidate::Intra;
    } else if (inter_sad > intra_deviation + SEARCH_INTRA_BIAS) {
        kinds = MacroblockCandidate::Intra;
    } else {
        kinds = field ? MacroblockCandidate::FieldInter
                      : (four ? MacroblockCandidate::FourVectors : MacroblockCandidate::Inter);
    }
    s->macroblock_kinds[xy] = kinds;
    s->motion_vector_tables.p[xy][0] = int16_t(vx);
    s->motion_vector_tables.p[xy][1] = int16_t(vy);

    CodecPicture &p = s->this_picture;
    if (p.motion_vectors[0]) {
        for (int k = 0; k < 4; k++) {
            const int i = b8 + (k & 1) + (k >> 1) * s->block8_pitch;
            p.motion_vectors[0][i][0] = int16_t(four ? block_vectors[k][0] : vx);
            p.motion_vectors[0][i][1] = int16_t(four ? block_vectors[k][1] : vy);
        }
    }
    if (p.macroblock_types) {
        p.macroblock_types[xy] = kinds == MacroblockCandidate::Intra
                                     ? MacroblockType::Intra4x4
                                     : ((four && (kinds & MacroblockCandidate::FourVectors) &&
                                         !(kinds & MacroblockCandidate::Inter))
                                            ? MacroblockType::Size8x8
                                            : MacroblockType::Size16x16) |
                                           (field && kinds == MacroblockCandidate::FieldInter ? MacroblockType::Interlaced
                                                                                              : 0u) |
                                           MacroblockType::Forward0;
    }
}

void motion_estimation_pre_pass_macroblock(MpegVideoState *s, int mb_x, int mb_y) {
    const int pitch = s->macroblock_pitch, xy = mb_y * pitch + mb_x;
    SearchBlock b{};
    if (!setup_block(b, s, s->previous_picture, mb_x, mb_y)) return;
    int16_t(*t)[2] = s->motion_vector_tables.p;
    // Reverse order: right and below are already this picture's.
    int c[4][2];
    int n = 0;
    c[n][0] = t[xy][0], c[n++][1] = t[xy][1];
    if (mb_x + 1 < s->macroblock_columns) c[n][0] = t[xy + 1][0], c[n++][1] = t[xy + 1][1];
    if (mb_y + 1 < s->end_row) c[n][0] = t[xy + pitch][0], c[n++][1] = t[xy + pitch][1];
    if (n == 3) {
        c[n][0] = (c[1][0] + c[2][0]) / 2;
        c[n++][1] = (c[1][1] + c[2][1]) / 2;
    }
    b.pred_x = c[n > 1 ? 1 : 0][0];
    b.pred_y = c[n > 1 ? 1 : 0][1];
    int fx, fy;
    search_whole_samples(b, MotionSearchMethod::Epzs, c, n, &fx, &fy);
    t[xy][0] = int16_t(fx * (1 << b.shift));
    t[xy][1] = int16_t(fy * (1 << b.shift));
}
