// YUV4MPEG2 reading and writing.
#include "formats/yuv4mpeg.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/seek.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/text_escape.h"

namespace {

// Byte counts of the word that opens the file and of the word that opens each frame line, both
// without a terminator.
constexpr int SIGNATURE_LENGTH = 9;
constexpr int KEYWORD_LENGTH = 5;

// Reads one line, its newline included, into buffer (YUV4MPEG_MAX_LINE bytes).
// Returns its length without the newline; -1 when no newline comes within
// the limit; ResultCode::Io when the input ends first (*empty tells whether
// it ended before the line's first byte).
int read_line(ByteStream *s, char *buffer, bool *empty) {
    *empty = false;
    // The newline has to lie within the limit, so the longest accepted text is YUV4MPEG_MAX_LINE -
    // 1 characters and the terminator that replaces the newline still fits. The buffer is
    // terminated only on success.
    for (int i = 0; i < YUV4MPEG_MAX_LINE; i++) {
        int c = bytestream_read_u8_or_eof(s);
        if (c < 0) {
            *empty = i == 0;
            return ResultCode::Io;
        }
        if (c == '\n') {
            buffer[i] = '\0';
            return i;
        }
        buffer[i] = static_cast<char>(c);
    }
    return -1;
}

bool starts_with(const char *text, const char *end, const char *word) {
    size_t n = std::strlen(word);
    // The length is compared first so that memcmp stays inside the token. This is a prefix test:
    // text behind the word does not matter.
    return static_cast<size_t>(end - text) >= n && std::memcmp(text, word, n) == 0;
}

const char *token_end(const char *p, const char *end) {
    while (p < end && *p != ' ') p++;
    return p;
}

// Unsigned decimal number of at least one digit; false when there is none or
// it exceeds INT_MAX. *p moves behind the digits.
bool parse_number(const char **p, const char *end, int *out) {
    // Works on a copy of the position, so *p and *out stay untouched on failure.
    const char *q = *p;
    int64_t value = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        value = value * 10 + (*q - '0');
        // Checked after every digit, which also keeps the 64-bit value from overflowing on long
        // digit runs: 2147483648 is refused at its last digit.
        if (value > INT_MAX) return false;
        q++;
    }
    if (q == *p) return false;
    *p = q;
    *out = static_cast<int>(value);
    return true;
}

// "n:d", the whole token.
bool parse_ratio(const char *p, const char *end, int *num, int *den) {
    // "30000:1001" gives 30000 and 1001, "25" fails for want of a colon, and "25:1x" fails because
    // the token goes on. *num may already be written when the second number fails, so callers must
    // give up on false.
    if (!parse_number(&p, end, num) || p >= end || *p != ':') return false;
    p++;
    return parse_number(&p, end, den) && p == end;
}

// A whole-token number ("W320").
bool parse_dimension(const char *p, const char *end, int *out) { return parse_number(&p, end, out) && p == end; }

// One spelling of a colour space and the pixel layout it stands for.
struct Keyword {
    const char *text;
    int32_t layout;  // PixelLayout; None: refused
};

// Colour spaces of the C token, tested in this order over each keyword's own
// length. "420" alone, which some writers use, is the JPEG siting.
constexpr Keyword COLOUR_SPACES[] = {
    {"420jpeg", PixelLayout::Planar420}, {"420mpeg2", PixelLayout::Planar420}, {"420paldv", PixelLayout::Planar420},
    {"420", PixelLayout::Planar420},     {"411", PixelLayout::Planar411},      {"422", PixelLayout::Planar422},
    {"444alpha", PixelLayout::None},     {"444", PixelLayout::Planar444},      {"mono", PixelLayout::Gray8},
};

// Values of the YSCSS extension, in capitals. They are consulted only to fill in for a missing C
// token, so there is no entry that refuses.
constexpr Keyword SUBSAMPLING_EXTENSIONS[] = {
    {"420JPEG", PixelLayout::Planar420}, {"420MPEG2", PixelLayout::Planar420}, {"420PALDV", PixelLayout::Planar420},
    {"411", PixelLayout::Planar411},     {"422", PixelLayout::Planar422},      {"444", PixelLayout::Planar444},
};

// The first entry that is a prefix of the token wins, so a longer keyword has to stand before its
// own prefix: with "444" ahead of "444alpha", four-component files would be taken for plain 4:4:4.
const Keyword *find_keyword(const Keyword *table, size_t count, const char *p, const char *end) {
    for (size_t i = 0; i < count; i++)
        if (starts_with(p, end, table[i].text)) return &table[i];
    return nullptr;
}

void log_invalid_header(Container *c, const char *why) {
    log_message(c, LogLevel::Error, "invalid YUV4MPEG2 header: %s\n", why);
}

// Logs text from the file with its control characters escaped.
void log_refused_token(Container *c, const char *what, const char *p, const char *end) {
    // Room for four output characters for every byte of the longest line, and the terminator.
    char shown[4 * YUV4MPEG_MAX_LINE + 1];
    text_escape_controls_n(shown, p, static_cast<size_t>(end - p), sizeof shown);
    log_message(c, LogLevel::Error, "%s: '%s'\n", what, shown);
}

// Where GStreamer's y4menc, which writes its buffers as they lie in memory,
// puts the planes: rows of four-byte multiples (chroma of 4:2:2 and 4:1:1
// from the luma width rounded to 8 and 16), for 4:2:0 an even count of luma
// rows with the chroma below them. False for layouts it has no such form of.
struct PaddedPlanes {
    // In bytes, indexed by plane: luma, then the two chroma planes. They are 64-bit so that large
    // dimensions do not overflow; the caller checks size against INT_MAX before using it as an
    // int.
    int64_t offsets[3], strides[3], size;
};

bool gstreamer_planes(int32_t layout, int width, int height, PaddedPlanes *p) {
    // Rounds v up to a multiple of n: for 5 and 4 it computes (5 + 3) / 4 * 4 = 8.
    auto up = [](int64_t v, int64_t n) { return (v + n - 1) / n * n; };
    const int64_t luma = up(width, 4);
    int64_t chroma, luma_rows = height, chroma_rows = height;
    switch (layout) {
    case PixelLayout::Planar420:
        // For a 6x5 picture the luma rows take 8 bytes and number 6, and the chroma rows take 4
        // bytes and number 3. That makes 48 + 12 + 12 = 72 bytes, against 30 + 9 + 9 = 48 without
        // padding.
        chroma = up(up(width, 2) / 2, 4);
        luma_rows = up(height, 2);
        chroma_rows = luma_rows / 2;
        break;
    // The rounding comes before the halving: a width of 10 becomes 16 and gives chroma rows of 8
    // bytes.
    case PixelLayout::Planar422: chroma = up(width, 8) / 2; break;
    case PixelLayout::Planar444: chroma = luma; break;
    // A width of 20 becomes 32 and gives chroma rows of 8 bytes, while the luma rows stay at 20.
    case PixelLayout::Planar411: chroma = up(width, 16) / 4; break;
    default: return false;
    }
    p->strides[0] = luma;
    p->strides[1] = p->strides[2] = chroma;
    p->offsets[0] = 0;
    p->offsets[1] = luma * luma_rows;
    p->offsets[2] = p->offsets[1] + chroma * chroma_rows;
    p->size = p->offsets[2] + chroma * chroma_rows;
    return true;
}

// Moves the rows of a padded picture together, in place, into the unpadded
// layout (every row moves towards the start, never past a row still to move).
void drop_row_padding(uint8_t *data, const PaddedPlanes &p, int32_t layout, int width, int height) {
    // out runs through all three planes without a reset, so each plane lands directly behind the
    // one before it. Planes and rows must be handled in ascending order for this to work in place.
    int shift_x, shift_y;
    pixel_layout_chroma_shift(layout, &shift_x, &shift_y);
    uint8_t *out = data;
    for (int plane = 0; plane < 3; plane++) {
        // Rounded up, so that an odd width keeps its last chroma column: 5 with a shift of 1 gives
        // 3.
        const int w = plane ? (width + (1 << shift_x) - 1) >> shift_x : width;
        const int h = plane ? (height + (1 << shift_y) - 1) >> shift_y : height;
        for (int r = 0; r < h; r++) {
            // memmove is needed because source and target can overlap: with 6 bytes in rows of 8,
            // the second row moves from bytes 8 to 13 to bytes 6 to 11.
            std::memmove(out, data + p.offsets[plane] + int64_t{r} * p.strides[plane], size_t(w));
            out += w;
        }
    }
}

// Whether the picture just read is followed by the next frame line (its
// keyword is taken then) or by the end of the input; false otherwise.
bool picture_ends_here(ByteStream *s, Yuv4mpegDemuxerState *state) {
    uint8_t next[KEYWORD_LENGTH];
    const int got = bytestream_read_bytes(s, next, KEYWORD_LENGTH);
    if (got == 0) return true;
    if (got == KEYWORD_LENGTH && std::memcmp(next, YUV4MPEG_FRAME_KEYWORD, KEYWORD_LENGTH) == 0) {
        // Tells yuv4mpeg_demuxer_next_packet that FRAME is already consumed and that the line it
        // reads next holds only what follows the word.
        state->keyword_taken = 1;
        return true;
    }
    // Steps back over what was read, relative to the current position, so that the caller can go
    // on reading the padded remainder from here.
    bytestream_seek(s, -got, 1);
    return false;
}

}  // namespace

// The signature alone decides, and a match gets the score of 100. Shorter input cannot be judged
// and gets 0.
int yuv4mpeg_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < SIGNATURE_LENGTH) return 0;
    return std::memcmp(probe->data, YUV4MPEG_SIGNATURE, SIGNATURE_LENGTH) == 0 ? 100 : 0;
}

// Parses the header line token by token into local values, fills in defaults for what is absent,
// checks the result and only then adds the single video stream.
int yuv4mpeg_demuxer_open(Container *c, const ContainerParameters *) {
    auto *state = static_cast<Yuv4mpegDemuxerState *>(c->format_state);
    char line[YUV4MPEG_MAX_LINE];
    bool empty;
    int length = read_line(&c->byte_stream, line, &empty);
    if (length < 0) {
        log_invalid_header(c, length == -1 ? "no line end" : "the input ends inside it");
        return -1;
    }
    if (length < SIGNATURE_LENGTH || std::memcmp(line, YUV4MPEG_SIGNATURE, SIGNATURE_LENGTH) != 0) return -1;

    state->interlaced = 0;
    state->top_field_first = 0;
    state->row_layout = 0;
    state->keyword_taken = 0;
    // -1 marks a size that was not given. "W0" counts as given and is left to
    // image_check_dimensions.
    int width = -1, height = -1;
    int32_t layout = PixelLayout::None, alternative = PixelLayout::None;
    int rate_num = 0, rate_den = 0, aspect_num = 0, aspect_den = 0;

    const char *end = line + length;
    // Steps over the signature and the separator behind it. For a line that is only the signature
    // this lies one beyond end, hence the >= in the test.
    const char *p = line + SIGNATURE_LENGTH + 1;
    if (p >= end) {
        log_invalid_header(c, "no parameters");
        return -1;
    }
    while (p < end) {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char tag = *p++;
        // Every token is parsed strictly between p and stop, and the loop resumes at stop whatever
        // the case below consumed. If a token is repeated, the later value replaces the earlier
        // one.
        const char *stop = token_end(p, end);
        switch (tag) {
        case 'W':
        case 'H':
            if (!parse_dimension(p, stop, tag == 'W' ? &width : &height)) {
                log_refused_token(c, tag == 'W' ? "invalid YUV4MPEG2 width" : "invalid YUV4MPEG2 height", p, stop);
                return -1;
            }
            break;
        case 'F':
            if (!parse_ratio(p, stop, &rate_num, &rate_den)) {
                log_refused_token(c, "invalid YUV4MPEG2 frame rate", p, stop);
                return -1;
            }
            break;
        case 'A':
            if (!parse_ratio(p, stop, &aspect_num, &aspect_den)) {
                log_refused_token(c, "invalid YUV4MPEG2 pixel aspect", p, stop);
                return -1;
            }
            break;
        case 'C': {
            // A C token that names no known colour space ends the opening, since the picture size
            // in bytes could not be computed.
            const Keyword *k = find_keyword(COLOUR_SPACES, std::size(COLOUR_SPACES), p, stop);
            if (!k) {
                log_refused_token(c, "unknown YUV4MPEG2 colour space", p, stop);
                return -1;
            }
            if (k->layout == PixelLayout::None) {
                log_message(c, LogLevel::Error, "YUV4MPEG2 with four components (444alpha) is not supported\n");
                return -1;
            }
            layout = k->layout;
            break;
        }
        case 'X':
            // The tag letter X is already consumed, so "YSCSS=" is six characters and its value
            // starts at p + 6. Other extensions and unknown values are ignored.
            if (starts_with(p, stop, "YSCSS=")) {
                const Keyword *k = find_keyword(SUBSAMPLING_EXTENSIONS, std::size(SUBSAMPLING_EXTENSIONS), p + 6, stop);
                if (k) alternative = k->layout;
            }
            break;
        case 'I':
            // Checked before *p is examined, so an empty token never reads the character behind it
            // as its value.
            if (stop - p != 1) {
                log_refused_token(c, "invalid YUV4MPEG2 interlacing", p, stop);
                return -1;
            }
            switch (*p) {
            case 'p': state->interlaced = 0; break;
            case 't':
                state->interlaced = 1;
                state->top_field_first = 1;
                break;
            case 'b':
                state->interlaced = 1;
                state->top_field_first = 0;
                break;
            case '?': break;
            case 'm': log_message(c, LogLevel::Error, "YUV4MPEG2 with mixed interlacing is not supported\n"); return -1;
            default: log_refused_token(c, "invalid YUV4MPEG2 interlacing", p, stop); return -1;
            }
            break;
        default:
            // Tokens this reader does not know are passed over whole.
            break;
        }
        p = stop;
    }

    if (width < 0 || height < 0) {
        log_invalid_header(c, "no picture size");
        return -1;
    }
    // The C token has priority over the YSCSS extension, and with neither the pictures are taken
    // as 4:2:0.
    if (layout == PixelLayout::None) layout = alternative != PixelLayout::None ? alternative : PixelLayout::Planar420;
    if (image_check_dimensions(c, width, height) < 0) return -1;
    // Covers both a missing F token and an explicit 0:0, and assumes 25 pictures a second. A rate
    // with just one zero is refused below, since it has no usable inverse.
    if (rate_num == 0 && rate_den == 0) {
        rate_num = 25;
        rate_den = 1;
    }
    if (rate_num == 0 || rate_den == 0) {
        log_message(c, LogLevel::Error, "invalid YUV4MPEG2 frame rate %d:%d\n", rate_num, rate_den);
        return -1;
    }
    // An aspect of 0:0, or none at all, means unknown and is held as 0:1, so the denominator is
    // never zero. write_stream_header turns 0:1 back into 0:0.
    if (aspect_num == 0 && aspect_den == 0) aspect_den = 1;
    if (aspect_num != 0 && aspect_den == 0) {
        log_message(c, LogLevel::Error, "invalid YUV4MPEG2 pixel aspect %d:%d\n", aspect_num, aspect_den);
        return -1;
    }

    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->width = width;
    cs->height = height;
    cs->media_type = MediaType::Video;
    cs->pixel_layout = layout;
    cs->codec_id = CodecIdentifier::RawVideo;
    cs->pixel_aspect = Ratio{aspect_num, aspect_den};
    int num, den;
    // The time unit is the inverse of the frame rate, so one tick is one picture: F30000:1001
    // gives a unit of 1001/30000 second.
    ratio_reduce(&num, &den, rate_num, rate_den, INT_MAX);
    container_stream_set_time_unit(st, 64, den, num);
    st->base_frame_rate = Ratio{num, den};
    // The input stands right behind the header line here. Seeking returns to this place and counts
    // pictures from it.
    state->first_picture = bytestream_tell(&c->byte_stream);
    return 0;
}

// Reads one frame line and one picture. The first picture also settles whether the file stores its
// rows padded, and padded pictures leave here in the unpadded form.
int yuv4mpeg_demuxer_next_packet(Container *c, Packet *packet) {
    if (c->stream_count < 1) return -1;
    auto *state = static_cast<Yuv4mpegDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    char line[YUV4MPEG_MAX_LINE];
    bool empty;
    int length = read_line(s, line, &empty);
    // The end of the input is told apart from an overlong line, and it is logged only if it cut a
    // line short; an end right before a frame line is the normal end of the file.
    if (length == ResultCode::Io) {
        if (!empty) log_message(c, LogLevel::Error, "YUV4MPEG2 frame line cut short by the end of the input\n");
        return ResultCode::Io;
    }
    if (length < 0) {
        log_message(c, LogLevel::Error, "YUV4MPEG2 frame line without a line end\n");
        return -1;
    }
    // The flag is good for one line only, so it is cleared before any of the checks that can
    // return.
    const bool keyword_taken = state->keyword_taken != 0;
    state->keyword_taken = 0;
    if (!keyword_taken &&
        (length < KEYWORD_LENGTH || std::memcmp(line, YUV4MPEG_FRAME_KEYWORD, KEYWORD_LENGTH) != 0)) {
        log_message(c, LogLevel::Error, "YUV4MPEG2 picture without its FRAME line\n");
        return -1;
    }

    CodecSession *cs = c->streams[0]->codec_session;
    // The size without padding. Every packet handed out has this payload size, however the file
    // stores its rows.
    int size = image_get_size(cs->pixel_layout, cs->width, cs->height);
    if (size < 0) return -1;
    PaddedPlanes padded{};
    // The padded form is a candidate only where it is larger than the plain one. A 640x480 picture
    // in 4:2:0 takes 460800 bytes either way, so there is nothing to find out.
    const bool may_be_padded = gstreamer_planes(cs->pixel_layout, cs->width, cs->height, &padded) &&
                               padded.size > size && padded.size <= INT_MAX;
    if (!may_be_padded) state->row_layout = 1;
    // row_layout is 0 while undecided, 1 for plain rows and 2 for padded rows. While it is
    // undecided only the plain size is read, as that is the smaller of the two.
    const int stored = state->row_layout == 2 ? static_cast<int>(padded.size) : size;
    // A picture the file cannot hold claims no memory.
    int64_t file_size = bytestream_get_size(s);
    // The check is passed over when the input reports no positive size; a short read is then
    // caught below.
    if (file_size > 0 && file_size - bytestream_tell(s) < stored) {
        log_message(c, LogLevel::Error, "YUV4MPEG2 picture cut short by the end of the input\n");
        return ResultCode::Io;
    }
    int count = packet_read_from_bytestream(s, packet, stored);
    if (count == ResultCode::NoMemory) return count;
    // A partial picture is never handed on: its payload is released and the caller sees the end of
    // the input.
    if (count < stored) {
        if (count > 0) packet_release(packet);
        log_message(c, LogLevel::Error, "YUV4MPEG2 picture cut short by the end of the input\n");
        return ResultCode::Io;
    }
    if (state->row_layout == 0) {
        // The first picture tells: the next frame line (or the end) right
        // behind the unpadded size, or behind the padded one.
        if (picture_ends_here(s, state)) {
            state->row_layout = 1;
        } else {
            // Not plain, so the padded size is tried: a larger payload takes over the bytes
            // already read and the rest is read in behind them. For the 6x5 picture that is 48
            // bytes copied and 24 more read.
            Packet whole;
            if (packet_alloc_payload(&whole, static_cast<int>(padded.size)) < 0) {
                packet_release(packet);
                return ResultCode::NoMemory;
            }
            whole.byte_position = packet->byte_position;
            std::memcpy(whole.payload, packet->payload, size_t(size));
            packet_release(packet);
            const int rest = static_cast<int>(padded.size) - size;
            // The end is looked for only once the remainder has been read completely. If neither
            // size leads to a frame line or to the end, the file is refused instead of being cut
            // up at a guess.
            if (bytestream_read_bytes(s, whole.payload + size, rest) < rest || !picture_ends_here(s, state)) {
                packet_release(&whole);
                log_message(c, LogLevel::Error,
                            "YUV4MPEG2 pictures are neither %d bytes, as a %dx%d %s picture is, nor %lld with "
                            "padded rows\n",
                            size, cs->width, cs->height, pixel_layout_get_name(cs->pixel_layout),
                            static_cast<long long>(padded.size));
                return -1;
            }
            *packet = whole;
            // The payload of whole now belongs to the caller's packet, so whole must not be
            // released from here on.
            state->row_layout = 2;
            log_message(c, LogLevel::Info, "YUV4MPEG2 pictures with padded rows (GStreamer's y4menc) are read "
                                           "without the padding\n");
        }
    }
    // Also runs for the picture that has just settled the layout. The rows are packed within the
    // same payload, which keeps its allocation while its stated size shrinks.
    if (state->row_layout == 2) {
        drop_row_padding(packet->payload, padded, cs->pixel_layout, cs->width, cs->height);
        packet->payload_size = size;
    }
    // Interlacing is a property of the whole file here, but it is passed on with every picture,
    // provided the session has a coded picture to hold it.
    if (cs->coded_picture) {
        cs->coded_picture->interlaced = state->interlaced;
        cs->coded_picture->top_field_first = state->top_field_first;
    }
    packet->stream_number = 0;
    return 0;
}

// ------------------------------------------------------------------ writing

bool yuv4mpeg_takes_layout(int32_t layout) {
    // Has to agree with the switch in write_stream_header: a layout accepted here but missing
    // there would be written without a C token, which yuv4mpeg_demuxer_open reads as 4:2:0.
    switch (layout) {
    case PixelLayout::Planar420:
    case PixelLayout::Planar422:
    case PixelLayout::Planar444:
    case PixelLayout::FullRange420:
    case PixelLayout::FullRange422:
    case PixelLayout::FullRange444:
    case PixelLayout::Planar411:
    case PixelLayout::Gray8: return true;
    default: return false;
    }
}

int yuv4mpeg_muxer_write_header(Container *c) {
    auto *state = static_cast<Yuv4mpegMuxerState *>(c->format_state);
    if (c->stream_count != 1) return ResultCode::Io;
    const CodecSession *cs = c->streams[0]->codec_session;
    if (!yuv4mpeg_takes_layout(cs->pixel_layout)) {
        log_message(c, LogLevel::Error,
                    "YUV4MPEG2 takes only yuv420p, yuv422p, yuv444p (and their full-range forms), yuv411p and gray "
                    "pictures, not %s\n",
                    pixel_layout_get_name(cs->pixel_layout));
        return ResultCode::Io;
    }
    // Only a warning; 4:1:1 output goes on.
    if (cs->pixel_layout == PixelLayout::Planar411)
        log_message(c, LogLevel::Error,
                    "warning: 4:1:1 YUV4MPEG2 streams are rarely used; some readers may not take them\n");
    // Nothing is written yet. yuv4mpeg_muxer_put_frame writes the stream header ahead of the first
    // picture, and the interlacing is looked up at that point.
    state->header_pending = 1;
    return 0;
}

static int write_stream_header(Container *c) {
    const CodecSession *cs = c->streams[0]->codec_session;
    int rate_num, rate_den;
    // The frame rate is the inverse of the time base, so numerator and denominator are swapped:
    // 1001/30000 becomes F30000:1001.
    ratio_reduce(&rate_num, &rate_den, cs->time_base.den, cs->time_base.num, INT_MAX);
    Ratio aspect = cs->pixel_aspect;
    if (aspect.num == 0 && aspect.den == 1) aspect.den = 0;
    // Uses the letters the reader knows: p for progressive, t for top field first, b for bottom
    // field first. Without a coded picture the stream is declared progressive.
    char interlacing = 'p';
    if (cs->coded_picture && cs->coded_picture->interlaced)
        interlacing = cs->coded_picture->top_field_first ? 't' : 'b';

    // Each text starts with its own space because the format below puts %s directly behind the
    // aspect.
    const char *colour = "";
    switch (cs->pixel_layout) {
    case PixelLayout::Planar420:
        colour = cs->codec_id == CodecIdentifier::DvVideo ? " C420paldv XYSCSS=420PALDV" : " C420mpeg2 XYSCSS=420MPEG2";
        break;
    case PixelLayout::Planar411: colour = " C411 XYSCSS=411"; break;
    case PixelLayout::Planar422: colour = " C422 XYSCSS=422"; break;
    case PixelLayout::Planar444: colour = " C444 XYSCSS=444"; break;
    case PixelLayout::Gray8: colour = " Cmono"; break;
    // Full-range pictures (JPEG): the samples as they are, the range in the
    // extension tag readers that know it use.
    case PixelLayout::FullRange420: colour = " C420jpeg XYSCSS=420JPEG XCOLORRANGE=FULL"; break;
    // The C token is the same as for limited range; only XCOLORRANGE tells them apart. The demuxer
    // above passes over that extension and reports the plain planar layout.
    case PixelLayout::FullRange422: colour = " C422 XYSCSS=422 XCOLORRANGE=FULL"; break;
    case PixelLayout::FullRange444: colour = " C444 XYSCSS=444 XCOLORRANGE=FULL"; break;
    }
    char header[256];
    int n = std::snprintf(header, sizeof header, "%s W%d H%d F%d:%d I%c A%d:%d%s\n", YUV4MPEG_SIGNATURE, cs->width,
                          cs->height, rate_num, rate_den, interlacing, aspect.num, aspect.den, colour);
    // snprintf returns the length it needed, so a value of 256 or more means that the text was cut
    // and has lost its newline.
    if (n < 0 || n >= static_cast<int>(sizeof header)) {
        log_message(c, LogLevel::Error, "the YUV4MPEG2 header does not fit its buffer\n");
        return ResultCode::Io;
    }
    bytestream_write_bytes(&c->byte_stream, reinterpret_cast<const uint8_t *>(header), n);
    return 0;
}

static void write_rows(ByteStream *s, const uint8_t *plane, int line_size, int width, int rows) {
    // Writes only the visible width of each row and so leaves out any padding the line size
    // includes. The offset is computed in 64 bits, since rows times line size can exceed an int.
    for (int r = 0; r < rows; r++) bytestream_write_bytes(s, plane + int64_t{r} * line_size, width);
}

// The payload is not picture data but an ImagePlanes structure that points to the planes. Both the
// payload size and the plane pointers are checked before anything is written.
int yuv4mpeg_muxer_put_frame(Container *c, Packet *packet) {
    auto *state = static_cast<Yuv4mpegMuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (!packet->payload || packet->payload_size < static_cast<int>(sizeof(ImagePlanes))) {
        log_message(c, LogLevel::Error, "YUV4MPEG2 output takes pictures, not encoded data\n");
        return ResultCode::Io;
    }
    ImagePlanes picture;
    // Copied out instead of cast, so the payload needs no particular alignment. Only the pointers
    // are copied, so the planes must stay valid until this call returns.
    std::memcpy(&picture, packet->payload, sizeof picture);
    const CodecSession *cs = c->streams[0]->codec_session;
    const bool chroma = cs->pixel_layout != PixelLayout::Gray8;
    // Gray pictures have no chroma, so only their first plane is required.
    if (!picture.planes[0] || (chroma && (!picture.planes[1] || !picture.planes[2]))) {
        log_message(c, LogLevel::Error, "YUV4MPEG2 output was handed a picture without its planes\n");
        return ResultCode::Io;
    }

    // A picture refused above leaves the header pending, so it still goes out ahead of the first
    // picture that is accepted.
    if (state->header_pending) {
        state->header_pending = 0;
        int r = write_stream_header(c);
        if (r < 0) return r;
    }
    // The frame line carries no parameters: just the keyword and its newline.
    bytestream_write_chars(s, YUV4MPEG_FRAME_KEYWORD);
    bytestream_write_u8(s, '\n');

    const int width = cs->width, height = cs->height;
    write_rows(s, picture.planes[0], picture.line_sizes[0], width, height);
    if (chroma) {
        int shift_x, shift_y;
        pixel_layout_chroma_shift(cs->pixel_layout, &shift_x, &shift_y);
        // Rounded up, as readers size pictures (an odd width keeps its last
        // chroma column).
        const int chroma_width = (width + (1 << shift_x) - 1) >> shift_x;
        const int chroma_height = (height + (1 << shift_y) - 1) >> shift_y;
        if (chroma_height > 0) {
            write_rows(s, picture.planes[1], picture.line_sizes[1], chroma_width, chroma_height);
            write_rows(s, picture.planes[2], picture.line_sizes[2], chroma_width, chroma_height);
        }
    }
    bytestream_flush(s);
    return 0;
}

// The stream counts in pictures, but frame lines may carry parameters of
// their own, so a picture's place is found by reading from the first one.
int yuv4mpeg_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int) {
    // A negative stream index is accepted and means the only stream there is.
    if (c->stream_count < 1 || stream_index > 0) return -1;
    auto *state = static_cast<Yuv4mpegDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // A position of zero or less cannot be the first picture, since the header line comes before
    // it.
    if (state->first_picture <= 0 || bytestream_seek(s, state->first_picture, 0) < 0) return -1;
    // The first picture starts with a complete FRAME line, so a keyword taken before the seek must
    // not count for it. row_layout is kept, as it holds for the whole file.
    state->keyword_taken = 0;
    const int64_t target = timestamp > 0 ? timestamp : 0;
    // Pictures before the target are read and dropped: for a target of 3, pictures 0, 1 and 2 are
    // consumed and the next packet is picture 3. The cost grows with the target.
    for (int64_t n = 0; n < target; n++) {
        Packet skipped;
        packet_init(&skipped);
        const int r = yuv4mpeg_demuxer_next_packet(c, &skipped);
        packet_release(&skipped);
        if (r < 0) return -1;  // the target lies past the last picture
    }
    // yuv4mpeg_demuxer_next_packet sets no timestamps itself, so the container has to be told
    // which picture comes next.
    container_set_current_dts(c, c->streams[0], target);
    return 0;
}

// The entry that the Westwood tables fill with westwood_close is null here, while the one behind
// it holds the seek function they lack.
Demuxer yuv4mpeg_demuxer = {
    "yuv4mpeg",
    "YUV4MPEG2 pictures",
    sizeof(Yuv4mpegDemuxerState),
    yuv4mpeg_demuxer_probe,
    yuv4mpeg_demuxer_open,
    yuv4mpeg_demuxer_next_packet,
    nullptr,
    yuv4mpeg_demuxer_seek,
    nullptr,
    0,
    "y4m",
    0,
    nullptr,
    nullptr,
    nullptr,
};

// FormatFlag::RawPicture goes with yuv4mpeg_muxer_put_frame, which expects ImagePlanes in its
// packets and refuses payloads too small to hold them.
Muxer yuv4mpeg_muxer = {
    "yuv4mpeg",
    "YUV4MPEG2 pictures",
    nullptr,
    "y4m",
    sizeof(Yuv4mpegMuxerState),
    CodecIdentifier::None,
    CodecIdentifier::RawVideo,
    yuv4mpeg_muxer_write_header,
    yuv4mpeg_muxer_put_frame,
    nullptr,
    FormatFlag::RawPicture,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
