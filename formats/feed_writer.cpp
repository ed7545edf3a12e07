// Feed writing: the header with every stream's encoder settings, then the
// frames packed into pages that run on from one to the next.
#include <cmath>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/time_parse.h"
#include "formats/feed.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/memory.h"

// Turns encoded packets into a feed: a header padded to one whole page, then pages of 4096 bytes
// appended one after another. qrx_muxer_write_header must run first, since it attaches a clock to
// each stream and sets up the page buffer that the packet and trailer calls rely on. Each packet
// becomes an 8-byte frame header plus its payload, and put_bytes copies both into the page buffer
// in QrxState, calling flush_page whenever it fills. Frames therefore run across page borders
// without padding, and only the trailer sends out a partly filled page. After each page the write
// index in the header is moved on, unless the output is streamed.
int qrx_no_wall_clock = 0;

namespace {

QrxState *state_of(Container *c) { return static_cast<QrxState *>(c->format_state); }

// Called when allocating a clock fails part-way through the header, to take back the clocks
// already attached to earlier streams.
void free_stream_states(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++)
        if (c->streams[i]) memory_free_and_clear(&c->streams[i]->format_state);
}

// The 16-bit rate-control fields keep values of 0 up to 65535 / scale.
unsigned scaled_u16(float v) {
    // For example 0.5 is stored as 5000, while 7.0 would be 70000 and is held at 65535, which
    // reads back as 6.5535. The test is written as !(d > 0) so that a NaN also becomes 0 instead
    // of reaching the cast.
    const double d = std::trunc(static_cast<double>(v) * QRX_RATE_CONTROL_SCALE);
    return !(d > 0) ? 0 : d > 65535 ? 65535 : static_cast<unsigned>(d);
}

// Fields narrower than the session's are refused rather than cut.
bool fits(Container *c, const char *what, int64_t v, int64_t max) {
    if (v >= 0 && v <= max) return true;
    log_message(c, LogLevel::Error, "%s %lld does not fit the feed header\n", what, static_cast<long long>(v));
    return false;
}

// The fields have no tags or lengths, so order and width are the format: any change here needs the
// same change in read_stream_description. A return of -1 can leave a description half written, and
// the caller then gives up the whole header.
int write_stream_description(Container *c, ByteStream *s, ContainerStream *st) {
    const CodecSession *cs = st->codec_session;
    if (cs->media_type != MediaType::Video && cs->media_type != MediaType::Audio) return -1;
    bytestream_write_u32be(s, static_cast<uint32_t>(cs->codec_id));
    bytestream_write_u8(s, cs->media_type == MediaType::Video ? 0 : 1);
    bytestream_write_u32be(s, static_cast<uint32_t>(cs->bit_rate));
    // The range test comes before the cast because converting an out-of-range double to an integer
    // is undefined; such values, and NaN, are written as 0.
    const double q = std::trunc(static_cast<double>(st->quality));
    bytestream_write_u32be(
        s, q >= -2147483648.0 && q <= 2147483647.0 ? static_cast<uint32_t>(static_cast<int32_t>(q)) : 0);
    bytestream_write_u32be(s, cs->flags);
    bytestream_write_u32be(s, cs->flags2);
    bytestream_write_u32be(s, cs->debug_flags);
    if (cs->media_type == MediaType::Video) {
        // Checked before the casts below, which would silently drop high bits: a width of 65537
        // would otherwise be stored as 1. The expression limit of 127 characters leaves room for
        // the terminator in the reader's 128-byte buffer.
        if (!fits(c, "width", cs->width, 0xFFFF) || !fits(c, "height", cs->height, 0xFFFF) ||
            !fits(c, "key-frame interval", cs->key_interval, 0xFFFF) ||
            !fits(c, "minimum quantiser", cs->min_quantiser, 0xFF) ||
            !fits(c, "maximum quantiser", cs->max_quantiser, 0xFF) ||
            !fits(c, "quantiser step limit", cs->quantiser_limit, 0xFF) ||
            !fits(c, "rate expression length", cs->rate_expression ? int64_t(std::strlen(cs->rate_expression)) : 0,
                  QRX_MAX_RATE_EXPRESSION))
            return -1;
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->time_base.num));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->time_base.den));
        bytestream_write_u16be(s, static_cast<unsigned>(cs->width));
        bytestream_write_u16be(s, static_cast<unsigned>(cs->height));
        bytestream_write_u16be(s, static_cast<unsigned>(cs->key_interval));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->pixel_layout));
        bytestream_write_u8(s, static_cast<unsigned>(cs->min_quantiser));
        bytestream_write_u8(s, static_cast<unsigned>(cs->max_quantiser));
        bytestream_write_u8(s, static_cast<unsigned>(cs->quantiser_limit));
        bytestream_write_u16be(s, scaled_u16(cs->rate_control_value_a));
        bytestream_write_u16be(s, scaled_u16(cs->rate_control_value_b));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->rate_tolerance));
        bytestream_write_string(s, cs->rate_expression);
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->max_bit_rate));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->min_bit_rate));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->rate_buffer_size));
        // These four travel as the bit patterns of 64-bit doubles, unlike the two scaled 16-bit
        // values above, so they need no clamping. The sequence f, c, g, d is the one the reader
        // fills in.
        bytestream_write_u64be(s, double_to_bits(cs->rate_control_value_f));
        bytestream_write_u64be(s, double_to_bits(cs->rate_control_value_c));
        bytestream_write_u64be(s, double_to_bits(cs->rate_control_value_g));
        bytestream_write_u64be(s, double_to_bits(cs->rate_control_value_d));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->dct_choice));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->compliance_level));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->max_consecutive_b_frames));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->block_encoder_value_a));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->block_encoder_value_b));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->mpeg_quantiser));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->dc_precision));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->motion_search_method));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->macroblock_decision));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->noise_preserving_weight));
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->skip_compare_kind));
        bytestream_write_u64be(s, double_to_bits(cs->rate_control_value_e));
        bytestream_write_u32be(s, cs->codec_tag);
    } else {
        if (!fits(c, "channel count", cs->channels, 0xFFFF) || !fits(c, "frame size", cs->samples_per_frame, 0xFFFF))
            return -1;
        bytestream_write_u32be(s, static_cast<uint32_t>(cs->sample_rate));
        // These two fields are little-endian, unlike the rest of the header, and the reader
        // expects them so.
        bytestream_write_u16le(s, static_cast<unsigned>(cs->channels));
        bytestream_write_u16le(s, static_cast<unsigned>(cs->samples_per_frame));
    }
    return 0;
}

// A live reader learns how far the pages reach from the header's write index.
void publish_write_index(ByteStream *s) {
    if (s->streamed) return;
    const int64_t end = bytestream_tell(s);
    // Offset 8 is where the write index lies, after the 4-byte magic and the 4-byte page size. The
    // position must then go back to the end, or the next page would overwrite the header.
    if (bytestream_seek(s, 8, 0) < 0) return;
    bytestream_write_u64be(s, static_cast<uint64_t>(end));
    bytestream_seek(s, end, 0);
    bytestream_flush(s);
}

// Sends out the page buffer behind its 14-byte header and makes it ready for the next page.
// Callers set page_timestamp beforehand. page_end is left alone, as it is the same for each page.
void flush_page(Container *c) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Unused bytes at the page's end: 0 when put_bytes filled the page, more only for the
    // trailer's last page. The reader subtracts this count from the 4082 payload bytes.
    const int fill = static_cast<int>(q->page_end - q->page_cursor);
    std::memset(q->page_cursor, 0, static_cast<size_t>(fill));
    bytestream_write_u16be(s, QRX_PAGE_MARKER);
    bytestream_write_u16be(s, static_cast<unsigned>(fill));
    bytestream_write_u64be(s, static_cast<uint64_t>(q->page_timestamp));
    // The offset stays below 4096, so it never touches the discontinuity bit 0x8000. That bit
    // marks only the first page of this run, where a reader has to resynchronise.
    bytestream_write_u16be(
        s, static_cast<unsigned>(q->frame_offset) | (q->first_page ? QRX_FRAME_OFFSET_DISCONTINUITY : 0));
    bytestream_write_bytes(s, q->page_buffer, q->page_size - QRX_PAGE_HEADER_SIZE);
    // The page must be out before the index that covers it, or a live reader could be sent to
    // bytes not yet written.
    bytestream_flush(s);
    publish_write_index(s);
    q->frame_offset = 0;
    q->page_timestamp = 0;
    q->page_cursor = q->page_buffer;
    q->first_page = 0;
}

// Packs bytes into the current page. A frame of 10000 payload bytes at the start of a page puts
// its 8-byte header and 4074 bytes there, 4082 in the next page and 1844 in a third.
void put_bytes(Container *c, const uint8_t *data, int size, bool frame_start, int64_t clock) {
    QrxState *q = state_of(c);
    q->last_clock = clock;
    if (frame_start) {
        // Only the first frame header begun in a page is noted, counted from the start of the
        // page, so the smallest offset is 14. That leaves 0 free to mean that no frame begins
        // here.
        if (!q->frame_offset)
            q->frame_offset = static_cast<int32_t>(q->page_cursor - q->page_buffer) + QRX_PAGE_HEADER_SIZE;
        if (!q->page_timestamp) q->page_timestamp = clock;
    }
    while (size > 0) {
        const int room = static_cast<int>(q->page_end - q->page_cursor);
        const int n = size < room ? size : room;
        std::memcpy(q->page_cursor, data, static_cast<size_t>(n));
        q->page_cursor += n;
        data += n;
        size -= n;
        // Flushing as soon as the page is full means there is always room on entry, so a frame's
        // offset never points past the page's data.
        if (q->page_cursor >= q->page_end) {
            // A page filled entirely from the middle of a long frame saw no frame start, so it
            // takes that frame's clock here.
            if (!q->page_timestamp) q->page_timestamp = clock;
            flush_page(c);
        }
    }
}

int qrx_muxer_write_header(Container *c) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    q->page_size = QRX_PAGE_SIZE;
    int64_t bit_rate_sum = 0;
    for (unsigned i = 0; i < c->stream_count; i++) bit_rate_sum += c->streams[i]->codec_session->bit_rate;
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>("QRX1"), 4);
    bytestream_write_u32be(s, static_cast<uint32_t>(q->page_size));
    // The initial write index equals the page size, which says that no page follows the header
    // yet.
    bytestream_write_u64be(s, static_cast<uint64_t>(q->page_size));
    bytestream_write_u32be(s, c->stream_count);
    // The field keeps only the low 32 bits of the sum.
    bytestream_write_u32be(s, static_cast<uint32_t>(bit_rate_sum));
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        auto *state = static_cast<QrxStreamState *>(memory_alloc_zeroed(sizeof(QrxStreamState)));
        if (!state) {
            free_stream_states(c);
            return -1;
        }
        // Microseconds, the unit of the stream clocks and page timestamps.
        container_stream_set_time_unit(st, 64, 1, 1000000);
        st->format_state = state;
        if (write_stream_description(c, s, st) < 0) return -1;
        state->clock_us = qrx_no_wall_clock ? 0 : time_read_clock_microseconds();
    }
    // Readers find the first page right after the first page size of bytes.
    if (bytestream_tell(s) > q->page_size) {
        log_message(c, LogLevel::Error, "feed header of %lld bytes does not fit one page\n",
                    static_cast<long long>(bytestream_tell(s)));
        return -1;
    }
    while (bytestream_tell(s) % q->page_size) bytestream_write_u8(s, 0);
    bytestream_flush(s);
    q->page_cursor = q->page_buffer;
    q->page_end = q->page_cursor + q->page_size - QRX_PAGE_HEADER_SIZE;
    q->frame_offset = 0;
    q->page_timestamp = 0;
    q->first_page = 1;
    return 0;
}

int qrx_muxer_write_packet(Container *c, Packet *packet) {
    if (packet->stream_number < 0 || static_cast<unsigned>(packet->stream_number) >= c->stream_count) return -1;
    ContainerStream *st = c->streams[packet->stream_number];
    auto *state = static_cast<QrxStreamState *>(st->format_state);
    if (!state) return -1;
    if (packet->payload_size < 0 || packet->payload_size > QRX_MAX_FIELD_24) {
        log_message(c, LogLevel::Error, "packet of %d bytes does not fit a feed frame\n", packet->payload_size);
        return ResultCode::Invalid;
    }
    const CodecSession *cs = st->codec_session;
    // Derived from the stream's settings, not from the packet: 1152 samples at 44100 Hz give 26122
    // microseconds after truncation, and a time base of 1/25 gives 40000. A zero rate or
    // denominator gives 0.
    double duration;
    if (cs->media_type == MediaType::Audio)
        duration = cs->sample_rate ? static_cast<double>(cs->samples_per_frame) / cs->sample_rate * 1000000.0 : 0;
    else
        duration = cs->time_base.den ? static_cast<double>(cs->time_base.num) * 1000000.0 / cs->time_base.den : 0;
    // Durations beyond the 24-bit field saturate: they only pace readers.
    int64_t d = std::isfinite(duration) ? static_cast<int64_t>(duration) : 0;
    if (d < 0) d = 0;
    if (d > QRX_MAX_FIELD_24) d = QRX_MAX_FIELD_24;
    const uint32_t size = static_cast<uint32_t>(packet->payload_size);
    // Stream number, key flag, then size and duration as 24-bit big-endian values; a size of 70000
    // is stored as 01 11 70.
    const uint8_t header[QRX_FRAME_HEADER_SIZE] = {
        static_cast<uint8_t>(packet->stream_number),
        static_cast<uint8_t>(packet->flags & PacketFlag::Key),
        static_cast<uint8_t>(size >> 16),
        static_cast<uint8_t>(size >> 8),
        static_cast<uint8_t>(size),
        static_cast<uint8_t>(d >> 16),
        static_cast<uint8_t>(d >> 8),
        static_cast<uint8_t>(d),
    };
    put_bytes(c, header, QRX_FRAME_HEADER_SIZE, true, state->clock_us);
    put_bytes(c, packet->payload, packet->payload_size, false, state->clock_us);
    // Advances by the duration as stored, after truncation and clamping, so the clock agrees with
    // the sum of the durations in the frame headers.
    state->clock_us += d;
    return 0;
}

int qrx_muxer_write_trailer(Container *c) {
    QrxState *q = state_of(c);
    ByteStream *s = &c->byte_stream;
    // An empty buffer means the last page went out exactly full, and flushing again would add a
    // page holding only padding.
    if (q->page_cursor > q->page_buffer) {
        // A last page without a timestamp would read as the oldest of the ring.
        if (!q->page_timestamp) q->page_timestamp = q->last_clock;
        flush_page(c);
    }
    bytestream_flush(s);
    publish_write_index(s);
    return 0;
}

}  // namespace

// clang-format off
Muxer qrx_muxer = {
    "qrx", "feed for a streaming server", nullptr, "qrx", sizeof(QrxState), CodecIdentifier::Mp2,
    CodecIdentifier::Mpeg1Video, qrx_muxer_write_header, qrx_muxer_write_packet, qrx_muxer_write_trailer, 0,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
