// Transport stream writing: one program (DVB service) with its association,
// service description and map tables repeated at rates set by the bit rate,
// PES packets of up to MPEG_TS_PES_PAYLOAD_MAX payload bytes per stream and
// a PCR on one stream.
#include <cstring>

#include "codec/adts_header.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/mpeg_pes.h"
#include "formats/mpeg_ts.h"
#include "util/crc.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/text.h"

namespace {

using Id = CodecIdentifier;

constexpr int PAT_PID = 0x0000;
constexpr int SDT_PID = 0x0011;
constexpr int PMT_PID = 0x0FFF;
constexpr int NO_PCR_PID = 0x1FFF;
constexpr int FIRST_STREAM_PID = 0x100;
constexpr int PES_LENGTH_MAX = 0xFFFF;
constexpr int64_t TIMESTAMP_MASK = (int64_t{1} << 33) - 1;
// How far below zero a first time may lie and still be taken for negative.
constexpr int64_t NEGATIVE_FIRST_TIME_LIMIT = int64_t{90000} * 60;

constexpr char DEFAULT_PROVIDER[] = "mediaconv";
constexpr char DEFAULT_SERVICE[] = "Service01";
constexpr char DEFAULT_SUBTITLE_LANGUAGE[] = "eng";

MpegTsMuxState *state_of(Container *c) { return static_cast<MpegTsMuxState *>(c->format_state); }
MpegTsMuxStream *stream_state(ContainerStream *st) { return static_cast<MpegTsMuxStream *>(st->format_state); }

void emit_section_packet(MpegTsSectionWriter *writer, const uint8_t *packet) {
    Container *c = writer->container;
    bytestream_write_bytes(&c->byte_stream, packet, MPEG_TS_PACKET_SIZE);
    static_cast<MpegTsMuxState *>(c->format_state)->clock_packets++;
}

void init_writer(MpegTsSectionWriter *w, int pid, Container *c) {
    w->pid = pid;
    w->continuity = 0;
    w->emit = emit_section_packet;
    w->container = c;
}

void put16(uint8_t *&q, int v) {
    *q++ = uint8_t(v >> 8);
    *q++ = uint8_t(v);
}

bool three_letters(const char *language) { return std::strlen(language) == 3; }

void write_pat(MpegTsMuxState *m) {
    uint8_t data[4];
    uint8_t *q = data;
    put16(q, m->service.service_id);
    put16(q, 0xE000 | m->service.pmt.pid);
    mpeg_ts_muxer_write_section(&m->pat, 0x00, m->transport_stream_id, data, int(q - data));
}

void write_sdt(MpegTsMuxState *m) {
    uint8_t data[MPEG_TS_SECTION_BUFFER_SIZE];
    uint8_t *q = data;
    const MpegTsService &sv = m->service;
    int provider = int(std::strlen(sv.provider_name));
    int name = int(std::strlen(sv.name));
    put16(q, m->original_network_id);
    *q++ = 0xFF;
    put16(q, sv.service_id);
    *q++ = 0xFC;
    int descriptor = 3 + provider + name;
    put16(q, 0x8000 | (descriptor + 2));
    *q++ = 0x48;
    *q++ = uint8_t(descriptor);
    *q++ = 0x01;
    *q++ = uint8_t(provider);
    std::memcpy(q, sv.provider_name, size_t(provider));
    q += provider;
    *q++ = uint8_t(name);
    std::memcpy(q, sv.name, size_t(name));
    q += name;
    mpeg_ts_muxer_write_section(&m->sdt, 0x42, m->transport_stream_id, data, int(q - data));
}

void write_pmt(Container *c, MpegTsService *sv) {
    uint8_t data[MPEG_TS_SECTION_BUFFER_SIZE];
    uint8_t *q = data;
    uint8_t *end = data + sizeof data;
    put16(q, 0xE000 | sv->pcr_pid);
    put16(q, 0xF000);
    for (uint32_t i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        MpegTsMuxStream *ms = stream_state(st);
        const CodecSession *cs = st->codec_session;
        // Stream entry (5 bytes) and the longest descriptors (12 bytes).
        if (end - q < 17) return;  // a map past the section buffer is not written
        *q++ = uint8_t(mpeg_stream_type_of(cs->codec_id));
        put16(q, 0xE000 | ms->pid);
        uint8_t *length_at = q;
        q += 2;
        uint8_t *descriptors = q;
        if (cs->media_type == MediaType::Audio && three_letters(st->language)) {
            *q++ = 0x0A;
            *q++ = 4;
            std::memcpy(q, st->language, 3);
            q += 3;
            *q++ = 0;
        } else if (cs->media_type == MediaType::Subtitle) {
            *q++ = 0x59;
            *q++ = 8;
            std::memcpy(q, three_letters(st->language) ? st->language : DEFAULT_SUBTITLE_LANGUAGE, 3);
            q += 3;
            *q++ = 0x10;
            put16(q, 1);
            put16(q, 1);
        }
        if (cs->codec_id == Id::Dts) {
            // DTS goes out as private data; its registration descriptor
            // names it, by the frame's samples per channel.
            const char *name = cs->samples_per_frame == 1024 ? "DTS2" : cs->samples_per_frame == 2048 ? "DTS3" : "DTS1";
            *q++ = 0x05;
            *q++ = 4;
            std::memcpy(q, name, 4);
            q += 4;
        }
        int length = int(q - descriptors);
        length_at[0] = uint8_t(0xF0 | length >> 8);
        length_at[1] = uint8_t(length);
    }
    mpeg_ts_muxer_write_section(&sv->pmt, 0x02, sv->service_id, data, int(q - data));
}

void write_tables_if_due(Container *c, MpegTsMuxState *m) {
    if (++m->packets_since_sdt == m->sdt_interval) {
        m->packets_since_sdt = 0;
        write_sdt(m);
    }
    if (++m->packets_since_pat == m->pat_interval) {
        m->packets_since_pat = 0;
        write_pat(m);
        write_pmt(c, &m->service);
    }
}

constexpr int64_t CLOCK_MODULUS = (int64_t{1} << 33) * 300;
// Reach of the mux clock past its anchor when no preload is given.
constexpr int64_t DEFAULT_CLOCK_WINDOW = 27000000 / 10;

int64_t clock_now(const MpegTsMuxState *m) {
    if (m->clock_anchor == TIMESTAMP_NONE) return TIMESTAMP_NONE;
    // Past the window (more bytes than the stated bit rate accounts for)
    // the clock creeps on by a tick a packet, so PCRs still increase.
    int64_t run;
    if (__builtin_mul_overflow(m->clock_packets, m->packet_ticks, &run) || run > m->clock_window)
        run = m->clock_window + m->clock_packets;
    return (m->clock_anchor + run) % CLOCK_MODULUS;
}

// Timestamps count modulo 2^33 and so does the clock: it follows a decoding
// time that wrapped.
void advance_clock(MpegTsMuxState *m, int64_t pts, int64_t dts) {
    int64_t t = dts != TIMESTAMP_NONE ? dts : pts;
    if (t == TIMESTAMP_NONE) return;
    int64_t anchor = ((t - m->clock_preload) & TIMESTAMP_MASK) * 300;
    int64_t now = clock_now(m);
    if (now != TIMESTAMP_NONE) {
        int64_t ahead = ((anchor - now) % CLOCK_MODULUS + CLOCK_MODULUS) % CLOCK_MODULUS;
        if (ahead == 0 || ahead >= CLOCK_MODULUS / 2) return;
    }
    m->clock_anchor = anchor;
    m->clock_packets = 0;
}

// 4-byte header, then the adaptation field with the PCR: 33-bit base, six
// reserved bits set to one, extension 0.
int put_packet_header(uint8_t *p, int pid, bool first, int32_t *continuity, int64_t pcr) {
    p[0] = MPEG_TS_SYNC_BYTE;
    p[1] = uint8_t(pid >> 8 | (first ? 0x40 : 0));
    p[2] = uint8_t(pid);
    p[3] = uint8_t((pcr != TIMESTAMP_NONE ? 0x30 : 0x10) | *continuity);
    *continuity = (*continuity + 1) & 0x0F;
    if (pcr == TIMESTAMP_NONE) return 4;
    const uint64_t base = uint64_t(pcr / 300) & uint64_t(TIMESTAMP_MASK);
    const unsigned extension = unsigned(pcr % 300);
    p[4] = 7;
    p[5] = 0x10;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7E | extension >> 8);
    p[11] = uint8_t(extension);
    return 12;
}

int pes_stream_id(const CodecSession *cs) {
    if (cs->media_type == MediaType::Video) return 0xE0;
    if (cs->media_type == MediaType::Audio && (cs->codec_id == Id::Mp2 || cs->codec_id == Id::Mp3)) return 0xC0;
    return 0xBD;
}

// One PES packet whose length fits its 16-bit field (or is 0 for video).
void write_one_pes(Container *c, ContainerStream *st, const uint8_t *payload, int size, int64_t pts, int64_t dts,
                   bool unbounded) {
    MpegTsMuxState *m = state_of(c);
    MpegTsMuxStream *ms = stream_state(st);
    MpegTsService *sv = ms->service;
    const CodecSession *cs = st->codec_session;
    const bool subtitle = cs->media_type == MediaType::Subtitle;
    if (pts == TIMESTAMP_NONE) dts = TIMESTAMP_NONE;
    advance_clock(m, pts, dts);

    bool first = true;
    uint8_t p[MPEG_TS_PACKET_SIZE];
    while (size > 0 || first) {
        write_tables_if_due(c, m);
        int64_t pcr = TIMESTAMP_NONE;
        if (ms->pid == sv->pcr_pid && ++sv->packets_since_pcr >= sv->pcr_interval) {
            pcr = clock_now(m);
            if (pcr != TIMESTAMP_NONE) sv->packets_since_pcr = 0;
        }
        int n = put_packet_header(p, ms->pid, first, &ms->continuity, pcr);
        const bool has_adaptation = pcr != TIMESTAMP_NONE;
        if (first) {
            int header_len = (pts != TIMESTAMP_NONE ? 5 : 0) + (dts != TIMESTAMP_NONE ? 5 : 0);
            int flags = (pts != TIMESTAMP_NONE ? 0x80 : 0) | (dts != TIMESTAMP_NONE ? 0x40 : 0);
            int length = size + header_len + 3 + (subtitle ? 1 : 0);
            if (unbounded) length = 0;
            p[n++] = 0;
            p[n++] = 0;
            p[n++] = 1;
            p[n++] = uint8_t(pes_stream_id(cs));
            p[n++] = uint8_t(length >> 8);
            p[n++] = uint8_t(length);
            p[n++] = subtitle ? 0x84 : 0x80;
            p[n++] = uint8_t(flags);
            p[n++] = uint8_t(header_len);
            if (pts != TIMESTAMP_NONE) {
                mpeg_pes_timestamp_encode(p + n, flags >> 6, pts);
                n += MPEG_PES_TIMESTAMP_SIZE;
            }
            if (dts != TIMESTAMP_NONE) {
                mpeg_pes_timestamp_encode(p + n, MPEG_PES_PREFIX_DTS, dts);
                n += MPEG_PES_TIMESTAMP_SIZE;
            }
            if (subtitle) p[n++] = 0x20;
            first = false;
        }
        int room = MPEG_TS_PACKET_SIZE - n;
        int take = size < room ? size : room;
        int stuffing = room - take;
        if (stuffing > 0) {
            if (has_adaptation) {
                std::memmove(p + 12 + stuffing, p + 12, size_t(n - 12));
                std::memset(p + 12, 0xFF, size_t(stuffing));
                p[4] = uint8_t(p[4] + stuffing);
            } else {
                std::memmove(p + 4 + stuffing, p + 4, size_t(n - 4));
                p[3] |= 0x20;
                p[4] = uint8_t(stuffing - 1);
                if (stuffing >= 2) {
                    p[5] = 0x00;
                    std::memset(p + 6, 0xFF, size_t(stuffing - 2));
                }
            }
        }
        if (take > 0) std::memcpy(p + MPEG_TS_PACKET_SIZE - take, payload, size_t(take));
        bytestream_write_bytes(&c->byte_stream, p, MPEG_TS_PACKET_SIZE);
        m->clock_packets++;
        payload += take;
        size -= take;
    }
}

}  // namespace

void mpeg_ts_muxer_write_section(MpegTsSectionWriter *w, int table_id, int id, const uint8_t *data, int size) {
    uint8_t section[MPEG_TS_SECTION_BUFFER_SIZE];
    if (size < 0 || size + 12 > MPEG_TS_SECTION_BUFFER_SIZE || !crc_table_32) return;
    uint8_t *q = section;
    *q++ = uint8_t(table_id);
    put16(q, 0xB000 | (size + 9));
    put16(q, id);
    *q++ = 0xC1;
    *q++ = 0;
    *q++ = 0;
    std::memcpy(q, data, size_t(size));
    q += size;
    // The table keeps the register byte-swapped: its low byte first is the
    // CRC most significant byte first.
    uint32_t crc = crc_compute(crc_table_32, 0xFFFFFFFFu, section, size_t(q - section));
    for (int i = 0; i < 4; i++) *q++ = uint8_t(crc >> (8 * i));

    const int total = int(q - section);
    uint8_t p[MPEG_TS_PACKET_SIZE];
    for (int at = 0; at < total;) {
        const bool first = at == 0;
        w->continuity = (w->continuity + 1) & 0x0F;
        int n = 0;
        p[n++] = MPEG_TS_SYNC_BYTE;
        p[n++] = uint8_t(w->pid >> 8 | (first ? 0x40 : 0));
        p[n++] = uint8_t(w->pid);
        p[n++] = uint8_t(0x10 | w->continuity);
        if (first) p[n++] = 0;  // pointer field
        int take = total - at;
        if (take > MPEG_TS_PACKET_SIZE - n) take = MPEG_TS_PACKET_SIZE - n;
        std::memcpy(p + n, section + at, size_t(take));
        n += take;
        at += take;
        std::memset(p + n, 0xFF, size_t(MPEG_TS_PACKET_SIZE - n));
        w->emit(w, p);
    }
}

void mpeg_ts_muxer_write_pes(Container *c, ContainerStream *st, const uint8_t *payload, int size, int64_t pts,
                             int64_t dts) {
    const CodecSession *cs = st->codec_session;
    const bool subtitle = cs->media_type == MediaType::Subtitle;
    const int fixed = 3 + (subtitle ? 1 : 0);  // flag bytes, header length and the private byte
    // A PES longer than its 16-bit length field: video says 0 (unbounded),
    // anything else is split into PES packets that fit, the first carrying
    // the timestamps.
    if (cs->media_type == MediaType::Video) {
        int header = (pts != TIMESTAMP_NONE ? 5 : 0) + (pts != TIMESTAMP_NONE && dts != TIMESTAMP_NONE ? 5 : 0);
        write_one_pes(c, st, payload, size, pts, dts, int64_t(size) + header + fixed > PES_LENGTH_MAX);
    } else {
        do {
            int header = (pts != TIMESTAMP_NONE ? 5 : 0) + (pts != TIMESTAMP_NONE && dts != TIMESTAMP_NONE ? 5 : 0);
            int chunk = PES_LENGTH_MAX - header - fixed;
            if (chunk > size) chunk = size;
            write_one_pes(c, st, payload, chunk, pts, dts, false);
            payload += chunk;
            size -= chunk;
            pts = dts = TIMESTAMP_NONE;
        } while (size > 0);
    }
    bytestream_flush(&c->byte_stream);
}

int mpeg_ts_muxer_write_header(Container *c) {
    MpegTsMuxState *m = state_of(c);
    codec_layer_init_tables();
    if (!crc_table_32) return -1;
    m->original_network_id = 1;
    m->transport_stream_id = 1;
    m->clock_anchor = TIMESTAMP_NONE;
    m->timestamp_shift = TIMESTAMP_NONE;
    // The preload keeps the clock ahead of the decoding times it is set by.
    m->clock_preload = int64_t(c->mux_preload_us > 0 ? c->mux_preload_us : 0) * 9 / 100;
    m->clock_window = m->clock_preload > 0 ? m->clock_preload * 300 : DEFAULT_CLOCK_WINDOW;
    MpegTsService *sv = &m->service;
    m->service_count = 1;
    sv->service_id = 1;
    text_copy_bounded(sv->provider_name, DEFAULT_PROVIDER, sizeof sv->provider_name);
    // The service descriptor's length is one byte: both names and their
    // three fixed bytes must fit in it.
    size_t name_room = 255 - 3 - std::strlen(sv->provider_name) + 1;
    text_copy_bounded(sv->name, c->title[0] ? c->title : DEFAULT_SERVICE,
                      name_room < sizeof sv->name ? name_room : sizeof sv->name);
    sv->pcr_pid = NO_PCR_PID;
    init_writer(&sv->pmt, PMT_PID, c);
    init_writer(&m->pat, PAT_PID, c);
    init_writer(&m->sdt, SDT_PID, c);

    int64_t total = 0;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        auto *ms = static_cast<MpegTsMuxStream *>(memory_alloc_zeroed(sizeof(MpegTsMuxStream)));
        if (!ms) {
            for (uint32_t j = 0; j < i; j++) memory_free_and_clear(&c->streams[j]->format_state);
            return -1;
        }
        st->format_state = ms;
        ms->service = sv;
        ms->pid = FIRST_STREAM_PID + int32_t(st->index);
        ms->pending_pts = ms->pending_dts = TIMESTAMP_NONE;
        container_stream_set_time_unit(st, 33, 1, 90000);
        if (sv->pcr_pid == NO_PCR_PID && st->codec_session->media_type == MediaType::Video) sv->pcr_pid = ms->pid;
        total += st->codec_session->bit_rate;
    }
    if (sv->pcr_pid == NO_PCR_PID && c->stream_count > 0) sv->pcr_pid = stream_state(c->streams[0])->pid;

    if (total < 8192) total = 8192;
    if (total > INT32_MAX) total = INT32_MAX;
    m->packet_ticks = int64_t(MPEG_TS_PACKET_SIZE) * 8 * 27000000 / total;
    sv->pcr_interval = int32_t(total / 75200);
    m->sdt_interval = int32_t(total / 3008);
    m->pat_interval = int32_t(total / 15040);

    write_sdt(m);
    write_pat(m);
    write_pmt(c, sv);
    bytestream_flush(&c->byte_stream);
    return 0;
}

// Audio bytes join the stream's pending PES payload, which goes out whenever it is full.
static void append_audio(Container *c, ContainerStream *st, const uint8_t *data, int left, int64_t pts, int64_t dts,
                         bool frame_start) {
    MpegTsMuxStream *ms = stream_state(st);
    while (left > 0) {
        // A PES header's timestamps are those of the first frame that
        // starts in it; the tail of a frame begun earlier brings none.
        if (frame_start && !ms->pending_has_frame_start) {
            ms->pending_has_frame_start = 1;
            ms->pending_pts = pts;
            ms->pending_dts = dts;
        }
        frame_start = false;
        int take = MPEG_TS_PES_PAYLOAD_MAX - ms->pending_size;
        if (take > left) take = left;
        std::memcpy(ms->pending + ms->pending_size, data, size_t(take));
        ms->pending_size += take;
        data += take;
        left -= take;
        if (ms->pending_size == MPEG_TS_PES_PAYLOAD_MAX) {
            mpeg_ts_muxer_write_pes(c, st, ms->pending, ms->pending_size, ms->pending_pts, ms->pending_dts);
            ms->pending_size = 0;
            ms->pending_has_frame_start = 0;
            ms->pending_pts = ms->pending_dts = TIMESTAMP_NONE;
        }
    }
}

int mpeg_ts_muxer_write_packet(Container *c, Packet *packet) {
    if (packet->stream_number < 0 || uint32_t(packet->stream_number) >= c->stream_count) return -1;
    ContainerStream *st = c->streams[packet->stream_number];
    MpegTsMuxStream *ms = stream_state(st);
    if (!ms || packet->payload_size < 0 || (packet->payload_size > 0 && !packet->payload)) return -1;
    MpegTsMuxState *m = state_of(c);
    int64_t pts = packet->pts, dts = packet->dts;
    if (m->timestamp_shift == TIMESTAMP_NONE && (pts != TIMESTAMP_NONE || dts != TIMESTAMP_NONE)) {
        // Demuxers hold the mux delay in hand before the first decoding
        // time; one below zero would wrap to the far end of the 33 bits.
        // The first packet written need not be the earliest: reordered video
        // decodes up to its reorder depth in frames before its first picture.
        int64_t first = dts != TIMESTAMP_NONE ? dts : pts;
        // Times come masked to 33 bits: one just below zero (reordered video
        // from an edit list that starts at its first picture) arrives at the
        // top of the range.
        if (first > TIMESTAMP_MASK - NEGATIVE_FIRST_TIME_LIMIT && first <= TIMESTAMP_MASK) first -= TIMESTAMP_MASK + 1;
        const int64_t delay = rescale(c->mux_max_delay_us > 0 ? c->mux_max_delay_us : 0, 90000, 1000000);
        int64_t lead = first < 0 && first > -TIMESTAMP_MASK ? -first : 0;
        for (uint32_t i = 0; i < c->stream_count; i++) {
            const CodecSession *cs = c->streams[i]->codec_session;
            int depth = cs->has_reordered_frames;
            if (cs->max_consecutive_b_frames && depth < 1) depth = 1;
            if (cs->media_type != MediaType::Video || depth <= 0 || cs->time_base.num <= 0 || cs->time_base.den <= 0)
                continue;
            const int64_t reorder =
                rescale(int64_t{depth < 16 ? depth : 16} * cs->time_base.num, 90000, cs->time_base.den);
            if (reorder > lead) lead = reorder;
        }
        m->timestamp_shift = delay + lead;
    }
    // Written modulo 2^33, so the sum may wrap.
    if (pts != TIMESTAMP_NONE) pts = int64_t(uint64_t(pts) + uint64_t(m->timestamp_shift));
    if (dts != TIMESTAMP_NONE) dts = int64_t(uint64_t(dts) + uint64_t(m->timestamp_shift));
    if (st->codec_session->media_type == MediaType::Subtitle) {
        mpeg_ts_muxer_write_pes(c, st, packet->payload, packet->payload_size, pts, TIMESTAMP_NONE);
        return 0;
    }
    if (st->codec_session->media_type == MediaType::Video) {
        // Each picture starts its own PES packet, so every one is timed.
        mpeg_ts_muxer_write_pes(c, st, packet->payload, packet->payload_size, pts, dts);
        return 0;
    }
    // Raw AAC (from MP4, Matroska) is carried in ADTS, each frame behind
    // its header; frames that have one keep it.
    const CodecSession *cs = st->codec_session;
    AdtsHeader fields, existing;
    const bool add_header = cs->codec_id == CodecIdentifier::Aac && packet->payload_size > 0 &&
                            adts_fields_of_config(cs->extra_data, cs->extra_data_size, &fields) &&
                            !(adts_header_parse(packet->payload, packet->payload_size, &existing) &&
                              existing.frame_length == packet->payload_size);
    // A frame that does not fit behind the pending ones starts the next PES
    // packet: readers time a frame split over two packets by the second
    // one's timestamp, which belongs to the frame after it.
    const int frame_size = packet->payload_size + (add_header ? ADTS_FIXED_HEADER_SIZE : 0);
    if (ms->pending_size > 0 && frame_size > MPEG_TS_PES_PAYLOAD_MAX - ms->pending_size) {
        mpeg_ts_muxer_write_pes(c, st, ms->pending, ms->pending_size, ms->pending_pts, ms->pending_dts);
        ms->pending_size = 0;
        ms->pending_has_frame_start = 0;
        ms->pending_pts = ms->pending_dts = TIMESTAMP_NONE;
    }
    if (add_header) {
        uint8_t header[ADTS_FIXED_HEADER_SIZE];
        if (!adts_header_write(fields, packet->payload_size, header)) {
            log_message(c, LogLevel::Error, "stream %d: AAC frame of %d bytes is too large for ADTS\n",
                        packet->stream_number, packet->payload_size);
            return ResultCode::Invalid;
        }
        append_audio(c, st, header, ADTS_FIXED_HEADER_SIZE, pts, dts, true);
        append_audio(c, st, packet->payload, packet->payload_size, pts, dts, false);
        return 0;
    }
    append_audio(c, st, packet->payload, packet->payload_size, pts, dts, true);
    return 0;
}

int mpeg_ts_muxer_write_trailer(Container *c) {
    for (uint32_t i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        MpegTsMuxStream *ms = stream_state(st);
        if (!ms || ms->pending_size <= 0) continue;
        mpeg_ts_muxer_write_pes(c, st, ms->pending, ms->pending_size, ms->pending_pts, ms->pending_dts);
        ms->pending_size = 0;
        ms->pending_has_frame_start = 0;
    }
    bytestream_flush(&c->byte_stream);
    return bytestream_get_error(&c->byte_stream);
}

Muxer mpeg_ts_muxer = {
    "mpegts",
    "MPEG-2 transport stream",
    "video/x-mpegts",
    "ts",
    sizeof(MpegTsMuxState),
    CodecIdentifier::Mp2,
    CodecIdentifier::Mpeg2Video,
    mpeg_ts_muxer_write_header,
    mpeg_ts_muxer_write_packet,
    mpeg_ts_muxer_write_trailer,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
