// The MPEG-4 Part 2 video parser: cuts an elementary stream into VOPs (a
// picture ends at the next start code after its VOP start code, whether of
// the next VOP or of the stream headers in front of it) and reads each
// frame's headers on a private state of its own for the coded size and the
// picture type.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg12_start_code.h"

namespace {

constexpr uint32_t VOP = 0x1B6;

struct Mpeg4VideoParserState {
    FrameAssembler assembler;  // first, for parser_close_assembler
    int32_t extra_data_read;
    int32_t bidirectional_seen;
    int32_t reference_seen;
    MpegVideoState headers;  // only the header fields are used
};

// The header parser sets the quantiser through the core, which maps chroma.
constexpr uint8_t IDENTITY_QUANTISERS[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Frames from a picture's decoding to its display, for containers that store
// decoding times only (AVI, Matroska's compatibility tracks): a B-VOP is
// shown as it is decoded; a reference waits for the B-VOPs that fill the gap
// to the reference before it, and the decoder holds every reference back by
// one picture. Packed streams keep display times in the container already.
int presentation_delay(Mpeg4VideoParserState *p) {
    const MpegVideoState *s = &p->headers;
    const int64_t period = s->fixed_time_increment > 0 ? s->fixed_time_increment : s->frame_period;
    if (s->packed_pictures || period <= 0) return -1;
    if (s->low_delay && !p->bidirectional_seen) return 0;
    if (s->picture_type == PictureType::Bidirectional) return 0;
    if (!p->reference_seen) {
        p->reference_seen = 1;
        return 1;
    }
    const int64_t gap = (s->reference_distance + period / 2) / period;
    return gap >= 1 && gap <= 16 ? int(gap) : -1;
}

// True for the not-coded VOP a packed stream puts where the second picture
// of a packed packet stood.
bool read_headers(ParserState *state, Mpeg4VideoParserState *p, CodecSession *session, const uint8_t *buf,
                  int size) {
    MpegVideoState *s = &p->headers;
    BitReader br;
    if (!p->extra_data_read && session->extra_data && session->extra_data_size > 0) {
        p->extra_data_read = 1;
        if (bitreader_init(&br, session->extra_data, session->extra_data_size) == 0)
            (void)mpeg4_decode_picture_header(s, &br);  // a stream without a usable one still carries its own
    }
    if (bitreader_init(&br, buf, size) != 0) return false;
    s->vop_coded = 1;
    const int result = mpeg4_decode_picture_header(s, &br);
    if (s->width > 0 && s->height > 0 && (session->width != s->width || session->height != s->height))
        codec_session_set_dimensions(session, s->width, s->height);
    if (result >= 0) state->picture_type = s->picture_type;
    // Timestamps of containers that store decoding times are completed by
    // the reorder delay, which must be known from the first packet on, long
    // before a decoder runs: a layer without low delay (or a B-picture in
    // one that claims it) means pictures come out one reference late.
    if (result >= 0 && s->width > 0) {
        if (s->picture_type == PictureType::Bidirectional) p->bidirectional_seen = 1;
        session->has_reordered_frames = !s->low_delay || p->bidirectional_seen;
    }
    state->presentation_delay = result >= 0 && result != H263_HEADER_NO_PICTURE ? presentation_delay(p) : -1;
    return result == H263_HEADER_NO_PICTURE && !s->vop_coded && s->packed_pictures;
}

// Cut apart, the two pictures of a packed packet take two frame slots: the
// placeholder that held the second one's slot goes.
bool take_frame(ParserState *state, CodecSession *session, const uint8_t *frame, int size) {
    return !read_headers(state, static_cast<Mpeg4VideoParserState *>(state->private_state), session, frame, size);
}

int mpeg4_video_parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                             const uint8_t *input, int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, mpeg4_find_frame_end,
                                      take_frame);
}

int mpeg4_video_parser_init(ParserState *state) {
    auto *p = static_cast<Mpeg4VideoParserState *>(state->private_state);
    p->assembler.recent_bytes = 0xFFFFFFFF;
    p->headers.time_increment_width = 4;
    p->headers.quantiser_field_bits = 5;
    p->headers.chroma_quantiser_map = IDENTITY_QUANTISERS;
    return 0;
}

}  // namespace

int mpeg4_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t state = a->recent_bytes;
    // The start-code scan carries the last four bytes as a byte-by-byte walk would.
    const StartCodePrefixRoutine find = mpeg_video_process_prefix_end();
    const uint8_t *p = buf;
    const uint8_t *const end = buf + (size > 0 ? size : 0);
    if (!a->frame_started) {
        while (p < end) {
            p = mpeg_video_next_start_code(find, p, end, &state);
            if (state == VOP) {
                a->frame_started = 1;
                break;
            }
        }
        if (!a->frame_started) {
            a->recent_bytes = state;
            return FRAME_END_NOT_FOUND;
        }
    }
    // End of data ends a started picture.
    if (size <= 0) return 0;
    while (p < end) {
        p = mpeg_video_next_start_code(find, p, end, &state);
        if ((state & 0xFFFFFF00) == 0x100) {
            a->frame_started = 0;
            a->recent_bytes = 0xFFFFFFFF;
            return int(p - buf) - 4;
        }
    }
    a->recent_bytes = state;
    return FRAME_END_NOT_FOUND;
}

Parser mpeg4_video_parser = {
    {CodecIdentifier::Mpeg4Part2, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(Mpeg4VideoParserState)),
    mpeg4_video_parser_init,
    mpeg4_video_parser_parse,
    parser_close_assembler,
    mpeg4_video_split_headers,
    nullptr,
};
