// AAC parser: whole ADTS frames from their headers, with the session's
// stream values taken from each header.
#include <cstring>

#include "codec/adts_header.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/parser.h"

namespace {

// The 13-bit frame length bounds every frame.
constexpr int ADTS_FRAME_MAX = (1 << 13) - 1;
constexpr int AAC_FRAME_SAMPLES = 1024;

struct AacParserState {
    uint8_t frame_buffer[ADTS_FRAME_MAX + PARSER_INPUT_PADDING];
    int32_t held;        // bytes in the buffer
    int32_t frame_size;  // 0 while looking for a header
};

// The header's rate times the frames until a decoder says otherwise; the
// channel count is left to the decoder, which stream information discovery
// opens while the count is unknown: a stream with implicit SBR and
// parametric stereo plays at twice its header's rate and in two channels
// where the header says one. Once the decoder has doubled the rate each
// frame gives twice the samples.
void take_values(CodecSession *session, const AdtsHeader &h) {
    if (session->sample_rate == 0) session->sample_rate = h.sample_rate;
    const int per_block = session->sample_rate == 2 * h.sample_rate ? 2 * AAC_FRAME_SAMPLES : AAC_FRAME_SAMPLES;
    session->samples_per_frame = per_block * h.blocks;
}

int aac_parser_split_frames(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                            const uint8_t *input, int input_size) {
    auto *s = static_cast<AacParserState *>(state->private_state);
    *frame = nullptr;
    *frame_size = 0;
    int pos = 0;
    while (pos < input_size) {
        if (s->frame_size == 0) {
            int n = ADTS_FIXED_HEADER_SIZE - s->held;
            if (n > input_size - pos) n = input_size - pos;
            std::memcpy(s->frame_buffer + s->held, input + pos, static_cast<size_t>(n));
            s->held += n;
            pos += n;
            if (s->held < ADTS_FIXED_HEADER_SIZE) break;
            AdtsHeader h;
            if (!adts_header_parse(s->frame_buffer, s->held, &h)) {
                // Not a header here: look one byte further.
                std::memmove(s->frame_buffer, s->frame_buffer + 1, ADTS_FIXED_HEADER_SIZE - 1);
                s->held--;
                continue;
            }
            take_values(session, h);
            s->frame_size = h.frame_length;
            continue;
        }
        int n = s->frame_size - s->held;
        if (n > input_size - pos) n = input_size - pos;
        std::memcpy(s->frame_buffer + s->held, input + pos, static_cast<size_t>(n));
        s->held += n;
        pos += n;
        if (s->held < s->frame_size) break;
        // The buffer holds the frame's last bytes, so the frame lies whole in
        // the input once that many came from it.
        if (pos >= s->frame_size) {
            *frame = input + pos - s->frame_size;
        } else {
            std::memset(s->frame_buffer + s->frame_size, 0, PARSER_INPUT_PADDING);
            *frame = s->frame_buffer;
        }
        *frame_size = s->frame_size;
        s->held = 0;
        s->frame_size = 0;
        return pos;
    }
    return pos;
}

}  // namespace

Parser aac_parser = {
    {CodecIdentifier::Aac, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(AacParserState)),
    nullptr,
    aac_parser_split_frames,
    nullptr,
    nullptr,
    nullptr,
};
