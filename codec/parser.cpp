// The parser list, running a parser over a stream's packets with the timing of
// the frames it returns, in-band header handling and the frame assembler.
#include "codec/parser.h"

#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "util/common.h"
#include "util/memory.h"

namespace {

Parser *parser_list = nullptr;

// What a parser sees as input on a flush: a valid pointer to zero bytes that
// may still be read up to the padding.
const uint8_t zero_pad[PARSER_INPUT_PADDING * 2] = {};

// Beyond this an assembler that never finds a frame end gives up its bytes
// instead of growing with the whole stream.
constexpr int64_t FRAME_ASSEMBLER_LIMIT = 128 << 20;

}  // namespace

void parser_register(Parser *parser) {
    parser->next = parser_list;
    parser_list = parser;
}

void parser_register_once(Parser *parser) {
    for (const Parser *p = parser_list; p; p = p->next)
        if (p == parser) return;
    parser_register(parser);
}

Parser *parser_list_head() { return parser_list; }

ParserState *parser_open(int32_t codec_id) {
    if (codec_id == 0) return nullptr;
    Parser *parser = parser_list;
    for (; parser; parser = parser->next) {
        bool serves = false;
        for (int32_t id : parser->codec_ids) serves |= id == codec_id;
        if (serves) break;
    }
    if (!parser) return nullptr;

    auto *state = static_cast<ParserState *>(memory_alloc_zeroed(sizeof(ParserState)));
    if (!state) return nullptr;
    state->parser = parser;
    if (parser->private_size > 0) {
        state->private_state = memory_alloc_zeroed(static_cast<size_t>(parser->private_size));
        if (!state->private_state) {
            memory_free(state);
            return nullptr;
        }
    }
    if (parser->init && parser->init(state) != 0) {
        memory_free(state->private_state);
        memory_free(state);
        return nullptr;
    }
    state->take_packet_times = 1;
    state->picture_type = 1;
    state->presentation_delay = -1;
    state->reorder_depth = -1;
    state->unclaimed_pts = state->unclaimed_dts = TIMESTAMP_NONE;
    return state;
}

int parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                 const uint8_t *input, int input_size, int64_t pts, int64_t dts) {
    if (!input || input_size < 0) input_size = 0;
    if (input_size == 0) input = zero_pad;

    if (input_size > 0) {
        int slot = (state->packet_slot + 1) & 3;
        state->packet_positions[slot] = state->input_offset;
        state->packet_pts[slot] = pts;
        state->packet_dts[slot] = dts;
        state->packet_slot = slot;
        if (state->take_packet_times) {
            state->take_packet_times = 0;
            state->pending_pts = pts;
            state->pending_dts = dts;
            state->next_frame_start_in_packet = 0;
            state->packet_pts[slot] = TIMESTAMP_NONE;
            state->packet_dts[slot] = TIMESTAMP_NONE;
        } else if (pts != TIMESTAMP_NONE || dts != TIMESTAMP_NONE) {
            state->unclaimed_position = state->input_offset;
            state->unclaimed_pts = pts;
            state->unclaimed_dts = dts;
        }
    }

    *frame = nullptr;
    *frame_size = 0;
    int result = state->parser->parse(state, session, frame, frame_size, input, input_size);
    if (*frame_size < 0 || !*frame) *frame_size = 0;

    // Consumption the caller can trust: never negative, never past the input,
    // and never nothing at all while input remains and no frame came out.
    int consumed = result < 0 ? 0 : (result > input_size ? input_size : result);
    if (consumed == 0 && *frame_size == 0) consumed = input_size;

    if (*frame_size > 0) {
        state->frame_position = state->next_frame_position;
        state->pts = state->pending_pts;
        state->dts = state->pending_dts;
        state->next_frame_position = state->input_offset + consumed;
        state->frame_start_in_packet = state->next_frame_start_in_packet;

        int slot = state->packet_slot;
        for (int i = 0; i < 4; i++) {
            int k = (state->packet_slot - i) & 3;
            if (state->packet_positions[k] <= state->next_frame_position) {
                slot = k;
                break;
            }
        }
        state->pending_pts = state->packet_pts[slot];
        state->pending_dts = state->packet_dts[slot];
        // An input with times that began after the returned frame and
        // started no frame of its own gives them to the next frame.
        const bool unclaimed = state->unclaimed_pts != TIMESTAMP_NONE || state->unclaimed_dts != TIMESTAMP_NONE;
        if (unclaimed && state->unclaimed_position <= state->next_frame_position) {
            if (state->pending_pts == TIMESTAMP_NONE && state->pending_dts == TIMESTAMP_NONE &&
                state->unclaimed_position > state->frame_position) {
                state->pending_pts = state->unclaimed_pts;
                state->pending_dts = state->unclaimed_dts;
            }
            state->unclaimed_pts = state->unclaimed_dts = TIMESTAMP_NONE;
        }
        state->next_frame_start_in_packet = state->next_frame_position - state->packet_positions[slot];
        if (consumed == input_size) state->take_packet_times = 1;
    }

    state->input_offset += consumed;
    return consumed;
}

void parser_close(ParserState *state) {
    if (!state) return;
    if (state->parser->close) state->parser->close(state);
    memory_free(state->private_state);
    memory_free(state);
}

int parser_adjust_headers(ParserState *state, CodecSession *session, const uint8_t **output, int *output_size,
                          const uint8_t *input, int input_size, int key) {
    if (input_size < 0) input_size = 0;
    bool strip = (session->flags & CodecFlag::GlobalHeader) || (session->flags2 & CodecFlag2::HeaderInKeyPackets);
    if (state && state->parser->split && strip && input_size > 0) {
        int header = state->parser->split(session, input, input_size);
        if (header > 0 && header <= input_size) {
            input += header;
            input_size -= header;
        }
    }
    *output = input;
    *output_size = input_size;

    if (session->extra_data && session->extra_data_size > 0 && key &&
        (session->flags2 & CodecFlag2::HeaderInKeyPackets)) {
        size_t total = static_cast<size_t>(session->extra_data_size) + static_cast<size_t>(input_size);
        if (total > static_cast<size_t>(INT32_MAX - PARSER_INPUT_PADDING)) {
            *output = nullptr;
            *output_size = 0;
            return -1;
        }
        auto *joined = static_cast<uint8_t *>(memory_alloc(total + PARSER_INPUT_PADDING));
        if (!joined) {
            *output = nullptr;
            *output_size = 0;
            return -1;
        }
        std::memcpy(joined, session->extra_data, static_cast<size_t>(session->extra_data_size));
        // The input's padding comes along; an empty input has none to read.
        if (input_size > 0) {
            std::memcpy(joined + session->extra_data_size, input,
                        static_cast<size_t>(input_size) + PARSER_INPUT_PADDING);
        } else {
            std::memset(joined + session->extra_data_size, 0, PARSER_INPUT_PADDING);
        }
        *output = joined;
        *output_size = static_cast<int>(total);
        return 1;
    }
    return 0;
}

namespace {

// Makes room for needed bytes; on failure (or a frame past all reason) the
// held bytes are given up.
bool assembler_reserve(FrameAssembler *a, int64_t needed) {
    if (needed <= FRAME_ASSEMBLER_LIMIT) {
        void *grown = buffer_grow(a->buffer, &a->capacity, static_cast<uint32_t>(needed));
        if (grown) {
            a->buffer = static_cast<uint8_t *>(grown);
            return true;
        }
    }
    a->fill = 0;
    a->last_fill = 0;
    a->overread = 0;
    a->overread_index = 0;
    return false;
}

}  // namespace

int frame_assembler_combine(FrameAssembler *a, int end, const uint8_t **buffer, int *size) {
    const uint8_t *input = *buffer;
    int input_size = *size > 0 ? *size : 0;
    // An empty input is read only through its padding, from a zeroed pad.
    if (input_size == 0 || !input) {
        input = zero_pad;
        input_size = 0;
    }

    // Bytes read past the last frame end start the next frame. They lie at or
    // after the write position, so a forward copy is safe.
    while (a->overread > 0) {
        a->buffer[a->fill++] = a->buffer[a->overread_index++];
        a->overread--;
    }

    if (input_size == 0 && end == FRAME_END_NOT_FOUND) {
        // Flush: whatever is held is the last frame.
        a->last_fill = a->fill;
        end = 0;
    } else {
        a->last_fill = a->fill;
        if (end == FRAME_END_NOT_FOUND) {
            if (!assembler_reserve(a, int64_t{a->fill} + input_size + PARSER_INPUT_PADDING)) return -1;
            std::memcpy(a->buffer + a->fill, input, static_cast<size_t>(input_size));
            a->fill += input_size;
            return -1;
        }
        // A frame can end neither before the held bytes nor past the input.
        if (end < -a->fill) end = -a->fill;
        if (end > input_size) end = input_size;
    }

    a->overread_index = a->fill + end;
    int frame_size = a->fill + end;
    if (a->fill) {
        if (!assembler_reserve(a, int64_t{a->fill} + end + PARSER_INPUT_PADDING)) return -1;
        if (end + PARSER_INPUT_PADDING > 0) {
            std::memcpy(a->buffer + a->fill, input, static_cast<size_t>(end + PARSER_INPUT_PADDING));
        }
        a->fill = 0;
        *buffer = a->buffer;
    }
    *size = frame_size;

    for (int i = 0; i < -end; i++) {
        a->recent_bytes = (a->recent_bytes << 8) | a->buffer[a->overread_index + i];
        a->overread++;
    }
    return 0;
}

int parser_split_at_frame_ends(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                               const uint8_t *input, int input_size, ParserFrameEndRoutine find_end,
                               ParserFrameHeaderRoutine read) {
    auto *assembler = static_cast<FrameAssembler *>(state->private_state);
    *frame = nullptr;
    *frame_size = 0;
    if (state->flags & ParserFlag::CompleteFrames) {
        if (input_size <= 0) return 0;
        if (read) (void)read(state, session, input, input_size);
        *frame = input;
        *frame_size = input_size;
        return input_size;
    }
    for (;;) {
        const uint8_t *buf = input;
        int size = input_size;
        const int end = find_end(assembler, input, input_size);
        if (frame_assembler_combine(assembler, end, &buf, &size) < 0) return input_size;
        const int consumed = end < 0 ? 0 : end;
        if (size <= 0) return consumed;
        if (!read || read(state, session, buf, size)) {
            *frame = buf;
            *frame_size = size;
            return consumed;
        }
        // A dropped frame that ended inside held bytes: the same input is
        // searched again at once, since consuming nothing without a frame
        // would give the input up.
        if (consumed > 0 || input_size <= 0) return consumed;
    }
}

void parser_close_assembler(ParserState *state) {
    auto *a = static_cast<FrameAssembler *>(state->private_state);
    memory_free_and_clear(&a->buffer);
}

namespace {

struct AssemblerWithBuffer {
    FrameAssembler assembler;
    uint8_t *second_buffer;
};

}  // namespace

void parser_close_two_buffers(ParserState *state) {
    auto *s = static_cast<AssemblerWithBuffer *>(state->private_state);
    memory_free_and_clear(&s->assembler.buffer);
    memory_free_and_clear(&s->second_buffer);
}
