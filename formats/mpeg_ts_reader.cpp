// Transport stream reading: stride detection, transport packet sync and
// routing to the PID filters, PES reassembly (one Packet per transport
// packet payload; the parsers rebuild frames), the raw reader, timestamps
// from PCRs for seeking, and the parser of packets held in memory.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/bytestream_peek.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/mpeg_pes.h"
#include "formats/mpeg_ts.h"
#include "formats/mpeg_video_sequence.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

MpegTsDemuxState *state_of(Container *c) { return static_cast<MpegTsDemuxState *>(c->format_state); }

// Raw reader: the PCR look-ahead covers this many following packets.
constexpr int RAW_LOOKAHEAD_PACKETS = 697;

bool is_raw_reader(const Container *c) { return c->demuxer == &mpeg_ts_raw_demuxer; }

int choose_stride(const uint8_t *data, int size) {
    int a = mpeg_ts_count_sync_phase(data, size, 188, nullptr);
    int b = mpeg_ts_count_sync_phase(data, size, 192, nullptr);
    int c = mpeg_ts_count_sync_phase(data, size, 204, nullptr);
    if (a > b && a > c) return 188;
    if (b > a && b > c) return 192;
    if (c > a && c > b) return 204;
    return -1;
}

void close_all_filters(MpegTsDemuxState *state) {
    for (int pid = 0; pid < MPEG_TS_PID_COUNT; pid++)
        if (state->filters[pid]) mpeg_ts_close_filter(state, state->filters[pid]);
}

// Raw reader header: the clock from the first two PCRs of the first PID
// that carries one.
int raw_open(Container *c, MpegTsDemuxState *state, int64_t start) {
    ByteStream *s = &c->byte_stream;
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return -1;
    container_stream_set_time_unit(st, 60, 1, 27000000);
    st->codec_session->media_type = MediaType::Data;
    st->codec_session->codec_id = CodecIdentifier::MpegTsData;

    uint8_t packet[MPEG_TS_PACKET_SIZE];
    int pcr_pid = -1;
    int64_t first_pcr = 0, first_number = 0;
    bool have_first = false;
    for (int64_t number = 0;; number++) {
        if (mpeg_ts_read_raw_packet(s, packet, state->packet_stride) < 0) return -1;
        int64_t pcr;
        if (!mpeg_ts_packet_pcr(packet, &pcr)) continue;
        int pid = (packet[1] & 0x1F) << 8 | packet[2];
        if (pcr_pid < 0) pcr_pid = pid;
        if (pid != pcr_pid) continue;
        if (!have_first) {
            first_pcr = pcr;
            first_number = number;
            have_first = true;
            continue;
        }
        // A clock that stands still or goes back (a discontinuity, a wrap)
        // gives no rate: the pair starts again from this PCR.
        int64_t ticks = (pcr - first_pcr) / (number - first_number);
        if (ticks <= 0 || ticks > INT32_MAX) {
            first_pcr = pcr;
            first_number = number;
            continue;
        }
        state->clock_per_packet = int32_t(ticks);
        state->next_clock = first_pcr - ticks * first_number;
        break;
    }
    // A clock of a few ticks a packet is no rate a bit rate can say: unknown.
    const double rate = 188.0 * 8 * 27000000 / state->clock_per_packet;
    int32_t bit_rate = rate <= INT32_MAX ? int32_t(rate) : 0;
    c->total_bit_rate = bit_rate;
    st->codec_session->bit_rate = bit_rate;
    st->first_timestamp = state->next_clock;
    if (bytestream_seek(s, start, 0) < 0) return -1;
    return 0;
}

}  // namespace

bool mpeg_ts_packet_pcr(const uint8_t *p, int64_t *pcr) {
    int control = (p[3] >> 4) & 3;
    if (control != 2 && control != 3) return false;
    // Null packets carry nothing, and an adaptation field cannot be longer
    // than the packet: the 0xFF filler of either is no PCR.
    if (((p[1] & 0x1F) << 8 | p[2]) == MPEG_TS_NULL_PID || p[4] > 183) return false;
    if (p[4] < 7 || !(p[5] & 0x10)) return false;
    int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
    int extension = (p[10] & 1) << 8 | p[11];
    *pcr = base * 300 + extension;
    return true;
}

int mpeg_ts_count_sync_phase(const uint8_t *data, int size, int stride, int *phase) {
    int counts[204] = {};
    if (stride <= 0 || stride > 204) return 0;
    int best = 0, best_phase = 0;
    for (int i = 0; i < size; i++) {
        if (data[i] != MPEG_TS_SYNC_BYTE) continue;
        int k = i % stride;
        if (++counts[k] > best) {
            best = counts[k];
            best_phase = k;
        }
    }
    if (phase) *phase = best_phase;
    return best;
}

int mpeg_ts_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 2040) return -1;
    int p = mpeg_ts_count_sync_phase(probe->data, 1880, 188, nullptr);
    int q = mpeg_ts_count_sync_phase(probe->data, 1920, 192, nullptr);
    int r = mpeg_ts_count_sync_phase(probe->data, 2040, 204, nullptr);
    if (p > q && p > r && p > 6) return 90 + p;
    if (q > p && q > r && q > 6) return 90 + q;
    if (r > 6) return 90 + r;
    return -1;
}

int mpeg_ts_read_raw_packet(ByteStream *s, uint8_t *buffer, int stride) {
    int got = bytestream_read_bytes(s, buffer, MPEG_TS_PACKET_SIZE);
    if (got < MPEG_TS_PACKET_SIZE) return ResultCode::Io;
    if (buffer[0] != MPEG_TS_SYNC_BYTE) {
        // Search on from the byte after the one that failed, first in what
        // was read, then byte by byte; no seek back, so a pipe resyncs too.
        int searched = 1;
        int found = -1;
        for (int i = 1; i < MPEG_TS_PACKET_SIZE; i++, searched++) {
            if (buffer[i] == MPEG_TS_SYNC_BYTE) {
                found = i;
                break;
            }
        }
        if (found > 0) {
            std::memmove(buffer, buffer + found, size_t(MPEG_TS_PACKET_SIZE - found));
            got = MPEG_TS_PACKET_SIZE - found;
        } else {
            for (;;) {
                if (searched >= MPEG_TS_RESYNC_LIMIT) return ResultCode::Invalid;
                int b = bytestream_read_u8_or_eof(s);
                if (b < 0) return ResultCode::Invalid;
                searched++;
                if (b == MPEG_TS_SYNC_BYTE) break;
            }
            buffer[0] = MPEG_TS_SYNC_BYTE;
            got = 1;
        }
        int more = bytestream_read_bytes(s, buffer + got, MPEG_TS_PACKET_SIZE - got);
        if (more < MPEG_TS_PACKET_SIZE - got) return ResultCode::Io;
    }
    if (stride > MPEG_TS_PACKET_SIZE) bytestream_skip(s, stride - MPEG_TS_PACKET_SIZE);
    return 0;
}

void mpeg_ts_handle_packet(MpegTsDemuxState *state, const uint8_t *p) {
    int pid = (p[1] & 0x1F) << 8 | p[2];
    int start = (p[1] >> 6) & 1;
    MpegTsFilter *filter = state->filters[pid];
    if (!filter && start && state->guess_unknown_pids) {
        if (mpeg_ts_add_pes_stream(state, pid, -1, 0)) filter = state->filters[pid];
    }
    if (!filter) return;

    int cc = p[3] & 0x0F;
    bool continuous = filter->last_continuity < 0 || ((filter->last_continuity + 1) & 0x0F) == cc;
    filter->last_continuity = cc;

    int control = (p[3] >> 4) & 3;
    if (control == 0 || control == 2) return;
    int offset = control == 3 ? 5 + p[4] : 4;
    if (offset >= MPEG_TS_PACKET_SIZE) return;
    const uint8_t *payload = p + offset;
    const int size = MPEG_TS_PACKET_SIZE - offset;

    if (filter->kind == MpegTsFilterKind::Pes) {
        filter->pes_handler(filter, payload, size, start);
        return;
    }
    if (start) {
        int pointer = payload[0];
        int section = 1 + pointer;  // offset in the payload
        if (section > size) return;
        if (pointer > 0 && continuous) {
            if (mpeg_ts_section_append(filter, payload + 1, pointer, 0)) return;  // the filter is gone
        }
        if (section < size) mpeg_ts_section_append(filter, payload + section, size - section, 1);
    } else if (continuous) {
        mpeg_ts_section_append(filter, payload, size, 0);
    }
}

void mpeg_ts_on_pes_data(MpegTsFilter *filter, const uint8_t *data, int size, int start) {
    MpegTsPesState *pes = filter->pes;
    MpegTsDemuxState *state = pes->owner;
    if (!state->target_packet) return;
    if (start) {
        pes->phase = MpegTsPesPhase::Header;
        pes->gathered = 0;
    }
    while (size > 0) {
        switch (pes->phase) {
        case MpegTsPesPhase::Header:
        case MpegTsPesPhase::HeaderFill: {
            int want = pes->phase == MpegTsPesPhase::Header ? 9 : pes->header_size;
            int take = want - pes->gathered;
            if (take > size) take = size;
            if (take > 0) {
                std::memcpy(pes->header + pes->gathered, data, size_t(take));
                pes->gathered += take;
                data += take;
                size -= take;
            }
            if (pes->gathered < want) break;
            const uint8_t *h = pes->header;
            if (pes->phase == MpegTsPesPhase::Header) {
                if (h[0] != 0 || h[1] != 0 || h[2] != 1 || !mpeg_pes_id_has_header(h[3])) {
                    pes->phase = MpegTsPesPhase::Skip;
                    break;
                }
                mpeg_ts_create_stream(pes, h[3]);
                int length = h[4] << 8 | h[5];
                pes->total_size = length ? length + 6 : 0;
                pes->header_size = h[8] + 9;
                pes->phase = MpegTsPesPhase::HeaderFill;
                break;
            }
            // Timestamps come only from bytes the header holds: a header
            // too short for its flags gives none.
            pes->pts = pes->dts = TIMESTAMP_NONE;
            int flags = h[7] & 0xC0;
            if ((flags == 0x80 || flags == 0xC0) && pes->header_size >= 9 + MPEG_PES_TIMESTAMP_SIZE)
                pes->pts = mpeg_pes_timestamp_decode(h + 9);
            if (flags == 0xC0 && pes->header_size >= 9 + 2 * MPEG_PES_TIMESTAMP_SIZE)
                pes->dts = mpeg_pes_timestamp_decode(h + 14);
            pes->phase = MpegTsPesPhase::Payload;
            break;
        }
        case MpegTsPesPhase::Payload: {
            int chunk = size;
            if (pes->total_size) {
                // The PES length bounds the payload across transport packets;
                // bytes past it belong to no packet.
                int left = pes->total_size - pes->gathered;
                if (left < 1) return;
                if (chunk > left) chunk = left;
                pes->gathered += chunk;
            }
            ContainerStream *st = pes->stream;
            if (!st) return;
            Packet *pkt = state->target_packet;
            if (packet_alloc_payload(pkt, chunk) < 0) return;
            std::memcpy(pkt->payload, data, size_t(chunk));
            // Without memory for it a decoder entering later has only stand-ins.
            (void)mpeg_video_keep_sequence_header(st, pkt->payload, chunk);
            pkt->stream_number = st->index;
            pkt->pts = pes->pts;
            pkt->dts = pes->dts;
            pkt->byte_position = state->packet_position;
            if (state->marking && (pes->pts != TIMESTAMP_NONE || pes->dts != TIMESTAMP_NONE)) {
                auto &m = state->marks[state->mark_next];
                m.pts = pes->pts;
                m.dts = pes->dts;
                m.position = state->packet_position;
                state->mark_next = (state->mark_next + 1) % MPEG_TS_SEEK_MARKS;
            }
            pes->pts = pes->dts = TIMESTAMP_NONE;
            state->completion_count = 1;
            return;
        }
        default: return;
        }
    }
}

namespace {

int open_input(Container *c, const ContainerParameters *parameters) {
    MpegTsDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    state->container = c;
    state->packet_position = -1;
    if (parameters) {
        state->timestamp_every_packet = (parameters->flags & ContainerParameterFlag::TransportTimestamps) ? 1 : 0;
        if (parameters->flags & ContainerParameterFlag::RawTransportStream) {
            log_message(c, LogLevel::Error, "raw transport packets are read through the raw reader\n");
            return -1;
        }
    }
    codec_layer_init_tables();
    if (!crc_table_32) return -1;

    int64_t start = bytestream_tell(s);
    uint8_t head[1024];
    if (bytestream_read_bytes(s, head, sizeof head) < int(sizeof head)) return -1;
    state->packet_stride = choose_stride(head, sizeof head);
    if (state->packet_stride < 0) return -1;
    state->guess_unknown_pids = 0;

    if (is_raw_reader(c)) return raw_open(c, state, start);

    if (bytestream_seek(s, start, 0) < 0) return -1;
    if (!mpeg_ts_open_section_filter(state, 0, mpeg_ts_on_pat, 1)) return -1;
    state->completion_count = 0;
    uint8_t packet[MPEG_TS_PACKET_SIZE];
    for (uint32_t handled = 0; c->probe_bytes == 0 || handled + 1 < c->probe_bytes; handled++) {
        if (mpeg_ts_read_raw_packet(s, packet, state->packet_stride) < 0) break;
        mpeg_ts_handle_packet(state, packet);
        if (state->completion_count >= 1) break;
    }
    state->guess_unknown_pids = 1;
    c->discovery_flags |= 1;
    // A pipe whose tables lay further than its buffer reaches cannot go back.
    if (bytestream_seek(s, start, 0) < 0) {
        log_message(c, LogLevel::Error, "the stream tables were found too far in to go back to the start\n");
        return -1;
    }
    return 0;
}

}  // namespace

// The container layer does not close a demuxer whose open failed: the
// filters made for the tables and streams found go here.
int mpeg_ts_demuxer_open(Container *c, const ContainerParameters *parameters) {
    const int r = open_input(c, parameters);
    if (r < 0) close_all_filters(state_of(c));
    return r;
}

int mpeg_ts_demuxer_next_packet(Container *c, Packet *packet) {
    MpegTsDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    uint8_t buffer[MPEG_TS_PACKET_SIZE];
    state->target_packet = packet;
    state->completion_count = 0;
    int result = 0;
    while (state->completion_count <= 0) {
        int64_t position = bytestream_tell(s);
        result = mpeg_ts_read_raw_packet(s, buffer, state->packet_stride);
        if (result < 0) {
            // Part of a transport packet: the file was cut inside it.
            if (result == ResultCode::Io && bytestream_tell(s) > position && !bytestream_get_error(s))
                container_note_cut_short(c, "transport packet", position);
            break;
        }
        // A resync moved the start: the packet began 188 bytes (and the
        // stride's extra bytes) before where the stream now stands.
        int64_t after = bytestream_tell(s);
        state->packet_position = after >= 0 ? after - state->packet_stride : position;
        mpeg_ts_handle_packet(state, buffer);
    }
    state->target_packet = nullptr;
    state->packet_position = -1;
    return state->completion_count > 0 ? 0 : result;
}

int mpeg_ts_raw_demuxer_next_packet(Container *c, Packet *packet) {
    MpegTsDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (packet_alloc_payload(packet, MPEG_TS_PACKET_SIZE) < 0) return ResultCode::NoMemory;
    packet->byte_position = bytestream_tell(s);
    int r = mpeg_ts_read_raw_packet(s, packet->payload, state->packet_stride);
    if (r < 0) {
        packet_release(packet);
        return r;
    }
    int64_t pcr;
    if (state->timestamp_every_packet && mpeg_ts_packet_pcr(packet->payload, &pcr)) {
        const int stride = state->packet_stride;
        const uint8_t *ahead = nullptr;
        int available = bytestream_peek(s, RAW_LOOKAHEAD_PACKETS * stride, &ahead);
        for (int i = 0; ahead && i < RAW_LOOKAHEAD_PACKETS; i++) {
            if (int64_t(i) * stride + 12 > available) break;
            const uint8_t *q = ahead + int64_t(i) * stride;
            int64_t next;
            if (q[0] != MPEG_TS_SYNC_BYTE || !mpeg_ts_packet_pcr(q, &next)) continue;
            // A clock that stands still or goes back gives no rate: the
            // previous one is kept.
            int64_t ticks = (next - pcr) / (i + 1);
            if (next - pcr > 0 && ticks > 0 && ticks <= INT32_MAX) state->clock_per_packet = int32_t(ticks);
            break;
        }
        state->next_clock = pcr;
    }
    packet->pts = state->next_clock;
    packet->duration = state->clock_per_packet;
    state->next_clock += state->clock_per_packet;
    packet->stream_number = 0;
    return 0;
}

int mpeg_ts_demuxer_close(Container *c) {
    close_all_filters(state_of(c));
    return 0;
}

namespace {

// Decoding time (else presentation time) of a PES header that starts in
// this transport packet of the PID; NONE when it holds none.
int64_t pes_start_timestamp(const uint8_t *p, int pid) {
    if (((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[1] & 0x40)) return TIMESTAMP_NONE;
    int control = (p[3] >> 4) & 3;
    int offset = control == 1 ? 4 : control == 3 ? 5 + p[4] : MPEG_TS_PACKET_SIZE;
    if (offset + 9 > MPEG_TS_PACKET_SIZE) return TIMESTAMP_NONE;
    const uint8_t *h = p + offset;
    if (h[0] != 0 || h[1] != 0 || h[2] != 1 || !mpeg_pes_id_has_header(h[3])) return TIMESTAMP_NONE;
    const int flags = h[7] & 0xC0, header_length = h[8];
    if (flags == 0xC0 && header_length >= 2 * MPEG_PES_TIMESTAMP_SIZE && offset + 19 <= MPEG_TS_PACKET_SIZE)
        return mpeg_pes_timestamp_decode(h + 14);
    if ((flags & 0x80) && header_length >= MPEG_PES_TIMESTAMP_SIZE && offset + 14 <= MPEG_TS_PACKET_SIZE)
        return mpeg_pes_timestamp_decode(h + 9);
    return TIMESTAMP_NONE;
}

}  // namespace

// Seek targets are in the stream's own time (its PES timestamps), and a
// PCR is not: it runs a mux delay ahead of them, or on a clock of its own
// (ps2ts), so a search by PCR lands late or anywhere. The search reads the
// stream's own PES headers instead.
int64_t mpeg_ts_demuxer_timestamp_at(Container *c, int stream_index, int64_t *position, int64_t) {
    MpegTsDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    const int stride = state->packet_stride;
    if (stride <= 0 || stream_index < 0 || uint32_t(stream_index) >= c->stream_count) return TIMESTAMP_NONE;
    const int pid = c->streams[stream_index]->format_id;
    int64_t pos = *position;
    if (pos < 0) pos = 0;
    pos = (pos + stride - 1) / stride * stride;
    uint8_t p[MPEG_TS_PACKET_SIZE];
    for (;; pos += stride) {
        if (bytestream_seek(s, pos, 0) < 0) return TIMESTAMP_NONE;
        if (bytestream_read_bytes(s, p, MPEG_TS_PACKET_SIZE) < MPEG_TS_PACKET_SIZE) return TIMESTAMP_NONE;
        // Only a packet that begins where the stride says is one.
        if (p[0] != MPEG_TS_SYNC_BYTE) continue;
        int64_t t = pes_start_timestamp(p, pid);
        if (t == TIMESTAMP_NONE) continue;
        *position = pos;
        return t;
    }
}

namespace {

// What the filters gathered before belongs elsewhere in the file: a PES is
// taken up again only from its start.
void restart_filters(MpegTsDemuxState *state) {
    for (MpegTsFilter *f : state->filters) {
        if (!f) continue;
        f->last_continuity = -1;
        if (f->kind == MpegTsFilterKind::Pes && f->pes) {
            f->pes->phase = MpegTsPesPhase::Skip;
            f->pes->pts = f->pes->dts = TIMESTAMP_NONE;
        }
    }
}

// The binary search by PES times, then on to the next packet that starts a
// payload; the filters start afresh there. The position reached, or -1.
int64_t land(Container *c, int stream_index, int64_t timestamp, int flags) {
    MpegTsDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (container_seek_binary(c, stream_index, timestamp, flags) < 0) return -1;
    int64_t pos = bytestream_tell(s);
    if (pos < 0) return -1;
    uint8_t p[MPEG_TS_PACKET_SIZE];
    for (;; pos += state->packet_stride) {
        if (bytestream_seek(s, pos, 0) < 0) return -1;
        if (bytestream_read_bytes(s, p, MPEG_TS_PACKET_SIZE) < MPEG_TS_PACKET_SIZE) return -1;
        if (p[0] == MPEG_TS_SYNC_BYTE && (p[1] & 0x40)) break;
    }
    if (bytestream_seek(s, pos, 0) < 0) return -1;
    restart_filters(state);
    return pos;
}

bool same_time(int64_t a, int64_t b) {
    return a != TIMESTAMP_NONE && b != TIMESTAMP_NONE && ((a - b) & ((int64_t{1} << 33) - 1)) == 0;
}

// Where the PES of a frame with these times began, from the marks; -1 when
// none matches.
int64_t marked_position(const MpegTsDemuxState *state, int64_t pts, int64_t dts) {
    for (const auto &m : state->marks)
        if (m.position >= 0 && (same_time(m.pts, pts) || (m.pts == TIMESTAMP_NONE && same_time(m.dts, dts))))
            return m.position;
    return -1;
}

struct KeySearch {
    int64_t position = -1;  // PES start of the key picture found at or before the target
    int64_t dts = TIMESTAMP_NONE;
    bool key_after = false;  // a key picture came first, but after the target
    bool unknown = false;    // no key flags to go by, or the input ended
};

// Reads on from a landing to the stream's first key picture.
KeySearch find_key(Container *c, int index, int64_t target) {
    MpegTsDemuxState *state = state_of(c);
    KeySearch found;
    for (auto &m : state->marks) m.position = -1;
    state->mark_next = 0;
    state->marking = 1;
    for (;;) {
        Packet pkt;
        if (container_read_frame(c, &pkt) < 0) {
            found.unknown = true;
            break;
        }
        const bool ours = pkt.stream_number == index;
        const int64_t t = pkt.dts != TIMESTAMP_NONE ? pkt.dts : pkt.pts;
        const bool key = ours && (pkt.flags & PacketFlag::Key);
        if (key && t != TIMESTAMP_NONE && t <= target) {
            found.position = marked_position(state, pkt.pts, pkt.dts);
            found.dts = t;
            if (found.position < 0) found.unknown = true;
        } else if (key) {
            found.key_after = true;
        } else if (ours && t != TIMESTAMP_NONE && t > target) {
            // Past the target without a key picture: with no parser there
            // are no key flags to wait for.
            if (!c->streams[index]->parser_state) found.unknown = true;
            else found.key_after = true;
        }
        packet_release(&pkt);
        if (key || found.unknown || found.key_after) break;
    }
    state->marking = 0;
    return found;
}

// First step back from the target when the landing is after the key picture
// (in 90 kHz units), doubled on every try.
constexpr int64_t KEY_SEARCH_STEP = 90000;
constexpr int KEY_SEARCH_TRIES = 16;

}  // namespace

// Decoding has to begin at a key picture: the landing by time is followed
// to the stream's first key picture, and when that comes after the target
// the search goes back further.
int mpeg_ts_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    if (stream_index < 0 || uint32_t(stream_index) >= c->stream_count) return -1;
    ContainerStream *st = c->streams[stream_index];
    int64_t first = land(c, stream_index, timestamp, flags);
    if (first < 0) return -1;
    int64_t previous = -1, step = KEY_SEARCH_STEP;
    int64_t at = timestamp;
    for (int i = 0; i < KEY_SEARCH_TRIES; i++) {
        const int64_t pos = i == 0 ? first : land(c, stream_index, at, flags | SeekFlag::Backward);
        if (pos < 0 || pos == previous) break;
        previous = pos;
        const KeySearch k = find_key(c, stream_index, timestamp);
        container_flush_read_state(c);
        if (k.unknown && k.position < 0) break;
        if (k.position >= 0) {
            if (bytestream_seek(&c->byte_stream, k.position, 0) < 0) return -1;
            restart_filters(state_of(c));
            container_set_current_dts(c, st, k.dts);
            return 0;
        }
        at = timestamp - step;
        step = step < INT64_MAX / 4 ? step * 2 : step;
    }
    // No key picture to go by: where the times led.
    container_flush_read_state(c);
    return land(c, stream_index, timestamp, flags) < 0 ? -1 : 0;
}

MpegTsDemuxState *mpeg_ts_parser_open(Container *c) {
    codec_layer_init_tables();
    auto *state = static_cast<MpegTsDemuxState *>(memory_alloc_zeroed(sizeof(MpegTsDemuxState)));
    if (!state) return nullptr;
    state->container = c;
    state->packet_stride = MPEG_TS_PACKET_SIZE;
    state->guess_unknown_pids = 1;
    state->packet_position = -1;
    return state;
}

int mpeg_ts_parser_parse(MpegTsDemuxState *state, Packet *packet, const uint8_t *data, int size) {
    state->target_packet = packet;
    state->completion_count = 0;
    int i = 0;
    int result = -1;
    while (size - i >= MPEG_TS_PACKET_SIZE) {
        if (data[i] == MPEG_TS_SYNC_BYTE) {
            mpeg_ts_handle_packet(state, data + i);
            i += MPEG_TS_PACKET_SIZE;
        } else {
            i++;
        }
        if (state->completion_count > 0) {
            result = i;
            break;
        }
    }
    state->target_packet = nullptr;
    return result;
}

void mpeg_ts_parser_close(MpegTsDemuxState *state) {
    if (!state) return;
    close_all_filters(state);
    memory_free(state);
}

Demuxer mpeg_ts_demuxer = {
    "mpegts",
    "MPEG-2 transport stream",
    sizeof(MpegTsDemuxState),
    mpeg_ts_demuxer_probe,
    mpeg_ts_demuxer_open,
    mpeg_ts_demuxer_next_packet,
    mpeg_ts_demuxer_close,
    mpeg_ts_demuxer_seek,
    mpeg_ts_demuxer_timestamp_at,
    0,
    "ts,m2t,m2ts,mts",
    0,
    nullptr,
    nullptr,
    nullptr,
};

Demuxer mpeg_ts_raw_demuxer = {
    "mpegtsraw",
    "MPEG-2 transport stream, whole packets",
    sizeof(MpegTsDemuxState),
    nullptr,
    mpeg_ts_demuxer_open,
    mpeg_ts_raw_demuxer_next_packet,
    mpeg_ts_demuxer_close,
    nullptr,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
};
