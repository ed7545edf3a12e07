// A picture runs from its frame start code to the next start code that is
// not one of its fields, slices or user data; sequence headers and entry
// points go with the picture that follows them. The sequence header and
// entry point in front of the first picture are the stream's extra data.
#include "codecs/vc1/vc1_parser.h"

#include "codec/codec_id.h"
#include "codecs/vc1/vc1_stream.h"

namespace {

struct Vc1ParserState {
    FrameAssembler assembler;
};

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
                                      nullptr);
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
        static_cast<Vc1ParserState *>(state->private_state)->assembler.recent_bytes = 0xFFFFFFFF;
        return 0;
    },
    vc1_parse,
    parser_close_assembler,
    vc1_split,
    nullptr,
};
