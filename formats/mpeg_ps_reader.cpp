// Program stream reading: a start-code scan that passes over packs, system
// headers and padding, reads the stream map and resynchronises over damaged
// PES headers; streams are made as their first packet is met.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/bytestream_peek.h"
#include "container/seek.h"
#include "formats/mpeg_pes.h"
#include "formats/mpeg_ps.h"
#include "formats/mpeg_video_sequence.h"

namespace {

using Id = CodecIdentifier;

MpegPsDemuxState *state_of(Container *c) { return static_cast<MpegPsDemuxState *>(c->format_state); }

// Start codes (0x100 | the byte after 00 00 01).
constexpr int32_t PACK_HEADER = 0x1BA;
constexpr int32_t SYSTEM_HEADER = 0x1BB;
constexpr int32_t STREAM_MAP = 0x1BC;
constexpr int32_t PRIVATE_STREAM_1 = 0x1BD;
constexpr int32_t PADDING_STREAM = 0x1BE;
constexpr int32_t PRIVATE_STREAM_2 = 0x1BF;

// Video PES payloads that start with this sequence start code are AVS video
// unless a visual-object start code (00 01 at bytes 6-7, after the MPEG-4
// profile byte and the first bytes of 00 00 01 B5) follows.
constexpr uint8_t AVS_SEQUENCE_START[4] = {0x00, 0x00, 0x01, 0xB0};

int64_t read_timestamp(ByteStream *s, int first) {
    uint8_t field[MPEG_PES_TIMESTAMP_SIZE];
    field[0] = static_cast<uint8_t>(first);
    bytestream_read_bytes(s, field + 1, 4);
    return mpeg_pes_timestamp_decode(field);
}

// The map's entries give stream types to elementary stream ids. Every
// length is bounded by the map itself and the 16-bit fields, so a damaged
// map costs at most its own bytes.
void read_stream_map(ByteStream *s, MpegPsDemuxState *m) {
    bytestream_read_u16be(s);  // map length: the inner lengths are followed instead
    bytestream_read_u8(s);     // current_next, version
    bytestream_read_u8(s);     // markers, version
    unsigned info_length = bytestream_read_u16be(s);
    bytestream_skip(s, info_length);
    int remaining = static_cast<int>(bytestream_read_u16be(s));
    while (remaining > 3 && !bytestream_is_at_end(s)) {
        int type = bytestream_read_u8(s);
        int id = bytestream_read_u8(s);
        unsigned es_info_length = bytestream_read_u16be(s);
        m->psm_stream_types[id] = static_cast<uint8_t>(type);
        bytestream_skip(s, es_info_length);
        remaining -= 4 + static_cast<int>(es_info_length);
    }
    bytestream_read_u32be(s);  // CRC, not checked
}

bool is_pes_code(int32_t code) { return (code >= 0x1C0 && code <= 0x1EF) || code == PRIVATE_STREAM_1 || code == 0x1FD; }

ContainerStream *find_stream(Container *c, int32_t code) {
    for (unsigned i = 0; i < c->stream_count; i++)
        if (c->streams[i] && c->streams[i]->format_id == code) return c->streams[i];
    return nullptr;
}

using StreamKind = MpegStreamKind;

// Kind of a stream the map does not name, from its stream code. Video is
// told apart by the first payload bytes, looked at without reading them.
StreamKind kind_from_code(ByteStream *s, int32_t code) {
    if (code >= 0x1E0 && code <= 0x1EF) {
        const uint8_t *head = nullptr;
        int got = bytestream_peek(s, 8, &head);
        if (got == 8 && std::memcmp(head, AVS_SEQUENCE_START, 4) == 0 && !(head[6] == 0x00 && head[7] == 0x01))
            return {MediaType::Video, Id::AvsVideo};
        return {MediaType::Video, Id::Mpeg2Video};
    }
    if (code >= 0x1C0 && code <= 0x1DF) return {MediaType::Audio, Id::Mp2};
    if ((code >= 0x80 && code <= 0x87) || (code >= 0xC0 && code <= 0xCF)) return {MediaType::Audio, Id::Ac3};
    if ((code >= 0x88 && code <= 0x8F) || (code >= 0x98 && code <= 0x9F)) return {MediaType::Audio, Id::Dts};
    if (code >= 0xA0 && code <= 0xAF) return {MediaType::Audio, Id::Pcm16Be};
    if (code >= 0xB0 && code <= 0xBF) return {MediaType::Audio, Id::Mlp};
    if (code >= 0x20 && code <= 0x3F) return {MediaType::Subtitle, Id::DvdSubtitle};
    if (code >= 0xFD55 && code <= 0xFD5F) return {MediaType::Video, Id::Vc1};
    return {MediaType::Unknown, Id::None};
}

constexpr int LPCM_RATES[4] = {48000, 96000, 44100, 32000};

bool is_mpeg_video(const ContainerStream *st) {
    const int32_t id = st->codec_session ? st->codec_session->codec_id : Id::None;
    return id == Id::Mpeg1Video || id == Id::Mpeg2Video;
}

// Whether decoding can start in the payload of length bytes at the cursor:
// for MPEG-1/2 video, one where a sequence header, a group of pictures or an
// I-picture begins (a packet's timestamps name only the first picture that
// begins in it, and it may hold the tail of the picture before); any packet
// of other streams. The cursor stays.
bool opens_decoding(Container *c, const ContainerStream *st, int length) {
    if (!is_mpeg_video(st)) return true;
    const uint8_t *d = nullptr;
    const int n = length > 0 ? bytestream_peek(&c->byte_stream, length, &d) : 0;
    return mpeg_video_opens_decoding(d, n);
}

enum class PesLength { Chained, PastData, Implausible };

// Where the length of the PES packet whose stream code ends at byte i leads:
// to another start code or exactly to the end of the data (or is 0,
// unbounded video, taken as such), past the data, or elsewhere. Start codes found by chance in other data (Ogg pages,
// noise) rarely chain.
PesLength pes_length(const ProbeBuffer *probe, int i) {
    const uint8_t *d = probe->data;
    if (int64_t(i) + 2 >= probe->size) return PesLength::PastData;
    const int64_t length = d[i + 1] << 8 | d[i + 2];
    const int64_t next = int64_t(i) + 3 + length;
    if (length == 0 || next == probe->size) return PesLength::Chained;
    if (next + 3 > probe->size) return PesLength::PastData;
    return d[next] == 0 && d[next + 1] == 0 && d[next + 2] == 1 ? PesLength::Chained : PesLength::Implausible;
}

}  // namespace

int mpeg_ps_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size <= 0) return 0;
    const uint8_t *d = probe->data;
    if (probe->size >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "CDXA", 4) == 0) return 100;
    int64_t systems = 0, privates = 0, packs = 0, video = 0, audio = 0, chained = 0;
    uint32_t code = 0xFFFFFFFF;
    for (int i = 0; i < probe->size; i++) {
        code = code << 8 | d[i];
        if ((code & 0xFFFFFF00) != 0x100) continue;
        if (code == SYSTEM_HEADER)
            systems++;
        else if (code == PRIVATE_STREAM_1)
            privates++;
        else if (code == PACK_HEADER)
            packs++;
        else if (code >= 0x1C0 && code <= 0x1EF) {
            // Packets cut off by the end of the data count once others chain.
            const PesLength length = pes_length(probe, i);
            if (length == PesLength::Implausible) continue;
            if (length == PesLength::Chained) chained++;
            (code >= 0x1E0 ? video : audio)++;
        }
    }
    if (chained == 0) video = audio = 0;
    int64_t pes = privates + video + audio;
    if (systems > 0 && 10 * packs >= 9 * systems) return 52;
    if (pes > 0 && 10 * packs >= 9 * pes) return 52;
    if ((video > 0) != (audio > 0) && video + audio >= 2 && systems == 0 && packs == 0) return 52;
    if (video > 0 || audio > 0) return 25;
    return 0;
}

int mpeg_ps_demuxer_open(Container *c, const ContainerParameters *) {
    state_of(c)->header_state = 0xFF;
    c->discovery_flags |= 1;
    return 0;
}

int mpeg_ps_demuxer_read_pes_header(Container *c, int64_t *position, int32_t *stream_code, int64_t *pts_out,
                                    int64_t *dts_out) {
    MpegPsDemuxState *m = state_of(c);
    ByteStream *s = &c->byte_stream;
    int64_t resync = bytestream_tell(s);
    bool rescan = false;

    for (;;) {
        if (rescan) {
            // Back to just after the start code of the damaged header: every
            // retry starts at least one start code further on.
            if (bytestream_seek(s, resync, 0) < 0) return ResultCode::Io;
            rescan = false;
        }
        m->header_state = 0xFF;
        uint32_t window = 0xFF;
        int32_t code = -1;
        for (int budget = MPEG_PS_MAX_SYNC_SIZE; budget > 0; budget--) {
            int v = bytestream_read_u8_or_eof(s);
            if (v < 0) break;
            if (window == 0x000001) {
                code = 0x100 | v;
                break;
            }
            window = ((window << 8) | uint32_t(v)) & 0xFFFFFF;
        }
        if (code < 0) {
            m->header_state = static_cast<int32_t>(window);
            return ResultCode::Io;
        }
        m->header_state = code;
        resync = bytestream_tell(s);
        const int64_t start_position = resync - 4;

        if (code == PACK_HEADER || code == SYSTEM_HEADER) continue;
        if (code == PADDING_STREAM || code == PRIVATE_STREAM_2) {
            bytestream_skip(s, bytestream_read_u16be(s));
            continue;
        }
        if (code == STREAM_MAP) {
            read_stream_map(s, m);
            continue;
        }
        if (!is_pes_code(code)) continue;
        if (position) *position = start_position;

        int length = static_cast<int>(bytestream_read_u16be(s));
        int64_t pts = TIMESTAMP_NONE, dts = TIMESTAMP_NONE;
        if (length == 0 || bytestream_is_at_end(s)) {
            rescan = true;
            continue;
        }
        int first = 0;
        do {
            if (length < 1) break;
            first = bytestream_read_u8(s);
            length--;
        } while (first == 0xFF);
        if (first == 0xFF) {  // stuffing to the end of the packet
            rescan = true;
            continue;
        }
        if ((first & 0xC0) == 0x40) {  // MPEG-1 STD buffer size
            bytestream_read_u8(s);
            first = bytestream_read_u8(s);
            length -= 2;
        }
        if ((first & 0xE0) == 0x20) {
            pts = dts = read_timestamp(s, first);
            length -= 4;
            if (first & 0x10) {
                dts = read_timestamp(s, bytestream_read_u8(s));
                length -= 5;
            }
        } else if ((first & 0xC0) == 0x80) {
            int flags = bytestream_read_u8(s);
            int header_length = bytestream_read_u8(s);
            length -= 2;
            if (header_length > length) {
                rescan = true;
                continue;
            }
            length -= header_length;
            if (flags & 0x80) {
                pts = dts = read_timestamp(s, bytestream_read_u8(s));
                header_length -= 5;
                if (flags & 0x40) {
                    dts = read_timestamp(s, bytestream_read_u8(s));
                    header_length -= 5;
                }
            }
            if (flags & 0x01) {
                int extension = bytestream_read_u8(s);
                header_length--;
                if (extension & 0x40) {  // a pack header inside a PES header is not followed
                    rescan = true;
                    continue;
                }
                int skip = ((extension & 0x80) ? 16 : 0) + ((extension & 0x20) ? 2 : 0) + ((extension & 0x10) ? 2 : 0);
                bytestream_skip(s, skip);
                header_length -= skip;
                if (extension & 0x01) {
                    int extension2_length = bytestream_read_u8(s) & 0x7F;
                    header_length--;
                    if (extension2_length > 0) {
                        int id_extension = bytestream_read_u8(s);
                        header_length--;
                        if (!(id_extension & 0x80)) code = 0xFD00 | id_extension;
                    }
                }
            }
            if (header_length < 0) {
                rescan = true;
                continue;
            }
            bytestream_skip(s, header_length);
        } else if (first != 0x0F) {
            continue;  // not a PES header: scan on from here
        }

        if (code == PRIVATE_STREAM_1 && m->psm_stream_types[0xBD] == 0) {
            code = bytestream_read_u8(s);
            length--;
            if (code >= 0x80 && code <= 0xCF) {
                bytestream_skip(s, 3);
                length -= 3;
                if (code >= 0xB0 && code <= 0xBF) {
                    bytestream_read_u8(s);
                    length--;
                }
            }
        }
        if (length < 0) {
            rescan = true;
            continue;
        }
        if (dts != TIMESTAMP_NONE && position) {
            for (unsigned i = 0; i < c->stream_count; i++)
                if (c->streams[i] && c->streams[i]->format_id == code)
                    seek_index_add(c->streams[i], start_position, dts, 0, 0,
                                   opens_decoding(c, c->streams[i], length) ? int(PacketFlag::Key) : 0);
        }
        *stream_code = code;
        *pts_out = pts;
        *dts_out = dts;
        return length;
    }
}

int mpeg_ps_demuxer_next_packet(Container *c, Packet *packet) {
    MpegPsDemuxState *m = state_of(c);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        int64_t position = -1, pts, dts;
        int32_t code = 0;
        int length = mpeg_ps_demuxer_read_pes_header(c, &position, &code, &pts, &dts);
        if (length < 0) return length;

        ContainerStream *st = find_stream(c, code);
        if (!st) {
            int map_type = m->psm_stream_types[code & 0xFF];
            StreamKind kind = map_type ? mpeg_stream_type_kind(map_type) : kind_from_code(s, code);
            if (kind.codec_id != Id::None) st = container_add_stream(c, code);
            if (!st) {
                bytestream_skip(s, length);
                continue;
            }
            st->codec_session->media_type = kind.media_type;
            st->codec_session->codec_id = kind.codec_id;
            if (kind.codec_id != Id::Pcm16Be) st->parse_mode = StreamParseMode::SplitFrames;
        }
        if (st->discard_level >= DiscardLevel::DropAll) {
            bytestream_skip(s, length);
            continue;
        }
        if (code >= 0xA0 && code <= 0xAF) {
            if (length <= 3) {
                bytestream_skip(s, length);
                continue;
            }
            bytestream_read_u8(s);
            int format = bytestream_read_u8(s);
            bytestream_read_u8(s);
            length -= 3;
            CodecSession *cs = st->codec_session;
            cs->sample_rate = LPCM_RATES[(format >> 4) & 3];
            cs->channels = 1 + (format & 7);
            cs->bit_rate = cs->channels * cs->sample_rate * 16;
        }
        int r = packet_alloc_payload(packet, length);
        if (r < 0) return r;
        int got = length > 0 ? bytestream_read_bytes(s, packet->payload, length) : 0;
        if (got < 0) got = 0;
        if (got < length) {
            // Cut short by the end of the input: the packet keeps what was there.
            if (!bytestream_get_error(s)) container_note_cut_short(c, "PES packet", position);
            if (got == 0) {
                packet_release(packet);
                return ResultCode::Io;
            }
            packet->payload_size = got;
            std::memset(packet->payload + got, 0, PACKET_PADDING_SIZE);
        }
        r = mpeg_video_keep_sequence_header(st, packet->payload, packet->payload_size);
        if (r < 0) {
            packet_release(packet);
            return r;
        }
        packet->pts = pts;
        packet->dts = dts;
        packet->stream_number = st->index;
        return 0;
    }
}

int mpeg_ps_demuxer_close(Container *) { return 0; }

int64_t mpeg_ps_demuxer_timestamp_at(Container *c, int stream_index, int64_t *position, int64_t) {
    if (stream_index < 0 || unsigned(stream_index) >= c->stream_count) return TIMESTAMP_NONE;
    const int32_t wanted = c->streams[stream_index]->format_id;
    ByteStream *s = &c->byte_stream;
    if (bytestream_seek(s, *position, 0) < 0) return TIMESTAMP_NONE;
    for (;;) {
        int64_t start = -1, pts, dts;
        int32_t code = 0;
        int length = mpeg_ps_demuxer_read_pes_header(c, &start, &code, &pts, &dts);
        if (length < 0) return TIMESTAMP_NONE;
        if (code == wanted && dts != TIMESTAMP_NONE && opens_decoding(c, c->streams[stream_index], length)) {
            *position = start;
            return dts;
        }
        bytestream_skip(s, length);
    }
}

Demuxer mpeg_ps_demuxer = {
    "mpeg",
    "MPEG program stream",
    sizeof(MpegPsDemuxState),
    mpeg_ps_demuxer_probe,
    mpeg_ps_demuxer_open,
    mpeg_ps_demuxer_next_packet,
    mpeg_ps_demuxer_close,
    nullptr,
    mpeg_ps_demuxer_timestamp_at,
    0,
    "mpg,mpeg,vob,dat",
    0,
    nullptr,
    nullptr,
    nullptr,
};
