// Reference lists of a slice (the default order, then the reordering
// commands), the explicit and implicit prediction weights, the temporal
// direct scaling and the field views of MBAFF frames.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "util/log.h"

namespace {

int clip(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// A distance between two order counts, clipped as the scalings want it;
// taken in 64 bits, since damaged counts may lie far apart.
int order_distance(int64_t a, int64_t b) {
    const int64_t d = a - b;
    return int(d < -128 ? -128 : d > 127 ? 127 : d);
}

// The scaling of a list-0 distance onto the list-0 to list-1 distance; 256
// (no scaling) when the two references coincide in time.
int distance_scale(int current, int poc0, int poc1) {
    const int td = order_distance(poc1, poc0);
    if (td == 0) return 256;
    const int tb = order_distance(current, poc0);
    const int tx = (16384 + std::abs(td) / 2) / td;
    return clip((tb * tx + 32) >> 6, -1024, 1023);
}

// The order count distances are measured from: the current field's own, else the frame's.
int current_order(const H264DecoderState *h) {
    const CodecPicture *cur = h->s.this_picture_ref;
    const int structure = h->s.picture_structure;
    return structure == 1 ? cur->field_poc[0] : structure == 2 ? cur->field_poc[1] : cur->display_order;
}

// Appends copies of the usable pictures of refs (count entries) to list,
// from position *len up to limit.
void append_short_term(CodecPicture *list, int *len, int limit, CodecPicture *const *refs, const int *order,
                       int count) {
    for (int i = 0; i < count && *len < limit; i++) {
        CodecPicture *p = refs[order[i]];
        // A frame referenced by one field only serves fields.
        if (p->picture.is_reference != 3 || (p->reference_fields && (p->reference_fields & 3) != 3)) continue;
        p->pic_id = p->frame_num;
        list[(*len)++] = *p;
    }
}

void append_long_term(H264DecoderState *h, CodecPicture *list, int *len, int limit) {
    for (int i = 0; i < 16 && *len < limit; i++) {
        CodecPicture *p = h->long_term_references[i];
        if (!p || p->picture.is_reference != 3 || (p->reference_fields && (p->reference_fields & 3) != 3)) continue;
        p->pic_id = i;
        list[(*len)++] = *p;
    }
}

bool same_picture(const CodecPicture &a, const CodecPicture &b) {
    return a.picture.planes[0] == b.picture.planes[0] && a.long_term == b.long_term;
}

void build_field_temporal_direct_tables(H264DecoderState *h);

// Temporal direct: scale factors by list-0 index, and where the co-located
// picture's references fall in the current list 0.
void build_temporal_direct_tables(H264DecoderState *h) {
    if (h->field_picture) {
        build_field_temporal_direct_tables(h);
        return;
    }
    const int current = current_order(h);
    const CodecPicture &col = h->ref_list[1][0];
    const int count0 = h->ref_count[0] < 16 ? h->ref_count[0] : 16;
    for (int i = 0; i < count0; i++) {
        const CodecPicture &ref0 = h->ref_list[0][i];
        const int f = ref0.long_term ? 256 : distance_scale(current, ref0.display_order, col.display_order);
        h->dist_scale_factor[i] = f;
        h->dist_scale_factor_field[2 * i] = h->dist_scale_factor_field[2 * i + 1] = f;
    }
    for (int list = 0; list < 2; list++) {
        const int col_count = clip(col.ref_count[list], 0, 16);
        for (int k = 0; k < 16; k++) {
            int map = 0;
            if (k < col_count)
                for (int j = 0; j < count0; j++)
                    if (h->ref_list[0][j].display_order == col.ref_poc[list][k]) {
                        map = j;
                        break;
                    }
            h->map_col_to_list0[list][k] = map;
            h->map_col_to_list0_field[list][2 * k] = 2 * map;
            h->map_col_to_list0_field[list][2 * k + 1] = 2 * map + 1;
        }
    }
}

// One field of a frame as a picture of its own: every other line.
CodecPicture field_view(const CodecPicture &frame, int parity) {
    CodecPicture view = frame;
    for (int p = 0; p < 3; p++) {
        if (parity && view.picture.planes[p]) view.picture.planes[p] += frame.picture.line_sizes[p];
        view.picture.line_sizes[p] *= 2;
    }
    view.display_order = frame.field_poc[parity];
    view.reference_fields = parity ? 2 : 1;
    return view;
}

// The current field's parity: 0 top, 1 bottom.
int own_parity(const H264DecoderState *h) { return h->s.picture_structure == 2 ? 1 : 0; }

// The first index of the current list 0 (a field list) naming the field of
// order count poc and parity (1 top, 2 bottom), or 0 when none does.
int field_index_in_list0(const H264DecoderState *h, int poc, int parity) {
    const int count0 = h->ref_count[0] < 32 ? h->ref_count[0] : 32;
    for (int j = 0; j < count0; j++)
        if (h->ref_list[0][j].display_order == poc && h->ref_list[0][j].reference_fields == parity) return j;
    return 0;
}

// Temporal direct in a field picture: the co-located field's references are
// fields of its own list (a field picture), fields named by the field
// macroblock indices of its MBAFF frame (2i: frame i's field of the
// macroblock's parity, 2i + 1 the other), or frames of a frame slice, whose
// field of the current parity is meant. Scale factors by field index.
void build_field_temporal_direct_tables(H264DecoderState *h) {
    const int current = current_order(h);
    const CodecPicture &col = h->ref_list[1][0];
    const int col_parity = col.reference_fields == 2 ? 1 : 0, own = own_parity(h);
    const int count0 = h->ref_count[0] < 32 ? h->ref_count[0] : 32;
    for (int i = 0; i < count0; i++) {
        const CodecPicture &ref0 = h->ref_list[0][i];
        h->dist_scale_factor_field[i] = ref0.long_term ? 256 : distance_scale(current, ref0.display_order, col.display_order);
    }
    for (int list = 0; list < 2; list++) {
        // Entries past a field's own list have parity 0 and match nothing.
        const int frame_count = clip(col.ref_count[list], 0, 16);
        for (int k = 0; k < 32; k++) {
            int map = 0;
            if (col.coded_fields)
                map = field_index_in_list0(h, col.field_ref_poc[col_parity][list][k],
                                           col.field_ref_parity[col_parity][list][k]);
            else if ((k >> 1) < frame_count)
                map = field_index_in_list0(h, col.ref_field_poc[list][k >> 1][col_parity ^ (k & 1)],
                                           1 + (col_parity ^ (k & 1)));
            h->map_col_to_list0_field[list][k] = map;
        }
        for (int k = 0; k < 16; k++)
            h->map_col_to_list0[list][k] =
                k < frame_count ? field_index_in_list0(h, col.ref_field_poc[list][k][own], 1 + own) : 0;
    }
}


// Field picture number of a field of a frame numbered number (frame_num
// for short-term, LongTermFrameIdx for long-term): odd for the current
// field's parity.
int field_pic_id(const H264DecoderState *h, int number, int parity) {
    return 2 * number + (parity == own_parity(h) ? 1 : 0);
}

// Fields from a list of frames, alternating parity from the current one's
// (a parity that runs out leaves the rest to the other), as far as limit.
void append_alternating_fields(H264DecoderState *h, CodecPicture *list, int *len, int limit,
                               CodecPicture *const *frames, int count, bool long_term, const int *numbers) {
    int next[2] = {0, 0};
    int want = own_parity(h);
    auto usable = [&](int i, int parity) {
        const CodecPicture *p = frames[i];
        return p && p->picture.is_reference == 3 && (p->reference_fields & (1 << parity)) &&
               (p->long_term != 0) == long_term;
    };
    auto advance = [&](int parity) {
        while (next[parity] < count && !usable(next[parity], parity)) next[parity]++;
        return next[parity] < count;
    };
    while (*len < limit) {
        if (!advance(want)) {
            want ^= 1;
            if (!advance(want)) break;
        }
        const int i = next[want]++;
        CodecPicture view = field_view(*frames[i], want);
        view.pic_id = field_pic_id(h, numbers[i], want);
        list[(*len)++] = view;
        if (advance(want ^ 1)) want ^= 1;
    }
}

// An entry's order count among the frames of a field's lists: of its
// reference fields (the first field of the current frame alone).
int field_entry_order(const CodecPicture *p) {
    if ((p->reference_fields & 3) == 1) return p->field_poc[0];
    if ((p->reference_fields & 3) == 2) return p->field_poc[1];
    return std::min(p->field_poc[0], p->field_poc[1]);
}

// Default lists of a field: the frame lists (P by frame number, B by
// order count around the current field's), each taken field by field.
void build_field_default_lists(H264DecoderState *h) {
    CodecPicture *frames[32];
    int numbers[32];
    int count = 0;
    for (int i = 0; i < h->short_term_count && i < 32; i++) {
        CodecPicture *p = h->short_term_references[i];
        if (!p || !(p->reference_fields & 3)) continue;
        frames[count] = p;
        numbers[count++] = p->frame_num;
    }
    CodecPicture *long_frames[16];
    int long_numbers[16];
    int long_count = 0;
    for (int i = 0; i < 16; i++) {
        if (!h->long_term_references[i]) continue;
        long_frames[long_count] = h->long_term_references[i];
        long_numbers[long_count++] = i;
    }
    if (h->slice_type != PictureType::Bidirectional) {
        int len = 0;
        append_alternating_fields(h, h->default_ref_list[0], &len, h->ref_count[0], frames, count, false, numbers);
        append_alternating_fields(h, h->default_ref_list[0], &len, h->ref_count[0], long_frames, long_count, true,
                                  long_numbers);
        return;
    }
    const CodecPicture *cur = h->s.this_picture_ref;
    const int current = cur->field_poc[own_parity(h)];
    // By increasing order count (the earlier in the list on a tie).
    int order[32];
    bool taken[32] = {};
    for (int n = 0; n < count; n++) {
        int best = -1;
        for (int i = 0; i < count; i++)
            if (!taken[i] && (best < 0 || field_entry_order(frames[i]) < field_entry_order(frames[best]))) best = i;
        taken[best] = true;
        order[n] = best;
    }
    int split = count;
    for (int n = 0; n < count; n++)
        if (field_entry_order(frames[order[n]]) > current) {
            split = n;
            break;
        }
    int lens[2] = {0, 0};
    for (int list = 0; list < 2; list++) {
        CodecPicture *sorted[32];
        int sorted_numbers[32];
        int k = 0;
        // List 0: up to the current field downwards, then upwards; list 1 the other way.
        for (int pass = 0; pass < 2; pass++) {
            const bool before = (pass == 0) == (list == 0);
            if (before)
                for (int n = split - 1; n >= 0; n--) sorted[k] = frames[order[n]], sorted_numbers[k++] = numbers[order[n]];
            else
                for (int n = split; n < count; n++) sorted[k] = frames[order[n]], sorted_numbers[k++] = numbers[order[n]];
        }
        append_alternating_fields(h, h->default_ref_list[list], &lens[list], h->ref_count[list], sorted, k, false,
                                  sorted_numbers);
        append_alternating_fields(h, h->default_ref_list[list], &lens[list], h->ref_count[list], long_frames,
                                  long_count, true, long_numbers);
    }
    if (lens[1] > 1 && lens[0] == lens[1]) {
        int i = 0;
        while (i < lens[0] && same_picture(h->default_ref_list[0][i], h->default_ref_list[1][i])) i++;
        if (i == lens[0]) std::swap(h->default_ref_list[1][0], h->default_ref_list[1][1]);
    }
}

}  // namespace

void h264_build_default_reference_lists(H264DecoderState *h) {
    // Only the entries the last lists may have filled are cleared (the
    // records are large, the lists mostly short).
    for (int list = 0; list < 2; list++) {
        const int filled = h->default_ref_list_filled[list];
        for (int i = 0; i < (filled < 0 || filled > 32 ? 32 : filled); i++) h->default_ref_list[list][i] = CodecPicture{};
        h->default_ref_list_filled[list] = 0;
    }
    if (h->s.picture_structure != 3) {
        h->default_ref_list_filled[0] = h->default_ref_list_filled[1] = 32;
        build_field_default_lists(h);
        return;
    }
    // Every entry below is written within the list's reference count.
    for (int list = 0; list < 2; list++)
        h->default_ref_list_filled[list] = h->ref_count[list] < 0 ? 32 : h->ref_count[list];
    int order[32];
    const int count = h->short_term_count < 32 ? h->short_term_count : 32;
    if (h->slice_type != PictureType::Bidirectional) {
        for (int i = 0; i < count; i++) order[i] = i;
        int len = 0;
        append_short_term(h->default_ref_list[0], &len, h->ref_count[0], h->short_term_references, order, count);
        append_long_term(h, h->default_ref_list[0], &len, h->ref_count[0]);
        return;
    }
    // Short-term pictures by increasing order count; the first in list order
    // wins a tie.
    bool taken[32] = {};
    for (int n = 0; n < count; n++) {
        int best = -1;
        for (int i = 0; i < count; i++)
            if (!taken[i] && (best < 0 || h->short_term_references[i]->display_order <
                                              h->short_term_references[best]->display_order))
                best = i;
        taken[best] = true;
        order[n] = best;
    }
    const int current = h->s.this_picture_ref->display_order;
    int split = count;
    for (int n = 0; n < count; n++)
        if (h->short_term_references[order[n]]->display_order >= current) {
            split = n;
            break;
        }
    int before[32], after[32];
    for (int n = 0; n < split; n++) before[n] = order[split - 1 - n];  // decreasing
    for (int n = split; n < count; n++) after[n - split] = order[n];    // increasing
    int lens[2] = {0, 0};
    for (int list = 0; list < 2; list++) {
        CodecPicture *out = h->default_ref_list[list];
        const int limit = h->ref_count[list];
        const int *first = list == 0 ? before : after, *second = list == 0 ? after : before;
        const int first_count = list == 0 ? split : count - split, second_count = count - first_count;
        append_short_term(out, &lens[list], limit, h->short_term_references, first, first_count);
        append_short_term(out, &lens[list], limit, h->short_term_references, second, second_count);
        append_long_term(h, out, &lens[list], limit);
    }
    // A list 1 identical to list 0 (every reference on one side) starts with
    // its second picture.
    if (lens[1] > 1 && lens[0] == lens[1]) {
        int i = 0;
        while (i < lens[0] && same_picture(h->default_ref_list[0][i], h->default_ref_list[1][i])) i++;
        if (i == lens[0]) {
            const CodecPicture t = h->default_ref_list[1][0];
            h->default_ref_list[1][0] = h->default_ref_list[1][1];
            h->default_ref_list[1][1] = t;
        }
    }
}

int h264_build_reference_lists(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    BitReader *br = &s->bit_reader;
    if (h->list_count == 0) return 0;
    const bool field = s->picture_structure != 3;
    trace_h264_references(h);
    for (int list = 0; list < h->list_count; list++) {
        const int count = h->ref_count[list];
        for (int i = 0; i < count; i++) h->ref_list[list][i] = h->default_ref_list[list][i];
        if (!bitreader_read1(br)) continue;  // ref_pic_list_reordering_flag
        int pic_num_pred = h->curr_pic_num;
        for (int index = 0;; index++) {
            const uint32_t idc = bitreader_read_ue(br);
            if (idc == 3) break;
            if (index >= count) {
                log_message(s->session, LogLevel::Error, "reordering command %d of list %d beyond its %d entries\n",
                            index, list, count);
                return -1;
            }
            if (idc > 3) {
                log_message(s->session, LogLevel::Error, "reordering command %u is not defined\n", idc);
                return -1;
            }
            CodecPicture *found = nullptr;
            CodecPicture view;
            int pic_id = 0, long_term = 0;
            if (idc < 2) {
                const uint32_t abs_diff = bitreader_read_ue(br) + 1;
                // Up to max_pic_num itself: a difference of a whole cycle names the
                // predicted picture again (how a second list entry of one picture is coded).
                if (abs_diff == 0 || abs_diff > (uint32_t)h->max_pic_num) {
                    log_message(s->session, LogLevel::Error, "abs_diff_pic_num %u is out of range\n", abs_diff);
                    return -1;
                }
                pic_num_pred = idc == 0 ? pic_num_pred - (int)abs_diff : pic_num_pred + (int)abs_diff;
                pic_num_pred &= h->max_pic_num - 1;
                pic_id = pic_num_pred;
                // A field's number names a frame and one of its fields.
                const int frame_num = field ? pic_num_pred >> 1 : pic_num_pred;
                const int parity = (pic_num_pred & 1) ? own_parity(h) : 1 - own_parity(h);
                for (int i = h->short_term_count - 1; i >= 0; i--) {
                    CodecPicture *p = h->short_term_references[i];
                    if (p->picture.planes[0] && p->frame_num == frame_num && !p->long_term &&
                        (!field || (p->reference_fields & (1 << parity)))) {
                        found = p;
                        break;
                    }
                }
                if (found && field) {
                    view = field_view(*found, parity);
                    found = &view;
                }
            } else {
                const uint32_t number = bitreader_read_ue(br);
                if (number > (field ? 31u : 15u)) {
                    log_message(s->session, LogLevel::Error, "long_term_pic_num %u is out of range\n", number);
                    return -1;
                }
                pic_id = (int)number;
                long_term = 1;
                found = h->long_term_references[field ? number >> 1 : number];
                if (found && field) {
                    const int parity = (number & 1) ? own_parity(h) : 1 - own_parity(h);
                    if (found->reference_fields & (1 << parity)) {
                        view = field_view(*found, parity);
                        found = &view;
                    } else {
                        found = nullptr;
                    }
                }
            }
            if (bitreader_overread(br)) {
                log_message(s->session, LogLevel::Error, "reordering commands run past the end of the unit\n");
                return -1;
            }
            if (!found) {
                log_message(s->session, LogLevel::Error, "reordering names a %s picture %d that is not held\n",
                            long_term ? "long-term" : "short-term", pic_id);
                h->ref_list[list][index] = CodecPicture{};
                continue;
            }
            found->pic_id = pic_id;
            int i = index;
            for (; i < count - 1; i++) {
                const CodecPicture &e = h->ref_list[list][i];
                if (e.picture.planes[0] && e.long_term == found->long_term && e.pic_id == pic_id &&
                    (!field || e.reference_fields == found->reference_fields))
                    break;
            }
            for (; i > index; i--) h->ref_list[list][i] = h->ref_list[list][i - 1];
            h->ref_list[list][index] = *found;
        }
    }
    CodecPicture *current = s->this_picture_ref;
    // An index the lists leave empty reads the current frame (its other field
    // for a field): damaged streams still predict from real samples.
    const CodecPicture stand_in = field ? field_view(*current, 1 - own_parity(h)) : *current;
    for (int list = 0; list < h->list_count; list++)
        for (int i = 0; i < h->ref_count[list]; i++)
            if (!h->ref_list[list][i].picture.planes[0]) h->ref_list[list][i] = stand_in;

    if (h->slice_type == PictureType::Bidirectional && !h->direct_spatial_mv_pred) build_temporal_direct_tables(h);

    for (int list = 0; list < 2; list++) {
        const int n = list < h->list_count ? h->ref_count[list] : 0;
        current->ref_count[list] = n;
        for (int i = 0; i < 16; i++) current->ref_poc[list][i] = i < n ? h->ref_list[list][i].display_order : 0;
        if (field) {
            const int parity = own_parity(h);
            for (int i = 0; i < 32; i++) {
                current->field_ref_poc[parity][list][i] = i < n ? h->ref_list[list][i].display_order : 0;
                current->field_ref_parity[parity][list][i] = (int8_t)(i < n ? h->ref_list[list][i].reference_fields : 0);
            }
        } else {
            for (int i = 0; i < 16; i++)
                for (int k = 0; k < 2; k++) current->ref_field_poc[list][i][k] = i < n ? h->ref_list[list][i].field_poc[k] : 0;
        }
    }
    return 0;
}

int h264_parse_prediction_weights(H264DecoderState *h) {
    BitReader *br = &h->s.bit_reader;
    h->use_weight = h->use_weight_chroma = 0;
    const uint32_t luma_denom = bitreader_read_ue(br), chroma_denom = bitreader_read_ue(br);
    if (luma_denom > 7 || chroma_denom > 7) {
        log_message(h->s.session, LogLevel::Error, "weight denominators 2^%u / 2^%u are out of range (at most 2^7)\n",
                    luma_denom, chroma_denom);
        return -1;
    }
    h->luma_log2_weight_denom = (int32_t)luma_denom;
    h->chroma_log2_weight_denom = (int32_t)chroma_denom;
    const int luma_default = 1 << luma_denom, chroma_default = 1 << chroma_denom;
    const int lists = h->slice_type == PictureType::Bidirectional ? 2 : 1;
    for (int list = 0; list < lists; list++) {
        for (int i = 0; i < h->ref_count[list]; i++) {
            if (bitreader_read1(br)) {
                const int32_t w = bitreader_read_se(br), o = bitreader_read_se(br);
                if (w < -128 || w > 127 || o < -128 || o > 127) {
                    log_message(h->s.session, LogLevel::Error, "luma weight %d / offset %d out of range\n", w, o);
                    return -1;
                }
                h->luma_weight[list][i] = w;
                h->luma_offset[list][i] = o;
                if (w != luma_default || o != 0) h->use_weight = 1;
            } else {
                h->luma_weight[list][i] = luma_default;
                h->luma_offset[list][i] = 0;
            }
            if (bitreader_read1(br)) {
                for (int c = 0; c < 2; c++) {
                    const int32_t w = bitreader_read_se(br), o = bitreader_read_se(br);
                    if (w < -128 || w > 127 || o < -128 || o > 127) {
                        log_message(h->s.session, LogLevel::Error, "chroma weight %d / offset %d out of range\n", w,
                                    o);
                        return -1;
                    }
                    h->chroma_weight[list][i][c] = w;
                    h->chroma_offset[list][i][c] = o;
                    if (w != chroma_default || o != 0) h->use_weight_chroma = 1;
                }
            } else {
                for (int c = 0; c < 2; c++) {
                    h->chroma_weight[list][i][c] = chroma_default;
                    h->chroma_offset[list][i][c] = 0;
                }
            }
        }
    }
    if (bitreader_overread(br)) {
        log_message(h->s.session, LogLevel::Error, "weight table runs past the end of the unit\n");
        return -1;
    }
    h->use_weight = h->use_weight || h->use_weight_chroma;
    return 0;
}

void h264_compute_implicit_weights(H264DecoderState *h) {
    const int current = current_order(h);
    // Equal distances weigh equally, but not for the fields of an MBAFF frame's field macroblocks.
    if (h->ref_count[0] == 1 && h->ref_count[1] == 1 && !h->mbaff_frame &&
        h->ref_list[0][0].display_order + h->ref_list[1][0].display_order == 2 * current) {
        h->use_weight = h->use_weight_chroma = 0;
        return;
    }
    h->use_weight = h->use_weight_chroma = 2;
    h->luma_log2_weight_denom = h->chroma_log2_weight_denom = 5;
    for (int i = 0; i < h->ref_count[0]; i++) {
        const CodecPicture &r0 = h->ref_list[0][i];
        for (int j = 0; j < h->ref_count[1]; j++) {
            const CodecPicture &r1 = h->ref_list[1][j];
            int weight = 32;
            const int td = order_distance(r1.display_order, r0.display_order);
            if (td != 0 && !r0.long_term && !r1.long_term) {
                const int tb = order_distance(current, r0.display_order);
                const int tx = (16384 + std::abs(td) / 2) / td;
                const int dsf = (tb * tx + 32) >> 6;
                if (dsf >= -1024 && dsf <= 1023 && (dsf >> 2) >= -64 && (dsf >> 2) <= 128) weight = 64 - (dsf >> 2);
            }
            h->implicit_weight[i][j] = weight;
        }
    }
}

namespace {

int implicit_weight_of(int current, const CodecPicture &r0, int poc0, const CodecPicture &r1, int poc1) {
    const int td = order_distance(poc1, poc0);
    if (td == 0 || r0.long_term || r1.long_term) return 32;
    const int tb = order_distance(current, poc0);
    const int tx = (16384 + std::abs(td) / 2) / td;
    const int dsf = (tb * tx + 32) >> 6;
    if (dsf >= -1024 && dsf <= 1023 && (dsf >> 2) >= -64 && (dsf >> 2) <= 128) return 64 - (dsf >> 2);
    return 32;
}

// What field macroblocks of a B slice need: implicit weights and temporal
// direct scaling from the order counts of single fields.
void build_field_order_tables(H264DecoderState *h) {
    const CodecPicture *cur = h->s.this_picture_ref;
    const int n0 = h->ref_count[0] < 16 ? h->ref_count[0] : 16, n1 = h->ref_count[1] < 16 ? h->ref_count[1] : 16;
    const CodecPicture &col = h->ref_list[1][0];
    const int64_t frame_poc = cur->display_order;
    h->colocated_parity =
        std::llabs(col.field_poc[0] - frame_poc) >= std::llabs(col.field_poc[1] - frame_poc) ? 1 : 0;
    for (int parity = 0; parity < 2; parity++) {
        const int current = cur->field_poc[parity];
        if (h->use_weight == 2)
            for (int i = 0; i < 2 * n0; i++)
                for (int j = 0; j < 2 * n1; j++) {
                    const CodecPicture &r0 = h->ref_list[0][i >> 1], &r1 = h->ref_list[1][j >> 1];
                    h->field_implicit_weight[parity][i][j] =
                        implicit_weight_of(current, r0, r0.field_poc[i & 1], r1, r1.field_poc[j & 1]);
                }
        for (int i = 0; i < 2 * n0; i++) {
            const CodecPicture &r0 = h->ref_list[0][i >> 1];
            h->field_dist_scale_factor[parity][i] =
                r0.long_term ? 256
                             : distance_scale(current, r0.field_poc[parity ^ (i & 1)], col.field_poc[parity]);
        }
    }
}

}  // namespace

void h264_build_field_reference_lists(H264DecoderState *h) {
    if (h->slice_type == PictureType::Bidirectional) build_field_order_tables(h);
    for (int list = 0; list < h->list_count; list++) {
        for (int i = 0; i < h->ref_count[list] && i < 16; i++) {
            const CodecPicture &frame = h->ref_list[list][i];
            for (int field = 0; field < 2; field++) {
                CodecPicture &view = h->ref_list[list][16 + 2 * i + field];
                view = frame;
                for (int p = 0; p < 3; p++) {
                    if (field && view.picture.planes[p]) view.picture.planes[p] += frame.picture.line_sizes[p];
                    view.picture.line_sizes[p] *= 2;
                }
                h->luma_weight[list][16 + 2 * i + field] = h->luma_weight[list][i];
                h->luma_offset[list][16 + 2 * i + field] = h->luma_offset[list][i];
                for (int c = 0; c < 2; c++) {
                    h->chroma_weight[list][16 + 2 * i + field][c] = h->chroma_weight[list][i][c];
                    h->chroma_offset[list][16 + 2 * i + field][c] = h->chroma_offset[list][i][c];
                }
            }
        }
    }
    const int n0 = h->ref_count[0] < 16 ? h->ref_count[0] : 16, n1 = h->ref_count[1] < 16 ? h->ref_count[1] : 16;
    for (int i = 0; i < n0; i++)
        for (int j = 0; j < n1; j++) {
            h->implicit_weight[i][16 + 2 * j] = h->implicit_weight[i][j];
            h->implicit_weight[i][17 + 2 * j] = h->implicit_weight[i][j];
        }
    for (int i = 0; i < n0; i++) {
        std::memcpy(h->implicit_weight[16 + 2 * i], h->implicit_weight[i], sizeof h->implicit_weight[i]);
        std::memcpy(h->implicit_weight[17 + 2 * i], h->implicit_weight[i], sizeof h->implicit_weight[i]);
    }
}
