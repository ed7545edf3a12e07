/*
 * Replays a byte stream through parser_parse in packets of chosen sizes, so a test can cut frames
 * at any place and see what comes out.
 */
#include "parser_helpers.h"

#include <algorithm>

void feed_parser(ParserState *state, CodecSession *session, const std::vector<uint8_t> &stream,
                 const std::vector<size_t> &packet_sizes, const std::function<void(const uint8_t *, int)> &on_frame) {
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        // packet_sizes must not be empty and needs a nonzero entry, or at would not advance; the
        // last packet is cut to what remains.
        const size_t n = std::min(packet_sizes[k++ % packet_sizes.size()], stream.size() - at);
        std::vector<uint8_t> packet(stream.begin() + long(at), stream.begin() + long(at + n));
        packet.resize(n + PARSER_INPUT_PADDING, 0);
        const uint8_t *data = packet.data();
        int size = int(n);
        while (size > 0) {
            const uint8_t *frame;
            int frame_size;
            const int used = parser_parse(state, session, &frame, &frame_size, data, size, 0, 0);
            if (frame_size > 0) on_frame(frame, frame_size);
            data += used;
            size -= used;
        }
        at += n;
    }
}
