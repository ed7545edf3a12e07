// Cuts a raw H.263 stream into pictures at the byte-aligned picture start
// code (0000 0000 0000 0000 1000 00) and takes the picture size and type
// from each picture's header.
#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"

namespace {

struct H263ParserState {
    FrameAssembler assembler;
    int32_t plus_width, plus_height;  // the size the last PLUSPTYPE with options gave
};

// Size and type from the header at the start of a picture; false when the
// bytes do not begin one. *pb: a PB frame (two pictures).
bool peek_header(H263ParserState *p, const uint8_t *data, int size, int *width, int *height, int *type, bool *pb) {
    *pb = false;
    static const int sizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    BitReader br;
    if (bitreader_init(&br, data, size) < 0 || size < 8) return false;
    if (bitreader_read(&br, 22) != 0x20) return false;
    bitreader_skip(&br, 8);  // TR
    if (bitreader_read1(&br) != 1 || bitreader_read1(&br) != 0) return false;
    bitreader_skip(&br, 3);
    int format = (int)bitreader_read(&br, 3);
    if (format == 0 || format == 6) return false;
    if (format != 7) {
        *width = sizes[format][0];
        *height = sizes[format][1];
        *type = bitreader_read1(&br) ? PictureType::Predicted : PictureType::Intra;
        bitreader_skip(&br, 3);  // UMV, SAC, AP
        *pb = bitreader_read1(&br) && *type == PictureType::Predicted;
        return true;
    }
    int ufep = (int)bitreader_read(&br, 3);
    if (ufep == 1) {
        format = (int)bitreader_read(&br, 3);
        bitreader_skip(&br, 15);
    } else if (ufep != 0) {
        return false;
    }
    int picture = (int)bitreader_read(&br, 3);
    bitreader_skip(&br, 6);
    if (bitreader_read1(&br)) bitreader_skip(&br, 2);  // CPM, PSBI
    *type = picture == 0 ? PictureType::Intra : PictureType::Predicted;
    *pb = picture == 2;
    if (ufep == 1) {
        if (format == 6) {
            bitreader_skip(&br, 4);
            int pwi = (int)bitreader_read(&br, 9);
            bitreader_skip(&br, 1);
            int phi = (int)bitreader_read(&br, 9);
            p->plus_width = (pwi + 1) * 4;
            p->plus_height = phi * 4;
        } else if (format >= 1 && format <= 5) {
            p->plus_width = sizes[format][0];
            p->plus_height = sizes[format][1];
        } else {
            return false;
        }
    }
    *width = p->plus_width;
    *height = p->plus_height;
    return !bitreader_overread(&br) && *width > 0 && *height > 0;
}

void note_picture(H263ParserState *p, ParserState *state, CodecSession *session, const uint8_t *frame, int size) {
    int width, height, type;
    bool pb;
    state->repeat_pictures = 0;
    if (!peek_header(p, frame, size, &width, &height, &type, &pb)) return;
    state->picture_type = type;
    // A PB frame's B and P pictures take two picture periods.
    if (pb) state->repeat_pictures = 2;
    if (session && (session->width != width || session->height != height))
        codec_session_set_dimensions(session, width, height);
}

bool take_frame(ParserState *state, CodecSession *session, const uint8_t *frame, int size) {
    note_picture(static_cast<H263ParserState *>(state->private_state), state, session, frame, size);
    return true;
}

int h263_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size, const uint8_t *input,
               int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, h263_find_frame_end,
                                      take_frame);
}

int h263_parser_init(ParserState *state) {
    static_cast<H263ParserState *>(state->private_state)->assembler.recent_bytes = 0xFFFFFFFF;
    return 0;
}

}  // namespace

// recent_bytes holds the last bytes seen (ones before any), frame_started
// that the current picture's start code has been met.
int h263_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t window = a->recent_bytes;
    for (int i = 0; i < size; i++) {
        window = (window << 8) | buf[i];
        if ((window & 0xFFFFFC) != 0x000080) continue;
        if (!a->frame_started) {
            a->frame_started = 1;
            continue;
        }
        // The next picture's start code begins two bytes back; it is met
        // again when the bytes from there are scanned for the next picture.
        a->frame_started = 0;
        a->recent_bytes = 0xFFFFFFFF;
        return i - 2;
    }
    a->recent_bytes = window;
    if (size <= 0) {
        a->frame_started = 0;
        a->recent_bytes = 0xFFFFFFFF;
    }
    return FRAME_END_NOT_FOUND;
}

Parser h263_parser = {
    {CodecIdentifier::H263, CodecIdentifier::H263Plus, CodecIdentifier::IntelH263, 0, 0},
    static_cast<int32_t>(sizeof(H263ParserState)),
    h263_parser_init,
    h263_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
