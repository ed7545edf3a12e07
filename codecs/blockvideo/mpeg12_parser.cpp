// The MPEG-1/2 video parser: cuts an elementary stream into pictures (a
// picture ends at the first non-slice start code after its slices, a sequence
// end code going with it) and takes the picture size, rate, bit rate and
// picture type from the headers, and the display order from the temporal
// reference, so that streams can be copied between containers without a
// decoder.
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_start_code.h"
#include "util/mathematics.h"

namespace {

constexpr uint32_t SEQUENCE_HEADER = 0x1B3;
constexpr uint32_t EXTENSION = 0x1B5;
constexpr uint32_t PICTURE = 0x100;
constexpr uint32_t GROUP = 0x1B8;
constexpr uint32_t SEQUENCE_END = 0x1B7;
constexpr int FRAME_PICTURE = 3;  // picture_structure

bool is_slice(uint32_t code) { return code >= 0x101 && code <= 0x1AF; }
bool is_start_code(uint32_t state) { return (state & 0xFFFFFF00) == 0x100; }

// The start-code search from index i; returns the index after the last byte
// taken.
int next_start_code(StartCodePrefixRoutine find, const uint8_t *buf, int i, int size, uint32_t *state) {
    return int(mpeg_video_next_start_code(find, buf + i, buf + size, state) - buf);
}

struct MpegVideoParserState {
    FrameAssembler assembler;  // first, for parser_close_assembler
    int32_t width, height;     // from the sequence header and its extension
    int32_t frame_rate_code;
    int32_t aspect_code;
    int32_t rate_extension_num, rate_extension_den;  // stored minus one
    int64_t bit_rate;                                // in units of 400 bit/s
    int32_t progressive_sequence;
    int32_t chroma_format;
    int32_t low_delay;
    int32_t extension_seen;  // a sequence extension: the stream is MPEG-2
    int32_t group_pictures;  // pictures since the last group of pictures header (modulo 1024)
};

// Frames from a picture's decoding to its presentation: its temporal
// reference (display position in its group) less its decoding position,
// plus the one picture a reference waits for B-pictures (none at low delay).
// Field pictures and repeated fields are left unknown.
int presentation_delay(MpegVideoParserState *p, uint32_t temporal_reference, int structure, int repeat) {
    const int decoded = p->group_pictures;
    p->group_pictures = (p->group_pictures + 1) & 1023;
    if (structure != FRAME_PICTURE || repeat) return -1;
    int lead = int((temporal_reference - uint32_t(decoded)) & 1023);
    if (lead >= 512) lead -= 1024;
    const int delay = lead + (p->low_delay ? 0 : 1);
    return delay < 0 ? 0 : delay;
}

void apply_sequence(MpegVideoParserState *p, CodecSession *session) {
    if (p->width <= 0 || p->height <= 0) return;
    codec_session_set_dimensions(session, p->width, p->height);
    if (p->bit_rate > 0 && p->bit_rate != 0x3FFFF) session->bit_rate = p->bit_rate * 400;
    if (p->frame_rate_code >= 1 && p->frame_rate_code <= 8) {
        const Ratio r = mpeg12_frame_rates[p->frame_rate_code];
        int64_t num = r.num, den = r.den;
        if (p->extension_seen) {
            num *= p->rate_extension_num + 1;
            den *= p->rate_extension_den + 1;
        }
        int tb_num = 0, tb_den = 0;
        ratio_reduce(&tb_num, &tb_den, den, num, 1 << 30);
        if (tb_num > 0 && tb_den > 0) session->time_base = Ratio{tb_num, tb_den};
    }
    session->has_reordered_frames = p->low_delay ? 0 : 1;
    const Ratio aspect = mpeg12_pixel_aspect(p->aspect_code, p->extension_seen != 0, p->width, p->height, 0, 0);
    if (aspect.num > 0) session->pixel_aspect = aspect;
    if (p->extension_seen && session->codec_id == CodecIdentifier::Mpeg1Video)
        session->codec_id = CodecIdentifier::Mpeg2Video;
    if (session->pixel_layout == PixelLayout::None) {
        session->pixel_layout = p->chroma_format == 2   ? PixelLayout::Planar422
                                : p->chroma_format == 3 ? PixelLayout::Planar444
                                                        : PixelLayout::Planar420;
    }
}

// Reads the headers in front of the first slice of one picture. Every field
// read lies inside the frame: a header cut short is left alone. False for
// slices without a picture header: the tail of a picture whose start was
// not seen (after a seek or a loss).
bool read_headers(ParserState *state, MpegVideoParserState *p, CodecSession *session, const uint8_t *buf, int size) {
    uint32_t code = 0xFFFFFFFF;
    int i = 0;
    bool sequence_changed = false, sequence_seen = false;
    bool picture = false, headless = false;
    uint32_t temporal_reference = 0;
    int structure = FRAME_PICTURE;
    state->repeat_pictures = 0;
    const StartCodePrefixRoutine find = mpeg_video_process_prefix_end();
    while (i < size) {
        i = next_start_code(find, buf, i, size, &code);
        if (!is_start_code(code)) break;
        if (is_slice(code)) {
            headless = !picture;
            break;
        }
        const uint8_t *b = buf + i;
        const int left = size - i;
        if (code == SEQUENCE_HEADER && left >= 7) {
            p->width = b[0] << 4 | b[1] >> 4;
            p->height = (b[1] & 15) << 8 | b[2];
            p->aspect_code = b[3] >> 4;
            p->frame_rate_code = b[3] & 15;
            p->bit_rate = int64_t{b[4]} << 10 | b[5] << 2 | b[6] >> 6;
            p->extension_seen = 0;
            p->rate_extension_num = p->rate_extension_den = 0;
            p->progressive_sequence = 1;
            p->chroma_format = 1;
            p->low_delay = 0;
            sequence_changed = sequence_seen = true;
        } else if (code == EXTENSION && left >= 1) {
            const int id = b[0] >> 4;
            if (id == 1 && left >= 6) {
                // Sequence extension: size, bit rate and rate extensions.
                p->progressive_sequence = b[1] >> 3 & 1;
                p->chroma_format = b[1] >> 1 & 3;
                const int width_ext = (b[1] & 1) << 1 | b[2] >> 7;
                const int height_ext = b[2] >> 5 & 3;
                p->width = (p->width & 0xFFF) | width_ext << 12;
                p->height = (p->height & 0xFFF) | height_ext << 12;
                p->bit_rate = (p->bit_rate & 0x3FFFF) | int64_t{(b[2] & 0x1F) << 7 | b[3] >> 1} << 18;
                p->low_delay = b[5] >> 7;
                p->rate_extension_num = b[5] >> 5 & 3;
                p->rate_extension_den = b[5] & 0x1F;
                p->extension_seen = 1;
                sequence_changed = true;
            } else if (id == 8 && left >= 5) {
                // Picture coding extension: repeated fields.
                const int top_field_first = b[3] >> 7;
                const int repeat_first_field = b[3] >> 1 & 1;
                const int progressive_frame = b[4] >> 7;
                structure = b[2] & 3;
                if (repeat_first_field) {
                    if (p->progressive_sequence)
                        state->repeat_pictures = top_field_first ? 4 : 2;
                    else if (progressive_frame)
                        state->repeat_pictures = 1;
                }
            }
        } else if (code == GROUP) {
            p->group_pictures = 0;
        } else if (code == PICTURE && left >= 2) {
            picture = true;
            temporal_reference = uint32_t(b[0]) << 2 | b[1] >> 6;
            const int type = b[1] >> 3 & 7;
            state->picture_type = type >= 1 && type <= 3 ? type : PictureType::None;
        }
    }
    if (sequence_changed) apply_sequence(p, session);
    state->presentation_delay = picture ? presentation_delay(p, temporal_reference, structure, state->repeat_pictures)
                                        : -1;
    // An MPEG-2 sequence header is followed at once by its extension: one
    // that reaches a picture without it is MPEG-1, whatever the container
    // (a program stream's video stream id names both) said.
    if (sequence_seen && picture && !p->extension_seen && session->codec_id == CodecIdentifier::Mpeg2Video)
        session->codec_id = CodecIdentifier::Mpeg1Video;
    return !headless;
}

// A frame without a picture header (a headless tail) is dropped.
bool take_frame(ParserState *state, CodecSession *session, const uint8_t *frame, int size) {
    return read_headers(state, static_cast<MpegVideoParserState *>(state->private_state), session, frame, size);
}

int mpeg_video_parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                            const uint8_t *input, int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, find_mpeg1_frame_end,
                                      take_frame);
}

}  // namespace

int find_mpeg1_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    uint32_t state = a->recent_bytes;
    int i = 0;
    const StartCodePrefixRoutine find = mpeg_video_process_prefix_end();
    if (!a->frame_started) {
        for (;;) {
            if (i >= size) {
                a->recent_bytes = state;
                return FRAME_END_NOT_FOUND;
            }
            i = next_start_code(find, buf, i, size, &state);
            if (is_start_code(state) && is_slice(state)) {
                a->frame_started = 1;
                break;
            }
        }
    }
    // End of data ends a started frame.
    if (size <= 0) return 0;
    while (i < size) {
        i = next_start_code(find, buf, i, size, &state);
        if (is_start_code(state) && !is_slice(state)) {
            a->frame_started = 0;
            a->recent_bytes = 0xFFFFFFFF;
            // The sequence end code closes the picture before it; on its
            // own it would be a packet without a picture.
            return state == SEQUENCE_END ? i : i - 4;
        }
    }
    a->recent_bytes = state;
    return FRAME_END_NOT_FOUND;
}

Parser mpeg_video_parser = {
    {CodecIdentifier::Mpeg1Video, CodecIdentifier::Mpeg2Video, CodecIdentifier::Mpeg2VideoAccelerated, 0, 0},
    static_cast<int32_t>(sizeof(MpegVideoParserState)),
    [](ParserState *state) {
        static_cast<MpegVideoParserState *>(state->private_state)->assembler.recent_bytes = 0xFFFFFFFF;
        return 0;
    },
    mpeg_video_parser_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
