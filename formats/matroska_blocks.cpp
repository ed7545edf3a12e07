// Matroska reading: clusters, simple blocks and block groups cut into
// packets (with Xiph, EBML and fixed-size lacing, RealVideo slices and
// RealAudio de-interleaving), seeking through the cues, and closing.
#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "container/seek.h"
#include "formats/matroska.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// A laced block stores its lace count minus one in a single byte, so 255 + 1 is the largest count
// and an array of this size can't be overrun by it.
constexpr int MKV_MAX_LACES = 256;

MkvDemuxState *state_of(Container *c) { return static_cast<MkvDemuxState *>(c->format_state); }

// EBML number inside a buffer: its length, or 0 when it does not fit or has
// no length marker.
int buffer_number(const uint8_t *p, int size, uint64_t *out) {
    if (size < 1 || !p[0]) return 0;
    const int n = __builtin_clz(static_cast<unsigned>(p[0])) - 23;
    if (n > size) return 0;
    uint64_t v = p[0] & (0xFFu >> n);
    for (int i = 1; i < n; i++) v = v << 8 | p[i];
    *out = v;
    return n;
}

// IDs keep their length marker, so the magnitude alone tells the byte count: 0xA3 takes 1 byte,
// 0x1F43B675 takes 4.
int id_length(uint32_t id) { return id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1; }

// Takes over the packet's payload in both outcomes: on success the queued record holds it, on
// failure it is released here. Callers must not release the packet afterwards.
int queue_packet(MkvDemuxState *m, Packet *packet) {
    Packet *record = static_cast<Packet *>(memory_alloc(sizeof(Packet)));
    void *grown = record ? memory_realloc(m->queue, sizeof(Packet *) * static_cast<size_t>(m->queue_count + 1))
                         : nullptr;
    // When only the growing failed, m->queue still points at the old, intact array, so the packets
    // queued earlier stay valid.
    if (!grown) {
        memory_free(record);
        packet_release(packet);
        return ResultCode::NoMemory;
    }
    m->queue = static_cast<Packet **>(grown);
    *record = *packet;
    m->queue[m->queue_count++] = record;
    return 0;
}

void drop_queue(MkvDemuxState *m) {
    for (int i = 0; i < m->queue_count; i++) {
        packet_release(m->queue[i]);
        memory_free(m->queue[i]);
    }
    memory_free_and_clear(&m->queue);
    m->queue_count = 0;
}

// Copies the bytes into a packet of their own, so the caller may free or overwrite data at once.
// *made points at the queued record, letting the caller fill in times and flags; it stays owned by
// the queue and is set only when 0 is returned.
int queue_bytes(MkvDemuxState *m, const uint8_t *data, int size, int stream, int64_t position, Packet **made) {
    Packet p;
    packet_init(&p);
    if (packet_alloc_payload(&p, size) < 0) return ResultCode::NoMemory;
    if (size > 0) std::memcpy(p.payload, data, static_cast<size_t>(size));
    p.stream_number = stream;
    p.byte_position = position;
    int r = queue_packet(m, &p);
    if (r < 0) return r;
    *made = m->queue[m->queue_count - 1];
    return 0;
}

// Frames of these codecs are spread over several laces, so mkv_parse_block sends their laces
// through real_audio_lace instead of queueing them one by one.
bool is_interleaved_real_audio(int32_t codec) {
    return codec == CodecIdentifier::RealAudio288 || codec == CodecIdentifier::Cook || codec == CodecIdentifier::Atrac3;
}

// Copies one lace into the interleave buffer and queues the frames that a
// complete buffer holds. Copies that would leave the lace or the buffer drop
// the lace.
int real_audio_lace(MkvDemuxState *m, MkvTrack *t, const CodecSession *cs, const uint8_t *lace, int size,
                    int64_t position) {
    // Taken as 64-bit values so that products such as h * w do not overflow 32 bits before they
    // are compared with the buffer size.
    const int64_t a = cs->block_align, h = t->subpacket_height, w = t->frame_size, s = t->subpacket_size,
                  f = t->coded_frame_size, y = t->subpacket_count;
    const int64_t buffer_size = t->interleave_buffer_size;
    // This keeps the later division by a defined, and h * w within the buffer means the frames cut
    // out below can't read past its end.
    if (a <= 0 || !t->interleave_buffer || h * w > buffer_size) return 0;
    // Laces are collected only while no frames of a full buffer are waiting. subpacket_count (y)
    // is the row of the current lace and runs from 0 to h - 1.
    if (!t->pending_packets) {
        auto copy = [&](int64_t from, int64_t to, int64_t n) {
            if (n < 0 || from < 0 || to < 0 || from + n > size || to + n > buffer_size) return false;
            std::memcpy(t->interleave_buffer + to, lace + from, static_cast<size_t>(n));
            return true;
        };
        bool ok = true;
        // Each lace carries h / 2 pieces of f bytes. Piece x goes to the double row at x * 2 * w,
        // and lace y takes the y-th slot inside it.
        if (cs->codec_id == CodecIdentifier::RealAudio288) {
            for (int64_t x = 0; ok && x < h / 2; x++) ok = copy(x * f, x * 2 * w + y * f, f);
        } else {
            // A subpacket size of zero would divide by zero in the loop bound below.
            if (s <= 0) return 0;
            // Even laces fill the first half of each group of h slots and odd laces the second
            // half. With h = 5, laces 0 to 4 land in slots 0, 3, 1, 4, 2, because (h + 1) / 2 = 3
            // is added for odd y.
            for (int64_t x = 0; ok && x < w / s; x++)
                ok = copy(x * s, s * (h * x + ((h + 1) / 2) * (y & 1) + (y >> 1)), s);
        }
        // The row counter is not advanced, so the next lace is written to the same row.
        if (!ok) {
            log_message(m->container, LogLevel::Info, "RealAudio frame of %d bytes does not fit its pattern\n", size);
            return 0;
        }
        // The last row completes the buffer, which then holds h * w / a frames: 4 rows of 600
        // bytes with a block_align of 100 make 24. The row counter restarts for the next buffer.
        if (y + 1 >= h) {
            t->subpacket_count = 0;
            t->pending_packets = static_cast<int32_t>(h * w / a);
        } else {
            t->subpacket_count = static_cast<int32_t>(y + 1);
        }
    }
    const int total = static_cast<int>(h * w / a);
    while (t->pending_packets > 0) {
        Packet *p;
        // Frames leave in buffer order: with 24 in total, 24 pending gives offset 0, 23 pending
        // gives offset a, and so on.
        const int64_t from = a * (total - t->pending_packets);
        int r = queue_bytes(m, t->interleave_buffer + from, static_cast<int>(a), t->stream_index, position, &p);
        // Counted down before the error check, so a frame that could not be queued is not tried
        // again.
        t->pending_packets--;
        if (r < 0) return r;
    }
    return 0;
}

// Lace sizes of a laced block; false when they do not fit its data.
bool read_lace_sizes(MkvDemuxState *m, int lacing, const uint8_t *data, int *offset, int size, int count, int *sizes) {
    int pos = *offset;
    int64_t left = size - pos;
    // Fixed-size lacing stores no sizes, so the offset stays put. 300 bytes in 3 laces give 100
    // each.
    if (lacing == 2) {
        for (int i = 0; i < count; i++) sizes[i] = static_cast<int>(left / count);
        return true;
    }
    int64_t total = 0;
    if (lacing == 1) {
        for (int i = 0; i < count - 1; i++) {
            int64_t lace = 0;
            int b;
            // A Xiph size is a sum of bytes that goes on while the byte is 255: 255, 255, 90 means
            // 600, and an exact 255 is written as 255, 0.
            do {
                if (pos >= size) return false;
                b = data[pos++];
                lace += b;
            } while (b == 255);
            // Clamping only protects the int. The unclamped total is compared with the remaining
            // data below, so an oversized lace still fails the block.
            sizes[i] = static_cast<int>(std::min<int64_t>(lace, INT_MAX));
            total += lace;
        }
    } else {
        int64_t previous = 0;
        bool broken = false;
        for (int i = 0; i < count - 1; i++) {
            uint64_t v = 0;
            int n = broken ? 0 : buffer_number(data + pos, size - pos, &v);
            int64_t lace;
            if (!n) {
                if (!broken)
                    log_message(m->container, LogLevel::Info, "unreadable EBML lace size, rest taken as one lace\n");
                // pos has not moved past the unreadable number, so the rest starts at that byte.
                // Later laces get size 0 without another attempt at reading.
                lace = broken ? 0 : size - pos - total;
                broken = true;
            } else {
                pos += n;
                // All value bits set is the reserved "unknown" number, which can't be a size; -1
                // makes the range check below refuse it.
                const uint64_t all_ones = (uint64_t{1} << (7 * n)) - 1;
                if (v == all_ones)
                    lace = -1;
                else if (i == 0)
                    lace = static_cast<int64_t>(v);
                else
                    lace = previous + (static_cast<int64_t>(v) - ((int64_t{1} << (7 * n - 1)) - 1));
            }
            // The first EBML size is absolute and the later ones are signed differences, stored
            // with a bias of 2^(7n-1) - 1. For one byte the bias is 63: after a lace of 100, byte
            // 0xB5 holds 53, a difference of -10, giving 90. A difference can therefore lead below
            // zero.
            if (lace < 0 || lace > size) return false;
            sizes[i] = static_cast<int>(lace);
            previous = lace;
            total += lace;
        }
        if (broken) {
            // The lace that took the rest ends at the data's end.
            *offset = pos;
            int64_t used = 0;
            for (int i = 0; i < count - 1; i++) used += sizes[i];
            sizes[count - 1] = static_cast<int>(std::max<int64_t>(0, size - pos - used));
            return used <= size - pos;
        }
    }
    left = size - pos;
    if (total > left) return false;
    sizes[count - 1] = static_cast<int>(left - total);
    *offset = pos;
    return true;
}

// Splits a RealVideo lace at its slice table; false when the table does not fit.
bool real_video_slices(const uint8_t *lace, int size, int *first, int *count, int32_t *offsets) {
    if (size < 1) return false;
    const int n = lace[0] + 1;
    const int64_t table = 1 + int64_t{n} * 8;
    if (table > size) return false;
    const int data_size = size - static_cast<int>(table);
    for (int i = 0; i < n; i++) {
        const uint8_t *e = lace + 1 + i * 8 + 4;
        const uint32_t off = e[0] | uint32_t{e[1]} << 8 | uint32_t{e[2]} << 16 | uint32_t{e[3]} << 24;
        // Offsets must not decrease or pass the end of the data, since the caller takes slice
        // sizes as differences of neighbours and these must not be negative.
        if (off > static_cast<uint32_t>(data_size) || (i > 0 && off < static_cast<uint32_t>(offsets[i - 1])))
            return false;
        offsets[i] = static_cast<int32_t>(off);
    }
    // A closing entry gives the last slice its end, so offsets needs room for n + 1 values, 257 at
    // most.
    offsets[n] = data_size;
    *first = static_cast<int>(table);
    *count = n;
    return true;
}

}  // namespace

// Owns data and frees it on every path, so callers must not touch it after the call. A duration of
// TIMESTAMP_NONE selects the track's default, and key -1 means that the block's own flag byte
// decides. Dropped blocks return 0; a negative result travels up through the walks and makes
// mkv_read_packet stop reading.
int mkv_parse_block(MkvDemuxState *m, uint8_t *data, int size, int64_t position, uint64_t cluster_time,
                    int64_t duration, int key) {
    Container *c = m->container;
    int result = 0;
    uint64_t number = 0;
    const int n = buffer_number(data, size, &number);
    // Declared ahead of the first goto, because C++ forbids jumping over an initialization in the
    // same scope. The braces around the main part serve the same end.
    MkvTrack *t = nullptr;
    if (!n) {
        log_message(c, LogLevel::Error, "block at %lld has an unreadable track number\n",
                    static_cast<long long>(position));
        goto done;
    }
    // An all-ones number (127 in one byte) is the reserved unknown value and matches no track, so
    // such a block is dropped below.
    if (number != (uint64_t{1} << (7 * n)) - 1) t = mkv_find_track(m, number);
    // A block of its header alone is an empty frame (a dropped frame of Theora), which is kept.
    if (!t || size - n < 3) {
        int index = -1;
        for (int i = 0; t && i < MKV_MAX_TRACKS; i++)
            if (m->tracks[i] == t) index = i;
        log_message(c, LogLevel::Info, "block for track index %d with %d bytes dropped\n", index, size - n);
        goto done;
    }
    {
        if (t->stream_index < 0 || t->stream_index >= static_cast<int>(c->stream_count)) goto done;
        ContainerStream *st = c->streams[t->stream_index];
        if (st->discard_level >= DiscardLevel::DropAll) goto done;
        if (duration == TIMESTAMP_NONE)
            duration = static_cast<int64_t>(std::min<uint64_t>(t->default_duration, INT32_MAX));
        // The time is a signed big-endian offset from the cluster's time: bytes 0xFF 0xF6 are -10,
        // so in a cluster at 5000 the block is at 4990.
        const int16_t timecode = static_cast<int16_t>(data[n] << 8 | data[n + 1]);
        const int flags = data[n + 2];
        if (key == -1) key = flags & 0x80 ? 1 : 0;
        if (m->skip_to_key_frame) {
            // Blocks of the cluster before the sought one are passed over too.
            const int64_t at = cluster_time == MKV_OPEN_ENDED ? TIMESTAMP_NONE
                                                              : static_cast<int64_t>(cluster_time) + timecode;
            // After a seek everything is passed over until a key block of the sought stream at or
            // after the sought time. Then the skip ends for all tracks, so blocks of other streams
            // are delivered from that point on.
            if (!key || st != m->skip_to_stream || (at != TIMESTAMP_NONE && at < m->skip_to_time)) goto done;
            m->skip_to_key_frame = 0;
        }
        // 0 is no lacing, 1 Xiph, 2 fixed-size and 3 EBML.
        const int lacing = flags >> 1 & 3;
        int sizes[MKV_MAX_LACES];
        int laces = 1;
        int offset = n + 3;
        if (!lacing) {
            sizes[0] = size - offset;
        } else {
            // A laced block needs a fourth header byte, the lace count, behind the two time bytes
            // and the flags.
            if (size - n < 4) {
                result = -1;
                goto done;
            }
            laces = data[offset++] + 1;
            if (!read_lace_sizes(m, lacing, data, &offset, size, laces, sizes)) {
                log_message(c, LogLevel::Error, "block at %lld: lace sizes overrun the block\n",
                            static_cast<long long>(position));
                result = -1;
                goto done;
            }
        }
        int64_t pts = cluster_time == MKV_OPEN_ENDED ? TIMESTAMP_NONE : static_cast<int64_t>(cluster_time) + timecode;
        const CodecSession *cs = st->codec_session;
        const bool real_audio = is_interleaved_real_audio(cs->codec_id);
        for (int i = 0; i < laces; i++) {
            const uint8_t *lace = data + offset;
            const int lace_size = sizes[i];
            if (lace_size > size - offset) {
                result = -1;
                break;
            }
            // Advanced before the lace is handled, so that a continue below still leaves offset at
            // the next lace.
            offset += lace_size;
            if (real_audio) {
                int r = real_audio_lace(m, t, cs, lace, lace_size, position);
                if (r < 0) {
                    result = r;
                    break;
                }
                continue;
            }
            int first = 0, slices = 1;
            // Without a slice table the whole lace counts as a single slice from 0 to lace_size,
            // and the loop below serves both cases.
            int32_t slice_offsets[257] = {0, lace_size};
            if (t->flags & MkvTrackFlag::RealVideoSlices) {
                if (!real_video_slices(lace, lace_size, &first, &slices, slice_offsets)) {
                    log_message(c, LogLevel::Info, "RealVideo frame at %lld has a broken slice table\n",
                                static_cast<long long>(position));
                    continue;
                }
            }
            for (int k = 0; k < slices; k++) {
                Packet *p;
                const int from = first + slice_offsets[k];
                int r =
                    queue_bytes(m, lace + from, slice_offsets[k + 1] - slice_offsets[k], t->stream_index, position, &p);
                if (r < 0) {
                    result = r;
                    goto done;
                }
                // Only the first lace of a key block is marked, with all its slices.
                if (i == 0 && key) p->flags |= PacketFlag::Key;
                if (t->flags & MkvTrackFlag::DecodeOrderTimes)
                    p->dts = pts;
                else
                    p->pts = pts;
                p->duration = static_cast<int32_t>(duration);
                // The block stores one time, for its first packet; later ones are derived from it.
                // At 4990 with duration 20 they get 5010, 5030 and so on. With an unknown duration
                // of 0 they get no time rather than a repeated one.
                if (pts != TIMESTAMP_NONE) pts = duration ? pts + duration : TIMESTAMP_NONE;
            }
        }
    }
done:
    memory_free(data);
    return result;
}

namespace {

// A peeked ID has already been consumed from the stream, so its length is subtracted to get back
// to the element's first byte.
int64_t element_start(MkvDemuxState *m, uint32_t id) {
    return bytestream_tell(&m->container->byte_stream) - (m->peeked_id ? id_length(id) : 0);
}

// The block's bytes are kept until the whole group has been walked, since its duration and
// references may come after it. A group block has no key flag of its own: it counts as a key block
// unless a ReferenceBlock shows that it depends on another.
int parse_block_group(MkvDemuxState *m, uint64_t cluster_time) {
    log_message(m->container, LogLevel::Debug, "parsing block group\n");
    int64_t duration = TIMESTAMP_NONE;
    int key = 1;
    const int queued_before = m->queue_count;
    uint8_t *block = nullptr;
    int block_size = 0;
    int64_t block_position = -1;
    const int r = mkv_walk_master(m, [&](uint32_t id) {
        switch (id) {
        case MkvId::Block:
            block_position = element_start(m, id);
            // A second Block in the same group replaces the first, whose bytes would otherwise
            // leak.
            memory_free_and_clear(&block);
            return mkv_read_bytes(m, &block, &block_size);
        case MkvId::BlockDuration: {
            uint64_t v;
            const int read = mkv_read_uint(m, &v);
            if (!read) duration = static_cast<int64_t>(std::min<uint64_t>(v, INT32_MAX));
            return read;
        }
        case MkvId::ReferenceBlock: {
            int64_t v;
            const int read = mkv_read_sint(m, &v);
            if (m->queue_count > queued_before) m->queue[queued_before]->flags &= ~uint32_t{PacketFlag::Key};
            key = 0;
            return read;
        }
        case MkvId::Void: return mkv_skip_element(m);
        default:
            log_message(m->container, LogLevel::Info, "element 0x%X in a block group not handled\n", id);
            return mkv_skip_element(m);
        }
    });
    // Here the bytes are still owned by this function; past this point mkv_parse_block frees them.
    if (r || !block) {
        memory_free(block);
        return r;
    }
    return mkv_parse_block(m, block, block_size, block_position, cluster_time, duration, key);
}

// Expects the cluster to have been entered by mkv_read_master and queues the packets of all its
// blocks in one go. The cluster's Timecode has to precede the blocks, as each block is given the
// value read so far.
int parse_cluster(MkvDemuxState *m) {
    log_message(m->container, LogLevel::Debug, "cluster at %lld\n",
                static_cast<long long>(bytestream_tell(&m->container->byte_stream)));
    uint64_t cluster_time = 0;
    return mkv_walk_children(m, [&](uint32_t id) {
        switch (id) {
        case MkvId::Timecode: return mkv_read_uint(m, &cluster_time);
        case MkvId::SimpleBlock: {
            const int64_t position = element_start(m, id);
            uint8_t *block = nullptr;
            int size = 0;
            const int read = mkv_read_bytes(m, &block, &size);
            // TIMESTAMP_NONE and -1 stand for what a simple block lacks outside its own bytes: the
            // duration comes from the track and the key state from the flag byte.
            return read ? read : mkv_parse_block(m, block, size, position, cluster_time, TIMESTAMP_NONE, -1);
        }
        case MkvId::BlockGroup: return parse_block_group(m, cluster_time);
        case MkvId::Void: return mkv_skip_element(m);
        default:
            log_message(m->container, LogLevel::Info, "element 0x%X in a cluster not handled\n", id);
            return mkv_skip_element(m);
        }
    });
}

}  // namespace

// Serves the queue first and parses further segment children only when it is empty. One cluster
// may yield many packets or none, hence the loop. Because done is checked after the queue, packets
// gathered before damage or the end are still delivered before ResultCode::Io.
int mkv_read_packet(Container *c, Packet *packet) {
    MkvDemuxState *m = state_of(c);
    for (;;) {
        if (m->queue_count > 0) {
            Packet *first = m->queue[0];
            *packet = *first;
            // Only the record is freed; the payload now belongs to the caller's packet.
            memory_free(first);
            m->queue_count--;
            if (m->queue_count)
                std::memmove(m->queue, m->queue + 1, sizeof(Packet *) * static_cast<size_t>(m->queue_count));
            else
                memory_free_and_clear(&m->queue);
            return 0;
        }
        if (m->done) return ResultCode::Io;
        uint32_t id;
        int r = mkv_parser_enter_child(m, &id);
        // The end of the segment and a read failure are treated alike: no further element is read.
        if (r) {
            m->done = 1;
            continue;
        }
        if (id == MkvId::Cluster) {
            r = mkv_read_master(m);
            if (!r) r = parse_cluster(m);
        } else {
            r = mkv_skip_element(m);
        }
        // Damage or the end of the data ends the reading; what was queued is still served.
        if (r < 0 || mkv_parser_child_done(m)) m->done = 1;
    }
}

int mkv_read_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    MkvDemuxState *m = state_of(c);
    if (stream_index < 0 || stream_index >= static_cast<int>(c->stream_count)) return 0;
    ContainerStream *st = c->streams[stream_index];
    // The search and the stream move come before any change to m, so when either fails the queue
    // and the level stack are left as they were.
    const int row = seek_index_search(st, timestamp, flags);
    if (row < 0) return 0;
    if (bytestream_seek(&c->byte_stream, st->seek_index[row].position, 0) < 0) return 0;
    // With SeekFlag::Any delivery starts at the first block found, key or not.
    m->skip_to_key_frame = flags & SeekFlag::Any ? 0 : 1;
    m->skip_to_stream = st;
    m->skip_to_time = st->seek_index[row].timestamp;
    // Queued packets and the peeked ID belong to the old position. If kept, stale packets would be
    // served first and the old ID would be taken for the element at the new one.
    drop_queue(m);
    m->peeked_id = 0;
    m->level_up = 0;
    // Reading resumes inside the segment, also after the end was reached.
    m->level_count = 1;
    // Whatever masters were open before the jump are forgotten. The segment is the only open
    // level, as mkv_read_packet expects when it looks for the next cluster.
    m->levels[0] = m->segment_level;
    m->done = 0;
    return 0;
}

// Releases what the state holds, including packets that were queued but never fetched, while the
// state structure itself is not freed here. Pointers and counts are cleared along with the memory.
int mkv_read_close(Container *c) {
    MkvDemuxState *m = state_of(c);
    memory_free_and_clear(&m->writing_app);
    memory_free_and_clear(&m->muxing_app);
    memory_free_and_clear(&m->index);
    m->index_count = 0;
    drop_queue(m);
    mkv_free_track_table(m);
    return 0;
}
