// Ogg writing through libogg. Each stream is its own logical bitstream: the
// first header of every stream on a page of its own, then the other headers,
// then the data. The last packet of each stream is held back so that it can
// end its bitstream, and a packet's granule position, the end of what it
// holds, is known once the next packet's timestamp is.
#include <ogg/ogg.h>

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/ogg.h"
#include "formats/xiph_headers.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

constexpr int FIRST_SERIAL = 31415;
constexpr int64_t MICROSECONDS = 1000000;
constexpr int FLAC_STREAMINFO_SIZE = 34;

struct OggOutputStream {
    ogg_stream_state ogg{};
    bool open = false;
    std::vector<std::vector<uint8_t>> headers;
    int64_t packet_number = 0;
    std::vector<uint8_t> held;  // the last packet, not yet given to libogg
    bool holding = false;
    int64_t held_pts = TIMESTAMP_NONE;
    int64_t held_duration = 0;
    int64_t granule = 0;  // last granule position given
    // Theora: granule positions count frames in two parts.
    bool theora = false;
    int shift = 0;
    bool count_from_one = false;
    int64_t last_key_frame = 0;
    int64_t page_start = TIMESTAMP_NONE;  // timestamp of the first packet on the open page
    // The stream's latest page written out and where it went, so that a
    // stream whose last packet is already out can still be ended on it.
    std::vector<uint8_t> last_page;
    int64_t last_page_at = -1;
    int64_t last_page_time = 0;  // of the latest page queued
};

// A page is closed once it spans this long, so that the pages of all
// streams go out in about the order of their times.
constexpr int64_t PAGE_SPAN = MICROSECONDS / 10;

// A finished page waiting for the other streams to reach its time.
struct QueuedPage {
    int64_t time;  // microseconds
    int stream;
    std::vector<uint8_t> bytes;
};

struct OggWriter {
    std::vector<OggOutputStream> streams;
    std::vector<int64_t> progress;  // per stream: the end of the latest packet received
    std::deque<QueuedPage> pages;   // sorted by time
    size_t queued_bytes = 0;
};

// Pages wait at most this long behind a stream that sends nothing, and the
// queue holds at most this many bytes, before going out anyway.
constexpr int64_t QUIET_STREAM = MICROSECONDS;
constexpr size_t MAX_QUEUED_BYTES = 16 << 20;

struct OggWriterSlot {
    OggWriter *writer;
};

OggWriter *writer_of(Container *c) { return static_cast<OggWriterSlot *>(c->format_state)->writer; }

int write_page(ByteStream *s, const ogg_page &page) {
    bytestream_write_bytes(s, page.header, static_cast<int>(page.header_len));
    bytestream_write_bytes(s, page.body, static_cast<int>(page.body_len));
    bytestream_flush(s);
    return bytestream_get_error(s);
}

// The time a page's granule position stands for, in microseconds.
int64_t page_time(const CodecSession *cs, const OggOutputStream &os, int64_t granule) {
    if (granule < 0) return INT64_MAX;  // no packet ends on it: it goes last
    if (os.theora) {
        const int64_t frames = (granule >> os.shift) + (granule & ((int64_t{1} << os.shift) - 1));
        return cs->time_base.den > 0 ? rescale(frames, int64_t{cs->time_base.num} * MICROSECONDS, cs->time_base.den)
                                     : 0;
    }
    return cs->sample_rate > 0 ? rescale(granule, MICROSECONDS, cs->sample_rate) : 0;
}

// Writes the queued pages that no stream can still precede: their time is
// reached by every stream that is not quiet. With all set, everything goes.
int drain_pages(Container *c, bool all) {
    OggWriter *w = writer_of(c);
    int64_t newest = INT64_MIN;
    for (int64_t p : w->progress) newest = p > newest ? p : newest;
    while (!w->pages.empty()) {
        const QueuedPage &head = w->pages.front();
        bool ready = all || w->queued_bytes > MAX_QUEUED_BYTES;
        if (!ready) {
            ready = true;
            for (size_t k = 0; k < w->progress.size(); k++) {
                const int64_t p = w->progress[k];
                if (newest - p >= QUIET_STREAM) continue;
                // What a stream has not paged out yet (the held packet, the
                // packets on its open page) is still to come at its own time.
                const OggOutputStream &os = w->streams[k];
                int64_t reached = p;
                if (os.page_start != TIMESTAMP_NONE && os.page_start < reached) reached = os.page_start;
                if (os.holding && os.held_pts != TIMESTAMP_NONE && os.held_pts < reached) reached = os.held_pts;
                if (reached < head.time) ready = false;
            }
        }
        if (!ready) break;
        OggOutputStream &os = w->streams[head.stream];
        os.last_page_at = bytestream_tell(&c->byte_stream);
        os.last_page = head.bytes;
        bytestream_write_bytes(&c->byte_stream, head.bytes.data(), static_cast<int>(head.bytes.size()));
        w->queued_bytes -= head.bytes.size();
        w->pages.pop_front();
    }
    bytestream_flush(&c->byte_stream);
    return bytestream_get_error(&c->byte_stream);
}

// Takes the stream's finished pages (every page, full or not, with all set)
// into the time-ordered queue.
int flush_pages(Container *c, int index, bool all) {
    OggWriter *w = writer_of(c);
    OggOutputStream &os = w->streams[index];
    const CodecSession *cs = c->streams[index]->codec_session;
    ogg_page page;
    while (all ? ogg_stream_flush(&os.ogg, &page) : ogg_stream_pageout(&os.ogg, &page)) {
        QueuedPage q;
        // A page on which no packet ends (the middle of a large picture)
        // goes with the page before it, not after everything else.
        const int64_t granule = ogg_page_granulepos(&page);
        q.time = granule < 0 ? os.last_page_time : page_time(cs, os, granule);
        os.last_page_time = q.time;
        q.stream = index;
        q.bytes.assign(page.header, page.header + page.header_len);
        q.bytes.insert(q.bytes.end(), page.body, page.body + page.body_len);
        auto at = w->pages.end();
        while (at != w->pages.begin() && std::prev(at)->time > q.time) --at;
        w->queued_bytes += q.bytes.size();
        w->pages.insert(at, std::move(q));
    }
    return 0;
}

void queue(OggOutputStream &os, const uint8_t *data, size_t size, int64_t granule, bool end) {
    ogg_packet packet{};
    packet.packet = const_cast<uint8_t *>(data);
    packet.bytes = static_cast<long>(size);
    packet.b_o_s = os.packet_number == 0;
    packet.e_o_s = end;
    packet.granulepos = granule;
    packet.packetno = os.packet_number++;
    ogg_stream_packetin(&os.ogg, &packet);
}

uint32_t be_bits(const std::vector<uint8_t> &p, int position, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; i++) {
        const int bit = position + i;
        const size_t byte = bit >> 3;
        v = v << 1 | (byte < p.size() ? (p[byte] >> (7 - (bit & 7))) & 1 : 0);
    }
    return v;
}

// The FLAC mapping: the first packet carries "fLaC" and STREAMINFO behind a
// small header with the count of the header packets that follow, each of
// which is one metadata block; the first of those is the Vorbis comment.
bool split_flac(const uint8_t *data, int size, std::vector<std::vector<uint8_t>> &out) {
    std::vector<std::vector<uint8_t>> blocks;
    if (size == FLAC_STREAMINFO_SIZE) {
        std::vector<uint8_t> info = {0, 0, 0, FLAC_STREAMINFO_SIZE};
        info.insert(info.end(), data, data + size);
        blocks.push_back(info);
    } else {
        if (size < 8 || std::memcmp(data, "fLaC", 4) != 0) return false;
        int at = 4;
        while (at + 4 <= size) {
            const int length = data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
            if (length > size - at - 4) return false;
            blocks.emplace_back(data + at, data + at + 4 + length);
            const bool last = data[at] & 0x80;
            at += 4 + length;
            if (last) break;
        }
        if (blocks.empty() || (blocks[0][0] & 0x7F) != 0 || blocks[0].size() != 4 + FLAC_STREAMINFO_SIZE)
            return false;
    }
    if (blocks.size() < 2 || (blocks[1][0] & 0x7F) != 4) {
        static const uint8_t vendor[] = "mediaconv";
        std::vector<uint8_t> comment = {4, 0, 0, 0};
        const uint32_t n = sizeof vendor - 1;
        comment.insert(comment.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        comment.insert(comment.end(), vendor, vendor + n);
        comment.insert(comment.end(), {0, 0, 0, 0});
        const size_t length = comment.size() - 4;
        comment[3] = static_cast<uint8_t>(length);
        comment[2] = static_cast<uint8_t>(length >> 8);
        blocks.insert(blocks.begin() + 1, comment);
    }
    for (size_t i = 0; i < blocks.size(); i++) {
        blocks[i][0] &= 0x7F;
        if (i + 1 == blocks.size()) blocks[i][0] |= 0x80;
    }
    const size_t following = blocks.size() - 1;
    std::vector<uint8_t> first = {0x7F, 'F', 'L', 'A', 'C', 1, 0, uint8_t(following >> 8), uint8_t(following),
                                  'f',  'L', 'a', 'C'};
    first.insert(first.end(), blocks[0].begin(), blocks[0].end());
    out.push_back(first);
    for (size_t i = 1; i < blocks.size(); i++) out.push_back(blocks[i]);
    return true;
}

bool stream_headers(Container *c, const CodecSession *cs, OggOutputStream &os) {
    const uint8_t *data = cs->extra_data;
    const int size = data ? cs->extra_data_size : 0;
    bool ok = false;
    switch (cs->codec_id) {
    case CodecIdentifier::Vorbis:
        ok = xiph_headers_split(data, size, 0x01, os.headers) && os.headers.size() == 3;
        break;
    case CodecIdentifier::Theora:
        ok = xiph_headers_split(data, size, 0x80, os.headers) && os.headers[0].size() >= 42;
        if (ok) {
            const uint32_t version = be_bits(os.headers[0], 56, 24);
            const int at = 112 + (version >= 0x030400 ? 100 : 0) + 48 + (version >= 0x030200 ? 16 : 0) + 112 +
                           (version >= 0x030200 ? 38 : 0) + (version >= 0x304000 ? 2 : 0);
            os.theora = true;
            os.shift = static_cast<int>(be_bits(os.headers[0], at, 5));
            os.count_from_one = version >= 0x030201;
        }
        break;
    case CodecIdentifier::Flac: ok = split_flac(data, size, os.headers); break;
    default:
        log_message(c, LogLevel::Error, "%s cannot be stored in Ogg\n", codec_identifier_name(cs->codec_id));
        return false;
    }
    if (!ok) log_message(c, LogLevel::Error, "the %s stream has no usable header packets\n", codec_identifier_name(cs->codec_id));
    return ok;
}

int ogg_writer_write_header(Container *c) {
    auto *slot = static_cast<OggWriterSlot *>(c->format_state);
    slot->writer = new (std::nothrow) OggWriter;
    if (!slot->writer) return ResultCode::NoMemory;
    OggWriter *w = slot->writer;
    w->streams.resize(c->stream_count);
    w->progress.assign(c->stream_count, 0);
    ByteStream *s = &c->byte_stream;
    for (int i = 0; i < static_cast<int>(c->stream_count); i++) {
        OggOutputStream &os = w->streams[i];
        if (!stream_headers(c, c->streams[i]->codec_session, os)) return ResultCode::Invalid;
        ogg_stream_init(&os.ogg, FIRST_SERIAL + i);
        os.open = true;
        container_stream_set_time_unit(c->streams[i], 60, 1, MICROSECONDS);
    }
    // Every stream's first header opens its bitstream on a page of its own
    // before anything else; the rest of the headers end their pages before data.
    ogg_page page;
    for (OggOutputStream &os : w->streams) {
        queue(os, os.headers[0].data(), os.headers[0].size(), 0, false);
        while (ogg_stream_flush(&os.ogg, &page))
            if (int r = write_page(s, page); r < 0) return r;
    }
    // Each further header on pages of its own too: readers that count the
    // header packets find none of them sharing a page with data.
    for (OggOutputStream &os : w->streams) {
        for (size_t h = 1; h < os.headers.size(); h++) {
            queue(os, os.headers[h].data(), os.headers[h].size(), 0, false);
            while (ogg_stream_flush(&os.ogg, &page))
                if (int r = write_page(s, page); r < 0) return r;
        }
    }
    return 0;
}

// Gives the held packet to libogg with the granule position that ends it.
int release_held(Container *c, int index, bool end) {
    OggOutputStream &os = writer_of(c)->streams[index];
    if (!os.holding) return 0;
    const CodecSession *cs = c->streams[index]->codec_session;
    const int64_t pts = os.held_pts;
    int64_t granule;
    if (os.theora) {
        // Frames of the frame rate; a key frame restarts the count.
        int64_t frame = os.granule + 1;
        if (pts != TIMESTAMP_NONE && cs->time_base.num > 0)
            frame = rescale(pts, cs->time_base.den, int64_t{cs->time_base.num} * MICROSECONDS);
        const bool key = !os.held.empty() && !(os.held[0] & 0x40);
        if (key) os.last_key_frame = frame;
        const int64_t base = os.count_from_one ? 1 : 0;
        granule = ((os.last_key_frame + base) << os.shift) + (frame - os.last_key_frame);
        os.granule = frame;
    } else {
        // Samples up to the end of the packet.
        const int64_t end_time = pts == TIMESTAMP_NONE ? TIMESTAMP_NONE : pts + os.held_duration;
        granule = end_time == TIMESTAMP_NONE || cs->sample_rate <= 0
                      ? os.granule + rescale(os.held_duration, cs->sample_rate, MICROSECONDS)
                      : rescale(end_time, cs->sample_rate, MICROSECONDS);
        if (granule < os.granule) granule = os.granule;
        os.granule = granule;
    }
    queue(os, os.held.data(), os.held.size(), granule, end);
    os.holding = false;
    if (os.page_start == TIMESTAMP_NONE) os.page_start = pts;
    const bool long_page = pts != TIMESTAMP_NONE && os.page_start != TIMESTAMP_NONE && pts - os.page_start >= PAGE_SPAN;
    if (end || long_page) os.page_start = TIMESTAMP_NONE;
    return flush_pages(c, index, end || long_page);
}

int ogg_writer_write_packet(Container *c, Packet *packet) {
    OggWriter *w = writer_of(c);
    if (!w || packet->stream_number < 0 || packet->stream_number >= static_cast<int>(w->streams.size())) return -1;
    const int index = packet->stream_number;
    if (int r = release_held(c, index, false); r < 0) return r;
    // A stream that has gone quiet lets its last packet go, so that its pages
    // do not fall behind the others'; its end is then marked by an empty packet.
    for (size_t j = 0; j < w->streams.size(); j++) {
        OggOutputStream &other = w->streams[j];
        if (other.holding && other.held_pts != TIMESTAMP_NONE && packet->pts != TIMESTAMP_NONE &&
            packet->pts - other.held_pts > PAGE_SPAN) {
            if (int r = release_held(c, static_cast<int>(j), false); r < 0) return r;
            flush_pages(c, static_cast<int>(j), true);
            other.page_start = TIMESTAMP_NONE;
        }
    }
    if (packet->pts != TIMESTAMP_NONE) {
        const int64_t end = packet->pts + packet->duration;
        if (end > w->progress[index]) w->progress[index] = end;
    }
    OggOutputStream &os = w->streams[index];
    os.held.assign(packet->payload, packet->payload + packet->payload_size);
    os.held_pts = packet->pts;
    os.held_duration = packet->duration;
    os.holding = true;
    return drain_pages(c, false);
}

// Sets the end-of-stream flag of a finished page and its checksum again.
void mark_last_page(std::vector<uint8_t> &bytes) {
    if (bytes.size() < 27) return;
    const size_t header = 27 + size_t(bytes[26]);
    if (header > bytes.size()) return;
    bytes[5] |= 0x04;
    ogg_page page;
    page.header = bytes.data();
    page.header_len = static_cast<long>(header);
    page.body = bytes.data() + header;
    page.body_len = static_cast<long>(bytes.size() - header);
    ogg_page_checksum_set(&page);
}

// A stream whose last packet went out already (it went quiet before the
// others ended) is ended on the page that carries it: an empty end packet
// would be one more packet, which Theora decoders show as a repeated
// picture. Only an output that cannot go back gets that packet.
int end_on_last_page(Container *c, int index) {
    OggWriter *w = writer_of(c);
    OggOutputStream &os = w->streams[index];
    for (auto at = w->pages.rbegin(); at != w->pages.rend(); ++at) {
        if (at->stream != index) continue;
        mark_last_page(at->bytes);
        return 0;
    }
    ByteStream *s = &c->byte_stream;
    if (os.last_page_at >= 0 && !os.last_page.empty() && !s->streamed) {
        mark_last_page(os.last_page);
        const int64_t end = bytestream_tell(s);
        bytestream_seek(s, os.last_page_at, 0);
        bytestream_write_bytes(s, os.last_page.data(), static_cast<int>(os.last_page.size()));
        bytestream_seek(s, end, 0);
        return bytestream_get_error(s);
    }
    queue(os, nullptr, 0, -1, true);
    return flush_pages(c, index, true);
}

int ogg_writer_write_trailer(Container *c) {
    OggWriter *w = writer_of(c);
    if (!w) return 0;
    int result = 0;
    for (size_t i = 0; i < w->streams.size(); i++) {
        OggOutputStream &os = w->streams[i];
        if (!os.open) continue;
        int r;
        if (os.holding) {
            r = release_held(c, static_cast<int>(i), true);
        } else {
            r = end_on_last_page(c, static_cast<int>(i));
        }
        if (r < 0 && result == 0) result = r;
    }
    if (int r = drain_pages(c, true); r < 0 && result == 0) result = r;
    for (OggOutputStream &os : w->streams)
        if (os.open) ogg_stream_clear(&os.ogg);
    delete w;
    static_cast<OggWriterSlot *>(c->format_state)->writer = nullptr;
    return result;
}

}  // namespace

// clang-format off
Muxer ogg_muxer = {
    "ogg", "Ogg", "application/ogg", "ogg,oga,ogv", sizeof(OggWriterSlot), CodecIdentifier::Flac,
    CodecIdentifier::Theora, ogg_writer_write_header, ogg_writer_write_packet, ogg_writer_write_trailer, 0, nullptr,
    nullptr, nullptr, nullptr,
};
// clang-format on
