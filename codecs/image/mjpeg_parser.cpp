// Cuts a raw Motion JPEG stream (.mjpeg, concatenated JPEG files) into
// pictures: each ends with its EOI marker. Scan data cannot hold 0xFF 0xD9
// (its 0xFF bytes are stuffed), so the first EOI after a picture's start is
// its end; the two bytes of a marker may lie in two input chunks.
#include "codec/codec_id.h"
#include "codec/parser.h"
#include "codecs/image/mjpeg_decoder.h"

namespace {

struct MjpegParserState {
    FrameAssembler assembler;
};

}  // namespace

int mjpeg_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t last = a->recent_bytes & 0xFF;
    for (int i = 0; i < size; i++) {
        if (last == 0xFF && buf[i] == 0xD9) {
            a->recent_bytes = 0;
            return i + 1;
        }
        last = buf[i];
    }
    a->recent_bytes = last;
    if (size <= 0) a->recent_bytes = 0;
    return FRAME_END_NOT_FOUND;
}

namespace {

int mjpeg_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                const uint8_t *input, int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, mjpeg_find_frame_end,
                                      nullptr);
}

}  // namespace

Parser mjpeg_parser = {
    {CodecIdentifier::Mjpeg, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(MjpegParserState)),
    nullptr,
    mjpeg_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
