#include "container/seek.h"

#include "codec/codec_session.h"
#include "container/read_frame.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

// After this many steps the search stops aiming by interpolation, so that a
// file whose timestamps grow very unevenly still ends by halving.
constexpr int SEARCH_INTERPOLATION_STEPS = 64;
// First distance back from the end of the file at which a timestamp is read.
constexpr int64_t SEARCH_END_STEP = 1024;

uint32_t used_streams(const Container *c) {
    return c->stream_count < CONTAINER_MAX_STREAMS ? c->stream_count : CONTAINER_MAX_STREAMS;
}

ContainerStream *stream_at(Container *c, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= used_streams(c)) return nullptr;
    return c->streams[index];
}

int64_t clamp_to_int64(__int128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
}

bool debug_logging() { return log_get_level() >= LogLevel::Debug; }

// Where the next timestamp is read: interpolated between the bounds, halfway,
// or one byte past the lower bound, kept within (pos_min, pos_limit].
int64_t search_candidate(int64_t target, int64_t pos_min, int64_t pos_max, int64_t pos_limit, int64_t ts_min,
                         int64_t ts_max, int no_change, int step) {
    __int128 pos;
    if (no_change == 0 && step < SEARCH_INTERPOLATION_STEPS && ts_max > ts_min) {
        const int64_t offset = rescale(clamp_to_int64(static_cast<__int128>(target) - ts_min),
                                       clamp_to_int64(static_cast<__int128>(pos_max) - pos_min),
                                       clamp_to_int64(static_cast<__int128>(ts_max) - ts_min));
        pos = static_cast<__int128>(offset) + pos_min - (static_cast<__int128>(pos_max) - pos_limit);
    } else if (no_change <= 1) {
        pos = (static_cast<__int128>(pos_min) + pos_limit) >> 1;
    } else {
        pos = pos_min;
    }
    if (pos <= pos_min) pos = static_cast<__int128>(pos_min) + 1;
    if (pos > pos_limit) pos = pos_limit;
    return static_cast<int64_t>(pos);
}

}  // namespace

void container_set_current_dts(Container *c, const ContainerStream *reference, int64_t timestamp) {
    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = c->streams[i];
        if (!st) continue;
        if (timestamp == TIMESTAMP_NONE) {
            st->current_dts = TIMESTAMP_NONE;
            continue;
        }
        st->current_dts = rescale(timestamp, static_cast<int64_t>(st->time_unit.den) * reference->time_unit.num,
                                  static_cast<int64_t>(st->time_unit.num) * reference->time_unit.den);
    }
}

int64_t container_search_timestamp(Container *c, int index, int64_t target, int64_t pos_min, int64_t pos_max,
                                   int64_t pos_limit, int64_t ts_min, int64_t ts_max, int flags, int64_t *ts_out,
                                   TimestampReader reader) {
    if (!reader || target == TIMESTAMP_NONE) return -1;
    log_message(c, LogLevel::Debug, "timestamp search: stream %d, target %lld\n", index,
                static_cast<long long>(target));

    if (ts_min == TIMESTAMP_NONE) {
        pos_min = c->first_packet_position;
        ts_min = reader(c, index, &pos_min, INT64_MAX);
        if (ts_min == TIMESTAMP_NONE) return -1;
    }

    if (ts_max == TIMESTAMP_NONE) {
        const int64_t size = bytestream_get_size(&c->byte_stream);
        if (size <= 0) return -1;
        // Back from the end in doubling steps, never before the lower bound
        // (a file shorter than a step is read from there).
        const int64_t floor = pos_min > 0 ? pos_min : 0;
        int64_t end = size - 1;
        int64_t step = SEARCH_END_STEP;
        for (;;) {
            pos_max = end - step > floor ? end - step : floor;
            const int64_t limit = end;
            ts_max = reader(c, index, &pos_max, limit);
            if (ts_max != TIMESTAMP_NONE) break;
            if (end - step <= floor) return -1;
            end = pos_max;
            step = step < INT64_MAX / 2 ? step * 2 : step;
        }
        // Forward to the last timestamp of the file; every read must move on.
        for (;;) {
            int64_t next = pos_max + 1;
            const int64_t ts = reader(c, index, &next, INT64_MAX);
            if (ts == TIMESTAMP_NONE || next <= pos_max) break;
            pos_max = next;
            ts_max = ts;
            if (pos_max >= size) break;
        }
        pos_limit = pos_max;
    }

    if (ts_min > ts_max) return -1;
    if (ts_min == ts_max) pos_limit = pos_min;
    // At or before the lower bound, the bound is the answer either way (the
    // steps below read only after it and would find its successor forward).
    if (target <= ts_min) {
        pos_max = pos_limit = pos_min;
        ts_max = ts_min;
    }
    // The limit comes from an index row's key distance, which the file gave.
    if (pos_limit > pos_max) pos_limit = pos_max;

    int no_change = 0;
    for (int step = 0; pos_min < pos_limit; step++) {
        if (step >= SEEK_SEARCH_MAX_STEPS) {
            log_message(c, LogLevel::Info, "timestamp search: stopped after %d steps between %lld and %lld\n", step,
                        static_cast<long long>(pos_min), static_cast<long long>(pos_max));
            break;
        }
        log_message(c, LogLevel::Debug, "timestamp search: %lld %lld %lld / %lld %lld\n",
                    static_cast<long long>(pos_min), static_cast<long long>(pos_max), static_cast<long long>(pos_limit),
                    static_cast<long long>(ts_min), static_cast<long long>(ts_max));
        const int64_t start = search_candidate(target, pos_min, pos_max, pos_limit, ts_min, ts_max, no_change, step);
        int64_t pos = start;
        const int64_t ts = reader(c, index, &pos, INT64_MAX);
        no_change = pos == pos_max ? no_change + 1 : 0;
        log_message(c, LogLevel::Debug, "timestamp search: asked %lld, found %lld at %lld (change %d)\n",
                    static_cast<long long>(start), static_cast<long long>(ts), static_cast<long long>(pos), no_change);
        if (ts == TIMESTAMP_NONE) {
            log_message(c, LogLevel::Error, "reading a timestamp in the middle of the search failed\n");
            return -1;
        }
        // Every step has to narrow the bounds, or the search would not end.
        if (pos < start) {
            log_message(c, LogLevel::Error, "timestamp reader went back from %lld to %lld\n",
                        static_cast<long long>(start), static_cast<long long>(pos));
            return -1;
        }
        if (target <= ts) {
            pos_limit = start - 1;
            pos_max = pos;
            ts_max = ts;
        }
        if (target >= ts) {
            pos_min = pos;
            ts_min = ts;
        }
    }

    const bool backward = (flags & SeekFlag::Backward) != 0;
    const int64_t pos = backward ? pos_min : pos_max;
    const int64_t ts = backward ? ts_min : ts_max;
    if (debug_logging()) {
        int64_t at = pos, after = pos < INT64_MAX ? pos + 1 : pos;
        const int64_t ts_at = reader(c, index, &at, INT64_MAX);
        const int64_t ts_after = reader(c, index, &after, INT64_MAX);
        log_message(c, LogLevel::Debug, "timestamp search: position %lld, timestamps %lld %lld %lld\n",
                    static_cast<long long>(pos), static_cast<long long>(ts), static_cast<long long>(ts_at),
                    static_cast<long long>(ts_after));
    }
    if (ts_out) *ts_out = ts;
    return pos;
}

int container_seek_binary(Container *c, int index, int64_t ts, int flags) {
    ContainerStream *st = stream_at(c, index);
    if (!st || !c->demuxer || !c->demuxer->timestamp_at) return -1;
    log_message(c, LogLevel::Debug, "binary seek: stream %d, target %lld\n", index, static_cast<long long>(ts));

    int64_t pos_min = -1, pos_max = -1, pos_limit = -1;
    int64_t ts_min = TIMESTAMP_NONE, ts_max = TIMESTAMP_NONE;
    if (st->seek_index_count > 0 && st->seek_index) {
        int i = seek_index_search(st, ts, flags | SeekFlag::Backward);
        if (i < 0) i = 0;
        const SeekIndexEntry *row = &st->seek_index[i];
        if (row->timestamp <= ts || row->position == row->key_distance) {
            pos_min = row->position;
            ts_min = row->timestamp;
            log_message(c, LogLevel::Debug, "binary seek: lower bound %lld at %lld\n", static_cast<long long>(ts_min),
                        static_cast<long long>(pos_min));
        }
        i = seek_index_search(st, ts, flags & ~SeekFlag::Backward);
        if (i >= 0) {
            row = &st->seek_index[i];
            pos_max = row->position;
            ts_max = row->timestamp;
            pos_limit = clamp_to_int64(static_cast<__int128>(pos_max) - row->key_distance);
            log_message(c, LogLevel::Debug, "binary seek: upper bound %lld at %lld, limit %lld\n",
                        static_cast<long long>(ts_max), static_cast<long long>(pos_max),
                        static_cast<long long>(pos_limit));
        }
    }

    int64_t found = TIMESTAMP_NONE;
    const int64_t pos = container_search_timestamp(c, index, ts, pos_min, pos_max, pos_limit, ts_min, ts_max, flags,
                                                   &found, c->demuxer->timestamp_at);
    if (pos < 0) return -1;
    if (bytestream_seek(&c->byte_stream, pos, 0) < 0) return -1;
    container_set_current_dts(c, st, found);
    return 0;
}

namespace {

// Most payload bytes a seek on a pipe holds back for a backward seek; a
// longer run since the last key frame is dropped.
constexpr int64_t SEEK_READ_KEEP_BYTES = int64_t{32} << 20;

// Puts the list in front of what is queued to be read.
void queue_in_front(Container *c, PacketListNode *list) {
    if (!list) return;
    PacketListNode *tail = list;
    while (tail->next) tail = tail->next;
    tail->next = c->packet_queue;
    c->packet_queue = list;
}

// Input that cannot go back (a pipe): what was read ahead and what follows
// is read on and dropped up to a key frame of the stream, the first at or
// after the target, or with SeekFlag::Backward the last at or before it
// (the packets from there are held until the stream passes the target).
// Reading resumes at that key frame. -1 when the input ends first.
int seek_by_reading(Container *c, int index, int64_t ts, int flags) {
    const bool backward = (flags & SeekFlag::Backward) != 0;
    const Ratio unit = c->streams[index]->time_unit;
    PacketListNode *kept = nullptr;
    int64_t kept_bytes = 0;
    int64_t kept_from = TIMESTAMP_NONE;  // time of the key frame kept runs from
    for (;;) {
        Packet pkt;
        if (container_read_frame(c, &pkt) < 0) {
            queue_in_front(c, kept);
            return kept ? 0 : -1;
        }
        // Decoding times, as seek indexes keep them.
        const int64_t t = pkt.dts != TIMESTAMP_NONE ? pkt.dts : pkt.pts;
        const bool reference = pkt.stream_number == index && t != TIMESTAMP_NONE;
        const bool key = reference && (pkt.flags & PacketFlag::Key);
        bool start = false, last = false;
        if (backward && key && t <= ts) {
            packet_queue_free(&kept);
            kept_bytes = 0;
            start = true;
        } else if (backward && kept && reference && t > ts) {
            last = true;
        } else if (!kept && key && t >= ts) {
            start = last = true;
        }
        if (start) kept_from = t;
        // Other streams' packets stored behind the key frame yet timed
        // before it are dropped as well, as a seek in a file drops them.
        const ContainerStream *other = stream_at(c, pkt.stream_number);
        const bool early = !start && other && pkt.stream_number != index && t != TIMESTAMP_NONE &&
                           rescale_ratio(t, other->time_unit, unit) < (kept ? kept_from : ts);
        if ((!start && !kept) || early) {
            packet_release(&pkt);
            continue;
        }
        kept_bytes += pkt.payload_size > 0 ? pkt.payload_size : 0;
        if (packet_queue_append(&kept, &pkt) < 0) {
            packet_release(&pkt);
            packet_queue_free(&kept);
            return -1;
        }
        if (last) {
            queue_in_front(c, kept);
            return 0;
        }
        if (kept_bytes > SEEK_READ_KEEP_BYTES) {
            packet_queue_free(&kept);
            kept_bytes = 0;
        }
    }
}

}  // namespace

int container_seek(Container *c, int index, int64_t ts, int flags) {
    // A pipe keeps what it read ahead: the packets at and after the target
    // are among them.
    const bool by_reading = c->byte_stream.streamed && !(flags & SeekFlag::Byte) &&
                            !(c->demuxer && (c->demuxer->flags & FormatFlag::NoFile));
    if (!by_reading) container_flush_read_state(c);

    if (flags & SeekFlag::Byte) {
        int64_t pos = ts;
        const int64_t size = bytestream_get_size(&c->byte_stream);
        if (size > 0 && pos > size - 1) pos = size - 1;
        if (pos < c->first_packet_position) pos = c->first_packet_position;
        return bytestream_seek(&c->byte_stream, pos, 0) < 0 ? -1 : 0;
    }
    if (ts == TIMESTAMP_NONE) return -1;

    if (index == -1) {
        index = container_find_default_stream(c);
        ContainerStream *st = stream_at(c, index);
        if (!st) return -1;
        const Ratio unit = st->time_unit;
        if (unit.num <= 0 || unit.den <= 0) return -1;
        ts = rescale(ts, unit.den, static_cast<int64_t>(unit.num) * 1000000);
        if (ts == TIMESTAMP_NONE) return -1;
    }
    ContainerStream *st = stream_at(c, index);
    if (!st) return -1;
    if (by_reading) return seek_by_reading(c, index, ts, flags);

    const Demuxer *demuxer = c->demuxer;
    if (demuxer && demuxer->seek && demuxer->seek(c, index, ts, flags) >= 0) return 0;
    if (demuxer && demuxer->timestamp_at) return container_seek_binary(c, index, ts, flags);

    int i = seek_index_search(st, ts, flags);
    if (i < 0 || i == st->seek_index_count - 1) {
        // The target may lie beyond what the index knows: read on from its
        // last row (or from the first packet) and let the reading add rows.
        if (st->seek_index_count > 0) {
            const SeekIndexEntry *last = &st->seek_index[st->seek_index_count - 1];
            const int64_t last_ts = last->timestamp;
            if (bytestream_seek(&c->byte_stream, last->position, 0) < 0) return -1;
            container_set_current_dts(c, st, last_ts);
        } else if (bytestream_seek(&c->byte_stream, c->first_packet_position, 0) < 0) {
            return -1;
        }
        for (;;) {
            Packet pkt;
            if (container_read_frame(c, &pkt) < 0) break;
            const bool reached = pkt.stream_number == index && (pkt.flags & PacketFlag::Key) &&
                                 pkt.dts != TIMESTAMP_NONE && pkt.dts > ts;
            packet_release(&pkt);
            if (reached) break;
        }
        i = seek_index_search(st, ts, flags);
        if (i < 0) return -1;
    }

    container_flush_read_state(c);
    if (demuxer && demuxer->seek && demuxer->seek(c, index, ts, flags) >= 0) return 0;
    const SeekIndexEntry *row = &st->seek_index[i];
    const int64_t row_ts = row->timestamp;
    if (bytestream_seek(&c->byte_stream, row->position, 0) < 0) return -1;
    container_set_current_dts(c, st, row_ts);
    return 0;
}
