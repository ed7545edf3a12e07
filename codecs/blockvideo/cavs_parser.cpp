// Cuts a raw AVS video stream into pictures: a picture runs from its start
// code (0x1B3 or 0x1B6) to the next start code that is not one of its
// slices; sequence headers, extensions and user data go with the picture
// that follows them.
#include "codec/codec_id.h"
#include "codecs/blockvideo/blockvideo_codecs.h"

namespace {

constexpr int LAST_SLICE_CODE = 0xAF;

struct CavsParserState {
    FrameAssembler assembler;
};

// recent_bytes: the last four bytes seen (ones before any); frame_started:
// the current picture's start code has been met.
int cavs_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t window = a->recent_bytes;
    for (int i = 0; i < size; i++) {
        window = (window << 8) | buf[i];
        if ((window & 0xFFFFFF00u) != 0x00000100u) continue;
        const int code = (int)(window & 0xFF);
        if (code <= LAST_SLICE_CODE) continue;
        if (a->frame_started) {
            // This start code begins the next packet and is met again there.
            a->frame_started = 0;
            a->recent_bytes = 0xFFFFFFFF;
            return i - 3;
        }
        if (code == 0xB3 || code == 0xB6) a->frame_started = 1;
    }
    a->recent_bytes = window;
    if (size <= 0) {
        a->frame_started = 0;
        a->recent_bytes = 0xFFFFFFFF;
    }
    return FRAME_END_NOT_FOUND;
}

int cavs_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
               const uint8_t *input, int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, cavs_find_frame_end,
                                      nullptr);
}

}  // namespace

Parser cavs_parser = {
    {CodecIdentifier::AvsVideo, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(CavsParserState)),
    [](ParserState *state) {
        static_cast<CavsParserState *>(state->private_state)->assembler.recent_bytes = 0xFFFFFFFF;
        return 0;
    },
    cavs_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
