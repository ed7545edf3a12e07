// Sequence and picture parameter sets of the H.264 decoder. Each set is read
// into a scratch record and stored over the one of its identifier only when
// every value lies in the range the standard allows, so a damaged or refused
// set sent again never disturbs the set the stream decodes with.
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/picture_pool.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_nal.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// 4x4 frame (zig-zag) scan: raster position of scan index i.
constexpr uint8_t ZIGZAG4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// Default scaling lists of ITU-T H.264 Tables 7-3 and 7-4, in scan order.
constexpr uint8_t DEFAULT4_INTRA[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr uint8_t DEFAULT4_INTER[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr uint8_t DEFAULT8_INTRA[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42,
};
constexpr uint8_t DEFAULT8_INTER[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35,
};

// Any n other than 16 selects the 8x8 tables. The source is in scan order and the output in raster
// order: for a 4x4 intra list, entry 3 (value 20) lands in out[8], the first column of the third
// row.
void default_list(uint8_t *out, int n, bool intra) {
    const uint8_t *src = n == 16 ? (intra ? DEFAULT4_INTRA : DEFAULT4_INTER) : (intra ? DEFAULT8_INTRA : DEFAULT8_INTER);
    const uint8_t *scan = n == 16 ? ZIGZAG4 : dsp_zigzag_direct;
    for (int i = 0; i < n; i++) out[scan[i]] = src[i];
}

// One scaling list of n entries into raster order.
void read_list(BitReader *br, uint8_t *out, int n, bool intra) {
    const uint8_t *scan = n == 16 ? ZIGZAG4 : dsp_zigzag_direct;
    // Both start at 8, so the first delta is relative to 8: a delta of 8 makes the first entry 16.
    int last = 8, next = 8;
    for (int i = 0; i < n; i++) {
        // Once next is 0, no more deltas are in the stream and the rest of the list repeats the
        // last value. After an entry of 16, a delta of -16 fills the remaining entries with 16.
        if (next) {
            const int32_t delta = bitreader_read_se(br);
            // delta_scale lies in -128..127; larger values only wrap the same way.
            next = int((uint32_t(last) + uint32_t(delta)) & 255);
        }
        // A first value of 0 (a delta of -8) is the signal for the default list, which replaces
        // the whole list; no further deltas follow.
        if (i == 0 && next == 0) {
            default_list(out, n, intra);
            return;
        }
        // last starts at 8 and takes only nonzero values, since a zero at the first entry has
        // already returned. Entries therefore lie in 1 to 255.
        const int value = next ? next : last;
        out[scan[i]] = uint8_t(value);
        last = value;
    }
}

// Reads ue(v) and checks it against max; false (the value logged) when above.
bool read_ue_max(H264DecoderState *h, const char *name, uint32_t max, uint32_t *out) {
    // The bits are consumed even when the value is refused, and *out is then left untouched, so
    // callers must give up on the set.
    const uint32_t v = bitreader_read_ue(&h->s.bit_reader);
    if (v > max) {
        log_message(h->s.session, LogLevel::Error, "%s %u out of range (at most %u)\n", name, v, max);
        return false;
    }
    *out = v;
    return true;
}

// Reads se(v) and checks it against min and max, both allowed; *out changes only on success.
bool read_se_range(H264DecoderState *h, const char *name, int32_t min, int32_t max, int32_t *out) {
    const int32_t v = bitreader_read_se(&h->s.bit_reader);
    if (v < min || v > max) {
        // The invalid-code marker is recognized only after the range check fails, so the ranges
        // passed in must leave it out.
        if (v == BITREADER_SE_INVALID)
            log_message(h->s.session, LogLevel::Error, "%s is not a valid code\n", name);
        else
            log_message(h->s.session, LogLevel::Error, "%s %d out of range (%d to %d)\n", name, v, min, max);
        return false;
    }
    *out = v;
    return true;
}

// HRD parameters are skipped; false when cpb_cnt_minus1 exceeds its bound of 31.
bool skip_hrd_parameters(H264DecoderState *h) {
    BitReader *br = &h->s.bit_reader;
    uint32_t cpb_count_minus1;
    if (!read_ue_max(h, "cpb_cnt_minus1", 31, &cpb_count_minus1)) return false;
    bitreader_skip(br, 8);  // bit_rate_scale, cpb_size_scale
    // The count is coded minus one, so a value of 0 still has one entry to step over. The values
    // are read only to bring the reader to the fields after them.
    for (uint32_t i = 0; i <= cpb_count_minus1; i++) {
        bitreader_read_ue(br);  // bit_rate_value_minus1
        bitreader_read_ue(br);  // cpb_size_value_minus1
        bitreader_skip(br, 1);  // cbr_flag
    }
    bitreader_skip(br, 20);  // four delay and length fields of 5 bits
    return true;
}

// The VUI; false when a value is out of its range (the set is refused).
bool read_vui(H264DecoderState *h, SequenceParameterSet *sps) {
    BitReader *br = &h->s.bit_reader;
    // Each optional group of the VUI follows its own presence flag. A group that is not used must
    // still be stepped over bit by bit, or the flags after it would be read from the wrong place.
    if (bitreader_read1(br)) {
        const int idc = int(bitreader_read(br, 8));
        if (idc == H264_EXTENDED_SAR) {
            sps->sample_aspect_ratio.num = int32_t(bitreader_read(br, 16));
            sps->sample_aspect_ratio.den = int32_t(bitreader_read(br, 16));
        } else if (idc < 17) {
            // The index is within the 17 entries of the table, as idc comes from 8 unsigned bits
            // and is below 17 here.
            sps->sample_aspect_ratio = H264_SAMPLE_ASPECT[idc];
        } else {
            // Reserved values: the rest of the VUI is of a later edition; keep what was read.
            log_message(h->s.session, LogLevel::Error, "aspect_ratio_idc %d is reserved; rest of the VUI ignored\n",
                        idc);
            // The set is still accepted. The fields not reached keep the zeros of the caller's
            // record, so timing and reordering depth count as not given.
            return true;
        }
    }
    if (bitreader_read1(br)) bitreader_skip(br, 1);  // overscan_appropriate_flag
    if (bitreader_read1(br)) {                      // video_signal_type_present_flag
        bitreader_skip(br, 4);                      // video_format, video_full_range_flag
        // Three codes of 8 bits: colour primaries, transfer characteristics and matrix
        // coefficients.
        if (bitreader_read1(br)) bitreader_skip(br, 24);
    }
    if (bitreader_read1(br)) {  // chroma_loc_info_present_flag
        bitreader_read_ue(br);
        bitreader_read_ue(br);
    }
    sps->timing_info_present_flag = int32_t(bitreader_read1(br));
    if (sps->timing_info_present_flag) {
        // The 32-bit values are joined from two 16-bit halves, high half first: halves of 1 and
        // 34464 give 65536 + 34464 = 100000.
        sps->num_units_in_tick = bitreader_read(br, 16) << 16;
        sps->num_units_in_tick |= bitreader_read(br, 16);
        sps->time_scale = bitreader_read(br, 16) << 16;
        sps->time_scale |= bitreader_read(br, 16);
        sps->fixed_frame_rate_flag = int32_t(bitreader_read1(br));
    }
    const int nal_hrd = int(bitreader_read1(br));
    if (nal_hrd && !skip_hrd_parameters(h)) return false;
    const int vcl_hrd = int(bitreader_read1(br));
    if (vcl_hrd && !skip_hrd_parameters(h)) return false;
    // This flag is in the stream only when at least one of the two HRD groups is, so reading it
    // unconditionally would shift everything after it.
    if (nal_hrd || vcl_hrd) bitreader_skip(br, 1);  // low_delay_hrd_flag
    bitreader_skip(br, 1);                          // pic_struct_present_flag
    // bitstream_restriction_flag is still 0 at this point, so the caller treats the reordering
    // depth as not stated.
    if (bitreader_overread(br)) return true;        // a cut VUI keeps what it had
    sps->bitstream_restriction_flag = int32_t(bitreader_read1(br));
    if (sps->bitstream_restriction_flag) {
        bitreader_skip(br, 1);  // motion_vectors_over_pic_boundaries_flag
        // Two size limits and two motion vector length limits, stepped over to reach the
        // reordering depth.
        for (int i = 0; i < 4; i++) bitreader_read_ue(br);
        const uint32_t reorder = bitreader_read_ue(br);
        bitreader_read_ue(br);  // max_dec_frame_buffering
        // The overread test comes before the value is used, since a depth read past the end means
        // nothing. Clearing the flag makes the depth count as not stated, without refusing the
        // set.
        if (bitreader_overread(br)) {
            sps->bitstream_restriction_flag = 0;
        } else if (reorder > 16) {
            log_message(h->s.session, LogLevel::Error, "num_reorder_frames %u out of range (at most 16)\n", reorder);
            // A depth out of range is dropped in the same way as a cut one; the rest of the set
            // stays usable.
            sps->bitstream_restriction_flag = 0;
        } else {
            sps->num_reorder_frames = int32_t(reorder);
        }
    }
    return true;
}

// Whether the decoder handles what the set describes; the reason is logged.
bool sps_supported(H264DecoderState *h, const SequenceParameterSet *sps) {
    CodecSession *session = h->s.session;
    switch (sps->profile_idc) {
        case 66: case 77: case 88: case 100: case 110: case 122: case 244: break;
        default:
            log_message(session, LogLevel::Error, "H.264 profile %d is not supported\n", sps->profile_idc);
            return false;
    }
    if (sps->chroma_format_idc != 1) {
        static const char *const names[4] = {"monochrome (4:0:0)", "4:2:0", "4:2:2", "4:4:4"};
        // The mask keeps the index inside the four names.
        log_message(session, LogLevel::Error, "H.264 %s chroma is not supported (only 4:2:0)\n",
                    names[sps->chroma_format_idc & 3]);
        return false;
    }
    if (sps->bit_depth_luma != 8 || sps->bit_depth_chroma != 8) {
        log_message(session, LogLevel::Error, "H.264 samples of %d/%d bits are not supported (only 8)\n",
                    sps->bit_depth_luma, sps->bit_depth_chroma);
        return false;
    }
    return true;
}

}  // namespace

// Reads the scaling lists of either kind of set into matrix4 and matrix8, six 4x4 lists and two
// 8x8 lists in raster order. The caller must fill both with flat values first, because some paths
// leave them as they are. For a picture set, sps is the set it names, and pps must already have
// transform_8x8_mode.
void h264_parse_scaling_matrices(H264DecoderState *h, SequenceParameterSet *sps, PictureParameterSet *pps, int is_sps,
                                 uint8_t matrix4[6][16], uint8_t matrix8[2][64]) {
    BitReader *br = &h->s.bit_reader;
    // A picture set falls back on the sequence set's lists only when that set sent some; otherwise
    // the default lists take their place.
    const bool from_sps = !is_sps && sps && sps->scaling_matrix_present;
    // With no lists sent, a picture set takes over those of its sequence set if there are any. In
    // the remaining cases the caller's flat values stand.
    if (!bitreader_read1(br)) {
        if (from_sps) {
            std::memcpy(matrix4, sps->scaling_matrix4, sizeof sps->scaling_matrix4);
            std::memcpy(matrix8, sps->scaling_matrix8, sizeof sps->scaling_matrix8);
        }
        return;
    }
    // Set for later picture sets, which look at it to decide whether there are lists to fall back
    // on.
    if (is_sps && sps) sps->scaling_matrix_present = 1;
    for (int i = 0; i < 6; i++) {
        // Lists 0 to 2 are for intra blocks and 3 to 5 for inter blocks, which decides the default
        // table used.
        const bool intra = i < 3;
        if (bitreader_read1(br)) {
            read_list(br, matrix4[i], 16, intra);
        } else if (i == 0 || i == 3) {
            // The first list of each group of three has no predecessor to copy, so it falls back
            // on the sequence set or on the default.
            if (from_sps)
                std::memcpy(matrix4[i], sps->scaling_matrix4[i], 16);
            else
                default_list(matrix4[i], 16, intra);
        } else {
            // A list not sent repeats the one before it in its group. If only list 0 is sent,
            // lists 1 and 2 become copies of it, while list 3 starts again from its own fallback.
            std::memcpy(matrix4[i], matrix4[i - 1], 16);
        }
    }
    // A sequence set has the 8x8 flags here in any case, a picture set only when it turns on the
    // 8x8 transform. Reading them without it would consume the bits of
    // second_chroma_qp_index_offset.
    if (is_sps || (pps && pps->transform_8x8_mode)) {
        for (int i = 0; i < 2; i++) {
            if (bitreader_read1(br))
                read_list(br, matrix8[i], 64, i == 0);
            else if (from_sps)
                std::memcpy(matrix8[i], sps->scaling_matrix8[i], 64);
            else
                default_list(matrix8[i], 64, i == 0);
        }
    }
}

// Parses the set at the session's bit reader, which must stand just after the NAL header. Returns
// 0 once the set is stored and -1 when it is refused, in which case the stored set of that id is
// unchanged. It may also raise the session's has_reordered_frames.
int h264_parse_sequence_parameter_set(H264DecoderState *h) {
    BitReader *br = &h->s.bit_reader;
    CodecSession *session = h->s.session;
    // Starts from zeros, so a field that the stream leaves out reads as 0 unless a default is set
    // below.
    SequenceParameterSet sps{};
    sps.profile_idc = int32_t(bitreader_read(br, 8));
    sps.constraint_flags = int32_t(bitreader_read(br, 8));
    sps.level_idc = int32_t(bitreader_read(br, 8));
    uint32_t id;
    // The bound also keeps id inside sequence_parameter_sets, which it indexes at the end.
    if (!read_ue_max(h, "seq_parameter_set_id", H264_MAX_SPS - 1, &id)) return -1;
    // Profiles that do not send these fields imply 4:2:0 and 8 bits, so the defaults must be in
    // place before sps_supported looks at them.
    sps.chroma_format_idc = 1;
    sps.bit_depth_luma = sps.bit_depth_chroma = 8;
    // 16 is the flat weight, which stays in force when the set sends no scaling lists. The entries
    // are single bytes, so memset can fill them.
    std::memset(sps.scaling_matrix4, 16, sizeof sps.scaling_matrix4);
    std::memset(sps.scaling_matrix8, 16, sizeof sps.scaling_matrix8);
    if (h264_profile_has_chroma_format(sps.profile_idc)) {
        uint32_t v;
        if (!read_ue_max(h, "chroma_format_idc", 3, &v)) return -1;
        sps.chroma_format_idc = int32_t(v);
        if (v == 3) bitreader_skip(br, 1);  // separate_colour_plane_flag
        // The bound is that of the standard, up to 14 bits. Depths of 9 to 14 are read without
        // complaint and then refused by sps_supported with a clearer message.
        if (!read_ue_max(h, "bit_depth_luma_minus8", 6, &v)) return -1;
        sps.bit_depth_luma = int32_t(v) + 8;
        if (!read_ue_max(h, "bit_depth_chroma_minus8", 6, &v)) return -1;
        sps.bit_depth_chroma = int32_t(v) + 8;
        sps.transform_bypass = int32_t(bitreader_read1(br));
        // Checked before the scaling lists because 4:4:4 sets carry six 8x8 lists and the parser
        // reads two; going on would misread everything after them.
        if (!sps_supported(h, &sps)) return -1;
        h264_parse_scaling_matrices(h, &sps, nullptr, 1, sps.scaling_matrix4, sps.scaling_matrix8);
    }
    uint32_t v;
    // The exponent is coded minus 4, so it lies in 4 to 16: a coded 4 gives 8, and frame_num then
    // wraps at 256.
    if (!read_ue_max(h, "log2_max_frame_num_minus4", 12, &v)) return -1;
    sps.log2_max_frame_num = int32_t(v) + 4;
    if (!read_ue_max(h, "pic_order_cnt_type", 2, &v)) return -1;
    sps.poc_type = int32_t(v);
    // Type 0 sends the width of the order count's low bits, type 1 a cycle of offsets, and type 2
    // nothing more.
    if (sps.poc_type == 0) {
        if (!read_ue_max(h, "log2_max_pic_order_cnt_lsb_minus4", 12, &v)) return -1;
        sps.log2_max_poc_lsb = int32_t(v) + 4;
    } else if (sps.poc_type == 1) {
        sps.delta_pic_order_always_zero_flag = int32_t(bitreader_read1(br));
        // The range leaves out only INT32_MIN, so the offsets can be negated without overflow.
        if (!read_se_range(h, "offset_for_non_ref_pic", -INT32_MAX, INT32_MAX, &sps.offset_for_non_ref_pic) ||
            !read_se_range(h, "offset_for_top_to_bottom_field", -INT32_MAX, INT32_MAX,
                           &sps.offset_for_top_to_bottom_field))
            return -1;
        if (!read_ue_max(h, "num_ref_frames_in_pic_order_cnt_cycle", 255, &v)) return -1;
        sps.poc_cycle_length = int32_t(v);
        for (int i = 0; i < sps.poc_cycle_length; i++) sps.offset_for_ref_frame[i] = int16_t(bitreader_read_se(br));
    }
    if (!read_ue_max(h, "max_num_ref_frames", 16, &v)) return -1;
    sps.ref_frame_count = int32_t(v);
    sps.gaps_in_frame_num_allowed_flag = int32_t(bitreader_read1(br));
    // The initializers run from left to right, so the width is read first, as the stream has it.
    const uint32_t width_minus1 = bitreader_read_ue(br), height_minus1 = bitreader_read_ue(br);
    // The bound is tested first so that the products fit an int: the largest width let through is
    // 0x7fffffe macroblocks, and 16 times that is 0x7fffffe0. Only then does
    // image_check_dimensions see the size in samples.
    if (width_minus1 >= 0x7fffffe || height_minus1 >= 0x7fffffe ||
        image_check_dimensions(session, 16 * int(width_minus1 + 1), 16 * int(height_minus1 + 1)) < 0) {
        log_message(session, LogLevel::Error, "picture of %u x %u macroblocks refused\n", width_minus1 + 1,
                    height_minus1 + 1);
        return -1;
    }
    sps.mb_width = int32_t(width_minus1 + 1);
    sps.mb_height = int32_t(height_minus1 + 1);
    sps.frame_mbs_only_flag = int32_t(bitreader_read1(br));
    // The flag is in the stream only when field coding is possible; with frame_mbs_only_flag set,
    // no bit may be consumed here.
    sps.mb_aff = sps.frame_mbs_only_flag ? 0 : int32_t(bitreader_read1(br));
    sps.direct_8x8_inference_flag = int32_t(bitreader_read1(br));
    sps.crop = int32_t(bitreader_read1(br));
    if (sps.crop) {
        const uint32_t left = bitreader_read_ue(br), right = bitreader_read_ue(br);
        const uint32_t top = bitreader_read_ue(br), bottom = bitreader_read_ue(br);
        // Crop units of 4:2:0: 2 columns, 2 rows of a frame (4 of a field pair).
        const int64_t unit_y = sps.frame_mbs_only_flag ? 2 : 4;
        const int64_t width = 16 * int64_t(sps.mb_width);
        // When fields are possible the coded height counts rows of macroblock pairs, hence the
        // doubling: 34 rows give 16 * 34 * 2 = 1088 lines, and a bottom crop of 2 units of 4 lines
        // leaves 1080.
        const int64_t height = 16 * int64_t(sps.mb_height) * (2 - sps.frame_mbs_only_flag);
        // The sums are taken in 64 bits, as two 32-bit offsets could wrap and pass the test.
        // Equality fails too, because at least one column and one row must remain.
        if (2 * (int64_t(left) + right) >= width || unit_y * (int64_t(top) + bottom) >= height) {
            log_message(session, LogLevel::Error,
                        "cropping %u/%u/%u/%u leaves nothing of a %lldx%lld picture; the picture is not cropped\n",
                        left, right, top, bottom, (long long)width, (long long)height);
            // The set is kept and the crop offsets stay 0, so the picture is used at its full
            // coded size.
            sps.crop = 0;
        } else {
            sps.crop_left = int32_t(left);
            sps.crop_right = int32_t(right);
            sps.crop_top = int32_t(top);
            sps.crop_bottom = int32_t(bottom);
        }
    }
    // Tested before the VUI on purpose: a set cut in its main fields is refused, while one cut
    // inside the VUI is kept.
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "sequence parameter set %u is cut short\n", id);
        return -1;
    }
    sps.vui_parameters_present_flag = int32_t(bitreader_read1(br));
    if (sps.vui_parameters_present_flag && !read_vui(h, &sps)) return -1;
    // This second check covers the profiles that skip the chroma fields and so did not pass
    // through the first one.
    if (!sps_supported(h, &sps)) return -1;

    if (session && (session->debug_flags & DebugFlag::PictureInfo))
        log_message(session, LogLevel::Debug,
                    "sps:%u profile:%d/%d poc:%d ref:%d %dx%d %s%s crop:%d/%d/%d/%d%s\n", id, sps.profile_idc,
                    sps.level_idc, sps.poc_type, sps.ref_frame_count, sps.mb_width, sps.mb_height,
                    sps.frame_mbs_only_flag ? "FRM" : (sps.mb_aff ? "MB-AFF" : "PIC-AFF"),
                    sps.direct_8x8_inference_flag ? " 8B8" : "", sps.crop_left, sps.crop_right, sps.crop_top,
                    sps.crop_bottom, sps.vui_parameters_present_flag ? " VUI" : "");

    // A stream that states no reordering depth is timed by its parser as if
    // every reference frame may wait; pictures wait as long here, or the
    // first would leave before their decoding times (a copy into MP4 keeps
    // those times).
    if (session && !(session->flags & CodecFlag::LowDelay) && !sps.bitstream_restriction_flag &&
        sps.profile_idc != 66 && sps.poc_type != 2 && session->has_reordered_frames < sps.ref_frame_count)
        session->has_reordered_frames = sps.ref_frame_count;

    // A reference to the table entry, so the allocation below is stored in the table itself.
    SequenceParameterSet *&slot = h->sequence_parameter_sets[id];
    if (!slot) {
        // Memory is allocated only for the first set of an id. A later one overwrites the same
        // record, so pointers to it stay valid but see the new values.
        slot = static_cast<SequenceParameterSet *>(memory_alloc_zeroed(sizeof(SequenceParameterSet)));
        if (!slot) {
            log_message(session, LogLevel::Error, "out of memory for sequence parameter set %u\n", id);
            return -1;
        }
    }
    *slot = sps;
    return 0;
}

// Parses the picture set at the session's bit reader; bit_length is the size of its payload
// without the stop bit. The sequence set it names must have been stored before. Returns 0 once the
// set is stored and -1 when it is refused, leaving the stored set of that id as it was.
int h264_parse_picture_parameter_set(H264DecoderState *h, int bit_length) {
    BitReader *br = &h->s.bit_reader;
    CodecSession *session = h->s.session;
    uint32_t id, sps_id, v;
    if (!read_ue_max(h, "pic_parameter_set_id", H264_MAX_PPS - 1, &id)) return -1;
    if (!read_ue_max(h, "seq_parameter_set_id", H264_MAX_SPS - 1, &sps_id)) return -1;
    // The sequence set is needed already at this point, because its scaling lists are the fallback
    // for lists this set does not send.
    const SequenceParameterSet *sps = h->sequence_parameter_sets[sps_id];
    if (!sps) {
        log_message(session, LogLevel::Error, "picture parameter set %u names sequence parameter set %u, never seen\n",
                    id, sps_id);
        return -1;
    }
    PictureParameterSet pps{};
    pps.sps_id = int32_t(sps_id);
    pps.cabac = int32_t(bitreader_read1(br));
    pps.pic_order_present = int32_t(bitreader_read1(br));
    if (!read_ue_max(h, "num_slice_groups_minus1", 7, &v)) return -1;
    pps.slice_group_count = int32_t(v) + 1;
    if (pps.slice_group_count > 1) {
        // The fields that describe the groups come next and are not read, so parsing cannot go on
        // past this point. The map type is read only for the message.
        pps.slice_group_map_type = int32_t(bitreader_read_ue(br));
        log_message(session, LogLevel::Error, "H.264 slice groups (%d, map type %d) are not supported\n",
                    pps.slice_group_count, pps.slice_group_map_type);
        return -1;
    }
    for (int list = 0; list < 2; list++) {
        if (!read_ue_max(h, list ? "num_ref_idx_l1_default_active_minus1" : "num_ref_idx_l0_default_active_minus1",
                         31, &v))
            return -1;
        // Coded minus one, so the counts lie in 1 to 32.
        pps.ref_count[list] = int32_t(v) + 1;
    }
    pps.weighted_pred = int32_t(bitreader_read1(br));
    pps.weighted_bipred_idc = int32_t(bitreader_read(br, 2));
    // Two bits can hold 0 to 3, so 3 is the one value refused here.
    if (pps.weighted_bipred_idc > 2) {
        log_message(session, LogLevel::Error, "weighted_bipred_idc %d out of range (at most 2)\n",
                    pps.weighted_bipred_idc);
        return -1;
    }
    int32_t s;
    // The bounds put init_qp in 0 to 51: a coded 2 gives 28 and -26 gives 0. The same holds for
    // init_qs below.
    if (!read_se_range(h, "pic_init_qp_minus26", -26, 25, &s)) return -1;
    pps.init_qp = s + 26;
    if (!read_se_range(h, "pic_init_qs_minus26", -26, 25, &s)) return -1;
    pps.init_qs = s + 26;
    if (!read_se_range(h, "chroma_qp_index_offset", -12, 12, &pps.chroma_qp_index_offset)) return -1;
    // Without the optional tail, the second chroma component uses the offset of the first.
    pps.second_chroma_qp_index_offset = pps.chroma_qp_index_offset;
    pps.deblocking_filter_parameters_present = int32_t(bitreader_read1(br));
    pps.constrained_intra_pred = int32_t(bitreader_read1(br));
    pps.redundant_pic_cnt_present = int32_t(bitreader_read1(br));
    // The flat values hold when neither this set nor its sequence set sends lists, a case in which
    // h264_parse_scaling_matrices writes nothing.
    std::memset(pps.scaling_matrix4, 16, sizeof pps.scaling_matrix4);
    std::memset(pps.scaling_matrix8, 16, sizeof pps.scaling_matrix8);
    // The mandatory fields are checked before the optional tail is considered, so a cut set is not
    // mistaken for one without a tail.
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "picture parameter set %u is cut short\n", id);
        return -1;
    }
    // The tail has no flag of its own; bits left before the stop bit are what shows it. With a
    // bit_length of 40, a position of 40 means no tail and 38 means there is one.
    if (bitreader_position(br) < bit_length) {
        // Must be set before the scaling lists are parsed, since it decides whether the 8x8 ones
        // are read.
        pps.transform_8x8_mode = int32_t(bitreader_read1(br));
        // The parser takes a pointer to a set it may change, so it gets a copy and the stored
        // sequence set stays constant.
        SequenceParameterSet sps_copy = *sps;
        h264_parse_scaling_matrices(h, &sps_copy, &pps, 0, pps.scaling_matrix4, pps.scaling_matrix8);
        if (!read_se_range(h, "second_chroma_qp_index_offset", -12, 12, &pps.second_chroma_qp_index_offset))
            return -1;
        if (bitreader_overread(br)) {
            log_message(session, LogLevel::Error, "picture parameter set %u is cut short\n", id);
            return -1;
        }
    } else if (sps->scaling_matrix_present) {
        // Without a tail the lists come from the sequence set, just as when a tail is there but
        // sends none.
        std::memcpy(pps.scaling_matrix4, sps->scaling_matrix4, sizeof pps.scaling_matrix4);
        std::memcpy(pps.scaling_matrix8, sps->scaling_matrix8, sizeof pps.scaling_matrix8);
    }
    if (session && (session->debug_flags & DebugFlag::PictureInfo))
        log_message(session, LogLevel::Debug,
                    "pps:%u sps:%u %s slice_groups:%d ref:%d/%d%s qp:%d/%d/%d/%d%s%s%s%s\n", id, sps_id,
                    pps.cabac ? "CABAC" : "CAVLC", pps.slice_group_count, pps.ref_count[0], pps.ref_count[1],
                    pps.weighted_pred ? " weighted" : "", pps.init_qp, pps.init_qs, pps.chroma_qp_index_offset,
                    pps.second_chroma_qp_index_offset, pps.deblocking_filter_parameters_present ? " LPAR" : "",
                    pps.constrained_intra_pred ? " CONSTR" : "", pps.redundant_pic_cnt_present ? " REDU" : "",
                    pps.transform_8x8_mode ? " 8x8DCT" : "");

    // As with sequence sets, the record of an id is allocated once and then overwritten in place.
    PictureParameterSet *&slot = h->picture_parameter_sets[id];
    if (!slot) {
        slot = static_cast<PictureParameterSet *>(memory_alloc_zeroed(sizeof(PictureParameterSet)));
        if (!slot) {
            log_message(session, LogLevel::Error, "out of memory for picture parameter set %u\n", id);
            return -1;
        }
    }
    *slot = pps;
    // No set has the id -1, so a comparison with the id just stored cannot match, even when a set
    // of the same id was replaced with other scaling lists.
    h->dequant_pps_id = -1;
    return 0;
}
