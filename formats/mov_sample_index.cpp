// QuickTime and MP4 reading: the sample tables turned into seek-index rows,
// and the packets, seeks and closing that work on those rows.
#include <algorithm>
#include <climits>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/input_damage.h"
#include "container/seek.h"
#include "formats/dv.h"
#include "formats/mov_reader.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

QtDemuxState *state_of(Container *c) { return static_cast<QtDemuxState *>(c->format_state); }

QtTrackState *track_of(Container *c, unsigned i) {
    if (i >= c->stream_count || !c->streams[i]) return nullptr;
    return static_cast<QtTrackState *>(c->streams[i]->format_state);
}

void free_tables(QtTrackState *t) {
    memory_free_and_clear(&t->chunk_offsets);
    memory_free_and_clear(&t->chunk_map);
    memory_free_and_clear(&t->sample_sizes);
    memory_free_and_clear(&t->key_samples);
    memory_free_and_clear(&t->time_runs);
}

// Moves the chunk-map cursor to the entry that covers chunk (0-based).
void advance_chunk_map(const QtTrackState *t, uint32_t chunk, uint32_t *m) {
    while (*m + 1 < t->chunk_map_count && int64_t{t->chunk_map[*m + 1].first_chunk} <= int64_t{chunk} + 1) (*m)++;
}

int32_t samples_in_chunk(const QtTrackState *t, uint32_t m) { return std::max(0, t->chunk_map[m].samples_per_chunk); }

void build_sample_index(QtDemuxState *qt, ContainerStream *st, QtTrackState *t, int64_t start, int64_t file_size) {
    st->frame_count = t->sample_count;
    uint32_t m = 0, k = 0, run = 0, used = 0, n = 0;
    int32_t distance = 0;
    int64_t dts = start;
    const bool has_keys = t->key_samples && t->key_sample_count > 0;
    for (uint32_t i = 0; i < t->chunk_count; i++) {
        int64_t offset = t->chunk_offsets[i];
        advance_chunk_map(t, i, &m);
        const int32_t count = samples_in_chunk(t, m);
        for (int32_t j = 0; j < count; j++) {
            if (n >= t->sample_count) {
                log_message(qt->container, LogLevel::Error, "track %d: the chunks hold more than its %u samples\n",
                            st->index, t->sample_count);
                return;
            }
            // Samples past the end of the file can never be read; stopping
            // there bounds the index by the file.
            if (file_size >= 0 && offset > file_size) {
                log_message(qt->container, LogLevel::Error, "track %d: sample %u lies past the end of the file\n",
                            st->index, n + 1);
                container_note_damage(qt->container,
                                      "truncated: the file ends at byte %lld, before sample %u of %u of track %d",
                                      static_cast<long long>(file_size), n + 1, t->sample_count, st->index);
                return;
            }
            n++;
            bool key = true;
            if (has_keys) {
                while (k + 1 < t->key_sample_count && t->key_samples[k] < n) k++;
                key = t->key_samples[k] == n;
                if (key && k + 1 < t->key_sample_count) k++;
            }
            if (key) distance = 0;
            // A size table names every sample's bytes; the sound description's
            // frame size stands only for tracks without one (a muxer that
            // stores a buffer of many frames as one sample lists its bytes).
            const uint32_t size = t->sample_sizes ? t->sample_sizes[n - 1] : t->sample_size;
            if (size <= uint32_t{SEEK_INDEX_MAX_ENTRY_SIZE})
                seek_index_add(st, offset, dts, static_cast<int>(size), distance, key ? int{PacketFlag::Key} : 0);
            dts += t->time_runs[run].duration / t->time_rate;
            distance++;
            used++;
            while (run + 1 < t->time_run_count && used >= uint32_t(std::max(0, t->time_runs[run].count))) {
                run++;
                used = 0;
            }
            offset += size;
        }
    }
}

// Bytes from offset to the next chunk of any track, else to the end of the
// media data that holds it (or the file); -1 when nothing bounds it.
int64_t chunk_extent(QtDemuxState *qt, const std::vector<int64_t> &all_chunks, int64_t offset, int64_t file_size) {
    auto next = std::upper_bound(all_chunks.begin(), all_chunks.end(), offset);
    if (next != all_chunks.end() && *next - offset < 0x7fffffff) return *next - offset;
    for (int i = qt->media_data_count - 1; i >= 0; i--) {
        const QtMediaData &md = qt->media_data_list[i];
        if (offset >= md.offset && offset < md.offset + md.size) return md.offset + md.size - offset;
    }
    if (file_size > offset) return file_size - offset;
    return -1;
}

void build_chunk_index(QtDemuxState *qt, ContainerStream *st, QtTrackState *t, const std::vector<int64_t> &all_chunks,
                       int64_t start, int64_t file_size) {
    const int32_t codec = st->codec_session->codec_id;
    uint32_t m = 0, run = 0;
    int64_t dts = start;
    // Remaining samples of each run, used up chunk by chunk.
    std::vector<int64_t> remaining(t->time_run_count);
    for (uint32_t r = 0; r < t->time_run_count; r++) remaining[r] = std::max(0, t->time_runs[r].count);
    for (uint32_t i = 0; i < t->chunk_count; i++) {
        const int64_t offset = t->chunk_offsets[i];
        advance_chunk_map(t, i, &m);
        const int64_t samples = samples_in_chunk(t, m);
        int64_t size;
        if (t->sample_size > 1 || codec == CodecIdentifier::Pcm8Unsigned || codec == CodecIdentifier::Pcm8Signed) {
            size = samples * t->sample_size;
        } else if (t->samples_per_frame > 0 && (samples * t->bytes_per_frame) % t->samples_per_frame == 0) {
            size = samples * t->bytes_per_frame / t->samples_per_frame;
        } else {
            size = chunk_extent(qt, all_chunks, offset, file_size);
        }
        if (size >= 0 && size <= SEEK_INDEX_MAX_ENTRY_SIZE)
            seek_index_add(st, offset, dts, static_cast<int>(size), 0, PacketFlag::Key);
        else
            log_message(qt->container, LogLevel::Error, "track %d: chunk %u at %lld has no usable size\n", st->index,
                        i + 1, static_cast<long long>(offset));

        // Wrapping arithmetic: absurd tables give absurd times, never overflow.
        int64_t s = samples;
        uint64_t duration = 0;
        while (run + 1 < t->time_run_count && s >= remaining[run]) {
            duration += uint64_t(remaining[run]) * uint64_t(int64_t{t->time_runs[run].duration});
            s -= remaining[run];
            remaining[run] = 0;
            run++;
        }
        duration += uint64_t(s) * uint64_t(int64_t{t->time_runs[run].duration});
        remaining[run] = std::max<int64_t>(0, remaining[run] - s);
        dts = int64_t(uint64_t(dts) + uint64_t(int64_t(duration) / t->time_rate));
    }
}

int64_t file_size_of(ByteStream *s) {
    if (s->streamed) return -1;
    const int64_t size = bytestream_get_size(s);
    return size >= 0 ? size : -1;
}

// Where the edit list puts the first sample's decoding time, in track
// ticks: later by the leading empty edits, earlier by the media time the
// first real edit begins with.
int64_t edit_shift(const QtDemuxState *qt, const QtTrackState *t) {
    int64_t shift = t->edit_media_start > 0 ? -t->edit_media_start : 0;
    if (t->edit_delay > 0 && qt->movie_time_scale > 0)
        shift += rescale(t->edit_delay, t->time_scale, qt->movie_time_scale);
    return shift;
}

// Composition-offset cursor of a track placed on sample (0-based).
void place_offset_cursor(QtTrackState *t, uint32_t sample) {
    if (!t->offset_runs) return;
    int64_t before = 0;
    for (uint32_t r = 0; r < t->offset_run_count; r++) {
        const int64_t count = std::max(0, t->offset_runs[r].count);
        if (before + count > sample) {
            t->offset_run_index = r;
            t->offset_run_sample = static_cast<int32_t>(sample - before);
            return;
        }
        before += count;
    }
}

}  // namespace

int qt_read_header(Container *c, const ContainerParameters *) {
    QtDemuxState *qt = state_of(c);
    ByteStream *s = &c->byte_stream;
    qt->container = c;
    qt->handlers = qt_box_handlers;

    const int64_t file_size = file_size_of(s);
    const int64_t walk_size = s->streamed || file_size < 0 ? INT64_MAX : file_size;
    const int result = qt_read_children(qt, s, QtBox{0, 0, walk_size});
    // A file cut short before its movie header has nothing to read the
    // samples by, whatever part of the media data survived.
    if (!qt->found_movie && qt->cut_box_seen) {
        char type[5];
        for (int k = 0; k < 4; k++) {
            const unsigned ch = (qt->cut_box_type >> (8 * k)) & 0xFF;
            type[k] = ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
        }
        type[4] = 0;
        log_message(c, LogLevel::Error,
                    "the file is truncated: its '%s' box at byte %lld states %lld bytes, but the file ends at %lld; "
                    "no movie header (moov) was read\n",
                    type, static_cast<long long>(qt->cut_box_offset), static_cast<long long>(qt->cut_box_size),
                    static_cast<long long>(file_size));
        qt_read_close(c);
        return ResultCode::Invalid;
    }
    if (result < 0 || (!qt->found_movie && !qt->found_media_data)) {
        if (result < 0)
            log_message(c, LogLevel::Error, "the box structure is damaged at byte %lld\n",
                        static_cast<long long>(bytestream_tell(s)));
        else
            log_message(c, LogLevel::Error, "no movie header (moov) and no media data (mdat) in the file\n");
        // The container layer frees only the streams on failure.
        qt_read_close(c);
        return result < 0 ? result : ResultCode::Invalid;
    }
    if (!s->streamed && bytestream_tell(s) != qt->media_data_offset) bytestream_seek(s, qt->media_data_offset, 0);
    // Read past the media data to reach the movie: a pipe has its samples behind.
    if (s->streamed && qt->found_movie && qt->found_media_data && bytestream_tell(s) > qt->media_data_offset) {
        log_message(c, LogLevel::Error, "%s\n", QT_MOVIE_AFTER_MEDIA_ON_PIPE);
        qt_read_close(c);
        return -1;
    }

    // Every chunk of every track, in file order, for the chunk-size estimate.
    std::vector<int64_t> all_chunks;
    qt->track_count = static_cast<int32_t>(c->stream_count);
    for (unsigned i = 0; i < c->stream_count; i++) {
        const QtTrackState *t = track_of(c, i);
        if (t && t->chunk_offsets)
            all_chunks.insert(all_chunks.end(), t->chunk_offsets, t->chunk_offsets + t->chunk_count);
    }
    std::sort(all_chunks.begin(), all_chunks.end());

    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        QtTrackState *t = track_of(c, i);
        if (!t) continue;
        t->stream_index = static_cast<int32_t>(i);
        if (!t->time_run_count || !t->chunk_count || !t->chunk_map_count || !t->sample_count ||
            (!t->sample_size && !t->sample_sizes)) {
            log_message(c, LogLevel::Error, "track %u lacks a sample table; it is not read\n", i);
            t->sample_count = 0;
            continue;
        }
        // Recomputed over both tables: a composition table read before the
        // time table would otherwise lose its share.
        int64_t rate = 0;
        for (uint32_t r = 0; r < t->time_run_count; r++) rate = gcd(rate, t->time_runs[r].duration);
        for (uint32_t r = 0; r < t->offset_run_count; r++) rate = gcd(rate, t->offset_runs[r].duration);
        if (t->time_scale <= 0) t->time_scale = qt->movie_time_scale;
        if (t->time_scale <= 0) {
            log_message(c, LogLevel::Error, "track %u has no time scale; it is not read\n", i);
            t->sample_count = 0;
            continue;
        }
        const int64_t shift = edit_shift(qt, t);
        rate = gcd(rate, shift);
        t->time_rate = rate > 0 && rate <= INT32_MAX ? static_cast<int32_t>(rate) : 1;
        container_stream_set_time_unit(st, 64, t->time_rate, t->time_scale);
        CodecSession *cs = st->codec_session;
        if (cs->media_type == MediaType::Audio && t->time_run_count == 1)
            cs->samples_per_frame = t->time_runs[0].duration;
        if (st->duration != TIMESTAMP_NONE) st->duration /= t->time_rate;

        if (t->sample_sizes || cs->media_type == MediaType::Video || t->dv_audio)
            build_sample_index(qt, st, t, shift / t->time_rate, file_size);
        else
            build_chunk_index(qt, st, t, all_chunks, shift / t->time_rate, file_size);
        t->sample_count = static_cast<uint32_t>(std::max(0, st->seek_index_count));
        // The track starts where its first sample is shown: with reordered
        // pictures and no edit list taking the offset back, that is its
        // composition offset, and a start of 0 would make the converter fill
        // the gap with a copy of the first picture.
        if (t->offset_runs && t->sample_count > 0)
            for (uint32_t r = 0; r < t->offset_run_count; r++)
                if (t->offset_runs[r].count > 0) {
                    st->first_timestamp = st->seek_index[0].timestamp + t->offset_runs[r].duration / t->time_rate;
                    break;
                }
    }
    for (unsigned i = 0; i < c->stream_count; i++)
        if (QtTrackState *t = track_of(c, i)) free_tables(t);
    memory_free_and_clear(&qt->media_data_list);
    qt->media_data_count = 0;
    return 0;
}

int qt_read_packet(Container *c, Packet *packet) {
    QtDemuxState *qt = state_of(c);
    ByteStream *s = &c->byte_stream;
    // A pipe cannot go back for a sample that lies behind one read already:
    // there the samples come in file order, each still with its own times.
    const bool file_order = s->streamed != 0;
    for (;;) {
        int best = -1;
        int64_t best_us = 0;
        int64_t best_position = 0;
        bool best_dv_audio = false;
        for (unsigned i = 0; i < c->stream_count; i++) {
            ContainerStream *st = c->streams[i];
            QtTrackState *t = track_of(c, i);
            if (!t || st->discard_level >= DiscardLevel::DropAll || t->current_sample >= t->sample_count) continue;
            if (t->current_sample >= uint32_t(std::max(0, st->seek_index_count))) continue;
            const SeekIndexEntry &row = st->seek_index[t->current_sample];
            const int64_t us = rescale(row.timestamp, int64_t{1000000} * t->time_rate, t->time_scale);
            // DV audio comes out of the frame read for the same time, so at
            // equal times it follows the other tracks.
            const bool dv_audio = t->dv_audio != 0;
            const bool earlier = file_order
                                     ? row.position < best_position || (row.position == best_position && us < best_us)
                                     : us < best_us;
            const bool same = file_order ? row.position == best_position && us == best_us : us == best_us;
            if (best < 0 || earlier || (same && best_dv_audio && !dv_audio)) {
                best = static_cast<int>(i);
                best_us = us;
                best_position = row.position;
                best_dv_audio = dv_audio;
            }
        }
        if (best < 0) return -1;
        ContainerStream *st = c->streams[best];
        QtTrackState *t = track_of(c, static_cast<unsigned>(best));
        const SeekIndexEntry row = st->seek_index[t->current_sample];
        t->current_sample++;

        // A pipe has no size to check against; reading finds its end.
        const int64_t size = s->streamed ? -1 : bytestream_get_size(s);
        if (size >= 0 && row.position >= size) {
            log_message(c, LogLevel::Error, "stream %d: sample at %lld lies past the end of the file\n", best,
                        static_cast<long long>(row.position));
            return -1;
        }
        if (t->dv_audio) {
            // Nothing queued (no DV frame read yet): the row has no packet.
            if (!qt->dv_splitter || dv_splitter_get_packet(qt->dv_splitter, packet) <= 0) continue;
        } else {
            if (bytestream_seek(s, row.position, 0) < 0) return -1;
            const int got = packet_read_from_bytestream(s, packet, static_cast<int>(row.size));
            if (got < 0 && got != ResultCode::Invalid) return got;
            if (got >= 0 && got < static_cast<int>(row.size) && !bytestream_get_error(s))
                container_note_cut_short(c, "sample", row.position);
            if (got <= 0 && row.size > 0) return -1;
            if (got <= 0) {
                packet_init(packet);
                packet->payload = nullptr;
                packet->payload_size = 0;
            }
            if (qt->dv_splitter && st->codec_session->codec_id == CodecIdentifier::DvVideo && got > 0) {
                const auto release = packet->release;
                uint8_t *payload = packet->payload;
                const int payload_size = packet->payload_size;
                if (dv_splitter_produce_packet(qt->dv_splitter, packet, payload, payload_size) < 0) {
                    packet->payload = payload;
                    packet->payload_size = payload_size;
                }
                packet->release = release;
            }
        }
        packet->stream_number = t->stream_index;
        packet->dts = row.timestamp;
        packet->pts = row.timestamp;
        if (t->offset_runs && t->offset_run_count) {
            while (t->offset_run_index < t->offset_run_count &&
                   t->offset_run_sample >= std::max(0, t->offset_runs[t->offset_run_index].count)) {
                t->offset_run_index++;
                t->offset_run_sample = 0;
            }
            // Samples past the table keep their decoding time.
            if (t->offset_run_index < t->offset_run_count) {
                packet->pts = row.timestamp + t->offset_runs[t->offset_run_index].duration / t->time_rate;
                t->offset_run_sample++;
            }
        }
        packet->flags = (row.flags & PacketFlag::Key) ? uint32_t{PacketFlag::Key} : 0u;
        packet->byte_position = row.position;
        return 0;
    }
}

int qt_read_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    QtDemuxState *qt = state_of(c);
    if (stream_index < 0 || unsigned(stream_index) >= c->stream_count) return -1;
    ContainerStream *st = c->streams[stream_index];
    QtTrackState *t = track_of(c, unsigned(stream_index));
    if (!t) return -1;
    const int sample = seek_index_search(st, timestamp, flags);
    if (sample < 0) return -1;
    t->current_sample = uint32_t(sample);
    place_offset_cursor(t, uint32_t(sample));
    const int64_t found = st->seek_index[sample].timestamp;
    for (unsigned i = 0; i < c->stream_count; i++) {
        if (int(i) == stream_index) continue;
        ContainerStream *other = c->streams[i];
        QtTrackState *ot = track_of(c, i);
        if (!ot || other->discard_level >= DiscardLevel::DropAll) continue;
        const int64_t ts = rescale_ratio(found, st->time_unit, other->time_unit);
        const int row = seek_index_search(other, ts, flags);
        if (row < 0) continue;
        ot->current_sample = uint32_t(row);
        place_offset_cursor(ot, uint32_t(row));
    }
    // Queued DV audio belongs to the frame before the seek.
    if (qt->dv_splitter) dv_splitter_reset_offset(qt->dv_splitter, 0);
    return 0;
}

int qt_read_close(Container *c) {
    QtDemuxState *qt = state_of(c);
    for (unsigned i = 0; i < c->stream_count; i++) {
        QtTrackState *t = track_of(c, i);
        if (!t) continue;
        free_tables(t);
        memory_free(t->offset_runs);
        memory_free(t);
        c->streams[i]->format_state = nullptr;
    }
    if (!qt) return 0;
    memory_free_and_clear(&qt->media_data_list);
    if (qt->dv_splitter) {
        dv_splitter_free(qt->dv_splitter);
        qt->dv_splitter = nullptr;
    }
    if (qt->dv_container) {
        container_free(qt->dv_container);
        qt->dv_container = nullptr;
    }
    return 0;
}
