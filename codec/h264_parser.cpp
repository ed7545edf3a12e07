// The H.264 parser: cuts an Annex B byte stream into access units (ITU-T
// H.264 7.4.1.2.3: a unit ends before an access unit delimiter, a sequence or
// picture parameter set, SEI, NAL types 14-18, or the first slice of the next
// picture), takes the picture size, rate and layout from the sequence
// parameter set and marks IDR pictures as key frames. Streams already cut
// into length-prefixed units (an avcC configuration) pass through unchanged,
// with only their key pictures found. The split routine gives the in-band
// parameter sets in front of the first picture.
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/mathematics.h"

namespace {

constexpr int NAL_SLICE = 1, NAL_PARTITION_A = 2, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9;

// An escaped sequence parameter set is read from at most this many bytes;
// the fields the parser takes lie well inside it.
constexpr int SPS_READ_LIMIT = 1024;

bool is_slice(int type) { return type == NAL_SLICE || type == NAL_PARTITION_A || type == NAL_IDR; }

// Types that open a new access unit once the current one has a slice.
bool opens_access_unit(int type) {
    return type == NAL_AUD || type == NAL_SPS || type == NAL_PPS || type == NAL_SEI || (type >= 14 && type <= 18);
}

struct H264ParserState {
    FrameAssembler assembler;  // first, for parser_close_assembler
    // The scan between calls: 0 looking for a start code, 1 the NAL header is
    // next, 2 the first byte of a slice header is next.
    int32_t phase;
    int32_t pending_start;     // where the pending unit's start code begins, relative to the next input
    int32_t pending_type;
    int32_t pending_header;    // its NAL header byte
    int32_t code_length;       // 3 or 4 bytes of start code
    int32_t configuration_read;  // the sequence parameter set of an avcC record was taken
};

// NAL payload without emulation-prevention bytes, at most limit bytes of it.
int unescape(const uint8_t *in, int size, uint8_t *out, int limit) {
    int n = 0, zeros = 0;
    for (int i = 0; i < size && n < limit; i++) {
        if (zeros >= 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        out[n++] = in[i];
    }
    return n;
}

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

void skip_scaling_list(BitReader *br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) {
            const int32_t delta = bitreader_read_se(br);
            if (delta == BITREADER_SE_INVALID) return;
            next = (last + delta + 256) & 255;
        }
        last = next == 0 ? last : next;
    }
}

// Takes the picture size, layout and frame rate of a sequence parameter set
// (the NAL payload after its header byte). A set that reads past its end or
// holds values out of range changes nothing.
void read_sps(CodecSession *session, const uint8_t *payload, int size) {
    uint8_t clean[SPS_READ_LIMIT + 8] = {};
    const int n = unescape(payload, size, clean, SPS_READ_LIMIT);
    BitReader br;
    if (bitreader_init(&br, clean, n) < 0) return;
    const uint32_t profile = bitreader_read(&br, 8);
    bitreader_skip(&br, 16);  // constraint flags, level
    if (bitreader_read_ue(&br) > 31) return;
    uint32_t chroma_format = 1, bit_depth = 8;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma_format = bitreader_read_ue(&br);
        if (chroma_format > 3) return;
        if (chroma_format == 3) bitreader_skip(&br, 1);
        bit_depth = bitreader_read_ue(&br) + 8;
        if (bit_depth > 14) return;
        bitreader_read_ue(&br);  // chroma bit depth
        bitreader_skip(&br, 1);
        if (bitreader_read1(&br)) {
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8); i++)
                if (bitreader_read1(&br)) skip_scaling_list(&br, i < 6 ? 16 : 64);
        }
    }
    if (bitreader_read_ue(&br) > 12) return;  // log2 of the frame number range, minus 4
    const uint32_t poc_type = bitreader_read_ue(&br);
    if (poc_type == 0) {
        if (bitreader_read_ue(&br) > 12) return;
    } else if (poc_type == 1) {
        bitreader_skip(&br, 1);
        bitreader_read_se(&br);
        bitreader_read_se(&br);
        const uint32_t cycle = bitreader_read_ue(&br);
        if (cycle > 255) return;
        for (uint32_t i = 0; i < cycle; i++) bitreader_read_se(&br);
    } else if (poc_type != 2) {
        return;
    }
    bitreader_read_ue(&br);  // reference frames
    bitreader_skip(&br, 1);
    const uint32_t width_mbs = bitreader_read_ue(&br) + 1;
    const uint32_t height_units = bitreader_read_ue(&br) + 1;
    if (width_mbs > 1024 || height_units > 1024) return;
    const uint32_t frame_mbs_only = bitreader_read1(&br);
    if (!frame_mbs_only) bitreader_skip(&br, 1);
    bitreader_skip(&br, 1);
    uint32_t crop[4] = {0, 0, 0, 0};
    if (bitreader_read1(&br))
        for (uint32_t &c : crop) c = bitreader_read_ue(&br);
    uint32_t tick = 0, time_scale = 0;
    int reorder_depth = -1;  // pictures that may wait for later ones; -1 unknown
    bool vui_core_read = false;
    if (bitreader_read1(&br)) {
        // Video usability information, as far as the timing.
        if (bitreader_read1(&br) && bitreader_read(&br, 8) == 255) bitreader_skip(&br, 32);
        if (bitreader_read1(&br)) bitreader_skip(&br, 1);
        if (bitreader_read1(&br)) {
            bitreader_skip(&br, 4);
            if (bitreader_read1(&br)) bitreader_skip(&br, 24);
        }
        if (bitreader_read1(&br)) {
            bitreader_read_ue(&br);
            bitreader_read_ue(&br);
        }
        if (bitreader_read1(&br)) {
            tick = bitreader_read(&br, 32);
            time_scale = bitreader_read(&br, 32);
            bitreader_skip(&br, 1);
        }
        if (bitreader_overread(&br)) return;
        vui_core_read = true;
        bool hrd = false;
        for (int k = 0; k < 2; k++) {
            if (bitreader_read1(&br)) {
                skip_hrd(&br);
                hrd = true;
            }
        }
        if (hrd) bitreader_skip(&br, 1);
        bitreader_skip(&br, 1);  // picture structure present
        if (bitreader_read1(&br)) {
            bitreader_skip(&br, 1);
            for (int k = 0; k < 4; k++) bitreader_read_ue(&br);
            const uint32_t reorder = bitreader_read_ue(&br);
            if (!bitreader_overread(&br) && reorder <= 16) reorder_depth = static_cast<int>(reorder);
        }
    }
    // The tail of the usability information (buffering, restrictions) may
    // be cut short without taking the rest with it.
    if (bitreader_overread(&br) && !vui_core_read) return;

    const uint32_t sub_width = chroma_format == 1 || chroma_format == 2 ? 2 : 1;
    const uint32_t sub_height = chroma_format == 1 ? 2 : 1;
    const uint32_t crop_x = chroma_format == 0 ? 1 : sub_width;
    const uint32_t crop_y = (chroma_format == 0 ? 1 : sub_height) * (2 - frame_mbs_only);
    const int64_t coded_width = int64_t{width_mbs} * 16;
    const int64_t coded_height = int64_t{height_units} * 16 * (2 - frame_mbs_only);
    const int64_t width = coded_width - int64_t{crop_x} * (int64_t{crop[0]} + crop[1]);
    const int64_t height = coded_height - int64_t{crop_y} * (int64_t{crop[2]} + crop[3]);
    if (width <= 0 || height <= 0) return;
    codec_session_set_dimensions(session, static_cast<int>(width), static_cast<int>(height));
    if (tick > 0 && time_scale > 0) {
        // Two ticks make a frame.
        int num = 0, den = 0;
        ratio_reduce(&num, &den, int64_t{tick} * 2, time_scale, 1 << 30);
        if (num > 0 && den > 0) session->time_base = Ratio{num, den};
    }
    // Reordering decides how decoding times are made from presentation times.
    if (reorder_depth >= 0)
        session->has_reordered_frames = reorder_depth;
    else if (profile == 66)
        session->has_reordered_frames = 0;
    if (session->pixel_layout == PixelLayout::None && bit_depth == 8) {
        session->pixel_layout = chroma_format == 0   ? PixelLayout::Gray8
                                : chroma_format == 2 ? PixelLayout::Planar422
                                : chroma_format == 3 ? PixelLayout::Planar444
                                                     : PixelLayout::Planar420;
    }
}

// Picture type of a slice: IDR pictures are the key frames.
int slice_picture_type(int nal_type, const uint8_t *payload, int size) {
    if (nal_type == NAL_IDR) return PictureType::Intra;
    uint8_t clean[16] = {};
    const int n = unescape(payload, size, clean, 8);
    BitReader br;
    if (bitreader_init(&br, clean, n) < 0) return PictureType::Predicted;
    bitreader_read_ue(&br);  // first macroblock
    const uint32_t type = bitreader_read_ue(&br);
    return type % 5 == 1 ? PictureType::Bidirectional : PictureType::Predicted;
}

// Walks the start-code units of one access unit.
template <typename Visit>
void for_each_unit(const uint8_t *buf, int size, Visit visit) {
    int i = 0;
    int start = -1;  // payload start of the unit being walked (after its header byte)
    int type = 0;
    while (i + 3 <= size) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            if (start >= 0) visit(type, buf + start, i - start);
            if (i + 3 >= size) return;
            type = buf[i + 3] & 0x1F;
            start = i + 4;
            i += 4;
        } else {
            i++;
        }
    }
    if (start >= 0 && start <= size) visit(type, buf + start, size - start);
}

// False for slices without the first slice of their picture: the tail of a
// picture whose start was not seen (after a seek or a loss).
bool read_annex_b_unit(ParserState *state, CodecSession *session, const uint8_t *buf, int size) {
    bool slices = false, picture_start = false;
    for_each_unit(buf, size, [&](int type, const uint8_t *payload, int n) {
        if (type == NAL_SPS) {
            read_sps(session, payload, n);
        } else if (is_slice(type)) {
            if (!slices) state->picture_type = slice_picture_type(type, payload, n);
            slices = true;
            if (n > 0 && (payload[0] & 0x80)) picture_start = true;
        }
    });
    return !slices || picture_start;
}

// The first sequence parameter set of an avcC record (version, profile,
// compatibility, level, length size, set count, then 16-bit lengths).
void read_configuration(CodecSession *session) {
    const uint8_t *c = session->extra_data;
    const int size = session->extra_data_size;
    if (size < 8 || (c[5] & 0x1F) == 0) return;
    const int length = c[6] << 8 | c[7];
    if (length < 2 || length > size - 8 || (c[8] & 0x1F) != NAL_SPS) return;
    read_sps(session, c + 9, length - 1);
}

// Units of 1 to 4 length bytes, as an avcC configuration declares them.
void read_length_prefixed(ParserState *state, const CodecSession *session, const uint8_t *buf, int size) {
    const int length_size = (session->extra_data[4] & 3) + 1;
    int at = 0;
    state->picture_type = PictureType::Predicted;
    while (at + length_size < size) {
        uint32_t length = 0;
        for (int k = 0; k < length_size; k++) length = length << 8 | buf[at + k];
        at += length_size;
        if (length == 0 || length > uint32_t(size - at)) return;
        const int type = buf[at] & 0x1F;
        if (is_slice(type)) {
            state->picture_type = slice_picture_type(type, buf + at + 1, int(length) - 1);
            return;
        }
        at += int(length);
    }
}

int find_access_unit_end(H264ParserState *p, const uint8_t *buf, int size);

int h264_parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                      const uint8_t *input, int input_size) {
    auto *p = static_cast<H264ParserState *>(state->private_state);
    *frame = nullptr;
    *frame_size = 0;
    const bool length_prefixed = session->extra_data && session->extra_data_size >= 7 && session->extra_data[0] == 1;
    if (length_prefixed || (state->flags & ParserFlag::CompleteFrames)) {
        if (input_size <= 0) return 0;
        if (length_prefixed && !p->configuration_read) {
            p->configuration_read = 1;
            read_configuration(session);
        }
        if (length_prefixed)
            read_length_prefixed(state, session, input, input_size);
        else
            read_annex_b_unit(state, session, input, input_size);
        *frame = input;
        *frame_size = input_size;
        return input_size;
    }

    for (;;) {
        const uint8_t *buf = input;
        int size = input_size;
        const int end = find_access_unit_end(p, input, input_size);
        if (frame_assembler_combine(&p->assembler, end, &buf, &size) < 0) return input_size;
        const int consumed = end < 0 ? 0 : end;
        if (size <= 0) return consumed;
        if (read_annex_b_unit(state, session, buf, size)) {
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
int h264_split(CodecSession *, const uint8_t *bytes, int size) {
    bool sps = false;
    uint32_t state = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        state = state << 8 | bytes[i];
        if ((state & 0xFFFFFF00) != 0x100) continue;
        const int type = static_cast<int>(state & 0x1F);
        if (type == NAL_SPS) {
            sps = true;
        } else if (type != NAL_PPS && sps) {
            // The zero byte of a four-byte start code goes with the next unit.
            int start = i - 3;
            if (start > 0 && bytes[start - 1] == 0) start--;
            return start;
        }
    }
    return 0;
}

}  // namespace

namespace {

// One byte of the frame-end scan at position i of the input (negative for
// bytes held from earlier inputs). True when the unit whose start code
// begins at p->pending_start opens the next access unit.
bool scan_byte(H264ParserState *p, uint32_t *state, uint8_t byte, int i) {
    FrameAssembler *a = &p->assembler;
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
        if (is_slice(p->pending_type)) {
            p->phase = 2;
            return false;
        }
    }
    // The unit's type (and, for a slice, whether it starts a picture) is
    // known: a boundary when the current unit already has a slice.
    const bool boundary = header ? opens_access_unit(p->pending_type) : (byte & 0x80) != 0;
    p->phase = 0;
    if (a->frame_started && boundary) return true;
    if (is_slice(p->pending_type)) a->frame_started = 1;
    return false;
}

// Offset of the start code that opens the next access unit (negative when it
// began in bytes held from earlier inputs), 0 for an empty input once a unit
// has started, or FRAME_END_NOT_FOUND.
int find_access_unit_end(H264ParserState *p, const uint8_t *buf, int size) {
    FrameAssembler *a = &p->assembler;
    // End of data ends a started unit.
    if (size <= 0) return a->frame_started ? 0 : FRAME_END_NOT_FOUND;
    uint32_t state = a->recent_bytes;
    for (int i = 0; i < size; i++) {
        if (!scan_byte(p, &state, buf[i], i)) continue;
        // The next access unit starts at the start code, which may lie in
        // bytes held from earlier inputs. The caller hands in the input again
        // from max(start, 0): the scan restarts there as if it had just
        // read the held bytes of that unit.
        const int start = p->pending_start;
        const int header_at = start + p->code_length;
        uint8_t held[6];
        int count = 0;
        for (int k = start; k < 0; k++)
            held[count++] = k < header_at - 1 ? 0 : k == header_at - 1 ? 1 : p->pending_header;
        a->frame_started = 0;
        p->phase = 0;
        uint32_t fresh = 0xFFFFFFFF;
        for (int k = 0; k < count; k++) scan_byte(p, &fresh, held[k], start + k);
        a->recent_bytes = fresh;
        return start;
    }
    a->recent_bytes = state;
    if (p->phase != 0) p->pending_start -= size;
    return FRAME_END_NOT_FOUND;
}

}  // namespace

Parser h264_parser = {
    {CodecIdentifier::H264, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(H264ParserState)),
    [](ParserState *state) {
        static_cast<H264ParserState *>(state->private_state)->assembler.recent_bytes = 0xFFFFFFFF;
        return 0;
    },
    h264_parser_parse,
    parser_close_assembler,
    h264_split,
    nullptr,
};
