// Feed reading: the header's stream descriptions, checked before they reach
// a codec session; frames read through the page ring, behind a writer that
// may still be extending the file; seeking by bisection over page timestamps.
#include <climits>
#include <cmath>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/expression.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/seek.h"
#include "formats/feed.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Every bit the session's flag words define; a header naming others is not ours.
constexpr uint32_t KNOWN_CODEC_FLAGS = 0xFFFDFFBFu;
constexpr uint32_t KNOWN_CODEC_FLAGS2 = 0x1FFFFu;
constexpr uint32_t KNOWN_DEBUG_FLAGS = 0x1FFFu;
constexpr int QRX_RATE_EXPRESSION_SIZE = QRX_MAX_RATE_EXPRESSION + 1;

QrxState *state_of(Container *c) { return static_cast<QrxState *>(c->format_state); }

bool refuse(Container *c, const char *what, long long v) {
    log_message(c, LogLevel::Error, "feed header: %s %lld is not usable\n", what, v);
    return false;
}

bool is_video_codec(int32_t id) { return id > 0 && id < 0x10000; }

// The rate expression must be one the encoder can evaluate.
bool expression_usable(const char *text) {
    static const char *const names[] = {"iTex",     "pTex",     "tex",      "mv",     "fCode", "iCount", "mcVar",
                                        "var",      "isI",      "isP",      "isB",    "avgQP", "qComp",  "avgIITex",
                                        "avgPITex", "avgPPTex", "avgBPTex", "avgTex", nullptr};
    static const char *const function_names[] = {"bits2qp", "qp2bits", nullptr};
    static const ExpressionFunction1 functions[] = {[](void *, double a) { return a; },
                                                    [](void *, double a) { return a; }};
    for (const char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    ExpressionNode *tree = expression_parse(text, names, functions, function_names, nullptr, nullptr, nullptr);
    if (!tree) return false;
    const bool ok = expression_verify(tree) != 0;
    expression_free(tree);
    return ok;
}

bool read_stream_description(Container *c, ByteStream *s, ContainerStream *st) {
    CodecSession *cs = st->codec_session;
    const int32_t codec = static_cast<int32_t>(bytestream_read_u32be(s));
    const int type = bytestream_read_u8(s);
    if (type != 0 && type != 1) return refuse(c, "media type", type);
    if (!codec_identifier_name(codec) || is_video_codec(codec) != (type == 0)) return refuse(c, "codec", codec);
    const int32_t bit_rate = static_cast<int32_t>(bytestream_read_u32be(s));
    const uint32_t quality = bytestream_read_u32be(s);
    const uint32_t flags = bytestream_read_u32be(s), flags2 = bytestream_read_u32be(s),
                   debug = bytestream_read_u32be(s);
    if (flags & ~KNOWN_CODEC_FLAGS) return refuse(c, "flags", flags);
    if (flags2 & ~KNOWN_CODEC_FLAGS2) return refuse(c, "flags2", flags2);
    if (debug & ~KNOWN_DEBUG_FLAGS) return refuse(c, "debug flags", debug);
    if (bit_rate < 0) return refuse(c, "bit rate", bit_rate);
    cs->codec_id = codec;
    cs->media_type = type == 0 ? MediaType::Video : MediaType::Audio;
    cs->bit_rate = bit_rate;
    st->quality = static_cast<float>(quality);
    cs->flags = flags;
    cs->flags2 = flags2;
    cs->debug_flags = debug;
    if (type == 0) {
        const int32_t num = static_cast<int32_t>(bytestream_read_u32be(s)),
                      den = static_cast<int32_t>(bytestream_read_u32be(s));
        if (num <= 0 || den <= 0) return refuse(c, "time base", num <= 0 ? num : den);
        cs->time_base = Ratio{num, den};
        cs->width = static_cast<int32_t>(bytestream_read_u16be(s));
        cs->height = static_cast<int32_t>(bytestream_read_u16be(s));
        cs->key_interval = static_cast<int32_t>(bytestream_read_u16be(s));
        const int32_t layout = static_cast<int32_t>(bytestream_read_u32be(s));
        if (layout < -1 || layout >= PixelLayout::Count) return refuse(c, "pixel layout", layout);
        cs->pixel_layout = layout;
        cs->min_quantiser = bytestream_read_u8(s);
        cs->max_quantiser = bytestream_read_u8(s);
        cs->quantiser_limit = bytestream_read_u8(s);
        cs->rate_control_value_a = static_cast<float>(bytestream_read_u16be(s) / QRX_RATE_CONTROL_SCALE);
        cs->rate_control_value_b = static_cast<float>(bytestream_read_u16be(s) / QRX_RATE_CONTROL_SCALE);
        cs->rate_tolerance = static_cast<int32_t>(bytestream_read_u32be(s));
        char expression[QRX_RATE_EXPRESSION_SIZE];
        bytestream_read_string(s, expression, sizeof expression);
        if (expression[0]) {
            if (!expression_usable(expression)) {
                log_message(c, LogLevel::Error, "feed header: rate expression '%s' is not usable\n", expression);
                return false;
            }
            char *copy = text_duplicate(expression);
            if (!copy) return false;
            cs->rate_expression = copy;
        }
        cs->max_bit_rate = static_cast<int32_t>(bytestream_read_u32be(s));
        cs->min_bit_rate = static_cast<int32_t>(bytestream_read_u32be(s));
        cs->rate_buffer_size = static_cast<int32_t>(bytestream_read_u32be(s));
        float *doubles[] = {&cs->rate_control_value_f, &cs->rate_control_value_c, &cs->rate_control_value_g,
                            &cs->rate_control_value_d};
        for (float *f : doubles) *f = static_cast<float>(bits_to_double(bytestream_read_u64be(s)));
        int32_t *words[] = {&cs->dct_choice,
                            &cs->compliance_level,
                            &cs->max_consecutive_b_frames,
                            &cs->block_encoder_value_a,
                            &cs->block_encoder_value_b,
                            &cs->mpeg_quantiser,
                            &cs->dc_precision,
                            &cs->motion_search_method,
                            &cs->macroblock_decision,
                            &cs->noise_preserving_weight,
                            &cs->skip_compare_kind};
        for (int32_t *w : words) *w = static_cast<int32_t>(bytestream_read_u32be(s));
        cs->rate_control_value_e = static_cast<float>(bits_to_double(bytestream_read_u64be(s)));
        cs->codec_tag = bytestream_read_u32be(s);
        if (cs->compliance_level < -2 || cs->compliance_level > 2)
            return refuse(c, "compliance level", cs->compliance_level);
        if (cs->max_consecutive_b_frames < 0 || cs->max_consecutive_b_frames > 16)
            return refuse(c, "B-frame count", cs->max_consecutive_b_frames);
        if (cs->min_quantiser > cs->max_quantiser) return refuse(c, "quantiser range", cs->min_quantiser);
    } else {
        cs->sample_rate = static_cast<int32_t>(bytestream_read_u32be(s));
        cs->channels = static_cast<int32_t>(bytestream_read_u16le(s));
        cs->samples_per_frame = static_cast<int32_t>(bytestream_read_u16le(s));
        if (cs->sample_rate <= 0) return refuse(c, "sample rate", cs->sample_rate);
        if (cs->channels <= 0 || cs->channels > 255) return refuse(c, "channel count", cs->channels);
    }
    return !bytestream_is_at_end(s) || refuse(c, "length", bytestream_tell(s));
}

void release_streams(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        if (!st) continue;
        memory_free_and_clear(&st->format_state);
        CodecSession *cs = st->codec_session;
        if (cs && cs->rate_expression != codec_session_default_rate_expression) {
            memory_free(const_cast<char *>(cs->rate_expression));
            cs->rate_expression = codec_session_default_rate_expression;
        }
    }
}

// File position of ring position p (0 = the oldest page).
int64_t ring_to_file(const QrxState *q, int64_t p) {
    int64_t pos = q->write_index + p;
    if (pos >= q->file_size) pos -= q->file_size - q->page_size;
    return pos;
}

int64_t page_timestamp_at(Container *c, int64_t p) {
    ByteStream *s = &c->byte_stream;
    if (bytestream_seek(s, ring_to_file(state_of(c), p) + 4, 0) < 0) return 0;
    return static_cast<int64_t>(bytestream_read_u64be(s));
}

// The last ring position a page may start at; never negative.
int64_t last_page(const QrxState *q) {
    const int64_t p = q->file_size - 2 * q->page_size;
    return p > 0 ? p : 0;
}

// A ring made ahead of its writer whose first page has never been written:
// there is no write point to search for.
bool ring_unwritten(Container *c) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (q->write_index != q->page_size || bytestream_seek(s, q->page_size, 0) < 0) return false;
    return bytestream_read_u16be(s) != QRX_PAGE_MARKER;
}

// Whether page timestamp a lies more than the tolerance after b. The
// timestamps come from the file: any value must compare without overflow.
bool later_than(int64_t a, int64_t b) {
    return a >= INT64_MIN + QRX_TIMESTAMP_TOLERANCE && a - QRX_TIMESTAMP_TOLERANCE > b;
}

void correct_write_index(Container *c) {
    QrxState *q = state_of(c);
    int64_t pos_min = 0, pos_max = last_page(q);
    int64_t t_start = page_timestamp_at(c, pos_min), t_end = page_timestamp_at(c, pos_max);
    if (later_than(t_end, t_start)) return;
    const int64_t header_index = q->write_index;
    q->write_index = q->page_size;
    t_start = page_timestamp_at(c, pos_min);
    t_end = page_timestamp_at(c, pos_max);
    if (later_than(t_end, t_start)) return;
    for (;;) {
        const int64_t newpos = ((pos_max + pos_min) / (2 * q->page_size)) * q->page_size;
        if (newpos == pos_min) break;
        const int64_t t = page_timestamp_at(c, newpos);
        if (!later_than(t, t_end)) {
            pos_max = newpos;
            t_end = t;
        } else {
            pos_min = newpos;
        }
    }
    q->write_index += pos_max;
    (void)header_index;
}

// Header's write index and the file's size again: a live writer moves both.
void refresh_extent(Container *c) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (s->streamed) return;
    const int64_t here = bytestream_tell(s);
    // The header as it is in the file now, not as it was read ahead.
    s->cursor = s->limit = s->buffer;
    if (bytestream_seek(s, 8, 0) < 0) return;
    const int64_t index = static_cast<int64_t>(bytestream_read_u64be(s));
    const int64_t size = bytestream_get_size(s);
    s->cursor = s->limit = s->buffer;
    bytestream_seek(s, here, 0);
    s->at_end = 0;
    // Only whole pages count, and only a header that a writer has moved on
    // since: a stale one would undo the search made at open.
    const int64_t whole = size - size % q->page_size;
    if (index == q->header_write_index) return;
    q->header_write_index = index;
    if (index >= q->page_size && index <= whole && index % q->page_size == 0 && whole >= q->file_size) {
        q->write_index = index;
        q->file_size = whole;
    }
}

// Whether n more bytes have been written behind the reading point.
bool available(Container *c, int64_t n, bool refreshed = false) {
    QrxState *q = state_of(c);
    const int64_t in_page = q->page_end - q->page_cursor;
    if (!qrx_no_wall_clock && n <= in_page) return true;
    const int64_t pos = bytestream_tell(&c->byte_stream);
    int64_t ahead = 0;
    // At the write index the ring is either all read or, after a seek to its
    // oldest page, all ahead.
    if (pos == q->write_index && q->at_ring_start)
        ahead = q->file_size - q->page_size;
    else if (pos < q->write_index)
        ahead = q->write_index - pos;
    else if (pos > q->write_index)
        ahead = q->file_size - pos + q->write_index - q->page_size;
    const int64_t total = (ahead / q->page_size) * (q->page_size - QRX_PAGE_HEADER_SIZE) + in_page;
    if (n <= total) return true;
    if (refreshed) return false;
    refresh_extent(c);
    return available(c, n, true);
}

int read_paged(Container *c, uint8_t *destination, int size, int first) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    int left = size;
    while (left > 0) {
        const int in_page = static_cast<int>(q->page_end - q->page_cursor);
        if (in_page > 0) {
            const int n = left < in_page ? left : in_page;
            std::memcpy(destination, q->page_cursor, static_cast<size_t>(n));
            destination += n;
            q->page_cursor += n;
            left -= n;
            first = 0;
            continue;
        }
        for (;;) {
            if (bytestream_tell(s) == q->file_size && bytestream_seek(s, q->page_size, 0) < 0) return -1;
            bytestream_read_u16be(s);
            const int fill = static_cast<int>(bytestream_read_u16be(s));
            q->page_timestamp = static_cast<int64_t>(bytestream_read_u64be(s));
            q->first_frame_in_page = 1;
            q->at_ring_start = 0;
            const unsigned frame_offset = bytestream_read_u16be(s);
            const int payload = q->page_size - QRX_PAGE_HEADER_SIZE;
            if (bytestream_read_bytes(s, q->page_buffer, payload) != payload) return -1;
            q->page_cursor = q->page_buffer;
            q->page_end = q->page_buffer + payload - fill;
            if (fill > payload) {
                q->page_end = q->page_buffer;
                return -1;
            }
            if (!q->first_page && !(frame_offset & QRX_FRAME_OFFSET_DISCONTINUITY)) break;
            const int offset = static_cast<int>(frame_offset & 0x7FFF);
            if (!offset) {
                if (bytestream_tell(s) >= 3 * q->page_size) {
                    if (bytestream_seek(s, -2 * q->page_size, 1) < 0) return -1;
                    continue;
                }
                q->page_end = q->page_buffer;
                return 0;
            }
            q->first_page = 0;
            // The first frame header must lie inside the page's data.
            if (offset < QRX_PAGE_HEADER_SIZE || offset - QRX_PAGE_HEADER_SIZE >= payload - fill) {
                q->page_end = q->page_buffer;
                return -1;
            }
            q->page_cursor = q->page_buffer + offset - QRX_PAGE_HEADER_SIZE;
            if (!first) return size - left;
            break;
        }
    }
    return size - left;
}

// Timestamp of the page at file position at, NONE when no page is there.
int64_t page_timestamp_checked(ByteStream *s, int64_t at) {
    if (bytestream_seek(s, at, 0) < 0 || bytestream_read_u16be(s) != QRX_PAGE_MARKER) return TIMESTAMP_NONE;
    bytestream_read_u16be(s);
    const int64_t t = static_cast<int64_t>(bytestream_read_u64be(s));
    return bytestream_is_at_end(s) ? TIMESTAMP_NONE : t;
}

// Page times are the writer's clock, not times from 0. A file's oldest and
// newest pages give the streams their duration; their start is the time of
// the first packet read (see qrx_demuxer_next_packet), since a frame takes
// the time of the page it ends in, not of the one it begins in.
int set_stream_durations(Container *c) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (s->streamed) return 0;
    const int64_t here = bytestream_tell(s);
    const int64_t first = page_timestamp_checked(s, ring_to_file(q, 0));
    const int64_t last = page_timestamp_checked(s, ring_to_file(q, last_page(q)));
    if (bytestream_seek(s, here, 0) < 0) return -1;
    int64_t span;
    if (first == TIMESTAMP_NONE || last == TIMESTAMP_NONE || __builtin_sub_overflow(last, first, &span) || span < 0)
        return 0;
    for (unsigned i = 0; i < c->stream_count; i++) c->streams[i]->duration = span;
    return 0;
}

int qrx_demuxer_probe(const ProbeBuffer *probe) {
    return probe->data && probe->size >= 4 && !std::memcmp(probe->data, "QRX1", 4) ? 101 : 0;
}

// The streams made so far go with the container; what we hung on them goes now.
int open_failed(Container *c) {
    release_streams(c);
    return -1;
}

int qrx_demuxer_open(Container *c, const ContainerParameters *) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    uint8_t magic[4] = {0};
    bytestream_read_bytes(s, magic, 4);
    if (std::memcmp(magic, "QRX1", 4)) return open_failed(c);
    q->page_size = static_cast<int32_t>(bytestream_read_u32be(s));
    if (q->page_size != QRX_PAGE_SIZE) {
        log_message(c, LogLevel::Error, "feed page size %d is not %d\n", q->page_size, QRX_PAGE_SIZE);
        return open_failed(c);
    }
    q->write_index = static_cast<int64_t>(bytestream_read_u64be(s));
    q->header_write_index = q->write_index;
    if (s->streamed) {
        q->file_size = INT64_MAX;
    } else {
        const int64_t size = bytestream_get_size(s);
        q->file_size = size - size % q->page_size;
        if (q->file_size < q->page_size || q->write_index < q->page_size || q->write_index > q->file_size ||
            q->write_index % q->page_size) {
            log_message(c, LogLevel::Error, "feed write index %lld does not fit the file of %lld bytes\n",
                        static_cast<long long>(q->write_index), static_cast<long long>(size));
            return open_failed(c);
        }
        // A header that names the end of the file is current; anything else is searched for.
        const int64_t here = bytestream_tell(s);
        if (q->write_index != q->file_size && !ring_unwritten(c)) correct_write_index(c);
        if (bytestream_seek(s, here, 0) < 0) return open_failed(c);
    }
    const int32_t n = static_cast<int32_t>(bytestream_read_u32be(s));
    bytestream_read_u32be(s);
    if (n > CONTAINER_MAX_STREAMS) {
        log_message(c, LogLevel::Error, "feed of %d streams\n", n);
        return open_failed(c);
    }
    for (int32_t i = 0; i < n; i++) {
        ContainerStream *st = container_add_stream(c, 0);
        if (!st) return open_failed(c);
        auto *state = static_cast<QrxStreamState *>(memory_alloc_zeroed(sizeof(QrxStreamState)));
        if (!state) return open_failed(c);
        container_stream_set_time_unit(st, 64, 1, 1000000);
        st->format_state = state;
        if (!read_stream_description(c, s, st)) return open_failed(c);
        if (bytestream_tell(s) > q->page_size) return open_failed(c);
    }
    while (bytestream_tell(s) % q->page_size) {
        if (bytestream_is_at_end(s)) return open_failed(c);
        bytestream_read_u8(s);
    }
    if (set_stream_durations(c) < 0) return open_failed(c);
    q->page_cursor = q->page_end = q->page_buffer;
    q->frame_offset = 0;
    q->page_timestamp = 0;
    q->read_state = 0;
    q->first_page = 1;
    // The writer's clock starts anywhere, so the input's start is the first
    // packet's time: stream discovery must read packets even when the header
    // describes every stream completely.
    c->discovery_flags |= 1;
    return 0;
}

int qrx_demuxer_next_packet(Container *c, Packet *packet) {
    QrxState *q = state_of(c);
    for (;;) {
        if (q->read_state == 0) {
            if (!available(c, QRX_FRAME_HEADER_SIZE)) return ResultCode::TryAgain;
            if (read_paged(c, q->frame_header, QRX_FRAME_HEADER_SIZE, 1) != QRX_FRAME_HEADER_SIZE)
                return ResultCode::TryAgain;
            q->read_state = 1;
        }
        const uint8_t *h = q->frame_header;
        const int size = h[2] << 16 | h[3] << 8 | h[4];
        if (!available(c, size)) return ResultCode::TryAgain;
        const int duration = h[5] << 16 | h[6] << 8 | h[7];
        q->read_state = 0;
        if (packet_alloc_payload(packet, size) < 0) return ResultCode::NoMemory;
        packet->stream_number = h[0];
        packet->byte_position = bytestream_tell(&c->byte_stream);
        if (h[1] & 1) packet->flags |= PacketFlag::Key;
        if (read_paged(c, packet->payload, size, 0) != size) {
            packet_release(packet);
            return ResultCode::TryAgain;
        }
        if (q->first_frame_in_page) {
            packet->pts = q->page_timestamp;
            q->first_frame_in_page = 0;
        }
        packet->duration = duration;
        // A frame of a stream the header does not describe is passed over.
        if (static_cast<unsigned>(packet->stream_number) >= c->stream_count) {
            packet_release(packet);
            continue;
        }
        // The writer's clock starts anywhere: the first time read is the
        // stream's start, from which a start time asked for counts.
        ContainerStream *st = c->streams[packet->stream_number];
        if (st->first_timestamp == TIMESTAMP_NONE && packet->pts != TIMESTAMP_NONE) st->first_timestamp = packet->pts;
        return 0;
    }
}

int qrx_demuxer_release_streams(Container *c) {
    release_streams(c);
    return 0;
}

// Reading starts afresh at the page: the rest of the old page and a frame in
// progress would not continue there.
int seek_to(Container *c, int64_t ring_position) {
    QrxState *q = state_of(c);
    if (bytestream_seek(&c->byte_stream, ring_to_file(q, ring_position), 0) < 0) return -1;
    q->page_cursor = q->page_end = q->page_buffer;
    q->read_state = 0;
    q->first_page = 1;
    q->at_ring_start = ring_position == 0;
    return 0;
}

int qrx_demuxer_seek(Container *c, int, int64_t target, int flags) {
    QrxState *q = state_of(c);
    // A pipe cannot be bisected: the container layer reads on instead.
    if (c->byte_stream.streamed) return ResultCode::NotSeekable;
    int64_t pos_min = 0, pos_max = last_page(q);
    while (pos_min <= pos_max) {
        const int64_t t_min = page_timestamp_at(c, pos_min), t_max = page_timestamp_at(c, pos_max);
        int64_t pos = pos_min;
        if (t_max != t_min) {
            // In floating point: the timestamps are the file's and may lie
            // anywhere, and so may their differences.
            const double estimate = static_cast<double>(pos_max - pos_min) *
                                    (static_cast<double>(target) - static_cast<double>(t_min)) /
                                    (static_cast<double>(t_max) - static_cast<double>(t_min));
            const double clamped = std::fmax(-9e18, std::fmin(9e18, estimate));
            pos = (static_cast<int64_t>(clamped) / q->page_size) * q->page_size;
        }
        if (pos <= pos_min)
            pos = pos_min;
        else if (pos >= pos_max)
            pos = pos_max;
        const int64_t t = page_timestamp_at(c, pos);
        // A frame takes the time of the page it ends in: the frame of this
        // time begins in the page before.
        if (t == target) return seek_to(c, pos > 0 ? pos - q->page_size : 0);
        if (t > target)
            pos_max = pos - q->page_size;
        else
            pos_min = pos + q->page_size;
    }
    // pos_max is the last page stamped before the target, pos_min the first
    // after it; the frame of a page's time begins in the page before.
    int64_t pos = flags & SeekFlag::Backward ? pos_max : pos_min;
    if (pos > 0) pos -= q->page_size;
    if (pos > last_page(q)) pos = last_page(q);
    if (pos < 0) pos = 0;
    return seek_to(c, pos);
}

}  // namespace

// clang-format off
Demuxer qrx_demuxer = {
    "qrx", "feed for a streaming server", sizeof(QrxState), qrx_demuxer_probe, qrx_demuxer_open,
    qrx_demuxer_next_packet, qrx_demuxer_release_streams, qrx_demuxer_seek, nullptr, 0, "qrx", 0, nullptr,
    nullptr, nullptr,
};
// clang-format on
