// GXF (SMPTE 360M): packets with a 16-byte header; the map packet describes
// the material and its tracks, media packets carry one field or frame of one
// track. Timestamps count fields.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/seek.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Opening reads the map packet into streams, timestamps and a time unit, takes a field locator
// table into the first stream's seek index if one follows, and checks the next packet for a
// fallback field rate. Packet reading then walks packet by packet and hands out the media ones,
// each tied to its stream by a six-bit track id. Seeking looks up a byte position in that index
// and scans forward for the wanted field. The header reader and the stream lookup are shared by
// these paths, and the scanner leaves the stream at a packet's first byte so that ordinary reading
// can resume there.
enum GxfPacketType : int { GxfMap = 0xBC, GxfMedia = 0xBF, GxfEnd = 0xFB, GxfFieldLocator = 0xFC, GxfUmf = 0xFD };

constexpr int GXF_HEADER = 16;
constexpr int GXF_MEDIA_PREAMBLE = 16;
// Bounds both the index and the arithmetic below: with at most 1000 entries, 4 * count stays at
// 4000 or less and fits an int.
constexpr int GXF_MAX_LOCATOR_ENTRIES = 1000;
// Bytes scanned after a seek when the index has no entry two rows on to measure a distance from.
constexpr int64_t GXF_RESYNC_BUDGET = 104857600;
constexpr int64_t GXF_MIN_RESYNC_BUDGET = 204800;

// Frame rates of MPEG video's frame_rate_code, entry 0 unused.
constexpr Ratio MPEG_FRAME_RATES[9] = {{0, 0},       {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                       {30, 1},      {50, 1},       {60000, 1001}, {60, 1}};
// Field rates selected by UMF flags bits 6 to 10.
constexpr Ratio UMF_FIELD_RATES[5] = {{50, 1}, {60000, 1001}, {24, 1}, {25, 1}, {30000, 1001}};

// Both values are plain field numbers taken from the map's material tags. Opening sets them to -1
// first, so a tag that is absent can be told from field 0.
struct GxfDemuxState {
    int64_t first_field;  // -1: unknown
    int64_t last_field;
};

// What a media type says about its stream. A zero means the type alone does not settle the value.
struct GxfKind {
    int media;  // MediaType
    int32_t codec;
    int channels, sample_rate, bit_rate, block_align, bits;
    bool headers_only;
};

// SMPTE 360M media types 3 to 24.
GxfKind gxf_kind(int media_type) {
    switch (media_type) {
        case 3:
        case 4: return {MediaType::Video, CodecIdentifier::Mjpeg, 0, 0, 0, 0, 0, false};
        case 7:
        case 8:
        case 24: return {MediaType::Data, CodecIdentifier::None, 0, 0, 0, 0, 0, false};
        case 9: return {MediaType::Audio, CodecIdentifier::Pcm24Le, 1, 48000, 1152000, 3, 24, false};
        case 10: return {MediaType::Audio, CodecIdentifier::Pcm16Le, 1, 48000, 768000, 2, 16, false};
        case 11:
        case 12:
        case 20: return {MediaType::Video, CodecIdentifier::Mpeg2Video, 0, 0, 0, 0, 0, true};
        case 13:
        case 14:
        case 15:
        case 16: return {MediaType::Video, CodecIdentifier::DvVideo, 0, 0, 0, 0, 0, false};
        case 17: return {MediaType::Audio, CodecIdentifier::Ac3, 2, 48000, 0, 0, 0, false};
        case 22:
        case 23: return {MediaType::Video, CodecIdentifier::Mpeg1Video, 0, 0, 0, 0, 0, true};
        // An unknown type still yields a stream, with media type -1, so its packets are delivered
        // and not dropped.
        default: return {-1, CodecIdentifier::None, 0, 0, 0, 0, 0, false};
    }
}

// Matches all of the first packet's header except bytes 6 to 9, which hold the length and differ
// from file to file.
int gxf_demuxer_probe(const ProbeBuffer *probe) {
    static constexpr uint8_t start[6] = {0, 0, 0, 0, 1, GxfMap}, end[6] = {0, 0, 0, 0, 0xE1, 0xE2};
    if (!probe->data || probe->size < 16) return 0;
    return std::memcmp(probe->data, start, 6) == 0 && std::memcmp(probe->data + 10, end, 6) == 0 ? 100 : 0;
}

// 1 and the type and payload length when the next 16 bytes are a packet header.
int gxf_read_packet_header(ByteStream *s, int *type, int *payload) {
    uint8_t h[GXF_HEADER];
    // A failed check does not rewind: the 16 bytes are consumed, so a caller that wants to try
    // elsewhere has to seek.
    if (bytestream_read_bytes(s, h, GXF_HEADER) != GXF_HEADER) return 0;
    if (load_be32(h) != 0 || h[4] != 1 || load_be32(h + 10) != 0 || h[14] != 0xE1 || h[15] != 0xE2) return 0;
    // The stored length counts the header itself, so 16 means an empty payload and anything
    // smaller is rejected before the subtraction could go negative.
    const uint32_t length = load_be32(h + 6);
    if (length < GXF_HEADER || length > 0xFFFFFF) return 0;
    *type = h[5];
    *payload = int(length) - GXF_HEADER;
    return 1;
}

// Finds the stream with this track id or adds it. For a known id the media type is ignored, so
// what the map declared wins over what a media packet says.
ContainerStream *gxf_stream(Container *c, int id, int media_type) {
    for (uint32_t i = 0; i < c->stream_count; i++)
        if (c->streams[i]->format_id == id) return c->streams[i];
    ContainerStream *st = container_add_stream(c, id);
    if (!st) return nullptr;
    // Types outside 3 to 24 are turned into 0, which gxf_kind answers with its default entry.
    const GxfKind k = gxf_kind(media_type >= 3 && media_type <= 24 ? media_type : 0);
    CodecSession *cs = st->codec_session;
    cs->media_type = k.media;
    cs->codec_id = k.codec;
    cs->channels = k.channels;
    cs->sample_rate = k.sample_rate;
    cs->bit_rate = k.bit_rate;
    cs->block_align = k.block_align;
    cs->bits_per_sample = k.bits;
    if (k.headers_only) st->parse_mode = StreamParseMode::HeadersOnly;
    // A provisional unit of 1/50 s. Opening replaces it on the streams it knows by then; a track
    // first met in a media packet keeps it.
    container_stream_set_time_unit(st, 32, 1, 50);
    return st;
}

// Consumes the whole payload on each path, so the caller can read the next packet header straight
// away. The result is 0 even for a table that was not used.
int gxf_read_field_locator_table(Container *c, int payload) {
    ByteStream *s = &c->byte_stream;
    if (payload < 8) {
        bytestream_skip(s, payload);
        return 0;
    }
    const uint32_t per_entry = bytestream_read_u32le(s);
    uint32_t count = bytestream_read_u32le(s);
    payload -= 8;
    // The cap has to come before the size check, as an unbounded count could overflow 4 * count.
    // Entries past the cap are passed over by the final skip.
    if (count > GXF_MAX_LOCATOR_ENTRIES) {
        log_message(c, LogLevel::Error, "GXF field locator table of %u entries, %u kept of them\n", count, GXF_MAX_LOCATOR_ENTRIES);
        count = GXF_MAX_LOCATOR_ENTRIES;
    }
    if (payload < int(4 * count) || c->stream_count == 0) {
        if (payload < int(4 * count)) log_message(c, LogLevel::Error, "GXF field locator table cut short\n");
        bytestream_skip(s, payload);
        return 0;
    }
    // The index lives on the first stream whatever track is sought, and gxf_demuxer_seek searches
    // it there. The added entry for field 0 at byte 0 gives a search something to land on before
    // the first table entry.
    ContainerStream *st = c->streams[0];
    (void)seek_index_add(st, 0, 0, 0, 0, 0);
    for (uint32_t i = 0; i < count; i++) {
        // Positions are stored in units of 1024 bytes. With 10 fields per entry, entry 3 holding
        // 200 becomes byte 204800 at field 3 * 10 + 1 = 31.
        const uint32_t value = bytestream_read_u32le(s);
        (void)seek_index_add(st, int64_t{value} * 1024, int64_t{i} * per_entry + 1, 0, 0, 0);
    }
    bytestream_skip(s, payload - int(4 * count));
    return 0;
}

// Tags: a byte, a length byte, the value.
void gxf_read_material_tags(ByteStream *s, int length, GxfDemuxState *st) {
    while (length >= 2) {
        const int t = bytestream_read_u8_or_eof(s), n = bytestream_read_u8_or_eof(s);
        length -= 2;
        // A tag claiming more than the section has left ends the loop. The skip after it then
        // moves to the section's declared end, keeping the map's later fields aligned.
        if (t < 0 || n < 0 || n > length) break;
        if ((t == 0x41 || t == 0x42) && n == 4) {
            const uint32_t v = bytestream_read_u32be(s);
            (t == 0x41 ? st->first_field : st->last_field) = v;
        } else {
            bytestream_skip(s, n);
        }
        length -= n;
    }
    bytestream_skip(s, length > 0 ? length : 0);
}

// Leaves rate and fields as the caller set them unless a usable tag turns up, so zero continues to
// mean unknown.
void gxf_read_track_tags(ByteStream *s, int length, Ratio *rate, int *fields) {
    while (length >= 2) {
        const int t = bytestream_read_u8_or_eof(s), n = bytestream_read_u8_or_eof(s);
        length -= 2;
        if (t < 0 || n < 0 || n > length) break;
        if ((t == 0x50 || t == 0x52) && n == 4) {
            const uint32_t v = bytestream_read_u32be(s);
            // The tag numbers rates in the reverse order of the MPEG table: 6 picks entry 3, 25/1,
            // and 5 picks entry 4, 30000/1001. Values outside 1 to 8 give 0/0, which opening
            // treats as no rate.
            if (t == 0x50) *rate = v >= 1 && v <= 8 ? MPEG_FRAME_RATES[9 - v] : MPEG_FRAME_RATES[0];
            if (t == 0x52 && (v == 1 || v == 2)) *fields = int(v);
        } else {
            bytestream_skip(s, n);
        }
        length -= n;
    }
    bytestream_skip(s, length > 0 ? length : 0);
}

int gxf_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<GxfDemuxState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    st->first_field = st->last_field = -1;
    int type = 0, payload = 0;
    if (!gxf_read_packet_header(s, &type, &payload) || type != GxfMap || payload < 4 ||
        bytestream_read_u8_or_eof(s) != 0xE0 || bytestream_read_u8_or_eof(s) != 0xFF) {
        log_message(c, LogLevel::Error, "GXF file does not begin with a map packet\n");
        return -1;
    }
    // From here on left holds the map bytes not yet accounted for. Each section length is checked
    // against it before use, and what remains at the end is skipped to reach the next packet.
    int left = payload - 2;
    const int material = bytestream_read_u16be(s);
    left -= 2;
    if (material > left) {
        log_message(c, LogLevel::Error, "GXF material section larger than its map\n");
        return -1;
    }
    gxf_read_material_tags(s, material, st);
    left -= material;
    if (left < 2) return -1;
    int tracks = bytestream_read_u16be(s);
    left -= 2;
    if (tracks > left) {
        log_message(c, LogLevel::Error, "GXF track section larger than its map\n");
        return -1;
    }
    left -= tracks;
    Ratio unit{0, 0};
    while (tracks > 0) {
        const int track_type = bytestream_read_u8_or_eof(s), track_id = bytestream_read_u8_or_eof(s);
        const int length = bytestream_read_u16be(s);
        if (track_type < 0 || bytestream_is_at_end(s)) break;
        // Each track takes 4 bytes of type, id and length plus its tags. A negative result means
        // the track claims more than the section holds.
        tracks -= 4 + length;
        Ratio rate{0, 0};
        int fields = 0;
        // An overrunning track is cut to the section: with 10 bytes left and a length of 20,
        // tracks becomes -14 and 20 - 14 = 6 tag bytes are read.
        gxf_read_track_tags(s, length < 0 ? 0 : (tracks < 0 ? length + tracks : length), &rate, &fields);
        if (!(track_type & 0x80)) {
            log_message(c, LogLevel::Error, "GXF track of type 0x%02X\n", track_type);
            continue;
        }
        if ((track_id & 0xC0) != 0xC0) {
            log_message(c, LogLevel::Error, "GXF track of id 0x%02X\n", track_id);
            continue;
        }
        ContainerStream *cst = gxf_stream(c, track_id & 0x3F, track_type & 0x7F);
        if (!cst) return -1;
        // The first track with both a rate and a field count sets the unit for the whole file.
        // 25/1 with 2 fields gives 1/50, and 30000/1001 with 2 gives 1001/60000.
        if (unit.num == 0 && rate.num > 0 && fields > 0) unit = Ratio{rate.den, rate.num * fields};
        if (st->first_field >= 0) {
            cst->first_timestamp = st->first_field;
            if (st->last_field >= 0) cst->duration = st->last_field - st->first_field;
        }
    }
    if (tracks < 0) log_message(c, LogLevel::Error, "GXF track section overrun\n");
    bytestream_skip(s, left);
    // Remembered so that a packet which turns out not to be a UMF one can be returned to.
    int64_t header_at = bytestream_tell(s);
    if (!gxf_read_packet_header(s, &type, &payload)) {
        log_message(c, LogLevel::Error, "GXF packet header lost after the map\n");
        return -1;
    }
    if (type == GxfFieldLocator) {
        gxf_read_field_locator_table(c, payload);
        header_at = bytestream_tell(s);
        if (!gxf_read_packet_header(s, &type, &payload)) {
            log_message(c, LogLevel::Error, "GXF packet header lost after the field locator table\n");
            return -1;
        }
    }
    if (type == GxfUmf && payload >= 57) {
        // 5 bytes of preamble and 48 of section sizes and offsets precede the flags. With the 4
        // flag bytes that makes the 57 required above.
        bytestream_skip(s, 5 + 48);
        const uint32_t flags = bytestream_read_u32le(s);
        payload -= 57;
        // Used only when no track gave a rate. The highest set bit wins: bit 7 selects 60000/1001
        // fields per second, so the unit becomes 1001/60000.
        if (unit.num == 0)
            for (int bit = 10; bit >= 6; bit--)
                if (flags & (1u << bit)) {
                    const Ratio r = UMF_FIELD_RATES[bit - 6];
                    unit = Ratio{r.den, r.num};
                    break;
                }
        bytestream_skip(s, payload);
    } else if (type == GxfUmf) {
        log_message(c, LogLevel::Info, "GXF UMF packet too short\n");
        bytestream_skip(s, payload);
    } else {
        // Not a UMF packet: it is the first of the material and is read as such.
        log_message(c, LogLevel::Info, "GXF file without a UMF packet\n");
        bytestream_seek(s, header_at, SEEK_SET);
    }
    if (unit.num == 0) unit = Ratio{1, 50};
    // Done last because the unit may come from a later track or from the UMF flags, after streams
    // were already added.
    for (uint32_t i = 0; i < c->stream_count; i++) container_stream_set_time_unit(c->streams[i], 32, unit.num, unit.den);
    return 0;
}

int gxf_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    while (!bytestream_is_at_end(s)) {
        int type = 0, payload = 0;
        if (!gxf_read_packet_header(s, &type, &payload)) {
            if (!bytestream_is_at_end(s)) log_message(c, LogLevel::Error, "GXF packet header lost\n");
            // Running out of input gives the Io code, while bytes that are no header give -1.
            return bytestream_is_at_end(s) ? ResultCode::Io : -1;
        }
        if (type == GxfFieldLocator) {
            gxf_read_field_locator_table(c, payload);
            continue;
        }
        if (type != GxfMedia) {
            bytestream_skip(s, payload);
            continue;
        }
        if (payload < GXF_MEDIA_PREAMBLE) {
            log_message(c, LogLevel::Error, "GXF media packet shorter than its preamble\n");
            continue;
        }
        uint8_t p[GXF_MEDIA_PREAMBLE];
        if (bytestream_read_bytes(s, p, GXF_MEDIA_PREAMBLE) != GXF_MEDIA_PREAMBLE) return ResultCode::Io;
        // Only the low six bits of the track byte identify the stream, the same bits the map's
        // track id was cut to.
        ContainerStream *st = gxf_stream(c, p[1] & 0x3F, p[0]);
        const int size = payload - GXF_MEDIA_PREAMBLE;
        if (!st) {
            bytestream_skip(s, size);
            continue;
        }
        // An empty payload is allocated and not read, so that a 0 from the read can be taken as
        // the end of the input.
        const int r = size ? packet_read_from_bytestream(s, packet, size) : packet_alloc_payload(packet, 0);
        if (r < 0) return r;
        if (r == 0 && size) return ResultCode::Io;
        packet->stream_number = st->index;
        // The field number is read as signed 32-bit, so 0xFFFFFFFF becomes -1.
        packet->dts = int32_t(load_be32(p + 2));
        return 0;
    }
    return ResultCode::Io;
}

// Scans for a media packet of the track (or any, -1) at or after the field
// (or any, -1) within budget bytes; the last field number read, -1 when none.
int64_t gxf_resync_media(Container *c, int64_t budget, int track, int64_t field) {
    ByteStream *s = &c->byte_stream;
    int64_t found = -1;
    uint64_t window = 0;
    while (budget-- > 0) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) break;
        // Keeps the last five bytes read. The value 1 stands for 00 00 00 00 01, the start of a
        // packet header.
        window = (window << 8 | uint64_t(b)) & 0xFFFFFFFFFFull;
        if (window != 1) continue;
        const int64_t after = bytestream_tell(s);
        // Steps back over those five bytes so that the full 16-byte header can be checked; payload
        // bytes may show the same pattern.
        bytestream_seek(s, after - 5, SEEK_SET);
        int type = 0, payload = 0;
        if (gxf_read_packet_header(s, &type, &payload) && type == GxfMedia) {
            // The comma drops the media type byte and keeps the track byte behind it.
            const int media_track = (bytestream_read_u8_or_eof(s), bytestream_read_u8_or_eof(s));
            const int64_t number = int32_t(bytestream_read_u32be(s));
            found = number;
            if ((track < 0 || (media_track & 0x3F) == track) && (field < 0 || number >= field)) {
                // Back over 16 header bytes, 2 of type and track and 4 of field number, so that
                // the next read starts at this packet's header.
                bytestream_seek(s, bytestream_tell(s) - 22, SEEK_SET);
                return found;
            }
        }
        // A rejected candidate resumes just behind its pattern, not behind its payload, as its
        // length may be meaningless.
        bytestream_seek(s, after, SEEK_SET);
    }
    return found;
}

// Reports the first media packet of any track from the position on, with limit as the byte where
// scanning stops. The position is moved to that packet's header, or to where the scan ended.
int64_t gxf_demuxer_timestamp_at(Container *c, int, int64_t *position, int64_t limit) {
    if (bytestream_seek(&c->byte_stream, *position, SEEK_SET) < 0) return TIMESTAMP_NONE;
    const int64_t field = gxf_resync_media(c, limit - *position, -1, -1);
    *position = bytestream_tell(&c->byte_stream);
    return field < 0 ? TIMESTAMP_NONE : field;
}

int gxf_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int) {
    if (c->stream_count == 0) return -1;
    const ContainerStream *asked = c->streams[stream_index >= 0 && uint32_t(stream_index) < c->stream_count ? stream_index : 0];
    const int64_t first = asked->first_timestamp == TIMESTAMP_NONE ? 0 : asked->first_timestamp;
    // Times before the material's first field are raised to it, which keeps the index lookup below
    // from going negative.
    const int64_t target = timestamp > first ? timestamp : first;
    const ContainerStream *st = c->streams[0];
    // Index times count from 0 while packets carry absolute field numbers, hence the subtraction
    // here and the plain target in the scan.
    const int row = seek_index_search(st, target - first, SeekFlag::Backward | SeekFlag::Any);
    if (row < 0) return -1;
    int64_t budget = GXF_RESYNC_BUDGET;
    // Two index steps bound the scan, with a floor of 204800 bytes for closely spaced entries.
    if (row + 2 < st->seek_index_count) {
        budget = st->seek_index[row + 2].position - st->seek_index[row].position;
        if (budget < GXF_MIN_RESYNC_BUDGET) budget = GXF_MIN_RESYNC_BUDGET;
    }
    if (bytestream_seek(&c->byte_stream, st->seek_index[row].position, SEEK_SET) < 0) return -1;
    // The mask keeps the field non-negative, since a negative one would mean any field to the
    // scanner.
    const int64_t found = gxf_resync_media(c, budget, -1, target & 0xFFFFFFFF);
    // Up to 4 fields of difference either way count as a hit: a target of 100 accepts 96 to 104.
    return found >= 0 && found - target <= 4 && target - found <= 4 ? 0 : -1;
}

}  // namespace

// clang-format off
Demuxer gxf_demuxer = {
    "gxf", "General eXchange Format", sizeof(GxfDemuxState), gxf_demuxer_probe, gxf_demuxer_open,
    gxf_demuxer_next_packet, nullptr, gxf_demuxer_seek, gxf_demuxer_timestamp_at, 0, "gxf", 0, nullptr, nullptr, nullptr,
};
// clang-format on
