#include <cstring>

#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/seek.h"
#include "formats/ogg.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

struct OggSavedState {
    int64_t position;
    int32_t current_stream;
    OggSavedState *next;
    int32_t stream_count;
    OggStream *streams;  // copies, each with its own buffer
};

namespace {

constexpr uint64_t NO_GRANULE = ~uint64_t{0};

OggReaderState *state_of(Container *c) { return static_cast<OggReaderState *>(c->format_state); }

bool usable_granule(uint64_t g) { return g != 0 && g != NO_GRANULE; }

int64_t granule_timestamp(Container *c, int index, uint64_t granule) {
    const OggStream &os = state_of(c)->streams[index];
    if (os.parser && os.parser->granule_to_timestamp) return os.parser->granule_to_timestamp(c, index, granule);
    return static_cast<int64_t>(granule);
}

int ogg_reader_probe(const ProbeBuffer *probe) {
    if (probe->size < 6 || !probe->data) return 0;
    const uint8_t *d = probe->data;
    return std::memcmp(d, "OggS", 4) == 0 && d[4] == 0 && d[5] <= 7 ? 100 : 0;
}

int add_stream(Container *c, uint32_t serial) {
    OggReaderState *state = state_of(c);
    void *grown = memory_realloc(state->streams, sizeof(OggStream) * (state->stream_count + 1));
    if (!grown) return -1;
    state->streams = static_cast<OggStream *>(grown);
    OggStream &os = state->streams[state->stream_count];
    std::memset(&os, 0, sizeof os);
    os.serial = serial;
    os.buffer_size = OGG_MAX_PAGE_SIZE;
    os.buffer = static_cast<uint8_t *>(memory_alloc(OGG_MAX_PAGE_SIZE));
    os.header_end = -1;
    os.next_timestamp = TIMESTAMP_NONE;
    if (!os.buffer) return -1;
    const int index = state->stream_count++;
    ContainerStream *st = container_add_stream(c, index);
    if (!st) return -1;
    container_stream_set_time_unit(st, 64, 1, 1000000);
    return index;
}

// Keeps only the part of the buffer not yet delivered, at its start: the
// buffer holds at most the packet being assembled and one page.
void compact(OggStream &os) {
    if (os.packet_start == 0) return;
    const int keep = os.buffer_fill - os.packet_start;
    if (keep > 0) std::memmove(os.buffer, os.buffer + os.packet_start, keep);
    os.buffer_fill = keep > 0 ? keep : 0;
    os.packet_start = 0;
}

int ogg_reader_read_page(Container *c, int *stream_out) {
    OggReaderState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    int index = -1, flags = 0, segment_count = 0;
    uint64_t granule = 0;
    uint8_t segments[255];
    int64_t page_position = bytestream_tell(s);
    // A page the file does not hold whole: the file was cut there.
    auto cut = [&]() {
        if (!bytestream_get_error(s)) container_note_cut_short(c, "page", page_position);
        return -1;
    };
    while (index < 0) {
        uint8_t sync[4];
        page_position = bytestream_tell(s);
        const int got = bytestream_read_bytes(s, sync, 4);
        if (got != 4) return got > 0 ? cut() : -1;
        int skipped = 0;
        while (std::memcmp(sync, "OggS", 4) != 0) {
            const int next = bytestream_read_u8_or_eof(s);
            if (next < 0) return -1;
            std::memmove(sync, sync + 1, 3);
            sync[3] = static_cast<uint8_t>(next);
            page_position++;
            if (++skipped > OGG_MAX_PAGE_SIZE - 1) {
                log_message(c, LogLevel::Info, "no Ogg page found\n");
                return -1;
            }
        }
        if (bytestream_read_u8(s) != 0) return -1;
        flags = bytestream_read_u8(s);
        granule = bytestream_read_u64le(s);
        const uint32_t serial = bytestream_read_u32le(s);
        bytestream_read_u32le(s);  // page sequence number
        bytestream_read_u32le(s);  // checksum
        segment_count = bytestream_read_u8(s);
        if (bytestream_is_at_end(s)) return cut();
        if (bytestream_read_bytes(s, segments, segment_count) != segment_count) return cut();
        for (int i = 0; i < state->stream_count; i++)
            if (state->streams[i].serial == serial) index = i;
        if (index >= 0) break;
        if (state->headers_done) {
            // New bitstreams count only before the data begins: later ones are
            // chained files or damage, and each would cost a stream.
            int size = 0;
            for (int i = 0; i < segment_count; i++) size += segments[i];
            bytestream_skip(s, size);
            continue;
        }
        index = add_stream(c, serial);
        if (index < 0) return -1;
    }
    OggStream &os = state->streams[index];
    compact(os);

    std::memcpy(os.segments, segments, segment_count);
    os.segment_count = segment_count;
    os.segment_index = 0;
    int size = 0;
    for (int i = 0; i < segment_count; i++) size += os.segments[i];

    // A stream nothing is read from keeps no page bodies.
    if (!os.parser && os.header_end == 0) {
        bytestream_skip(s, size);
        os.segment_index = segment_count;
        os.previous_granule = os.granule;
        os.granule = granule;
        if (stream_out) *stream_out = index;
        return 0;
    }

    if (flags & 1) {
        if (os.packet_size == 0) {
            // The start of this packet was never seen: drop its rest.
            while (os.segment_index < segment_count) {
                const int lacing = os.segments[os.segment_index++];
                os.packet_start += lacing;
                if (lacing < 255) break;
            }
        }
    } else {
        // A packet left open by the previous page is not continued: drop it.
        os.buffer_fill = os.packet_start;
        os.packet_size = 0;
    }
    if (os.buffer_fill + int64_t{size} > OGG_MAX_PACKET_SIZE) {
        log_message(c, LogLevel::Error, "Ogg packet of more than %d bytes dropped\n", OGG_MAX_PACKET_SIZE);
        os.buffer_fill = os.packet_start = os.packet_size = 0;
        bytestream_skip(s, size);
        os.segment_index = segment_count;
        return -1;
    }
    if (os.buffer_size - os.buffer_fill < size) {
        int grown_size = os.buffer_size;
        while (grown_size - os.buffer_fill < size) grown_size *= 2;
        void *grown = memory_realloc(os.buffer, grown_size);
        if (!grown) return -1;
        os.buffer = static_cast<uint8_t *>(grown);
        os.buffer_size = grown_size;
    }
    if (bytestream_read_bytes(s, os.buffer + os.buffer_fill, size) != size) return cut();
    os.previous_granule = os.granule;
    os.granule = granule;
    os.buffer_fill += size;
    os.page_flags = flags;
    if (stream_out) *stream_out = index;
    return 0;
}

const OggHeaderParser *find_parser(const OggStream &os) {
    for (int i = 0; i < ogg_header_parser_count; i++) {
        const OggHeaderParser &row = ogg_header_parsers[i];
        if (row.magic_size > os.buffer_fill - os.packet_start) continue;
        if (std::memcmp(os.buffer + os.packet_start, row.magic, row.magic_size) == 0) return &row;
    }
    return nullptr;
}

int ogg_reader_next_packet(Container *c, int *stream_out, int *start_out, int *size_out) {
    OggReaderState *state = state_of(c);
    if (stream_out) *stream_out = -1;
    for (;;) {
        int index = state->current_stream;
        while (index < 0) {
            if (ogg_reader_read_page(c, &index) < 0) return -1;
        }
        OggStream &os = state->streams[index];
        if (!os.parser) {
            if (os.header_end == -1) {
                os.parser = find_parser(os);
                if (!os.parser) {
                    os.header_end = 0;
                    os.buffer_fill = os.packet_start = os.packet_size = 0;
                    state->current_stream = -1;
                    return 0;
                }
            } else {
                state->current_stream = -1;
                return 0;
            }
        }
        const int remembered_index = os.segment_index, remembered_size = os.packet_size;
        bool complete = false;
        while (os.segment_index < os.segment_count) {
            const int lacing = os.segments[os.segment_index++];
            os.packet_size += lacing;
            if (lacing < 255) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            state->current_stream = -1;
            continue;
        }
        state->current_stream = index;
        if (os.header_end == -1) {
            if (os.parser->header(c, index) != 0) {
                os.packet_start += os.packet_size;
                os.packet_size = 0;
            } else {
                // The same packet is read again by the next call, as the
                // first data packet.
                os.header_end = os.packet_number;
                os.segment_index = remembered_index;
                os.packet_size = remembered_size;
                state->headers_done = 1;
            }
        } else if (os.packet_number > os.header_end) {
            os.packet_duration = os.parser->packet_duration ? os.parser->packet_duration(c, index) : 0;
            os.packet_ends_stream = (os.page_flags & 4) && os.segment_index >= os.segment_count;
            if (os.parser->packet) os.parser->packet(c, index);
            if (stream_out) *stream_out = index;
            if (start_out) *start_out = os.packet_start;
            if (size_out) *size_out = os.packet_size;
            os.packet_start += os.packet_size;
            os.packet_size = 0;
        }
        os.packet_number++;
        if (os.segment_index >= os.segment_count) state->current_stream = -1;
        return 0;
    }
}

void free_streams(OggStream *streams, int count) {
    for (int i = 0; i < count; i++) memory_free(streams[i].buffer);
}

bool save_state(Container *c) {
    OggReaderState *state = state_of(c);
    auto *saved = static_cast<OggSavedState *>(memory_alloc_zeroed(sizeof(OggSavedState)));
    if (!saved) return false;
    saved->position = bytestream_tell(&c->byte_stream);
    saved->current_stream = state->current_stream;
    saved->stream_count = state->stream_count;
    saved->streams = static_cast<OggStream *>(memory_alloc_zeroed(sizeof(OggStream) * (state->stream_count + 1)));
    if (!saved->streams) {
        memory_free(saved);
        return false;
    }
    // The saved copies keep the buffers; the live streams get copies of them.
    for (int i = 0; i < state->stream_count; i++) {
        OggStream &live = state->streams[i];
        saved->streams[i] = live;
        uint8_t *copy = static_cast<uint8_t *>(memory_alloc(live.buffer_size));
        if (!copy) {
            for (int j = 0; j < i; j++) state->streams[j].buffer = saved->streams[j].buffer;
            memory_free(saved->streams);
            memory_free(saved);
            return false;
        }
        std::memcpy(copy, live.buffer, live.buffer_fill);
        live.buffer = copy;
    }
    saved->next = state->saved_states;
    state->saved_states = saved;
    return true;
}

void restore_state(Container *c, bool keep_position) {
    OggReaderState *state = state_of(c);
    OggSavedState *saved = state->saved_states;
    if (!saved) return;
    state->saved_states = saved->next;
    if (keep_position) {
        free_streams(saved->streams, saved->stream_count);
    } else {
        // States are saved only once the headers are read, after which no
        // stream is added: the saved array matches the live one.
        free_streams(state->streams, state->stream_count);
        std::memcpy(state->streams, saved->streams, sizeof(OggStream) * saved->stream_count);
        state->current_stream = saved->current_stream;
        bytestream_seek(&c->byte_stream, saved->position, 0);
    }
    memory_free(saved->streams);
    memory_free(saved);
}

int ogg_reader_close(Container *c);

int ogg_reader_read_header(Container *c, const ContainerParameters *) {
    OggReaderState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    state->current_stream = -1;
    while (!state->headers_done) {
        if (ogg_reader_next_packet(c, nullptr, nullptr, nullptr) < 0) {
            // The open fails, so the note is said here.
            if (c->damage[0]) log_message(c, LogLevel::Error, "%s, before the first data packet\n", c->damage);
            // A failed open is not closed by the caller.
            ogg_reader_close(c);
            return -1;
        }
    }
    if (s->streamed || c->duration_us != TIMESTAMP_NONE) return 0;
    const int64_t size = bytestream_get_size(s);
    if (size < 0) return 0;

    // The last page of a stream with a parser gives the duration. A file
    // no larger than a page is searched whole: from its end no page is
    // found, and its duration would be a guess from the bit rate.
    if (!save_state(c)) return 0;
    // The search may sync on page-like bytes: what it finds cut is no
    // evidence; reading the pages in order tells.
    const bool noted = c->damage[0] != 0;
    bytestream_seek(s, size > OGG_MAX_PAGE_SIZE ? size - OGG_MAX_PAGE_SIZE : 0, 0);
    int last = -1;
    uint64_t last_granule = 0;
    int index;
    while (ogg_reader_read_page(c, &index) == 0) {
        const OggStream &os = state->streams[index];
        if (usable_granule(os.granule) && os.parser) {
            last = index;
            last_granule = os.granule;
        }
    }
    if (last >= 0) c->streams[last]->duration = granule_timestamp(c, last, last_granule);
    state->file_size = size;
    restore_state(c, false);
    if (!noted) c->damage[0] = 0;

    // The first page with a granule gives the start.
    if (last >= 0 && save_state(c)) {
        // The header reading may have read that page already.
        int found = usable_granule(state->streams[last].granule) ? last : -1;
        while (found < 0 && ogg_reader_read_page(c, &index) == 0) {
            if (index == last && usable_granule(state->streams[index].granule)) {
                found = index;
                break;
            }
        }
        if (found == last) {
            // A page's granule is where its last packet ends: the stream
            // starts where the page before ended (0 behind the headers).
            const uint64_t before = state->streams[last].previous_granule;
            const int64_t first = granule_timestamp(c, last, before == NO_GRANULE ? 0 : before);
            c->streams[last]->first_timestamp = first;
            c->streams[last]->duration -= first;
        }
        restore_state(c, false);
    }
    return 0;
}

int ogg_reader_read_packet(Container *c, Packet *packet) {
    OggReaderState *state = state_of(c);
    int index = -1, start = 0, size = 0;
    do {
        if (ogg_reader_next_packet(c, &index, &start, &size) < 0) return ResultCode::Io;
    } while (index < 0 || index >= static_cast<int>(c->stream_count));
    OggStream &os = state->streams[index];
    if (packet_alloc_payload(packet, size) < 0) return ResultCode::Io;
    packet->stream_number = index;
    std::memcpy(packet->payload, os.buffer + start, size);
    // The first packet after a page starts where that page's granule ends;
    // the ones after it follow on by their durations.
    if (os.previous_granule != NO_GRANULE) {
        os.next_timestamp = granule_timestamp(c, index, os.previous_granule);
        os.previous_granule = NO_GRANULE;
    }
    int64_t duration = os.packet_duration;
    if (os.next_timestamp != TIMESTAMP_NONE) {
        packet->pts = os.next_timestamp;
        // The final page's granule says where the stream ends: the last
        // packet may hold fewer samples than its blocks.
        if (os.packet_ends_stream && usable_granule(os.granule)) {
            const int64_t end = granule_timestamp(c, index, os.granule);
            if (end >= packet->pts && end - packet->pts < duration) duration = end - packet->pts;
        }
        os.next_timestamp = duration > 0 ? os.next_timestamp + duration : TIMESTAMP_NONE;
    }
    packet->duration = static_cast<int32_t>(duration);
    return size;
}

void reset_streams(OggReaderState *state) {
    for (int i = 0; i < state->stream_count; i++) {
        OggStream &os = state->streams[i];
        os.buffer_fill = os.packet_start = os.packet_size = os.segment_count = os.segment_index = 0;
        os.granule = os.previous_granule = NO_GRANULE;
        os.next_timestamp = TIMESTAMP_NONE;
    }
    state->current_stream = -1;
}

int ogg_reader_seek_to(Container *c, int stream_index, int64_t target) {
    OggReaderState *state = state_of(c);
    if (stream_index < 0 || stream_index >= state->stream_count) return -1;
    ContainerStream *st = c->streams[stream_index];
    int64_t tmin = st->first_timestamp == TIMESTAMP_NONE ? 0 : st->first_timestamp;
    int64_t tmax = tmin;
    if (st->duration != TIMESTAMP_NONE && __builtin_add_overflow(tmin, st->duration, &tmax)) tmax = tmin;
    int64_t min = 0, max = state->file_size;
    int64_t pts = TIMESTAMP_NONE;
    if (target < tmin) target = tmin;
    if (!save_state(c)) return -1;
    // Reading goes on after the page found, from its granule: a page ending
    // after the target would start the stream late, so only one ending at
    // most a second before it will do. The nearest such page the search
    // passed is the fallback.
    bool found = false;
    int64_t low_position = -1, low_pts = TIMESTAMP_NONE;
    int steps = 0;
    while (min <= max && tmin < tmax && steps++ < 64) {
        // Granules of a damaged file can lie too far apart to subtract: the
        // halving below takes over then.
        int64_t before = 0, span = 0;
        if (__builtin_sub_overflow(target, tmin, &before) || __builtin_sub_overflow(tmax, tmin, &span)) break;
        // Exact 64-bit product: file sizes and timestamps both reach far.
        const int64_t p = min + rescale_rounded(max - min, before, span, RoundingMode::Zero);
        if (bytestream_seek(&c->byte_stream, p, 0) < 0) break;
        reset_streams(state);
        int index;
        bool got = false;
        while (ogg_reader_read_page(c, &index) == 0) {
            if (index == stream_index && usable_granule(state->streams[index].granule)) {
                got = true;
                break;
            }
        }
        if (!got) break;
        pts = granule_timestamp(c, stream_index, state->streams[stream_index].granule);
        const int64_t here = bytestream_tell(&c->byte_stream);
        if (pts <= target && (low_position < 0 || pts > low_pts)) {
            low_position = here;
            low_pts = pts;
        }
        int64_t gap, scaled;
        if (pts <= target && !__builtin_sub_overflow(target, pts, &gap) &&
            !__builtin_mul_overflow(gap, int64_t{st->time_unit.num}, &scaled) && scaled < st->time_unit.den) {
            found = true;
            break;
        }
        if (pts > target) {
            if (here == max && pts == tmax) {
                tmin += before / 2 + (before & 1);
                if (tmin == target) break;
            }
            max = here;
            tmax = pts;
        } else {
            if (here == min && pts == tmin) {
                tmax = target + (tmax - target) / 2;
                if (tmax == target) break;
            }
            min = here;
            tmin = pts;
        }
    }
    // Interpolation may step past pages near the target: halving the
    // byte range finds the last page of the stream that ends by the target
    // (every page from a position holding a later one ends later too).
    for (int64_t lo = 0, hi = state->file_size; !found && lo + 1 < hi && steps++ < 256;) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (bytestream_seek(&c->byte_stream, mid, 0) < 0) break;
        reset_streams(state);
        int index;
        bool got = false;
        while (ogg_reader_read_page(c, &index) == 0) {
            if (index == stream_index && usable_granule(state->streams[index].granule)) {
                got = true;
                break;
            }
        }
        const int64_t page_pts = got ? granule_timestamp(c, stream_index, state->streams[stream_index].granule) : 0;
        if (!got || page_pts > target) {
            hi = mid;
            continue;
        }
        lo = mid;
        const int64_t here = bytestream_tell(&c->byte_stream);
        if (low_position < 0 || page_pts > low_pts) {
            low_position = here;
            low_pts = page_pts;
        }
    }
    if (!found && low_position >= 0 && bytestream_seek(&c->byte_stream, low_position, 0) >= 0) {
        found = true;
        pts = low_pts;
    }
    if (found) {
        restore_state(c, true);
        reset_streams(state);
        container_set_current_dts(c, st, pts);
        return 0;
    }
    restore_state(c, false);
    return -1;
}

// A search syncs on page-like bytes anywhere: pages it finds cut are no
// evidence that the file is.
int ogg_reader_seek(Container *c, int stream_index, int64_t target, int) {
    const bool noted = c->damage[0] != 0;
    const int r = ogg_reader_seek_to(c, stream_index, target);
    if (!noted) c->damage[0] = 0;
    return r;
}

int ogg_reader_close(Container *c) {
    OggReaderState *state = state_of(c);
    while (state->saved_states) restore_state(c, true);
    for (int i = 0; i < state->stream_count; i++) {
        OggStream &os = state->streams[i];
        memory_free(os.buffer);
        if (os.parser_state && os.parser && os.parser->release) os.parser->release(os.parser_state);
        memory_free(os.parser_state);
    }
    memory_free(state->streams);
    state->streams = nullptr;
    state->stream_count = 0;
    return 0;
}

}  // namespace

// clang-format off
Demuxer ogg_demuxer = {
    "ogg", "Ogg", sizeof(OggReaderState), ogg_reader_probe, ogg_reader_read_header, ogg_reader_read_packet,
    ogg_reader_close, ogg_reader_seek, nullptr, 0, "ogg,oga,ogv,ogm", 0, nullptr, nullptr, nullptr,
};
// clang-format on
