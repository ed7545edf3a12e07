// MPEG audio parser: whole frames from the frame headers, with the session's
// stream values taken from each header.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/mpeg_audio_header.h"
#include "codec/parser.h"

namespace {

constexpr int MPEG_AUDIO_FRAME_MAX = 1792;

struct MpegAudioParserState {
    uint8_t frame_buffer[MPEG_AUDIO_FRAME_MAX + PARSER_INPUT_PADDING];
    uint8_t *write_pointer;
    int32_t frame_size;    // 0 while looking for a header
    uint32_t last_header;  // 0 before the first valid header
    // Frames are handed out while above 0. It drops below after lost sync
    // (-2) or changed stream parameters (-3), so a few frames must agree first.
    int32_t header_count;
};

// Frame size of a usable header (free format is not: its size is unknown),
// or -1; the session's values are set from a usable one.
int check_header(CodecSession *session, uint32_t header, MpegAudioHeader *h) {
    if (mpeg_audio_header_decode(header, h) != 0 || h->frame_size <= 0) return -1;
    session->samples_per_frame = h->samples_per_frame;
    session->channels = h->channels;
    session->variant_number = h->layer;
    session->bit_rate = h->bit_rate;
    return h->frame_size;
}

}  // namespace

int mpeg_audio_check_header(CodecSession *session, uint32_t header, int *sample_rate) {
    MpegAudioHeader h;
    int size = check_header(session, header, &h);
    if (size >= 0) *sample_rate = h.sample_rate;
    return size;
}

int mpeg_audio_parser_init(ParserState *state) {
    auto *s = static_cast<MpegAudioParserState *>(state->private_state);
    s->write_pointer = s->frame_buffer;
    return 0;
}

int mpeg_audio_parser_split_frames(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                                   const uint8_t *input, int input_size) {
    auto *s = static_cast<MpegAudioParserState *>(state->private_state);
    *frame = nullptr;
    *frame_size = 0;
    int pos = 0;
    while (pos < input_size) {
        int held = static_cast<int>(s->write_pointer - s->frame_buffer);
        if (s->frame_size == 0) {
            int n = 4 - held;
            if (n > input_size - pos) n = input_size - pos;
            std::memcpy(s->write_pointer, input + pos, static_cast<size_t>(n));
            s->write_pointer += n;
            pos += n;
            if (held + n < 4) break;

            const uint8_t *b = s->frame_buffer;
            uint32_t header = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
            MpegAudioHeader h;
            int size = check_header(session, header, &h);
            if (size < 0) {
                s->header_count = -2;
                std::memmove(s->frame_buffer, s->frame_buffer + 1, 3);
                s->write_pointer--;
                continue;
            }
            if (s->last_header && ((header ^ s->last_header) & 0xFFFE0C00u)) s->header_count = -3;
            s->header_count++;
            s->last_header = header;
            s->frame_size = size < MPEG_AUDIO_FRAME_MAX ? size : MPEG_AUDIO_FRAME_MAX;
            // Two headers in a row confirm the rate; a session without any
            // takes the first one's, or its first frame would have no duration.
            if (s->header_count > 1 || session->sample_rate == 0) session->sample_rate = h.sample_rate;
            continue;
        }

        int n = s->frame_size - held;
        if (n > input_size - pos) n = input_size - pos;
        std::memcpy(s->write_pointer, input + pos, static_cast<size_t>(n));
        s->write_pointer += n;
        pos += n;
        if (held + n < s->frame_size) break;

        if (s->header_count > 0) {
            // The buffer holds the last frame_size bytes of the stream, so the
            // frame lies whole in the input once that many came from it.
            if (pos >= s->frame_size) {
                *frame = input + pos - s->frame_size;
            } else {
                std::memset(s->frame_buffer + s->frame_size, 0, PARSER_INPUT_PADDING);
                *frame = s->frame_buffer;
            }
            *frame_size = s->frame_size;
        }
        s->write_pointer = s->frame_buffer;
        s->frame_size = 0;
        return pos;
    }
    return pos;
}

Parser mpeg_audio_parser = {
    {CodecIdentifier::Mp2, CodecIdentifier::Mp3, 0, 0, 0},
    static_cast<int32_t>(sizeof(MpegAudioParserState)),
    mpeg_audio_parser_init,
    mpeg_audio_parser_split_frames,
    nullptr,
    nullptr,
    nullptr,
};
