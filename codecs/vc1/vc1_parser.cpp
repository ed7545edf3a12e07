// A picture runs from its frame start code to the next start code that is
// not one of its fields, slices or user data; sequence headers and entry
// points go with the picture that follows them. The sequence header and
// entry point in front of the first picture are the stream's extra data.
#include "codecs/vc1/vc1_parser.h"

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/vc1/vc1_stream.h"

namespace {

struct Vc1ParserState {
    FrameAssembler assembler;
    int interlace;  // INTERLACE of the sequence header last seen (-1: none yet)
};

// INTERLACE of an advanced-profile sequence header body (bit 41), or -1.
int sequence_interlace(const uint8_t *body, int size) {
    uint8_t bits[8] = {};
    const int n = vc1_unescape(body, size < 8 ? size : 8, bits);
    if (n < 6 || (bits[0] >> 6) != 3) return -1;
    return (bits[5] >> 6) & 1;
}

// The picture type of the frame unit in the frame (its PTYPE after FCM),
// with the sequence header in front of it or the extra data for INTERLACE.
bool vc1_read_frame(ParserState *state, CodecSession *session, const uint8_t *frame, int size) {
    auto *p = static_cast<Vc1ParserState *>(state->private_state);
    if (p->interlace < 0 && session && session->extra_data && session->extra_data_size > 0) {
        const uint8_t *end = session->extra_data + session->extra_data_size;
        for (const uint8_t *u = vc1_find_start_code(session->extra_data, end); u < end;
             u = vc1_find_start_code(u + 4, end))
            if (u[3] == Vc1StartCode::Sequence) p->interlace = sequence_interlace(u + 4, int(end - u - 4));
    }
    const uint8_t *end = frame + size;
    for (const uint8_t *u = vc1_find_start_code(frame, end); u < end; u = vc1_find_start_code(u + 4, end)) {
        if (u[3] == Vc1StartCode::Sequence) p->interlace = sequence_interlace(u + 4, int(end - u - 4));
        if (u[3] != Vc1StartCode::Frame) continue;
        uint8_t head[4] = {};
        vc1_unescape(u + 4, end - u - 4 < 4 ? int(end - u - 4) : 4, head);
        uint32_t bits = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        if (p->interlace > 0) bits <<= (bits >> 31) ? 2 : 1;  // FCM
        int ones = 0;
        while (ones < 4 && (bits & 0x80000000u)) ones++, bits <<= 1;
        state->picture_type = ones == 0   ? PictureType::Predicted
                              : ones == 1 ? PictureType::Bidirectional
                              : ones == 2 ? PictureType::Intra
                              : ones == 3 ? PictureType::Bidirectional
                                          : PictureType::Predicted;
        break;
    }
    return true;
}

// Codes that belong to the picture they follow.
bool inside_picture(int code) {
    return code == Vc1StartCode::Slice || code == Vc1StartCode::Field || (code >= 0x1B && code <= 0x1F);
}

int vc1_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t window = a->recent_bytes;
    for (int i = 0; i < size; i++) {
        window = (window << 8) | buf[i];
        if ((window & 0xFFFFFF00u) != 0x00000100u) continue;
        const int code = int(window & 0xFF);
        if (inside_picture(code)) continue;
        if (a->frame_started) {
            a->frame_started = 0;
            a->recent_bytes = 0xFFFFFFFF;
            return i - 3;
        }
        if (code == Vc1StartCode::Frame) a->frame_started = 1;
    }
    a->recent_bytes = window;
    if (size <= 0) {
        a->frame_started = 0;
        a->recent_bytes = 0xFFFFFFFF;
    }
    return FRAME_END_NOT_FOUND;
}

int vc1_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size, const uint8_t *input,
              int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, vc1_find_frame_end,
                                      vc1_read_frame);
}

// Offset of the first picture when the bytes begin with a sequence header
// and hold an entry point before it; 0 otherwise.
int vc1_split(CodecSession *, const uint8_t *bytes, int size) {
    const uint8_t *end = bytes + size;
    const uint8_t *p = vc1_find_start_code(bytes, end);
    if (p >= end || p[3] != Vc1StartCode::Sequence) return 0;
    bool entry = false;
    for (; p < end; p = vc1_find_start_code(p + 4, end)) {
        if (p[3] == Vc1StartCode::EntryPoint) entry = true;
        if (p[3] == Vc1StartCode::Frame) return entry ? int(p - bytes) : 0;
    }
    return 0;
}

}  // namespace

Parser vc1_parser = {
    {CodecIdentifier::Vc1, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(Vc1ParserState)),
    [](ParserState *state) {
        auto *p = static_cast<Vc1ParserState *>(state->private_state);
        p->assembler.recent_bytes = 0xFFFFFFFF;
        p->interlace = -1;
        return 0;
    },
    vc1_parse,
    parser_close_assembler,
    vc1_split,
    nullptr,
};
