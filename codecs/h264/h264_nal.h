// H.264 network abstraction layer units as the parser, the start-code filter
// and the configuration-record code see them: finding start codes, walking
// start-code and length-prefixed units, removing emulation-prevention bytes,
// and reading the parameter sets and the slice header fields that picture
// order and stream values need.
#pragma once

#include <cstdint>

#include "codec/parser.h"
#include "util/common.h"

struct H264NalType {
    enum : int { Slice = 1, PartitionA = 2, Idr = 5, Sei = 6, Sps = 7, Pps = 8, Aud = 9 };
};

// Sample aspect ratios of aspect_ratio_idc 0 to 16 (Table E-1); 255 gives its own.
inline constexpr Ratio H264_SAMPLE_ASPECT[17] = {
    {0, 1},  {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};
inline constexpr int H264_EXTENDED_SAR = 255;

inline int h264_nal_type(uint8_t header) { return header & 0x1F; }
inline int h264_nal_ref_idc(uint8_t header) { return (header >> 5) & 3; }
inline bool h264_is_slice(int type) {
    return type == H264NalType::Slice || type == H264NalType::PartitionA || type == H264NalType::Idr;
}

// First 00 00 01 at or after p that lies wholly before end; end when none.
const uint8_t *h264_find_start_code(const uint8_t *p, const uint8_t *end);

// Whether the bytes begin with 00 00 01 or 00 00 00 01.
bool h264_starts_with_start_code(const uint8_t *data, int size);

// The unit's bytes without emulation-prevention bytes, at most limit of them;
// returns the count written.
int h264_unescape(const uint8_t *in, int size, uint8_t *out, int limit);

// Calls visit(unit, length) for every non-empty unit of a start-code buffer
// (the unit from its header byte). Zero bytes directly before a start code
// (the long form's leading zero, trailing padding) belong to no unit.
template <class Visit>
void h264_for_each_start_code_unit(const uint8_t *data, int size, Visit visit) {
    if (!data || size <= 0) return;
    const uint8_t *end = data + size;
    const uint8_t *code = h264_find_start_code(data, end);
    while (code < end) {
        const uint8_t *unit = code + 3;
        const uint8_t *next = h264_find_start_code(unit, end);
        const uint8_t *unit_end = next;
        while (unit_end > unit && unit_end[-1] == 0) unit_end--;
        if (unit_end > unit) visit(unit, int(unit_end - unit));
        code = next;
    }
}

// Calls visit(unit, length) for every unit of a buffer of big-endian lengths
// of length_size (1-4) bytes, each followed by its unit; empty units are
// skipped. Returns false, after the units before it, when a length runs past
// the end (or the bytes end inside a length).
template <class Visit>
bool h264_for_each_length_prefixed_unit(const uint8_t *data, int size, int length_size, Visit visit) {
    int pos = 0;
    while (pos < size) {
        if (size - pos < length_size) return false;
        uint32_t n = 0;
        for (int k = 0; k < length_size; k++) n = n << 8 | data[pos + k];
        pos += length_size;
        if (n > static_cast<uint32_t>(size - pos)) return false;
        if (n > 0) visit(data + pos, static_cast<int>(n));
        pos += static_cast<int>(n);
    }
    return true;
}

// Decoder configuration records (avcC): version 1, profile, compatibility,
// level, unit length size less one in the low 2 bits, then the sequence sets
// (count in the low 5 bits) and the picture sets (a full byte of count), each
// after a 16-bit length.
inline bool h264_is_config_record(const uint8_t *record, int size) { return record && size >= 7 && record[0] == 1; }
inline int h264_config_record_length_size(const uint8_t *record) { return (record[4] & 3) + 1; }

// Calls visit(unit, length) for every parameter set of a record, sequence
// sets first; empty ones are skipped. False, after the sets before the
// fault, when the record is not one or a count or length runs past its end.
template <class Visit>
bool h264_for_each_config_record_unit(const uint8_t *record, int size, Visit visit) {
    if (!h264_is_config_record(record, size)) return false;
    int pos = 5;
    for (int kind = 0; kind < 2; kind++) {
        if (pos >= size) return false;
        const int count = kind == 0 ? (record[pos] & 0x1F) : record[pos];
        pos++;
        for (int i = 0; i < count; i++) {
            if (size - pos < 2) return false;
            const int n = record[pos] << 8 | record[pos + 1];
            pos += 2;
            if (n > size - pos) return false;
            if (n > 0) visit(record + pos, n);
            pos += n;
        }
    }
    return true;
}

// The values of a sequence parameter set that this system uses.
struct H264Sps {
    int32_t valid;  // the set was read in full (up to the timing information)
    int32_t id;
    int32_t profile;
    int32_t constraint_flags;
    int32_t level;
    int32_t chroma_format;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int32_t separate_colour_planes;
    int32_t bit_depth;
    int32_t log2_max_frame_num;
    int32_t poc_type;
    int32_t log2_max_poc_lsb;
    int32_t delta_pic_order_always_zero;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t poc_cycle_length;
    int32_t offset_for_ref_frame[255];
    int32_t max_num_ref_frames;
    int32_t frame_mbs_only;
    int32_t width;  // after cropping; positive
    int32_t height;
    uint32_t tick;  // timing, 0 when absent
    uint32_t time_scale;
    int32_t reorder_depth;  // pictures that may wait for later ones; -1 unknown
    Ratio sample_aspect;    // shape of a sample from the usability information; 0:0 when not given
};

struct H264Pps {
    int32_t valid;
    int32_t sps_id;
    int32_t bottom_field_pic_order_in_frame_present;
    int32_t num_ref_idx_default[2];  // active references, not minus one
    int32_t weighted_pred;
    int32_t weighted_bipred_idc;
    int32_t redundant_pic_cnt_present;
};

// Reads a sequence parameter set unit (from its header byte). 0, or -1 when
// it reads past its end before the timing information or holds values out of
// range. A cut tail of the usability information after the timing is kept.
int h264_parse_sps(const uint8_t *unit, int size, H264Sps *sps);
// Reads a picture parameter set unit as far as the slice header needs it.
// Its id in *id; 0 or -1.
int h264_parse_pps(const uint8_t *unit, int size, H264Pps *pps, int *id);

// The parameter sets of a stream by their ids.
struct H264ParameterSets {
    H264Sps sps[32];
    H264Pps pps[256];
};

// Takes a unit when it is a sequence or picture parameter set that reads
// well; others are ignored.
void h264_parameter_sets_take(H264ParameterSets *sets, const uint8_t *unit, int size);

// Every parameter set of a decoder configuration record (avcC); false when
// the record is malformed (the sets before the fault are taken).
bool h264_parameter_sets_take_record(H264ParameterSets *sets, const uint8_t *record, int size);

// Slice header fields up to the picture order, and whether its reference
// marking resets the picture order (memory_management_control_operation 5).
struct H264SliceHeader {
    int32_t nal_type;
    int32_t nal_ref_idc;
    uint32_t first_mb;
    uint32_t slice_type;  // 0-4 (P B I SP SI)
    const H264Sps *sps;
    const H264Pps *pps;
    uint32_t frame_num;
    int32_t field_pic;
    int32_t bottom_field;
    uint32_t poc_lsb;
    int32_t delta_poc_bottom;
    int32_t delta_poc[2];
    int32_t resets_order;  // memory_management_control_operation 5 is present
};

// Reads the header of a slice unit (from its header byte) whose parameter
// sets are known. 0, or -1 when they are not or the header reads past its end.
int h264_parse_slice_header(const H264ParameterSets *sets, const uint8_t *unit, int size, H264SliceHeader *out);

// Picture order count (ITU-T H.264 8.2.1) across the slices of a stream, fed
// the first slice of each picture in decoding order.
struct H264PocState {
    int32_t prev_poc_msb;
    int32_t prev_poc_lsb;
    int64_t prev_frame_num_offset;
    uint32_t prev_frame_num;
    int32_t prev_reset;          // the previous picture reset the order (mmco 5)
    int32_t prev_ref_reset_top;  // for type 0: the reference picture that reset was not a bottom field
    int32_t prev_ref_top_poc;    // its top field order after the reset
};

// The picture's order count (the smaller of its fields' for a frame).
// *starts_sequence tells whether the order starts again at this picture (an
// IDR picture or one that resets the order); the picture's count is then
// relative to the new start.
int32_t h264_picture_order(H264PocState *state, const H264SliceHeader *slice, bool *starts_sequence);

// Where the search for access-unit boundaries (ITU-T H.264 7.4.1.2.4: an
// access unit delimiter, a parameter set, SEI, NAL types 14-18 or the first
// slice of the next picture after a slice of this one) stands between chunks.
struct H264FrameEndScan {
    // 0 looking for a start code, 1 the NAL header is next, 2 the first byte
    // of a slice header is next.
    int32_t phase;
    int32_t pending_start;   // where the pending unit's start code begins, relative to the next input
    int32_t pending_type;
    int32_t pending_header;  // its NAL header byte
    int32_t code_length;     // 3 or 4 bytes of start code
};

// Offset in buf of the start code that opens the next access unit (negative
// when it began in bytes held from earlier inputs), 0 for an empty input
// once a unit has started, or FRAME_END_NOT_FOUND. The assembler's
// recent_bytes (0xFFFFFFFF at first) and frame_started carry the scan too.
int h264_find_access_unit_end(H264FrameEndScan *scan, FrameAssembler *assembler, const uint8_t *buf, int size);

// Whether a profile's sequence parameter sets carry chroma_format_idc, the
// bit depths and the scaling matrices (the High profiles and their kin).
bool h264_profile_has_chroma_format(int profile_idc);

// The payload of a unit that follows its header byte at src (n bytes
// available): the bytes before a start code (00 00 00, 00 00 01 or 00 00 02)
// or n, and whether an emulation-prevention sequence (00 00 03) lies in them.
int h264_payload_extent(const uint8_t *src, int n, bool *escaped);
// Copies the first extent bytes of src to dst without the emulation-prevention
// bytes; the count written.
int h264_unescape_payload(const uint8_t *src, int extent, uint8_t *dst);
