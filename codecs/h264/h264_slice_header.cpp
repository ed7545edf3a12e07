// The slice header: activates the parameter sets the slice names, sets up
// (or refuses to change) the picture geometry, starts a picture at its first
// slice, computes the picture order count, has the reference lists and
// weights built, reads the marking commands and fixes the slice's
// quantiser and deblocking choices.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/codec_util.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "dsp/dsp_tables.h"
#include "dsp/h264_transform.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

// Scans as raster positions x + 4y (x + 8y) of the coefficient in the block.
constexpr uint8_t zigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t field4[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr uint8_t field8[64] = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63,
};
// The same scans untransposed and, for CAVLC, interleaved: what transform bypass reads.
struct PlainScans {
    uint8_t zigzag8_cavlc[64], field8_cavlc[64];
};

void interleave_for_cavlc(uint8_t *out, const uint8_t *scan8) {
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 16; i++) out[16 * k + i] = scan8[4 * i + k];
}

const PlainScans &plain_scans() {
    static const PlainScans scans = [] {
        PlainScans p{};
        interleave_for_cavlc(p.zigzag8_cavlc, dsp_zigzag_direct);
        interleave_for_cavlc(p.field8_cavlc, field8);
        return p;
    }();
    return scans;
}

uint8_t transpose4(uint8_t b) { return (uint8_t)((b >> 2) | ((b & 3) << 2)); }
uint8_t transpose8(uint8_t b) { return (uint8_t)((b >> 3) | ((b & 7) << 3)); }

void build_scan_tables(H264DecoderState *h) {
    const DspKit &kit = h->s.dsp_kit;
    const bool plain4 = kit.h264_transform4_add == h264_transform4_add_plain || !kit.h264_transform4_add;
    const bool plain8 = kit.h264_transform8_add == h264_transform8_add_plain || !kit.h264_transform8_add;
    for (int i = 0; i < 16; i++) {
        h->zigzag_scan4[i] = plain4 ? zigzag4[i] : transpose4(zigzag4[i]);
        h->field_scan4[i] = plain4 ? field4[i] : transpose4(field4[i]);
    }
    for (int i = 0; i < 64; i++) {
        h->zigzag_scan8[i] = plain8 ? dsp_zigzag_direct[i] : transpose8(dsp_zigzag_direct[i]);
        h->field_scan8[i] = plain8 ? field8[i] : transpose8(field8[i]);
    }
    interleave_for_cavlc(h->zigzag_scan8_cavlc, h->zigzag_scan8);
    interleave_for_cavlc(h->field_scan8_cavlc, h->field_scan8);
    if (h->active_sps.transform_bypass) {
        const PlainScans &p = plain_scans();
        h->zigzag_scan4_lossless = zigzag4;
        h->zigzag_scan8_lossless = dsp_zigzag_direct;
        h->zigzag_scan8_cavlc_lossless = p.zigzag8_cavlc;
        h->field_scan4_lossless = field4;
        h->field_scan8_lossless = field8;
        h->field_scan8_cavlc_lossless = p.field8_cavlc;
    } else {
        h->zigzag_scan4_lossless = h->zigzag_scan4;
        h->zigzag_scan8_lossless = h->zigzag_scan8;
        h->zigzag_scan8_cavlc_lossless = h->zigzag_scan8_cavlc;
        h->field_scan4_lossless = h->field_scan4;
        h->field_scan8_lossless = h->field_scan8;
        h->field_scan8_cavlc_lossless = h->field_scan8_cavlc;
    }
}

bool in_a_list(const H264DecoderState *h, const CodecPicture *p) {
    for (int i = 0; i < h->short_term_count; i++)
        if (h->short_term_references[i] == p) return true;
    for (int i = 0; i < 16; i++)
        if (h->long_term_references[i] == p) return true;
    return false;
}

// A picture that was started but never finished (its slices were lost, or a
// new picture began before it ended) would keep its reference mark for ever
// and its pool entry with it: it gives the mark up like any other picture.
void drop_unfinished_picture(H264DecoderState *h) {
    CodecPicture *p = h->s.this_picture_ref;
    if (!p || p->picture.is_reference <= 1 || in_a_list(h, p)) return;
    release_h264_reference(h, p);
}

// Every reference and waiting picture of the decoder, for a new pool.
void forget_pictures(H264DecoderState *h) {
    for (CodecPicture *&p : h->short_term_references) p = nullptr;
    for (CodecPicture *&p : h->long_term_references) p = nullptr;
    for (CodecPicture *&p : h->delayed_pictures) p = nullptr;
    h->delayed_output_picture = nullptr;
    h->unsettled_picture = nullptr;
    h->first_field = nullptr;
    h->short_term_count = h->long_term_count = 0;
    for (int list = 0; list < 2; list++) {
        for (CodecPicture &p : h->default_ref_list[list]) p = CodecPicture{};
        for (CodecPicture &p : h->ref_list[list]) p = CodecPicture{};
    }
    h->s.this_picture_ref = nullptr;
}

// Allocation of everything that follows the picture size. 0 or -1.
int initialise_geometry(H264DecoderState *h, int width, int height, int columns, int rows) {
    MpegVideoState *s = &h->s;
    CodecSession *session = s->session;
    if (s->context_ready) {
        // The pool goes with the old size: nothing may point into it after.
        forget_pictures(h);
        free_h264_tables(h);
        mpeg_video_release(s);
    }
    // The core lays out the whole macroblock grid, and the pictures hold it
    // however much of it is shown.
    s->width = 16 * columns;
    s->height = 16 * rows;
    session->picture_buffer_width = s->width;
    session->picture_buffer_height = s->height;
    if (mpeg_video_allocate(s) < 0) return -1;
    s->width = width;
    s->height = height;
    build_scan_tables(h);
    if (allocate_h264_tables(h) < 0) {
        mpeg_video_release(s);
        return -1;
    }
    session->width = width;
    session->height = height;
    const SequenceParameterSet &sps = h->active_sps;
    // A set without an aspect leaves the container's.
    if (sps.sample_aspect_ratio.num > 0 && sps.sample_aspect_ratio.den > 0)
        session->pixel_aspect = sps.sample_aspect_ratio;
    else if (session->pixel_aspect.den == 0)
        session->pixel_aspect.den = 1;
    if (sps.timing_info_present_flag && sps.num_units_in_tick && sps.time_scale) {
        int64_t num = 2 * (int64_t)sps.num_units_in_tick, den = sps.time_scale;
        if (h->encoder_build > 0 && h->encoder_build < 44) den *= 2;
        ratio_reduce(&session->time_base.num, &session->time_base.den, num, den, 1 << 30);
    }
    return 0;
}

// Real order counts stay far inside this bound; damaged headers can give
// values whose sums and distances would overflow, so counts are held to it.
constexpr int64_t ORDER_COUNT_LIMIT = int64_t{1} << 30;
int32_t bounded_order_count(int64_t v) {
    return int32_t(v < -ORDER_COUNT_LIMIT ? -ORDER_COUNT_LIMIT : v > ORDER_COUNT_LIMIT ? ORDER_COUNT_LIMIT : v);
}

void compute_picture_order_count(H264DecoderState *h, bool idr) {
    const SequenceParameterSet &sps = h->active_sps;
    MpegVideoState *s = &h->s;
    const int max_frame_num = 1 << sps.log2_max_frame_num;
    if (idr)
        h->frame_num_offset = 0;
    else
        h->frame_num_offset = h->prev_frame_num_offset + (h->prev_frame_num > h->frame_num ? max_frame_num : 0);
    int64_t top = 0, bottom = 0;
    if (sps.poc_type == 0) {
        const int max_lsb = 1 << sps.log2_max_poc_lsb;
        if (idr) h->prev_poc_msb = h->prev_poc_lsb = 0;
        if (h->poc_lsb < h->prev_poc_lsb && h->prev_poc_lsb - h->poc_lsb >= max_lsb / 2)
            h->poc_msb = bounded_order_count(int64_t{h->prev_poc_msb} + max_lsb);
        else if (h->poc_lsb > h->prev_poc_lsb && h->prev_poc_lsb - h->poc_lsb < -(max_lsb / 2))
            h->poc_msb = bounded_order_count(int64_t{h->prev_poc_msb} - max_lsb);
        else
            h->poc_msb = h->prev_poc_msb;
        top = bounded_order_count(int64_t{h->poc_msb} + h->poc_lsb);
        bottom = s->picture_structure == 3 ? top + h->delta_poc_bottom : top;
    } else if (sps.poc_type == 1) {
        int64_t expected = 0;
        if (sps.poc_cycle_length != 0) {
            int64_t abs_frame = (int64_t)h->frame_num_offset + h->frame_num;
            if (h->nal_ref_idc == 0 && abs_frame > 0) abs_frame--;
            if (abs_frame > 0) {
                int64_t delta_cycle = 0;
                for (int i = 0; i < sps.poc_cycle_length; i++) delta_cycle += sps.offset_for_ref_frame[i];
                const int64_t cycles = (abs_frame - 1) / sps.poc_cycle_length;
                const int in_cycle = (int)((abs_frame - 1) % sps.poc_cycle_length);
                int64_t e = cycles * delta_cycle;
                for (int i = 0; i <= in_cycle; i++) e += sps.offset_for_ref_frame[i];
                expected = e;
            }
        }
        if (h->nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;
        top = expected + h->delta_poc[0];
        bottom = top + sps.offset_for_top_to_bottom_field;
        if (s->picture_structure == 3) bottom += h->delta_poc[1];
    } else {
        int64_t poc = idr ? 0 : 2 * (int64_t{h->frame_num_offset} + h->frame_num);
        if (!idr && h->nal_ref_idc == 0) poc--;
        top = bottom = poc;
    }
    top = bounded_order_count(top);
    bottom = bounded_order_count(bottom);
    CodecPicture *cur = s->this_picture_ref;
    if (s->picture_structure != 2) cur->field_poc[0] = top;
    if (s->picture_structure != 1) cur->field_poc[1] = bottom;
    if (s->picture_structure == 3) {
        cur->display_order = top < bottom ? top : bottom;
    } else if (!h->second_field) {
        // A first field stands for the frame until its second arrives (and
        // for a lone field, both).
        const int32_t own = int32_t(s->picture_structure == 1 ? top : bottom);
        cur->field_poc[0] = cur->field_poc[1] = cur->display_order = own;
    } else {
        cur->display_order = std::min(cur->field_poc[0], cur->field_poc[1]);
    }
    s->this_picture.field_poc[0] = cur->field_poc[0];
    s->this_picture.field_poc[1] = cur->field_poc[1];
    s->this_picture.display_order = cur->display_order;
}

// Frame numbers skipped since the last reference picture: each one becomes a
// reference frame of its own, marked by the sliding window and never shown,
// so the reference lists and the window hold what the encoder's held. Their
// samples are a copy of the newest reference (where a stream that lost them
// still points). Only the last ones the window can keep are made. 0 or -1.
int fill_frame_num_gap(H264DecoderState *h, int32_t frame_num) {
    MpegVideoState *s = &h->s;
    const SequenceParameterSet &sps = h->active_sps;
    const int32_t mask = (1 << sps.log2_max_frame_num) - 1;
    const int32_t next = (h->prev_ref_frame_num + 1) & mask;
    if (frame_num == h->prev_ref_frame_num || frame_num == next) return 0;
    // Nothing decoded since the start or a seek: nothing to stand in with.
    if (h->short_term_count == 0 || !h->short_term_references[0]) return 0;
    const int32_t missing = (frame_num - next) & mask;
    if (!sps.gaps_in_frame_num_allowed_flag)
        log_message(s->session, LogLevel::Error, "frame_num %d follows %d: %d reference pictures are missing\n",
                    frame_num, h->prev_ref_frame_num, missing);
    const int32_t kept = std::max(1, sps.ref_frame_count);
    const int32_t first = missing > kept ? (frame_num - kept) & mask : next;

    // The stand-ins are reference frames whatever the current unit is.
    const int32_t non_reference = s->non_reference, nal_ref_idc = h->nal_ref_idc;
    const int32_t picture_type = s->picture_type, poc_lsb = h->poc_lsb;
    const int32_t delta_poc[2] = {h->delta_poc[0], h->delta_poc[1]}, delta_poc_bottom = h->delta_poc_bottom;
    s->non_reference = 0;
    h->nal_ref_idc = 1;
    h->delta_poc[0] = h->delta_poc[1] = h->delta_poc_bottom = 0;
    s->picture_type = PictureType::Predicted;
    s->picture_structure = 3;
    int result = 0;
    for (int32_t n = first; n != frame_num; n = (n + 1) & mask) {
        const CodecPicture *newest = h->short_term_references[0];
        if (start_h264_picture(h) < 0) {
            result = -1;
            break;
        }
        CodecPicture *p = s->this_picture_ref;
        for (int plane = 0; plane < 3; plane++) {
            const int width = plane ? 8 * s->macroblock_columns : 16 * s->macroblock_columns;
            const int height = plane ? 8 * s->macroblock_rows : 16 * s->macroblock_rows;
            const int pitch = p->picture.line_sizes[plane], from_pitch = newest->picture.line_sizes[plane];
            for (int y = 0; y < height; y++)
                std::memcpy(p->picture.planes[plane] + (ptrdiff_t)y * pitch,
                            newest->picture.planes[plane] + (ptrdiff_t)y * from_pitch, (size_t)width);
        }
        // A picture that names it as co-located finds intra macroblocks: zero vectors.
        if (p->macroblock_types)
            for (int y = 0; y < s->macroblock_rows; y++)
                for (int x = 0; x < s->macroblock_columns; x++)
                    p->macroblock_types[x + y * s->macroblock_pitch] = MacroblockTypeFlag::Intra4x4;
        s->edge_x = 16 * s->macroblock_columns;
        s->edge_y = 16 * s->macroblock_rows;
        h->frame_num = n;
        p->frame_num = s->this_picture.frame_num = n;
        // Order counts of type 0 have no low bits to go by: the last reference's.
        h->poc_lsb = h->prev_poc_lsb;
        compute_picture_order_count(h, false);
        mpeg_video_end_picture(s);
        h264_sliding_window_operations(h);
        execute_h264_reference_marking(h);
        h->prev_frame_num = n;
        h->prev_frame_num_offset = h->frame_num_offset;
    }
    s->this_picture_ref = nullptr;
    s->non_reference = non_reference;
    h->nal_ref_idc = nal_ref_idc;
    s->picture_type = picture_type;
    h->poc_lsb = poc_lsb;
    h->delta_poc[0] = delta_poc[0];
    h->delta_poc[1] = delta_poc[1];
    h->delta_poc_bottom = delta_poc_bottom;
    return result;
}

// dec_ref_pic_marking(). A refused command ends the reading; the commands
// read before it stay unused (the count keeps its earlier value).
void read_reference_marking(H264DecoderState *h, bool idr) {
    BitReader *br = &h->s.bit_reader;
    const int max_frame_num = 1 << h->active_sps.log2_max_frame_num;
    if (idr) {
        (void)bitreader_read1(br);  // no_output_of_prior_pics_flag
        if (bitreader_read1(br)) {  // long_term_reference_flag
            h->memory_operations[0] = MemoryOperation{6, 0, 0, 0};
            h->memory_operation_count = 1;
        } else {
            h->memory_operation_count = 0;
        }
        return;
    }
    if (bitreader_read1(br)) {  // adaptive_ref_pic_marking_mode_flag
        const int32_t field = h->field_picture;
        int i = 0;
        for (; i < H264_MAX_MEMORY_OPERATIONS; i++) {
            const uint32_t opcode = bitreader_read_ue(br);
            MemoryOperation &op = h->memory_operations[i];
            op = MemoryOperation{(int32_t)opcode, 0, 0, field};
            if (opcode == 0) break;
            if (opcode > 6) {
                log_message(h->s.session, LogLevel::Error, "memory management operation %u is not defined\n", opcode);
                return;
            }
            if (opcode == 1 || opcode == 3) {
                const uint32_t difference = bitreader_read_ue(br);
                if (field && difference >= (uint32_t)h->max_pic_num) {
                    log_message(h->s.session, LogLevel::Error, "difference_of_pic_nums %u is out of range\n",
                                difference + 1);
                    return;
                }
                // A field's picture number wraps later, where the frames are found.
                op.short_term_number =
                    field ? (int32_t)(h->curr_pic_num - (int64_t)difference - 1)
                          : (int32_t)((h->frame_num - (int64_t)difference - 1) & (max_frame_num - 1));
            }
            if (opcode == 2 || opcode == 3 || opcode == 4 || opcode == 6) {
                const uint32_t index = bitreader_read_ue(br);
                // Operation 4 carries max_long_term_frame_idx_plus1, which may
                // be 16; operation 2 of a field names one of 32 long-term fields.
                if (index > 15 + (opcode == 4 ? 1u : 0u) + (opcode == 2 && field ? 16u : 0u)) {
                    log_message(h->s.session, LogLevel::Error, "long-term index %u is out of range\n", index);
                    return;
                }
                op.long_term_index = (int32_t)index;
            }
        }
        h->memory_operation_count = i;
        return;
    }
    h264_sliding_window_operations(h);
}

const char *structure_name(int structure) { return structure == 1 ? "top" : structure == 2 ? "bottom" : "frame"; }

}  // namespace

int h264_parse_slice_header(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    CodecSession *session = s->session;
    BitReader *br = &s->bit_reader;

    s->this_picture.picture.is_reference = h->nal_ref_idc != 0;
    s->non_reference = h->nal_ref_idc == 0;

    const uint32_t first_mb = bitreader_read_ue(br);
    if ((s->flags2 & CodecFlag2::PartialPictures) && first_mb == 0) {
        drop_unfinished_picture(h);
        h->slice_number = 0;
        s->this_picture_ref = nullptr;
    }

    uint32_t slice_type = bitreader_read_ue(br);
    if (slice_type > 9) {
        log_message(session, LogLevel::Error, "slice type %u is not defined\n", slice_type);
        return -1;
    }
    h->slice_type_fixed = slice_type > 4;
    if (slice_type > 4) slice_type -= 5;
    static constexpr int32_t picture_types[5] = {PictureType::Predicted, PictureType::Bidirectional,
                                                  PictureType::Intra, PictureType::SwitchingPredicted,
                                                  PictureType::SwitchingIntra};
    const int32_t type = picture_types[slice_type];
    const bool rebuild_default_lists =
        type != PictureType::Intra && !(h->slice_number != 0 && type == h->slice_type);
    h->slice_type = type;
    s->picture_type = type;

    const uint32_t pps_id = bitreader_read_ue(br);
    if (pps_id >= H264_MAX_PPS) {
        log_message(session, LogLevel::Error, "picture parameter set %u is out of range\n", pps_id);
        return -1;
    }
    const PictureParameterSet *pps = h->picture_parameter_sets[pps_id];
    if (!pps) {
        log_message(session, LogLevel::Error, "picture parameter set %u was never sent\n", pps_id);
        return -1;
    }
    if (pps->sps_id < 0 || pps->sps_id >= H264_MAX_SPS || !h->sequence_parameter_sets[pps->sps_id]) {
        log_message(session, LogLevel::Error, "sequence parameter set %d was never sent\n", pps->sps_id);
        return -1;
    }
    const SequenceParameterSet *sps = h->sequence_parameter_sets[pps->sps_id];
    if (sps->chroma_format_idc != 1 || sps->bit_depth_luma != 8 || sps->bit_depth_chroma != 8) {
        if (!h->refusal_logged)
            log_message(session, LogLevel::Error,
                        "only 8-bit 4:2:0 streams are decoded (chroma format %d, %d/%d bits)\n",
                        sps->chroma_format_idc, sps->bit_depth_luma, sps->bit_depth_chroma);
        h->refusal_logged = 1;
        return -1;
    }

    // The geometry the named sets give, checked before anything is activated:
    // a picture under way keeps its size.
    const int columns = sps->mb_width;
    const int rows = (2 - sps->frame_mbs_only_flag) * sps->mb_height;
    const int crop_unit_y = sps->frame_mbs_only_flag ? 2 : 4;
    const int width = 16 * columns - 2 * (sps->crop_left + sps->crop_right);
    const int height = 16 * rows - crop_unit_y * (sps->crop_top + sps->crop_bottom);
    const bool same_size = s->context_ready && width == s->width && height == s->height &&
                           columns == s->macroblock_columns && rows == s->macroblock_rows;
    if (!same_size && h->slice_number != 0) {
        log_message(session, LogLevel::Error,
                    "a slice inside a picture changes its size to %dx%d; the slice is skipped\n", width, height);
        return -1;
    }
    if (columns <= 0 || rows <= 0 || width <= 0 || height <= 0) {
        log_message(session, LogLevel::Error, "picture size %dx%d is not valid\n", width, height);
        return -1;
    }
    // The new geometry frees the pool the waiting pictures live in: they
    // leave first, one per call, while the caller feeds this packet again.
    // An assembled truncated stream cannot be fed again, and keeps the loss.
    if (!same_size && s->context_ready && (h->delayed_pictures[0] || h->first_field) &&
        !(s->flags & CodecFlag::Truncated)) {
        h->drain_before_geometry = 1;
        return H264_SLICE_AWAITS_DRAIN;
    }

    h->active_pps = *pps;
    h->active_sps = *sps;
    if (h->dequant_pps_id != (int)pps_id) {
        h->dequant_pps_id = (int)pps_id;
        if (h->dequant4_tables[0]) build_h264_dequant_tables(h);
    }

    h->block4_pitch = 4 * columns;
    h->block8_pitch = 2 * columns;
    if (!same_size) {
        drop_unfinished_picture(h);
        if (initialise_geometry(h, width, height, columns, rows) < 0) return -1;
        build_h264_dequant_tables(h);
    } else {
        // The scans follow the lossless choice of the set now active.
        build_scan_tables(h);
    }
    s->macroblock_columns = columns;
    s->macroblock_rows = rows;
    if (h->active_pps.cabac && allocate_h264_cabac_tables(h) < 0) return -1;

    const int32_t frame_num = (int32_t)bitreader_read(br, h->active_sps.log2_max_frame_num);
    int structure = 3;
    if (!h->active_sps.frame_mbs_only_flag && bitreader_read1(br))  // field_pic_flag
        structure = 1 + (int)bitreader_read1(br);                   // bottom_field_flag
    const bool field = structure != 3;
    bool rebuild_lists = rebuild_default_lists;
    // Containers keep a field pair in one packet (the parser gives a lone
    // field with the picture after it): a new picture's first slice ends a
    // first field here.
    if (h->slice_number != 0 && first_mb == 0 && s->this_picture_ref && h->field_picture && !h->second_field) {
        h264_close_first_field(h);
        rebuild_lists = type != PictureType::Intra;
    }
    if (h->slice_number == 0) {
        // A field of the other parity with the frame number of a waiting first
        // field completes that frame; anything else leaves the first field alone.
        CodecPicture *pending = h->first_field;
        const int own = structure == 1 ? 1 : 2;
        const bool pairs = pending && field && h->nal_unit_type != 5 && pending->frame_num == frame_num &&
                           (pending->coded_fields & 3) != 0 && (pending->coded_fields & own) == 0;
        h->second_field = 0;
        if (pairs) {
            h->first_field = nullptr;
            h->second_field = 1;
            s->this_picture_ref = pending;
            h->unsettled_picture = pending;
            codec_picture_duplicate(&s->this_picture, pending);
            s->picture_structure = structure;
            h->field_picture = 1;
            std::memset(h->slice_table, 0xFF, size_t(s->macroblock_rows) * s->macroblock_pitch - 1);
        } else {
            if (pending) h264_finish_lone_field(h);
            drop_unfinished_picture(h);
            if (h->nal_unit_type != 5 && fill_frame_num_gap(h, frame_num) < 0) return -1;
            s->picture_structure = structure;
            h->field_picture = field;
            h->mbaff_frame = !field && h->active_sps.mb_aff;
            if (start_h264_picture(h) < 0) return -1;
            s->this_picture_ref->coded_fields = 0;
            s->this_picture_ref->reference_fields = 0;
            s->this_picture.coded_fields = s->this_picture.reference_fields = 0;
            // The whole macroblock grid is decoded and referenced, cropped or
            // not: the borders of a reference grow from the grid's edge.
            s->edge_x = 16 * columns;
            s->edge_y = 16 * rows;
        }
    } else if (structure != s->picture_structure) {
        log_message(session, LogLevel::Error, "a slice of a %s picture codes a %s\n",
                    structure_name(s->picture_structure), structure_name(structure));
        return -1;
    }
    CodecPicture *cur = s->this_picture_ref;
    if (!cur) return -1;

    h->frame_num = frame_num;
    cur->frame_num = h->frame_num;
    s->this_picture.frame_num = h->frame_num;
    h->mbaff_field_macroblock = 0;
    h->field_picture = field;
    h->mbaff_frame = !field && h->active_sps.mb_aff;
    h->mb_field_decoding_flag = field;
    s->picture_structure = structure;

    const int mb_count = columns * rows;
    const int pairs_shift = h->mbaff_frame || field ? 1 : 0;
    if ((int64_t)first_mb >= mb_count || ((int64_t)first_mb << pairs_shift) >= mb_count) {
        log_message(session, LogLevel::Error, "first macroblock %u lies outside the picture\n", first_mb);
        return -1;
    }
    // Field macroblock r of a field lies at row 2 r + bottom of the frame's tables.
    s->macroblock_x = s->slice_start_x = (int)(first_mb % columns);
    s->macroblock_y = s->slice_start_y = ((int)(first_mb / columns) << pairs_shift) + (structure == 2 ? 1 : 0);

    if (s->picture_structure == 3) {
        h->curr_pic_num = h->frame_num;
        h->max_pic_num = 1 << h->active_sps.log2_max_frame_num;
    } else {
        h->curr_pic_num = 2 * h->frame_num + 1;
        h->max_pic_num = 1 << (h->active_sps.log2_max_frame_num + 1);
    }

    const bool idr = h->nal_unit_type == 5;
    if (idr) (void)bitreader_read_ue(br);  // idr_pic_id

    h->delta_poc_bottom = 0;
    h->delta_poc[0] = h->delta_poc[1] = 0;
    if (h->active_sps.poc_type == 0) {
        h->poc_lsb = (int32_t)bitreader_read(br, h->active_sps.log2_max_poc_lsb);
        if (h->active_pps.pic_order_present && s->picture_structure == 3) h->delta_poc_bottom = bitreader_read_se(br);
    } else if (h->active_sps.poc_type == 1 && !h->active_sps.delta_pic_order_always_zero_flag) {
        h->delta_poc[0] = bitreader_read_se(br);
        if (h->active_pps.pic_order_present && s->picture_structure == 3) h->delta_poc[1] = bitreader_read_se(br);
    }
    compute_picture_order_count(h, idr);

    h->redundant_pic_count = h->active_pps.redundant_pic_cnt_present ? (int32_t)bitreader_read_ue(br) : 0;

    h->ref_count[0] = h->active_pps.ref_count[0];
    h->ref_count[1] = h->active_pps.ref_count[1];
    const bool inter = type == PictureType::Predicted || type == PictureType::SwitchingPredicted ||
                       type == PictureType::Bidirectional;
    const bool bidirectional = type == PictureType::Bidirectional;
    if (inter) {
        if (bidirectional) {
            h->direct_spatial_mv_pred = (int32_t)bitreader_read1(br);
        }
        if (bitreader_read1(br)) {  // num_ref_idx_active_override_flag
            h->ref_count[0] = (int32_t)std::min<uint32_t>(bitreader_read_ue(br), 1000) + 1;
            if (bidirectional) h->ref_count[1] = (int32_t)std::min<uint32_t>(bitreader_read_ue(br), 1000) + 1;
        }
        // A frame refers to at most 16 frames per list (fields to 32): the
        // per-index tables (weights, direct scaling, the field views of
        // MBAFF frames) are sized for that.
        const int most = s->picture_structure == 3 ? 16 : 32;
        if (h->ref_count[0] < 1 || h->ref_count[0] > most || h->ref_count[1] < 1 || h->ref_count[1] > most) {
            log_message(session, LogLevel::Error, "reference counts %d/%d are out of range (at most %d)\n",
                        h->ref_count[0], h->ref_count[1], most);
            h->ref_count[0] = h->ref_count[1] = 1;
            return -1;
        }
        h->list_count = bidirectional ? 2 : 1;
    } else {
        h->list_count = 0;
    }

    if (rebuild_lists) h264_build_default_reference_lists(h);
    if (h264_build_reference_lists(h) < 0) return -1;

    h->use_weight = h->use_weight_chroma = 0;
    if ((h->active_pps.weighted_pred && (type == PictureType::Predicted || type == PictureType::SwitchingPredicted)) ||
        (h->active_pps.weighted_bipred_idc == 1 && bidirectional)) {
        if (h264_parse_prediction_weights(h) < 0) return -1;
    } else if (h->active_pps.weighted_bipred_idc == 2 && bidirectional) {
        h264_compute_implicit_weights(h);
    }

    if (h->nal_ref_idc) read_reference_marking(h, idr);

    if (h->mbaff_frame) h264_build_field_reference_lists(h);

    h->cabac_init_idc = 0;
    if (type != PictureType::Intra && type != PictureType::SwitchingIntra && h->active_pps.cabac) {
        const uint32_t idc = bitreader_read_ue(br);
        if (idc > 2) {
            log_message(session, LogLevel::Error, "cabac_init_idc %u is out of range\n", idc);
            return -1;
        }
        h->cabac_init_idc = (int32_t)idc;
    }

    h->last_quantiser_delta = 0;
    const int32_t qp = h->active_pps.init_qp + bitreader_read_se(br);
    if (qp < 0 || qp > 51) {
        log_message(session, LogLevel::Error, "slice QP %d is out of range\n", qp);
        return -1;
    }
    s->quantiser = qp;
    h->chroma_quantiser[0] = h264_chroma_qp(qp, h->active_pps.chroma_qp_index_offset);
    h->chroma_quantiser[1] = h264_chroma_qp(qp, h->active_pps.second_chroma_qp_index_offset);
    s->chroma_quantiser = h->chroma_quantiser[0];

    if (type == PictureType::SwitchingPredicted) (void)bitreader_read1(br);  // sp_for_switch_flag
    if (type == PictureType::SwitchingPredicted || type == PictureType::SwitchingIntra)
        (void)bitreader_read_se(br);  // slice_qs_delta

    h->deblocking_filter = 1;
    h->slice_alpha_c0_offset = h->slice_beta_offset = 0;
    if (h->active_pps.deblocking_filter_parameters_present) {
        const uint32_t idc = bitreader_read_ue(br);
        if (idc > 2) {
            log_message(session, LogLevel::Error, "disable_deblocking_filter_idc %u is out of range\n", idc);
            return -1;
        }
        h->deblocking_filter = idc == 0 ? 1 : idc == 1 ? 0 : 2;
        if (h->deblocking_filter) {
            const int32_t alpha = bitreader_read_se(br), beta = bitreader_read_se(br);
            if (alpha < -6 || alpha > 6 || beta < -6 || beta > 6) {
                log_message(session, LogLevel::Error, "deblocking offsets %d/%d are out of range (-6 to 6)\n", alpha,
                            beta);
                return -1;
            }
            h->slice_alpha_c0_offset = 2 * alpha;
            h->slice_beta_offset = 2 * beta;
        }
    }
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "slice header runs past the end of its unit\n");
        return -1;
    }

    h->field_reference = h->nal_ref_idc != 0;
    h->slice_number++;
    // The slice table keeps the number's low byte and 0xFF marks a macroblock
    // not decoded: no slice may carry that byte, or the rows around the
    // picture would count as its neighbours.
    if ((h->slice_number & 0xFF) == 0xFF) h->slice_number++;
    // A field reads its references through field views, whose borders the
    // frame's replication does not give (nor, before the frame ends, its
    // first field's): blocks past the edges are always emulated.
    h->edge_emulation_width = (s->flags & CodecFlag::EmulatedEdges) || field ? 0 : 16;
    h->edge_emulation_height = (s->flags & CodecFlag::EmulatedEdges) || h->mbaff_frame || field ? 0 : 16;

    if (session && (session->debug_flags & DebugFlag::PictureInfo))
        log_message(session, LogLevel::Debug,
                    "slice %d %s first_mb %u type %c pps %u frame_num %d poc %d/%d refs %d/%d qp %d "
                    "deblock %d (%d/%d) weights %d%s\n",
                    h->slice_number, structure_name(s->picture_structure), first_mb, picture_type_letter(type), pps_id,
                    h->frame_num, cur->field_poc[0], cur->field_poc[1], h->ref_count[0], h->ref_count[1], qp,
                    h->deblocking_filter, h->slice_alpha_c0_offset / 2, h->slice_beta_offset / 2, h->use_weight,
                    h->use_weight_chroma ? " chroma" : "");

    if ((s->flags2 & CodecFlag2::Fast) && s->non_reference) {
        s->qpel_store_routines = s->dsp_kit.bilinear_quarter_store;
        s->qpel_blend_routines = s->dsp_kit.bilinear_quarter_blend;
    } else {
        s->qpel_store_routines = s->dsp_kit.h264_quarter_store;
        s->qpel_blend_routines = s->dsp_kit.h264_quarter_blend;
    }
    return 0;
}
