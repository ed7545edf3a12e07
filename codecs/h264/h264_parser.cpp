// The H.264 parser: cuts an Annex B byte stream into access units (ITU-T
// H.264 7.4.1.2.3: a unit ends before an access unit delimiter, a sequence or
// picture parameter set, SEI, NAL types 14-18, or the first slice of the next
// picture), takes the picture size, rate and layout from the sequence
// parameter set, marks IDR pictures as key frames and tells from the picture
// order count how long each picture waits between its decoding and its
// presentation. Streams already cut into length-prefixed units (an avcC
// configuration) pass through unchanged, read the same way. The split routine
// gives the in-band parameter sets in front of the first picture.
#include <algorithm>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_nal.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

constexpr int NAL_IDR = H264NalType::Idr, NAL_SPS = H264NalType::Sps, NAL_PPS = H264NalType::Pps;

bool is_slice(int type) { return h264_is_slice(type); }

// Presentation from the picture order: within a run of pictures whose order
// starts at an IDR picture (or a reset), a picture's display position is its
// order count over the count step; it is shown that many frames after the
// run's first decoding time, plus the stream's reorder depth.
struct PresentationOrder {
    H264PocState poc;
    int32_t started;
    int32_t base;     // order count of the run's first picture
    int32_t decoded;  // pictures of the run decoded before this one
    int32_t step;     // order count per frame: 2 until the distances seen tell otherwise
    int32_t distance_divisor;  // greatest common divisor of the distances seen, over all runs
    int32_t distances_seen;    // ... and how many went into it (counted up to 3)
    int32_t first_distance;
    int32_t delay;    // frames of reordering; -1 until the first picture
};

// A field and the frame number it carries, to find its second field.
struct FieldMark {
    int32_t parity;  // 0 none, 1 top, 2 bottom
    uint32_t frame_num;
};

struct H264ParserState {
    FrameAssembler assembler;  // first, for parser_close_assembler
    H264FrameEndScan scan;       // where the access-unit boundary search stands between calls
    int32_t configuration_read;  // the parameter sets of an avcC record were taken
    PresentationOrder order;
    H264ParameterSets sets;
    // Field pictures leave as frames: a first field waits here for its
    // second (the bytes of both go out as one frame).
    uint8_t *held;
    int32_t held_size, held_capacity;
    int32_t held_returned;  // the held bytes went out with the last frame
    FieldMark held_field;   // what the held bytes are
    FieldMark open_field;   // a first field that went out without its second (behind a lone field)
    FieldMark last_field;   // the access unit just read
    int32_t last_idr;       // ... and whether it is an IDR picture
    int32_t last_starts;    // pictures begun in the access unit just read (both fields of a stored pair: 2)
    int32_t rate_from_sps;  // a sequence parameter set gave the frame rate
    int32_t rate_halved;    // the container's rate, one of fields, was made one of frames
    int32_t held_picture_type, held_delay;
};

bool pairs_with(const FieldMark &first, const FieldMark &second, int nal_type) {
    return first.parity && second.parity && first.parity != second.parity && first.frame_num == second.frame_num &&
           nal_type != NAL_IDR;
}

// Takes the picture size, layout, aspect and frame rate of a sequence
// parameter set; true when it gave the rate.
bool apply_sps(CodecSession *session, const H264Sps &sps) {
    codec_session_set_dimensions(session, sps.width, sps.height);
    bool rate = false;
    if (sps.tick > 0 && sps.time_scale > 0) {
        // Two ticks make a frame.
        int num = 0, den = 0;
        ratio_reduce(&num, &den, int64_t{sps.tick} * 2, sps.time_scale, 1 << 30);
        if (num > 0 && den > 0) {
            session->time_base = Ratio{num, den};
            rate = true;
        }
    }
    // Reordering decides how decoding times are made from presentation
    // times. Without a stated depth, the one the presentation delays assume
    // (every reference frame may wait): a smaller one would take decoding
    // times from presentation times that wait longer.
    if (sps.reorder_depth >= 0)
        session->has_reordered_frames = sps.reorder_depth;
    else if (sps.profile == 66 || sps.poc_type == 2)
        session->has_reordered_frames = 0;
    else
        session->has_reordered_frames = sps.max_num_ref_frames;
    // The container's aspect, when it gives one, stands.
    if ((session->pixel_aspect.num <= 0 || session->pixel_aspect.den <= 0) && sps.sample_aspect.num > 0 &&
        sps.sample_aspect.den > 0)
        ratio_reduce(&session->pixel_aspect.num, &session->pixel_aspect.den, sps.sample_aspect.num,
                     sps.sample_aspect.den, 0xFFFF);
    if (session->pixel_layout == PixelLayout::None && sps.bit_depth == 8) {
        session->pixel_layout = sps.chroma_format == 0   ? PixelLayout::Gray8
                                : sps.chroma_format == 2 ? PixelLayout::Planar422
                                : sps.chroma_format == 3 ? PixelLayout::Planar444
                                                         : PixelLayout::Planar420;
    }
    return rate;
}

// Parameter sets are kept for the slice headers; a sequence set also gives
// the stream values when session is not null. A set that does not read well
// changes nothing.
void take_parameter_set(H264ParserState *p, CodecSession *session, const uint8_t *unit, int size) {
    if (h264_nal_type(unit[0]) == NAL_SPS && session) {
        H264Sps sps;
        if (h264_parse_sps(unit, size, &sps) < 0) return;
        p->sets.sps[sps.id] = sps;
        if (apply_sps(session, sps)) p->rate_from_sps = 1;
    } else {
        h264_parameter_sets_take(&p->sets, unit, size);
    }
}

int greatest_common_divisor(int32_t a, int32_t b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The frames from the picture's decoding to its presentation, from its order
// count; -1 when that is not known.
int presentation_delay(PresentationOrder *o, const H264SliceHeader &slice, bool counted = true) {
    bool starts = false;
    const int32_t poc = h264_picture_order(&o->poc, &slice, &starts);
    // A second field follows its frame's first field, which was counted.
    if (!counted) return -1;
    const H264Sps &sps = *slice.sps;
    if (o->delay < 0) {
        o->delay = sps.reorder_depth >= 0 ? sps.reorder_depth : sps.poc_type == 2 ? 0 : sps.max_num_ref_frames;
        o->step = 2;
    }
    if (o->step <= 0) o->step = 2;
    if (starts || !o->started) {
        o->started = 1;
        o->base = poc;
        o->decoded = 0;
    }
    const int64_t distance = int64_t{poc} - o->base;
    int64_t position;
    if (sps.poc_type == 2) {
        position = o->decoded;  // output order is decoding order
    } else {
        if (distance % o->step != 0)
            o->step = greatest_common_divisor(o->step, static_cast<int32_t>(distance % o->step));
        // Encoders that count 4 or more per frame show it from the second
        // distance on (the first, a P picture's, spans the B pictures
        // before it); one distance alone is too little to leave 2 for. A
        // second distance of half the first is also a B-pyramid's middle
        // reference (P at 8, B at 4, then 2 and 6): that step waits for a
        // third distance.
        if (distance != 0 && distance > -(int64_t{1} << 30) && distance < (int64_t{1} << 30)) {
            o->distance_divisor = greatest_common_divisor(o->distance_divisor, static_cast<int32_t>(distance));
            if (o->distances_seen < 3) o->distances_seen++;
            if (o->distances_seen == 1) o->first_distance = static_cast<int32_t>(distance);
            const bool halfway = o->distances_seen == 2 &&
                                 int64_t{o->first_distance} == 2 * int64_t{o->distance_divisor};
            if (o->distances_seen >= 2 && o->distance_divisor > 0 && !halfway) o->step = o->distance_divisor;
        }
        position = distance / o->step;
    }
    const int64_t delay = position - o->decoded + o->delay;
    if (o->decoded < INT32_MAX) o->decoded++;
    if (delay < 0) return 0;
    return delay > 1024 ? 1024 : static_cast<int>(delay);
}

// Picture type and presentation delay from the first slice of a picture.
void read_first_slice(ParserState *state, H264ParserState *p, const uint8_t *unit, int size) {
    H264SliceHeader slice;
    state->presentation_delay = -1;
    if (h264_parse_slice_header(&p->sets, unit, size, &slice) < 0) {
        // Without its parameter sets only the leading fields are read.
        state->picture_type = PictureType::Predicted;
        if (h264_nal_type(unit[0]) == NAL_IDR) {
            state->picture_type = PictureType::Intra;
            return;
        }
        uint8_t clean[16] = {};
        const int n = h264_unescape(unit + 1, size - 1, clean, 8);
        BitReader br;
        if (bitreader_init(&br, clean, n) < 0) return;
        bitreader_read_ue(&br);  // first macroblock
        if (bitreader_read_ue(&br) % 5 == 1) state->picture_type = PictureType::Bidirectional;
        return;
    }
    // IDR pictures are the key frames.
    state->picture_type = slice.nal_type == NAL_IDR ? PictureType::Intra
                          : slice.slice_type == 1   ? PictureType::Bidirectional
                                                    : PictureType::Predicted;
    p->last_field = FieldMark{slice.field_pic ? 1 + slice.bottom_field : 0, slice.frame_num};
    p->last_idr = slice.nal_type == NAL_IDR;
    const FieldMark &first = p->held_size > 0 ? p->held_field : p->open_field;
    const bool second = pairs_with(first, p->last_field, slice.nal_type);
    state->presentation_delay = presentation_delay(&p->order, slice, !second);
    state->reorder_depth = p->order.delay;
}

// False for slices without the first slice of their picture: the tail of a
// picture whose start was not seen (after a seek or a loss).
bool read_annex_b_unit(ParserState *state, H264ParserState *p, CodecSession *session, const uint8_t *buf, int size) {
    bool slices = false, picture_start = false;
    p->last_field = FieldMark{0, 0};
    p->last_starts = 0;
    h264_for_each_start_code_unit(buf, size, [&](const uint8_t *unit, int n) {
        const int type = h264_nal_type(unit[0]);
        if (type == NAL_SPS || type == NAL_PPS) {
            take_parameter_set(p, session, unit, n);
        } else if (is_slice(type)) {
            const bool first = n > 1 && (unit[1] & 0x80);
            if (!slices && first) read_first_slice(state, p, unit, n);
            slices = true;
            if (first) {
                picture_start = true;
                p->last_starts++;
            }
        }
    });
    return !slices || picture_start;
}

// The parameter sets of an avcC record; the first sequence set gives the
// stream values.
void read_configuration(H264ParserState *p, CodecSession *session) {
    h264_parameter_sets_take_record(&p->sets, session->extra_data, session->extra_data_size);
    bool first = true;
    h264_for_each_config_record_unit(session->extra_data, session->extra_data_size, [&](const uint8_t *unit, int n) {
        if (!first || h264_nal_type(unit[0]) != NAL_SPS) return;
        first = false;
        H264Sps sps;
        if (h264_parse_sps(unit, n, &sps) == 0 && apply_sps(session, sps)) p->rate_from_sps = 1;
    });
}

// Units of 1 to 4 length bytes, as an avcC configuration declares them.
void read_length_prefixed(ParserState *state, H264ParserState *p, const CodecSession *session, const uint8_t *buf,
                          int size) {
    const int length_size = h264_config_record_length_size(session->extra_data);
    bool slice_seen = false;
    state->picture_type = PictureType::Predicted;
    state->presentation_delay = -1;
    p->last_field = FieldMark{0, 0};
    p->last_starts = 0;
    h264_for_each_length_prefixed_unit(buf, size, length_size, [&](const uint8_t *unit, int n) {
        const int type = h264_nal_type(unit[0]);
        if (is_slice(type) && n > 1 && (unit[1] & 0x80)) p->last_starts++;
        if (slice_seen) return;
        // The configuration, not in-band sets, describes such a stream.
        if (type == NAL_SPS || type == NAL_PPS) {
            take_parameter_set(p, nullptr, unit, n);
        } else if (is_slice(type)) {
            slice_seen = true;
            read_first_slice(state, p, unit, n);
        }
    });
}


// Appends an access unit to the held bytes; false when memory ran out.
bool hold(H264ParserState *p, const uint8_t *buf, int size) {
    const int64_t needed = int64_t{p->held_size} + size + PARSER_INPUT_PADDING;
    if (needed > INT32_MAX) return false;
    if (needed > p->held_capacity) {
        const int64_t capacity = std::max<int64_t>(needed, 2 * int64_t{p->held_capacity});
        uint8_t *grown = static_cast<uint8_t *>(memory_realloc(p->held, (size_t)std::min<int64_t>(capacity, INT32_MAX)));
        if (!grown) return false;
        p->held = grown;
        p->held_capacity = (int32_t)std::min<int64_t>(capacity, INT32_MAX);
    }
    std::memcpy(p->held + p->held_size, buf, (size_t)size);
    p->held_size += size;
    std::memset(p->held + p->held_size, 0, PARSER_INPUT_PADDING);
    return true;
}

int h264_parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                      const uint8_t *input, int input_size) {
    auto *p = static_cast<H264ParserState *>(state->private_state);
    *frame = nullptr;
    *frame_size = 0;
    const bool length_prefixed = h264_is_config_record(session->extra_data, session->extra_data_size);
    if (p->held_returned) {
        p->held_returned = 0;
        p->held_size = 0;
    }
    if (length_prefixed || (state->flags & ParserFlag::CompleteFrames)) {
        if (input_size <= 0) {
            // The end of the input lets a waiting first field go alone.
            if (p->held_size > 0) {
                state->picture_type = p->held_picture_type;
                state->presentation_delay = p->held_delay;
                *frame = p->held;
                *frame_size = p->held_size;
                p->held_returned = 1;
                p->held_field = FieldMark{0, 0};
            }
            return 0;
        }
        if (length_prefixed && !p->configuration_read) {
            p->configuration_read = 1;
            read_configuration(p, session);
        }
        if (length_prefixed)
            read_length_prefixed(state, p, session, input, input_size);
        else
            read_annex_b_unit(state, p, session, input, input_size);
        // Containers that store each field as a packet of its own (mkvmerge
        // does) have its pair leave as one frame, as in a byte stream.
        const FieldMark field = p->last_starts == 1 ? p->last_field : FieldMark{0, 0};
        const int nal_type = p->last_idr ? NAL_IDR : 0;
        if (p->held_size > 0 && hold(p, input, input_size)) {
            const bool paired = pairs_with(p->held_field, field, nal_type);
            p->open_field = paired ? FieldMark{0, 0} : field;
            // The container's rate, from such packets, is one of fields.
            if (paired && !p->rate_from_sps && !p->rate_halved && session->time_base.num > 0 &&
                session->time_base.den > 0) {
                int num = 0, den = 0;
                ratio_reduce(&num, &den, int64_t{session->time_base.num} * 2, session->time_base.den, 1 << 30);
                if (num > 0 && den > 0) session->time_base = Ratio{num, den};
                p->rate_halved = 1;
            }
            state->picture_type = p->held_picture_type;
            state->presentation_delay = p->held_delay;
            *frame = p->held;
            *frame_size = p->held_size;
            p->held_returned = 1;
            p->held_field = FieldMark{0, 0};
            return input_size;
        }
        if (p->held_size == 0 && field.parity && !pairs_with(p->open_field, field, nal_type) &&
            hold(p, input, input_size)) {
            p->open_field = FieldMark{0, 0};
            p->held_field = field;
            p->held_picture_type = state->picture_type;
            p->held_delay = state->presentation_delay;
            return input_size;
        }
        p->open_field = FieldMark{0, 0};
        *frame = input;
        *frame_size = input_size;
        return input_size;
    }

    for (;;) {
        const uint8_t *buf = input;
        int size = input_size;
        const int end = h264_find_access_unit_end(&p->scan, &p->assembler, input, input_size);
        if (frame_assembler_combine(&p->assembler, end, &buf, &size) < 0) return input_size;
        const int consumed = end < 0 ? 0 : end;
        if (size <= 0) {
            // The end of the input lets a waiting first field go alone.
            if (input_size <= 0 && p->held_size > 0) {
                state->picture_type = p->held_picture_type;
                state->presentation_delay = p->held_delay;
                *frame = p->held;
                *frame_size = p->held_size;
                p->held_returned = 1;
                p->held_field = FieldMark{0, 0};
            }
            return consumed;
        }
        if (read_annex_b_unit(state, p, session, buf, size)) {
            const FieldMark field = p->last_field;
            const int nal_type = p->last_idr ? NAL_IDR : 0;
            if (p->held_size > 0) {
                // The waiting field goes out with what follows: its second
                // field, or the next picture after a lone field.
                if (!hold(p, buf, size)) return consumed;
                p->open_field = pairs_with(p->held_field, field, nal_type) ? FieldMark{0, 0} : field;
                state->picture_type = p->held_picture_type;
                state->presentation_delay = p->held_delay;
                *frame = p->held;
                *frame_size = p->held_size;
                p->held_returned = 1;
                p->held_field = FieldMark{0, 0};
                return consumed;
            }
            if (field.parity && !pairs_with(p->open_field, field, nal_type)) {
                // A first field waits for its second.
                p->open_field = FieldMark{0, 0};
                if (!hold(p, buf, size)) {
                    *frame = buf;
                    *frame_size = size;
                    return consumed;
                }
                p->held_field = field;
                p->held_picture_type = state->picture_type;
                p->held_delay = state->presentation_delay;
                if (input_size <= 0) {
                    // Flushing: nothing follows it.
                    *frame = p->held;
                    *frame_size = p->held_size;
                    p->held_returned = 1;
                    p->held_field = FieldMark{0, 0};
                    return consumed;
                }
                if (consumed > 0) return consumed;
                continue;
            }
            p->open_field = FieldMark{0, 0};
            *frame = buf;
            *frame_size = size;
            return consumed;
        }
        // A headless tail is dropped. When it ended inside held bytes the
        // same input is searched again at once, since consuming nothing
        // without a frame would give the input up.
        if (consumed > 0 || input_size <= 0) return consumed;
    }
}

// Length of the parameter sets in front of the first other unit, when the
// bytes begin with a sequence parameter set; 0 otherwise.
int h264_split(CodecSession *session, const uint8_t *bytes, int size) {
    // Length-prefixed units hold no start codes: a length's bytes may look
    // like one, and cutting there would drop a picture's slices.
    if (session && h264_is_config_record(session->extra_data, session->extra_data_size)) return 0;
    bool sps = false;
    const uint8_t *end = bytes + size;
    for (const uint8_t *code = h264_find_start_code(bytes, end); end - code > 3;
         code = h264_find_start_code(code + 3, end)) {
        const int type = h264_nal_type(code[3]);
        if (type == NAL_SPS) {
            sps = true;
        } else if (type != NAL_PPS && sps) {
            // The zero byte of a four-byte start code goes with the next unit.
            int start = static_cast<int>(code - bytes);
            if (start > 0 && bytes[start - 1] == 0) start--;
            return start;
        }
    }
    return 0;
}

}  // namespace

Parser h264_parser = {
    {CodecIdentifier::H264, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(H264ParserState)),
    [](ParserState *state) {
        auto *p = static_cast<H264ParserState *>(state->private_state);
        p->assembler.recent_bytes = 0xFFFFFFFF;
        p->order.delay = -1;
        return 0;
    },
    h264_parser_parse,
    [](ParserState *state) {
        auto *p = static_cast<H264ParserState *>(state->private_state);
        memory_free(p->held);
        p->held = nullptr;
        p->held_size = p->held_capacity = 0;
        parser_close_assembler(state);
    },
    h264_split,
    nullptr,
};
