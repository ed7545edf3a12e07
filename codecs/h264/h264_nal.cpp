#include "codecs/h264/h264_nal.h"

#include <cstring>

#include "codec/bit_reader.h"

namespace {

// Parameter sets and slice headers are read from at most this many bytes of
// their unescaped payload; the fields taken lie well inside it.
constexpr int READ_LIMIT = 1024;

bool is_start_code(const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Whether any of the eight bytes at p is zero.
bool has_zero_byte(const uint8_t *p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

// A reader over the unescaped payload of a unit (after its header byte).
struct UnitReader {
    uint8_t clean[READ_LIMIT + 8];
    BitReader br;
    bool open(const uint8_t *unit, int size) {
        if (!unit || size < 1) return false;
        const int n = h264_unescape(unit + 1, size - 1, clean, READ_LIMIT);
        // The reader's look-ahead past the payload sees zeros.
        std::memset(clean + n, 0, 8);
        return bitreader_init(&br, clean, n) >= 0;
    }
};

void skip_hrd(BitReader *br) {
    const uint32_t count = bitreader_read_ue(br) + 1;
    if (count > 32) return;
    bitreader_skip(br, 8);
    for (uint32_t i = 0; i < count; i++) {
        bitreader_read_ue(br);
        bitreader_read_ue(br);
        bitreader_skip(br, 1);
    }
    bitreader_skip(br, 20);
}

// False for a delta outside the coded range (-128..127): the set is damaged.
bool skip_scaling_list(BitReader *br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) {
            const int32_t delta = bitreader_read_se(br);
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) & 255;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

bool high_profile(uint32_t profile) { return h264_profile_has_chroma_format(int(profile)); }

}  // namespace

bool h264_profile_has_chroma_format(int profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

namespace {

// A signed value in range, or false.
bool read_se_in(BitReader *br, int32_t limit, int32_t *out) {
    const int32_t v = bitreader_read_se(br);
    if (v == BITREADER_SE_INVALID || v < -limit || v > limit) return false;
    *out = v;
    return true;
}

// Skips pred_weight_table; false on values out of range.
bool skip_weights(BitReader *br, const H264Sps *sps, uint32_t slice_type, const int32_t refs[2]) {
    if (bitreader_read_ue(br) > 7) return false;  // luma denominator
    if (sps->chroma_format != 0 && bitreader_read_ue(br) > 7) return false;
    for (int list = 0; list < (slice_type == 1 ? 2 : 1); list++) {
        for (int i = 0; i < refs[list]; i++) {
            if (bitreader_read1(br)) {
                bitreader_read_se(br);
                bitreader_read_se(br);
            }
            if (sps->chroma_format != 0 && bitreader_read1(br))
                for (int k = 0; k < 4; k++) bitreader_read_se(br);
            if (bitreader_overread(br)) return false;
        }
    }
    return true;
}

}  // namespace

const uint8_t *h264_find_start_code(const uint8_t *p, const uint8_t *end) {
    if (!p || end - p < 3) return end;
    // Single bytes up to a word boundary.
    while ((reinterpret_cast<uintptr_t>(p) & 3) != 0 && end - p >= 3) {
        if (is_start_code(p)) return p;
        p++;
    }
    // Eight bytes at a time: a start code that begins among them puts a zero
    // byte there. The checks read up to p[9], so the loop keeps ten bytes in hand.
    while (end - p >= 10) {
        if (has_zero_byte(p)) {
            for (int k = 0; k < 8; k++)
                if (is_start_code(p + k)) return p + k;
        }
        p += 8;
    }
    for (; end - p >= 3; p++)
        if (is_start_code(p)) return p;
    return end;
}

bool h264_starts_with_start_code(const uint8_t *data, int size) {
    if (!data || size < 3) return false;
    if (is_start_code(data)) return true;
    return size >= 4 && data[0] == 0 && is_start_code(data + 1);
}

int h264_unescape(const uint8_t *in, int size, uint8_t *out, int limit) {
    int n = 0, zeros = 0;
    for (int i = 0; i < size && n < limit; i++) {
        // Eight bytes without a zero, after a non-zero byte, hold no escape.
        while (zeros == 0 && i + 8 <= size && n + 8 <= limit && !has_zero_byte(in + i)) {
            std::memcpy(out + n, in + i, 8);
            n += 8;
            i += 8;
        }
        if (i >= size || n >= limit) break;
        if (zeros >= 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        out[n++] = in[i];
    }
    return n;
}

int h264_parse_sps(const uint8_t *unit, int size, H264Sps *sps) {
    UnitReader r;
    if (!r.open(unit, size)) return -1;
    BitReader *br = &r.br;
    H264Sps s{};
    s.profile = static_cast<int32_t>(bitreader_read(br, 8));
    s.constraint_flags = static_cast<int32_t>(bitreader_read(br, 8));
    s.level = static_cast<int32_t>(bitreader_read(br, 8));
    const uint32_t id = bitreader_read_ue(br);
    if (id > 31) return -1;
    s.id = static_cast<int32_t>(id);
    s.chroma_format = 1;
    s.bit_depth = 8;
    if (high_profile(static_cast<uint32_t>(s.profile))) {
        const uint32_t chroma_format = bitreader_read_ue(br);
        if (chroma_format > 3) return -1;
        s.chroma_format = static_cast<int32_t>(chroma_format);
        if (chroma_format == 3) s.separate_colour_planes = static_cast<int32_t>(bitreader_read1(br));
        const uint32_t depth = bitreader_read_ue(br);
        if (depth > 6) return -1;
        s.bit_depth = static_cast<int32_t>(depth) + 8;
        bitreader_read_ue(br);  // chroma bit depth
        bitreader_skip(br, 1);
        if (bitreader_read1(br)) {
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8); i++)
                if (bitreader_read1(br) && !skip_scaling_list(br, i < 6 ? 16 : 64)) return -1;
        }
    }
    const uint32_t frame_num_bits = bitreader_read_ue(br);
    if (frame_num_bits > 12) return -1;
    s.log2_max_frame_num = static_cast<int32_t>(frame_num_bits) + 4;
    const uint32_t poc_type = bitreader_read_ue(br);
    s.poc_type = static_cast<int32_t>(poc_type);
    if (poc_type == 0) {
        const uint32_t lsb_bits = bitreader_read_ue(br);
        if (lsb_bits > 12) return -1;
        s.log2_max_poc_lsb = static_cast<int32_t>(lsb_bits) + 4;
    } else if (poc_type == 1) {
        s.delta_pic_order_always_zero = static_cast<int32_t>(bitreader_read1(br));
        if (!read_se_in(br, INT32_MAX, &s.offset_for_non_ref_pic) ||
            !read_se_in(br, INT32_MAX, &s.offset_for_top_to_bottom_field))
            return -1;
        const uint32_t cycle = bitreader_read_ue(br);
        if (cycle > 255) return -1;
        s.poc_cycle_length = static_cast<int32_t>(cycle);
        for (uint32_t i = 0; i < cycle; i++)
            if (!read_se_in(br, INT32_MAX, &s.offset_for_ref_frame[i])) return -1;
    } else if (poc_type != 2) {
        return -1;
    }
    const uint32_t refs = bitreader_read_ue(br);
    if (refs > 16) return -1;
    s.max_num_ref_frames = static_cast<int32_t>(refs);
    bitreader_skip(br, 1);
    const uint32_t width_mbs = bitreader_read_ue(br) + 1;
    const uint32_t height_units = bitreader_read_ue(br) + 1;
    if (width_mbs > 1024 || height_units > 1024) return -1;
    s.frame_mbs_only = static_cast<int32_t>(bitreader_read1(br));
    if (!s.frame_mbs_only) bitreader_skip(br, 1);
    bitreader_skip(br, 1);
    uint32_t crop[4] = {0, 0, 0, 0};
    if (bitreader_read1(br))
        for (uint32_t &c : crop) c = bitreader_read_ue(br);
    s.reorder_depth = -1;
    bool vui_core_read = false;
    if (bitreader_read1(br)) {
        // Video usability information, as far as the timing.
        if (bitreader_read1(br)) {
            const uint32_t idc = bitreader_read(br, 8);
            if (idc == H264_EXTENDED_SAR) {
                const int32_t num = int32_t(bitreader_read(br, 16));
                s.sample_aspect = Ratio{num, int32_t(bitreader_read(br, 16))};
            } else if (idc < 17) {
                s.sample_aspect = H264_SAMPLE_ASPECT[idc];
            }
        }
        if (bitreader_read1(br)) bitreader_skip(br, 1);
        if (bitreader_read1(br)) {
            bitreader_skip(br, 4);
            if (bitreader_read1(br)) bitreader_skip(br, 24);
        }
        if (bitreader_read1(br)) {
            bitreader_read_ue(br);
            bitreader_read_ue(br);
        }
        if (bitreader_read1(br)) {
            s.tick = bitreader_read(br, 32);
            s.time_scale = bitreader_read(br, 32);
            bitreader_skip(br, 1);
        }
        if (bitreader_overread(br)) return -1;
        vui_core_read = true;
        bool hrd = false;
        for (int k = 0; k < 2; k++) {
            if (bitreader_read1(br)) {
                skip_hrd(br);
                hrd = true;
            }
        }
        if (hrd) bitreader_skip(br, 1);
        bitreader_skip(br, 1);  // picture structure present
        if (bitreader_read1(br)) {
            bitreader_skip(br, 1);
            for (int k = 0; k < 4; k++) bitreader_read_ue(br);
            const uint32_t reorder = bitreader_read_ue(br);
            if (!bitreader_overread(br) && reorder <= 16) s.reorder_depth = static_cast<int32_t>(reorder);
        }
    }
    // The tail of the usability information (buffering, restrictions) may
    // be cut short without taking the rest with it.
    if (bitreader_overread(br) && !vui_core_read) return -1;

    const uint32_t sub_width = s.chroma_format == 1 || s.chroma_format == 2 ? 2 : 1;
    const uint32_t sub_height = s.chroma_format == 1 ? 2 : 1;
    const uint32_t crop_x = s.chroma_format == 0 ? 1 : sub_width;
    const uint32_t crop_y = (s.chroma_format == 0 ? 1 : sub_height) * (2 - s.frame_mbs_only);
    const int64_t coded_width = int64_t{width_mbs} * 16;
    const int64_t coded_height = int64_t{height_units} * 16 * (2 - s.frame_mbs_only);
    const int64_t width = coded_width - int64_t{crop_x} * (int64_t{crop[0]} + crop[1]);
    const int64_t height = coded_height - int64_t{crop_y} * (int64_t{crop[2]} + crop[3]);
    if (width <= 0 || height <= 0) return -1;
    s.width = static_cast<int32_t>(width);
    s.height = static_cast<int32_t>(height);
    s.valid = 1;
    *sps = s;
    return 0;
}

int h264_parse_pps(const uint8_t *unit, int size, H264Pps *pps, int *id) {
    UnitReader r;
    if (!r.open(unit, size)) return -1;
    BitReader *br = &r.br;
    H264Pps p{};
    const uint32_t pps_id = bitreader_read_ue(br);
    const uint32_t sps_id = bitreader_read_ue(br);
    if (pps_id > 255 || sps_id > 31) return -1;
    p.sps_id = static_cast<int32_t>(sps_id);
    bitreader_skip(br, 1);  // entropy coding
    p.bottom_field_pic_order_in_frame_present = static_cast<int32_t>(bitreader_read1(br));
    const uint32_t groups = bitreader_read_ue(br) + 1;
    if (groups > 8) return -1;
    if (groups > 1) {
        const uint32_t map_type = bitreader_read_ue(br);
        if (map_type == 0) {
            for (uint32_t g = 0; g < groups; g++) bitreader_read_ue(br);
        } else if (map_type == 2) {
            for (uint32_t g = 0; g + 1 < groups; g++) {
                bitreader_read_ue(br);
                bitreader_read_ue(br);
            }
        } else if (map_type >= 3 && map_type <= 5) {
            bitreader_skip(br, 1);
            bitreader_read_ue(br);
        } else if (map_type == 6) {
            const uint32_t units = bitreader_read_ue(br) + 1;
            int bits = 0;
            while ((1u << bits) < groups) bits++;
            if (units > (1u << 20)) return -1;
            bitreader_skip(br, int64_t{units} * bits);
        } else if (map_type != 1) {
            return -1;
        }
    }
    for (int list = 0; list < 2; list++) {
        const uint32_t refs = bitreader_read_ue(br) + 1;
        if (refs > 32) return -1;
        p.num_ref_idx_default[list] = static_cast<int32_t>(refs);
    }
    p.weighted_pred = static_cast<int32_t>(bitreader_read1(br));
    p.weighted_bipred_idc = static_cast<int32_t>(bitreader_read(br, 2));
    bitreader_read_se(br);  // initial quantisers, chroma offset
    bitreader_read_se(br);
    bitreader_read_se(br);
    bitreader_skip(br, 2);  // deblocking control, constrained intra
    p.redundant_pic_cnt_present = static_cast<int32_t>(bitreader_read1(br));
    if (bitreader_overread(br)) return -1;
    p.valid = 1;
    *pps = p;
    *id = static_cast<int>(pps_id);
    return 0;
}

void h264_parameter_sets_take(H264ParameterSets *sets, const uint8_t *unit, int size) {
    if (!unit || size < 1) return;
    const int type = h264_nal_type(unit[0]);
    if (type == H264NalType::Sps) {
        H264Sps sps;
        if (h264_parse_sps(unit, size, &sps) == 0) sets->sps[sps.id] = sps;
    } else if (type == H264NalType::Pps) {
        H264Pps pps;
        int id = 0;
        if (h264_parse_pps(unit, size, &pps, &id) == 0) sets->pps[id] = pps;
    }
}

bool h264_parameter_sets_take_record(H264ParameterSets *sets, const uint8_t *record, int size) {
    return h264_for_each_config_record_unit(
        record, size, [&](const uint8_t *unit, int length) { h264_parameter_sets_take(sets, unit, length); });
}

int h264_parse_slice_header(const H264ParameterSets *sets, const uint8_t *unit, int size, H264SliceHeader *out) {
    UnitReader r;
    if (!r.open(unit, size)) return -1;
    BitReader *br = &r.br;
    H264SliceHeader h{};
    h.nal_type = h264_nal_type(unit[0]);
    h.nal_ref_idc = h264_nal_ref_idc(unit[0]);
    h.first_mb = bitreader_read_ue(br);
    const uint32_t slice_type = bitreader_read_ue(br);
    if (slice_type > 9) return -1;
    h.slice_type = slice_type % 5;
    const uint32_t pps_id = bitreader_read_ue(br);
    if (pps_id > 255 || !sets->pps[pps_id].valid) return -1;
    const H264Pps *pps = &sets->pps[pps_id];
    const H264Sps *sps = &sets->sps[pps->sps_id];
    if (!sps->valid) return -1;
    h.pps = pps;
    h.sps = sps;
    if (sps->separate_colour_planes) bitreader_skip(br, 2);  // colour plane
    h.frame_num = bitreader_read(br, sps->log2_max_frame_num);
    if (!sps->frame_mbs_only) {
        h.field_pic = static_cast<int32_t>(bitreader_read1(br));
        if (h.field_pic) h.bottom_field = static_cast<int32_t>(bitreader_read1(br));
    }
    if (h.nal_type == H264NalType::Idr) bitreader_read_ue(br);  // idr_pic_id
    if (sps->poc_type == 0) {
        h.poc_lsb = bitreader_read(br, sps->log2_max_poc_lsb);
        if (pps->bottom_field_pic_order_in_frame_present && !h.field_pic &&
            !read_se_in(br, INT32_MAX, &h.delta_poc_bottom))
            return -1;
    } else if (sps->poc_type == 1 && !sps->delta_pic_order_always_zero) {
        if (!read_se_in(br, INT32_MAX, &h.delta_poc[0])) return -1;
        if (pps->bottom_field_pic_order_in_frame_present && !h.field_pic && !read_se_in(br, INT32_MAX, &h.delta_poc[1]))
            return -1;
    }
    if (bitreader_overread(br)) return -1;

    // On to the reference marking, for a reset of the picture order. A
    // header that cannot be followed that far is taken without a reset.
    *out = h;
    if (h.nal_ref_idc == 0 || h.nal_type == H264NalType::Idr) return 0;
    if (pps->redundant_pic_cnt_present) bitreader_read_ue(br);
    if (h.slice_type == 1) bitreader_skip(br, 1);  // direct prediction
    int32_t refs[2] = {pps->num_ref_idx_default[0], pps->num_ref_idx_default[1]};
    const bool intra = h.slice_type == 2 || h.slice_type == 4;
    if (!intra && bitreader_read1(br)) {
        const uint32_t limit = h.field_pic ? 32 : 16;
        refs[0] = static_cast<int32_t>(bitreader_read_ue(br) + 1);
        if (h.slice_type == 1) refs[1] = static_cast<int32_t>(bitreader_read_ue(br) + 1);
        if (uint32_t(refs[0]) > limit || uint32_t(refs[1]) > limit || refs[0] < 1 || refs[1] < 1) return 0;
    }
    // Reference list modifications, one list for P and SP, two for B.
    for (int list = 0; list < (intra ? 0 : h.slice_type == 1 ? 2 : 1); list++) {
        if (!bitreader_read1(br)) continue;
        for (int k = 0;; k++) {
            const uint32_t op = bitreader_read_ue(br);
            if (op == 3) break;
            if (op > 5 || k > 64 || bitreader_overread(br)) return 0;
            bitreader_read_ue(br);
        }
    }
    const bool weighted = ((h.slice_type == 0 || h.slice_type == 3) && pps->weighted_pred) ||
                          (h.slice_type == 1 && pps->weighted_bipred_idc == 1);
    if (weighted && !skip_weights(br, sps, h.slice_type, refs)) return 0;
    if (!bitreader_read1(br)) return 0;  // sliding window marking
    for (int k = 0; k < 66; k++) {
        const uint32_t op = bitreader_read_ue(br);
        if (op == 0 || op > 6 || bitreader_overread(br)) break;
        if (op == 5) {
            out->resets_order = 1;
            break;
        }
        if (op == 1 || op == 3) bitreader_read_ue(br);
        if (op == 2) bitreader_read_ue(br);
        if (op == 3 || op == 6) bitreader_read_ue(br);
        if (op == 4) bitreader_read_ue(br);
    }
    return 0;
}

int32_t h264_picture_order(H264PocState *state, const H264SliceHeader *slice, bool *starts_sequence) {
    const H264Sps *sps = slice->sps;
    const bool idr = slice->nal_type == H264NalType::Idr;
    const bool reference = slice->nal_ref_idc != 0;
    int64_t top = 0, bottom = 0;
    if (sps->poc_type == 0) {
        int64_t prev_msb = state->prev_poc_msb, prev_lsb = state->prev_poc_lsb;
        if (idr) {
            prev_msb = 0;
            prev_lsb = 0;
        }
        const int64_t max_lsb = int64_t{1} << sps->log2_max_poc_lsb;
        const int64_t lsb = slice->poc_lsb;
        int64_t msb = prev_msb;
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
            msb = prev_msb + max_lsb;
        else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
            msb = prev_msb - max_lsb;
        top = msb + lsb;
        bottom = slice->field_pic ? top : top + slice->delta_poc_bottom;
        if (reference) {
            state->prev_poc_msb = static_cast<int32_t>(msb);
            state->prev_poc_lsb = static_cast<int32_t>(lsb);
        }
    } else {
        const int64_t max_frame_num = int64_t{1} << sps->log2_max_frame_num;
        int64_t prev_offset = state->prev_reset ? 0 : state->prev_frame_num_offset;
        int64_t offset = 0;
        if (!idr) offset = state->prev_frame_num > slice->frame_num ? prev_offset + max_frame_num : prev_offset;
        int64_t expected = 0;
        if (sps->poc_type == 1) {
            int64_t absolute = sps->poc_cycle_length != 0 ? offset + slice->frame_num : 0;
            if (!reference && absolute > 0) absolute--;
            if (absolute > 0) {
                // Wrapping arithmetic: the counts of a long or hostile stream may overflow.
                uint64_t cycle_delta = 0;
                for (int i = 0; i < sps->poc_cycle_length; i++)
                    cycle_delta += uint64_t(int64_t{sps->offset_for_ref_frame[i]});
                const uint64_t cycles = uint64_t(absolute - 1) / uint64_t(sps->poc_cycle_length);
                const int64_t in_cycle = (absolute - 1) % sps->poc_cycle_length;
                uint64_t sum = cycles * cycle_delta;
                for (int64_t i = 0; i <= in_cycle; i++) sum += uint64_t(int64_t{sps->offset_for_ref_frame[i]});
                expected = static_cast<int32_t>(sum);  // order counts are 32-bit values
            }
            if (!reference) expected += sps->offset_for_non_ref_pic;
            top = expected + slice->delta_poc[0];
            if (!slice->field_pic)
                bottom = top + sps->offset_for_top_to_bottom_field + slice->delta_poc[1];
            else
                bottom = expected + sps->offset_for_top_to_bottom_field + slice->delta_poc[0];
        } else {
            expected = idr ? 0 : 2 * (offset + slice->frame_num) - (reference ? 0 : 1);
            top = bottom = expected;
        }
        state->prev_frame_num_offset = offset;
        state->prev_frame_num = slice->resets_order ? 0 : slice->frame_num;
    }
    int64_t order = !slice->field_pic ? (top < bottom ? top : bottom) : slice->bottom_field ? bottom : top;
    state->prev_reset = slice->resets_order;
    *starts_sequence = idr || slice->resets_order;
    if (slice->resets_order) {
        // The picture's fields count from the smaller of them from now on.
        if (sps->poc_type == 0 && reference) {
            state->prev_poc_msb = 0;
            state->prev_poc_lsb = slice->field_pic && slice->bottom_field ? 0 : static_cast<int32_t>(top - order);
        }
        order = 0;
    }
    return static_cast<int32_t>(order);
}

namespace {

// Types that open a new access unit once the current one has a slice.
bool opens_access_unit(int type) {
    return type == H264NalType::Aud || type == H264NalType::Sps || type == H264NalType::Pps ||
           type == H264NalType::Sei || (type >= 14 && type <= 18);
}

// One byte of the frame-end scan at position i of the input (negative for
// bytes held from earlier inputs). True when the unit whose start code
// begins at scan->pending_start opens the next access unit.
bool scan_byte(H264FrameEndScan *p, FrameAssembler *a, uint32_t *state, uint8_t byte, int i) {
    *state = *state << 8 | byte;
    if (p->phase == 0) {
        if ((*state & 0xFFFFFF) == 1) {
            p->phase = 1;
            p->code_length = *state == 1 ? 4 : 3;
            p->pending_start = i - p->code_length + 1;
        }
        return false;
    }
    const bool header = p->phase == 1;
    if (header) {
        p->pending_header = byte;
        p->pending_type = byte & 0x1F;
        if (h264_is_slice(p->pending_type)) {
            p->phase = 2;
            return false;
        }
    }
    // The unit's type (and, for a slice, whether it starts a picture:
    // first_mb_in_slice 0) is known: a boundary when the current unit already has a slice.
    const bool boundary = header ? opens_access_unit(p->pending_type) : (byte & 0x80) != 0;
    p->phase = 0;
    if (a->frame_started && boundary) return true;
    if (h264_is_slice(p->pending_type)) a->frame_started = 1;
    return false;
}

}  // namespace

int h264_find_access_unit_end(H264FrameEndScan *p, FrameAssembler *a, const uint8_t *buf, int size) {
    // End of data ends a started unit.
    if (size <= 0) return a->frame_started ? 0 : FRAME_END_NOT_FOUND;
    uint32_t state = a->recent_bytes;
    for (int i = 0; i < size; i++) {
        if (p->phase == 0 && i >= 4) {
            // Between units only a 1 after two zeros matters: a byte other
            // than 0 rules out itself and the two positions after it.
            int j = i;
            while (j < size) {
                const uint8_t b = buf[j];
                if (b == 0) {
                    j++;
                } else if (b == 1 && buf[j - 1] == 0 && buf[j - 2] == 0) {
                    break;
                } else {
                    j += 3;
                }
            }
            // Resume four bytes before the code's 1 (its first zero, when the
            // code has four bytes), or at the end, as if every byte was read.
            const int resume = j < size ? j - 3 : size;
            if (resume > i) {
                i = resume;
                state = uint32_t(buf[i - 4]) << 24 | uint32_t(buf[i - 3]) << 16 | uint32_t(buf[i - 2]) << 8 | buf[i - 1];
                if (i == size) break;
            }
        }
        if (!scan_byte(p, a, &state, buf[i], i)) continue;
        // The next access unit starts at the start code, which may lie in
        // bytes held from earlier inputs. The caller hands in the input again
        // from max(start, 0): the scan restarts there as if it had just
        // read the held bytes of that unit.
        const int start = p->pending_start;
        const int header_at = start + p->code_length;
        uint8_t held[6];
        int count = 0;
        for (int k = start; k < 0; k++)
            held[count++] = k < header_at - 1 ? 0 : k == header_at - 1 ? 1 : uint8_t(p->pending_header);
        a->frame_started = 0;
        p->phase = 0;
        uint32_t fresh = 0xFFFFFFFF;
        for (int k = 0; k < count; k++) scan_byte(p, a, &fresh, held[k], start + k);
        a->recent_bytes = fresh;
        return start;
    }
    a->recent_bytes = state;
    if (p->phase != 0) p->pending_start -= size;
    return FRAME_END_NOT_FOUND;
}

int h264_payload_extent(const uint8_t *src, int n, bool *escaped) {
    *escaped = false;
    // Two bytes a step: any zero pair has a zero at an odd or even index the
    // step lands on; step back one when the byte before it is zero too.
    int i = 0;
    while (i + 1 < n) {
        // Eight bytes without a zero hold no pair; neither does the step onto them.
        if (i + 8 <= n && !has_zero_byte(src + i)) {
            i += 8;
            continue;
        }
        if (src[i]) {
            i += 2;
            continue;
        }
        if (i > 0 && src[i - 1] == 0) i--;
        if (i + 2 < n && src[i + 1] == 0 && src[i + 2] <= 3) {
            if (src[i + 2] != 3) return i;
            *escaped = true;
            break;
        }
        i += 2;
    }
    if (!*escaped) return n;
    // From the first escape on, byte by byte: escapes inside, a start code ends.
    for (i += 3; i + 2 < n; i++) {
        while (i + 11 <= n && !has_zero_byte(src + i)) i += 8;
        if (src[i] == 0 && src[i + 1] == 0 && src[i + 2] <= 3) {
            if (src[i + 2] != 3) return i;
            i += 2;
        }
    }
    return n;
}

int h264_unescape_payload(const uint8_t *src, int extent, uint8_t *dst) {
    int written = 0;
    for (int s = 0; s < extent;) {
        if (s + 2 < extent && src[s] == 0 && src[s + 1] == 0 && src[s + 2] == 3) {
            dst[written++] = 0;
            dst[written++] = 0;
            s += 3;
        } else {
            dst[written++] = src[s++];
        }
    }
    return written;
}
