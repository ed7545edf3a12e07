// Cuts a raw H.261 stream into pictures. The picture start code (20 bits,
// 0x00010) need not be byte aligned: a picture ends at the byte in which the
// next one's start code begins, and takes that byte too when bits of its own
// lie in it. The next picture then starts one byte later with its start code
// cut short by at most seven leading zeros, which the decoder's search (a
// window that starts cleared) still finds, so the pictures stay byte for
// byte what the stream held.
#include "codec/codec_id.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"

namespace {

// Bit offset (0..7, from the top) in the first of the four bytes of window
// at which a picture start code begins, or -1.
int start_code_offset(uint32_t window) {
    for (int k = 0; k < 8; k++)
        if (((window >> (12 - k)) & 0xFFFFF) == 0x00010) return k;
    return -1;
}

struct H261ParserState {
    FrameAssembler assembler;
};

int h261_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size, const uint8_t *input,
               int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, h261_find_frame_end,
                                      nullptr);
}

}  // namespace

// recent_bytes holds the last four bytes seen (ones before any); a start code
// is looked for beginning in the oldest of them. frame_started: the current
// picture's start code has been seen.
int h261_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t window = a->recent_bytes;
    for (int i = 0; i < size; i++) {
        window = (window << 8) | buf[i];
        const int k = start_code_offset(window);
        if (k < 0) continue;
        if (!a->frame_started) {
            a->frame_started = 1;
            continue;
        }
        // The start code begins in the byte at i - 3.
        const int start_byte = i - 3;
        const bool shared = k > 0 && (window >> 24) >> (8 - k) != 0;
        if (shared) {
            // The next picture starts after the shared byte, its start code already seen.
            a->frame_started = 1;
            a->recent_bytes = 0xFFFFFFFF;
            return start_byte + 1;
        }
        // The next picture starts at this byte and its start code is met again there.
        a->frame_started = 0;
        a->recent_bytes = 0xFFFFFFFF;
        return start_byte;
    }
    a->recent_bytes = window;
    if (size <= 0) {
        a->frame_started = 0;
        a->recent_bytes = 0xFFFFFFFF;
    }
    return FRAME_END_NOT_FOUND;
}

Parser h261_parser = {
    {CodecIdentifier::H261, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(H261ParserState)),
    [](ParserState *state) {
        static_cast<H261ParserState *>(state->private_state)->assembler.recent_bytes = 0xFFFFFFFF;
        return 0;
    },
    h261_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
