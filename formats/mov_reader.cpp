// QuickTime and MP4 reading: the probe, the box walk and the structural and
// sample-table boxes.
#include <algorithm>
#include <climits>
#include <cstring>

#include <zlib.h>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/mov.h"
#include "formats/mov_reader.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Recognises the file family and turns its nested boxes into streams and sample tables.
// qt_read_children drives it: it reads a box header, looks the type up in the handler table, calls
// the handler and then sets the stream to the box's end, while boxes that hold others lead back
// into it. Handlers of track details store into the newest stream, so a track box has to come
// before the boxes that describe it. A non-zero handler result ends the walk; read_movie and
// media_data return 1 for that once both the movie and media data are found.
constexpr int64_t OPEN_ENDED = INT64_MAX;

// Entries a table box may have, and how many bytes each takes.
constexpr uint32_t MAX_TIME_RUNS = 0x1fffffff;
// Times its 12 bytes an entry this is 4294967292, just below 2 to the 32nd; the limits above and
// below do the same for entries of 8 and 4 bytes.
constexpr uint32_t MAX_CHUNK_MAP = 357913941;
constexpr uint32_t MAX_SAMPLES = 0x3fffffff;

// A table whose count needs more bytes than its box holds is refused: the
// allocation is then bounded by the file, not by a number in it.
bool table_fits(QtDemuxState *qt, QtBox box, uint32_t count, uint32_t limit, int entry_bytes, const char *what) {
    // Eight bytes of version, flags and count come before the entries: 100 entries of 8 bytes need
    // a box of 808. A box below 8 bytes refuses even a count of zero.
    if (count >= limit || int64_t{count} * entry_bytes > box.size - 8) {
        log_message(qt->container, LogLevel::Error, "%s table of %u entries does not fit its box of %lld bytes\n", what,
                    count, static_cast<long long>(box.size));
        return false;
    }
    return true;
}

// A null result is a failed allocation and nothing else, as an empty table gets memory too. The
// track owns the table.
template <typename T>
T *alloc_table(uint32_t count) {
    // An empty table is still a table: it takes one element of room.
    return static_cast<T *>(memory_alloc_zeroed((count ? size_t{count} : 1) * sizeof(T)));
}

int read_movie(QtDemuxState *qt, ByteStream *s, QtBox box) {
    qt_read_children(qt, s, box);  // an error inside ends only the movie box
    qt->found_movie = 1;
    // 1 ends the walk of the file when the media data came first; otherwise the walk goes on to
    // look for it.
    return qt->found_media_data ? 1 : 0;
}

// Adds one range to the list. When the movie is already known the body is not skipped: the result
// 1 leaves the stream at its first byte. Otherwise the walk goes on behind it, in search of the
// movie.
int media_data(QtDemuxState *qt, ByteStream *s, int64_t offset, int64_t size) {
    if (size == 0) return 0;
    auto *grown = static_cast<QtMediaData *>(
        memory_realloc(qt->media_data_list, (size_t(qt->media_data_count) + 1) * sizeof(QtMediaData)));
    if (!grown) return -1;
    qt->media_data_list = grown;
    grown[qt->media_data_count++] = QtMediaData{offset, size};
    qt->found_media_data = 1;
    qt->media_data_offset = offset;
    if (qt->found_movie) return 1;
    // On a pipe a failed skip means that the movie box behind the data cannot be reached; on other
    // input the walk simply goes on.
    if (bytestream_skip(s, size) < 0 && s->streamed) {
        log_message(qt->container, LogLevel::Error, "%s\n", QT_MOVIE_AFTER_MEDIA_ON_PIPE);
        return -1;
    }
    return 0;
}

int read_mdat(QtDemuxState *qt, ByteStream *s, QtBox box) { return media_data(qt, s, box.offset, box.size); }

// A wide box can cover a whole media data box: its body then starts with a zero size and the mdat
// type, and the data begins 8 bytes in.
int read_wide(QtDemuxState *qt, ByteStream *s, QtBox box) {
    if (box.size < 8) return 0;
    if (bytestream_read_u32be(s) != 0) {
        bytestream_skip(s, box.size - 4);
        return 0;
    }
    if (bytestream_read_u32le(s) == QT_BOX_MDAT) return media_data(qt, s, box.offset + 8, box.size - 8);
    bytestream_skip(s, box.size - 8);
    return 0;
}

int read_ftyp(QtDemuxState *qt, ByteStream *s, QtBox box) {
    const uint32_t brand = bytestream_read_u32le(s);
    if (brand != QT_BRAND_QUICKTIME) qt->iso_family = 1;
    log_message(qt->container, LogLevel::Debug, "major brand %c%c%c%c\n", int(brand & 0xFF), int(brand >> 8 & 0xFF),
                int(brand >> 16 & 0xFF), int(brand >> 24));
    bytestream_read_u32be(s);  // minor version
    if (box.size > 8) bytestream_skip(s, box.size - 8);
    return 0;
}

int read_cmov(QtDemuxState *qt, ByteStream *s, QtBox box) {
    // Inflated movie boxes hold no further compressed ones: each level could
    // multiply the memory taken.
    if (qt->in_compressed_movie) {
        log_message(qt->container, LogLevel::Error, "compressed movie header inside a compressed movie header\n");
        return -1;
    }
    // Six 32-bit fields come before the packed bytes: size, type and method of the first inner
    // box, then size, type and inflated size of the second.
    if (box.size < 24) {
        log_message(qt->container, LogLevel::Error, "compressed movie header of %lld bytes is too short\n",
                    static_cast<long long>(box.size));
        return -1;
    }
    bytestream_read_u32be(s);
    if (bytestream_read_u32le(s) != QT_BOX_DCOM) return -1;
    const uint32_t method = bytestream_read_u32le(s);
    if (method != codec_tag_make('z', 'l', 'i', 'b')) {
        log_message(nullptr, LogLevel::Error, "unknown movie header compression %c%c%c%c\n", int(method & 0xFF),
                    int(method >> 8 & 0xFF), int(method >> 16 & 0xFF), int(method >> 24));
        return -1;
    }
    bytestream_read_u32be(s);
    if (bytestream_read_u32le(s) != QT_BOX_CMVD) return -1;
    const uint32_t inflated_size = bytestream_read_u32be(s);
    const int64_t compressed_size = box.size - 24;
    // The stated size is only an upper bound taken on trust up to a limit;
    // what zlib produces is what gets walked.
    if (inflated_size == 0 || inflated_size > QT_MAX_INFLATED_MOVIE || compressed_size > int64_t{INT_MAX}) {
        log_message(qt->container, LogLevel::Error, "compressed movie header sizes %lld / %u refused\n",
                    static_cast<long long>(compressed_size), inflated_size);
        return -1;
    }
    auto *packed = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(compressed_size) + 1));
    auto *inflated = static_cast<uint8_t *>(memory_alloc(inflated_size));
    int result = -1;
    if (packed && inflated &&
        bytestream_read_bytes(s, packed, static_cast<int>(compressed_size)) == static_cast<int>(compressed_size)) {
        uLongf length = inflated_size;
        if (uncompress(inflated, &length, packed, static_cast<uLong>(compressed_size)) == Z_OK) {
            ByteStream memory;
            // length is at most inflated_size, which is bounded above: the view cannot be refused.
            (void)bytestream_init(&memory, inflated, static_cast<int>(length), 0, nullptr, nullptr, nullptr, nullptr);
            // Set just around the nested walk, so read_cmov can refuse a second level.
            qt->in_compressed_movie = 1;
            // The walk sees the inflated bytes as a box of their own with offsets from 0; a movie
            // box inside goes through the same handlers as one in the file.
            result = qt_read_children(qt, &memory, QtBox{QT_BOX_MOOV, 0, static_cast<int64_t>(length)});
            qt->in_compressed_movie = 0;
        } else {
            log_message(qt->container, LogLevel::Error, "compressed movie header does not inflate\n");
        }
    }
    memory_free(packed);
    memory_free(inflated);
    return result;
}

// The new stream becomes the current one, so the boxes read until the next track box describe it.
// The track state hangs on the stream and is also listed under the stream's index.
int read_trak(QtDemuxState *qt, ByteStream *s, QtBox box) {
    Container *c = qt->container;
    ContainerStream *st = container_add_stream(c, static_cast<int>(c->stream_count));
    if (!st) return -2;
    auto *track = static_cast<QtTrackState *>(memory_alloc_zeroed(sizeof(QtTrackState)));
    if (!track) return -1;
    st->format_state = track;
    qt->tracks[st->index] = track;
    st->first_timestamp = 0;
    st->codec_session->media_type = MediaType::Data;
    return qt_read_children(qt, s, box);
}

int read_tkhd(QtDemuxState *qt, ByteStream *s, QtBox) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    // Version 1 has 64-bit times and version 0 32-bit ones; the fields are read in file order, so
    // each must be taken even when its value is dropped.
    const int version = bytestream_read_u8(s);
    bytestream_read_u24be(s);
    if (version == 1) {
        bytestream_read_u64be(s);
        bytestream_read_u64be(s);
    } else {
        bytestream_read_u32be(s);
        bytestream_read_u32be(s);
    }
    st->format_id = static_cast<int32_t>(bytestream_read_u32be(s));
    bytestream_read_u32be(s);  // reserved
    // The track's duration is passed over; the stream gets its own from the media header or the
    // time-to-sample table.
    if (version == 1)
        bytestream_read_u64be(s);
    else
        bytestream_read_u32be(s);
    st->first_timestamp = 0;
    bytestream_read_u32be(s);
    bytestream_read_u32be(s);
    bytestream_read_u16be(s);  // layer
    bytestream_read_u16be(s);  // alternate group
    bytestream_read_u16be(s);  // volume
    bytestream_read_u16be(s);
    bytestream_skip(s, 36);    // matrix
    bytestream_read_u32be(s);  // width
    bytestream_read_u32be(s);  // height
    return 0;
}

int read_mvhd(QtDemuxState *qt, ByteStream *s, QtBox) {
    const int version = bytestream_read_u8(s);
    bytestream_read_u24be(s);
    if (version == 1) {
        bytestream_read_u64be(s);
        bytestream_read_u64be(s);
        qt->movie_time_scale = static_cast<int32_t>(bytestream_read_u32be(s));
        qt->movie_duration = static_cast<int64_t>(bytestream_read_u64be(s));
    } else {
        bytestream_read_u32be(s);
        bytestream_read_u32be(s);
        qt->movie_time_scale = static_cast<int32_t>(bytestream_read_u32be(s));
        qt->movie_duration = bytestream_read_u32be(s);
    }
    bytestream_read_u32be(s);  // rate
    bytestream_read_u16be(s);  // volume
    bytestream_skip(s, 10);
    bytestream_skip(s, 36);  // matrix
    for (int i = 0; i < 7; i++) bytestream_read_u32be(s);
    return 0;
}

int read_mdhd(QtDemuxState *qt, ByteStream *s, QtBox) {
    ContainerStream *st = qt_current_stream(qt);
    QtTrackState *track = qt_current_track(qt);
    if (!st || !track) return 0;
    const int version = bytestream_read_u8(s);
    // The result 1 is not zero, so it also ends the walks of the boxes around this one, up to the
    // movie box.
    if (version > 1) return 1;
    bytestream_read_u24be(s);
    if (version == 1) {
        bytestream_read_u64be(s);
        bytestream_read_u64be(s);
        track->time_scale = static_cast<int32_t>(bytestream_read_u32be(s));
        st->duration = static_cast<int64_t>(bytestream_read_u64be(s));
    } else {
        bytestream_read_u32be(s);
        bytestream_read_u32be(s);
        track->time_scale = static_cast<int32_t>(bytestream_read_u32be(s));
        st->duration = bytestream_read_u32be(s);
    }
    qt_lang_code_to_iso(bytestream_read_u16be(s), st->language);
    bytestream_read_u16be(s);  // quality
    return 0;
}

int read_hdlr(QtDemuxState *qt, ByteStream *s, QtBox box) {
    bytestream_read_u32be(s);  // version and flags
    const uint32_t type = bytestream_read_u32le(s);
    const uint32_t subtype = bytestream_read_u32le(s);
    // QuickTime names a component type here, ISO files leave it zero, so zero marks the ISO family
    // even without a file type box.
    if (type == 0) qt->iso_family = 1;
    // A handler outside a track (a movie's metadata handler) describes no stream.
    ContainerStream *st = qt_current_stream(qt);
    if (st) {
        CodecSession *cs = st->codec_session;
        if (subtype == QT_HANDLER_VIDEO)
            cs->media_type = MediaType::Video;
        else if (subtype == QT_HANDLER_SOUND)
            cs->media_type = MediaType::Audio;
        else if (subtype == QT_HANDLER_MPEG1_AUDIO)
            cs->codec_id = CodecIdentifier::Mp2;
        else if (subtype == QT_HANDLER_SUBPICTURE) {
            cs->media_type = MediaType::Subtitle;
            cs->codec_id = CodecIdentifier::DvdSubtitle;
        }
    }
    bytestream_read_u32be(s);  // manufacturer
    bytestream_read_u32be(s);  // flags
    bytestream_read_u32be(s);  // mask
    // Six 32-bit fields have been read; what follows them is the component's name.
    if (box.size > 24) bytestream_skip(s, box.size - 24);
    return 0;
}

int read_elst(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    const int version = static_cast<int>(bytestream_read_u32be(s) >> 24);
    const uint32_t count = bytestream_read_u32be(s);
    track->edit_count = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
    track->edit_delay = 0;
    track->edit_media_start = -1;
    // Duration and media time take 8 bytes each in version 1 and 4 in version 0, and the rate 4 in
    // both.
    const int entry_size = version == 1 ? 20 : 12;
    // Reading stops at the box's end.
    const int64_t entries = std::min<int64_t>(count, std::max<int64_t>(0, (box.size - 8) / entry_size));
    int64_t read = 0;
    // Only where the track starts matters: leading empty edits delay it,
    // the first real edit names the media time shown first.
    while (read < entries && track->edit_media_start < 0) {
        read++;
        int64_t duration, media_time;
        if (version == 1) {
            duration = static_cast<int64_t>(bytestream_read_u64be(s));
            media_time = static_cast<int64_t>(bytestream_read_u64be(s));
        } else {
            duration = bytestream_read_u32be(s);
            media_time = static_cast<int32_t>(bytestream_read_u32be(s));
        }
        bytestream_read_u32be(s);  // rate
        if (duration < 0 || duration > QT_MAX_EDIT_TIME || media_time < -1 || media_time > QT_MAX_EDIT_TIME) {
            log_message(qt->container, LogLevel::Error, "edit list entry %lld is out of range; the list is ignored\n",
                        static_cast<long long>(read));
            track->edit_delay = 0;
            track->edit_media_start = -1;
            break;
        }
        // Entries of (500, -1) and (3000, 1024) give a delay of 500 and a start of 1024. The delay
        // counts in the movie's time scale, the start in the track's.
        if (media_time == -1)
            track->edit_delay += duration;
        else
            track->edit_media_start = media_time;
    }
    bytestream_skip(s, (entries - read) * entry_size);
    return 0;
}

// Counts above INT32_MAX would turn negative in the signed field, so they stop there.
int32_t clamp_count(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); }

int read_stts(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    QtTrackState *track = qt_current_track(qt);
    if (!st || !track) return 0;
    bytestream_read_u32be(s);
    const uint32_t count = bytestream_read_u32be(s);
    if (!table_fits(qt, box, count, MAX_TIME_RUNS, 8, "time-to-sample")) return -1;
    // A repeated box replaces the earlier table. The count is zero while there is no table, so a
    // failed allocation leaves the pair consistent.
    memory_free_and_clear(&track->time_runs);
    track->time_runs = alloc_table<QtTimeRun>(count);
    track->time_run_count = 0;
    if (!track->time_runs) return -1;
    track->time_run_count = count;
    track->time_rate = 0;
    int64_t samples = 0;
    uint64_t duration = 0;  // wraps rather than overflows on absurd tables
    for (uint32_t i = 0; i < count; i++) {
        const int32_t n = clamp_count(bytestream_read_u32be(s));
        const int32_t d = static_cast<int32_t>(bytestream_read_u32be(s));
        track->time_runs[i] = QtTimeRun{n, d};
        // The largest step that divides all durations: runs of 1001 and 2002 give 1001. read_ctts
        // goes on with the same value for its offsets.
        track->time_rate = static_cast<int32_t>(gcd(track->time_rate, d));
        samples += n;
        // The duration is widened with its sign before the unsigned product, so a negative one
        // subtracts modulo 2 to the 64th.
        duration += uint64_t(n) * uint64_t(int64_t{d});
    }
    st->frame_count = samples;
    if (duration) st->duration = int64_t(duration);
    return 0;
}

int read_ctts(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    bytestream_read_u32be(s);
    const uint32_t count = bytestream_read_u32be(s);
    if (!table_fits(qt, box, count, MAX_TIME_RUNS, 8, "composition offset")) return -1;
    memory_free_and_clear(&track->offset_runs);
    track->offset_runs = alloc_table<QtTimeRun>(count);
    track->offset_run_count = 0;
    if (!track->offset_runs) return -1;
    track->offset_run_count = count;
    for (uint32_t i = 0; i < count; i++) {
        const int32_t n = clamp_count(bytestream_read_u32be(s));
        const int32_t d = static_cast<int32_t>(bytestream_read_u32be(s));
        // One negative offset gives up the whole table: the count goes to zero, the memory stays
        // with the track, and the entries not yet read are skipped.
        if (d < 0) {
            log_message(qt->container, LogLevel::Error, "negative composition offset %d: offsets ignored\n", d);
            track->offset_run_count = 0;
            bytestream_skip(s, int64_t{count - i - 1} * 8);
            return 0;
        }
        track->offset_runs[i] = QtTimeRun{n, d};
        // Offsets narrow the step left by read_stts, so that it divides both: a step of 1001 and
        // an offset of 500 give 1.
        track->time_rate = static_cast<int32_t>(gcd(track->time_rate, d));
    }
    return 0;
}

int read_stsc(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    bytestream_read_u32be(s);
    const uint32_t count = bytestream_read_u32be(s);
    if (!table_fits(qt, box, count, MAX_CHUNK_MAP, 12, "sample-to-chunk")) return -1;
    memory_free_and_clear(&track->chunk_map);
    track->chunk_map = alloc_table<QtChunkMapEntry>(count);
    track->chunk_map_count = 0;
    if (!track->chunk_map) return -1;
    track->chunk_map_count = count;
    for (uint32_t i = 0; i < count; i++) {
        // An entry holds from its first chunk up to the next entry's: (1, 10) and (5, 8) put 10
        // samples in chunks 1 to 4 and 8 from chunk 5 on. Chunk numbers stay 1-based as in the
        // file.
        QtChunkMapEntry &e = track->chunk_map[i];
        e.first_chunk = static_cast<int32_t>(bytestream_read_u32be(s));
        e.samples_per_chunk = static_cast<int32_t>(bytestream_read_u32be(s));
        e.description_index = static_cast<int32_t>(bytestream_read_u32be(s));
    }
    return 0;
}

int read_stsz(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    bytestream_read_u32be(s);
    const uint32_t common = bytestream_read_u32be(s);
    // A size already set for the track wins over the one in this box.
    if (!track->sample_size) track->sample_size = common;
    const uint32_t count = bytestream_read_u32be(s);
    // Needed here because a common size returns before table_fits is asked.
    if (count >= MAX_SAMPLES) return -1;
    // A table of an earlier size box would not match this count.
    memory_free_and_clear(&track->sample_sizes);
    track->sample_count = count;
    if (common) return 0;
    // This box has 12 bytes before its entries, not 8, so the size handed over is 4 smaller.
    if (!table_fits(qt, QtBox{box.type, box.offset, box.size - 4}, count, MAX_SAMPLES, 4, "sample size")) {
        track->sample_count = 0;
        return -1;
    }
    track->sample_sizes = alloc_table<uint32_t>(count);
    if (!track->sample_sizes) {
        track->sample_count = 0;
        return -1;
    }
    for (uint32_t i = 0; i < count; i++) track->sample_sizes[i] = bytestream_read_u32be(s);
    return 0;
}

// Compact sample sizes: 4, 8 or 16 bits a sample.
int read_stz2(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    bytestream_read_u32be(s);
    bytestream_read_u24be(s);
    const int field = bytestream_read_u8(s);
    const uint32_t count = bytestream_read_u32be(s);
    if (field != 4 && field != 8 && field != 16) {
        log_message(qt->container, LogLevel::Error, "compact sample sizes of %d bits\n", field);
        return -1;
    }
    // Bits are rounded up to whole bytes: 5 sizes of 4 bits are 20 bits and need 3 bytes, behind
    // 12 bytes of fixed fields.
    if (count >= MAX_SAMPLES || (int64_t{count} * field + 7) / 8 > box.size - 12) {
        log_message(qt->container, LogLevel::Error, "compact sample size table does not fit its box\n");
        return -1;
    }
    memory_free_and_clear(&track->sample_sizes);
    track->sample_sizes = alloc_table<uint32_t>(count);
    track->sample_count = 0;
    if (!track->sample_sizes) return -1;
    track->sample_size = 0;
    track->sample_count = count;
    for (uint32_t i = 0; i < count; i++) {
        if (field == 16) {
            track->sample_sizes[i] = bytestream_read_u16be(s);
        } else if (field == 8) {
            track->sample_sizes[i] = static_cast<uint32_t>(bytestream_read_u8(s));
        } else {
            // Two sizes share a byte, the high half first: 0x5A gives 5, then 10. The inner step
            // moves i on; with an odd count the last low half goes unused.
            const int byte = bytestream_read_u8(s);
            track->sample_sizes[i] = static_cast<uint32_t>(byte >> 4);
            if (i + 1 < count) track->sample_sizes[++i] = static_cast<uint32_t>(byte & 0x0F);
        }
    }
    return 0;
}

int read_stss(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    bytestream_read_u32be(s);
    const uint32_t count = bytestream_read_u32be(s);
    if (!table_fits(qt, box, count, MAX_SAMPLES, 4, "key sample")) return -1;
    memory_free_and_clear(&track->key_samples);
    track->key_sample_count = 0;
    track->key_samples = alloc_table<uint32_t>(count);
    if (!track->key_samples) return -1;
    // A box with no entries leaves a table with a count of zero, which differs from a track
    // without the box, whose pointer is null.
    track->key_sample_count = count;
    for (uint32_t i = 0; i < count; i++) track->key_samples[i] = bytestream_read_u32be(s);
    return 0;
}

int read_chunk_offsets(QtDemuxState *qt, ByteStream *s, QtBox box) {
    QtTrackState *track = qt_current_track(qt);
    if (!track) return 0;
    // One handler serves both boxes; they differ only in the width of an offset, and both end up
    // as 64-bit values.
    const bool wide = box.type == QT_BOX_CO64;
    if (!wide && box.type != QT_BOX_STCO) return -1;
    bytestream_read_u32be(s);
    const uint32_t count = bytestream_read_u32be(s);
    if (!table_fits(qt, box, count, MAX_TIME_RUNS, wide ? 8 : 4, "chunk offset")) return -1;
    memory_free_and_clear(&track->chunk_offsets);
    track->chunk_count = 0;
    track->chunk_offsets = alloc_table<int64_t>(count);
    if (!track->chunk_offsets) return -1;
    track->chunk_count = count;
    for (uint32_t i = 0; i < count; i++)
        track->chunk_offsets[i] = wide ? static_cast<int64_t>(bytestream_read_u64be(s)) : bytestream_read_u32be(s);
    return 0;
}

}  // namespace

// The search stops at the row of type 0, so that row has to stay last. Boxes that only hold others
// name qt_read_children directly; a type without a row is skipped by the walk.
const QtBoxHandlerRow qt_box_handlers[] = {
    {QT_BOX_MOOV, read_movie},
    {QT_BOX_MDAT, read_mdat},
    {QT_BOX_WIDE, read_wide},
    {QT_BOX_FTYP, read_ftyp},
    {QT_BOX_CMOV, read_cmov},
    {QT_BOX_TRAK, read_trak},
    {QT_BOX_TKHD, read_tkhd},
    {QT_BOX_MVHD, read_mvhd},
    {QT_BOX_MDHD, read_mdhd},
    {QT_BOX_HDLR, read_hdlr},
    {QT_BOX_EDTS, qt_read_children},
    {QT_BOX_ELST, read_elst},
    {QT_BOX_MDIA, qt_read_children},
    {QT_BOX_MINF, qt_read_children},
    {QT_BOX_STBL, qt_read_children},
    {QT_BOX_STSD, qt_read_stsd},
    {QT_BOX_STTS, read_stts},
    {QT_BOX_CTTS, read_ctts},
    {QT_BOX_STSC, read_stsc},
    {QT_BOX_STSZ, read_stsz},
    {QT_BOX_STZ2, read_stz2},
    {QT_BOX_STSS, read_stss},
    {QT_BOX_STCO, read_chunk_offsets},
    {QT_BOX_CO64, read_chunk_offsets},
    {QT_BOX_ESDS, qt_read_esds},
    {QT_BOX_WAVE, qt_read_wave},
    {QT_BOX_SVQ3_EXTENSION, qt_read_svq3_extension},
    {QT_BOX_AVCC, qt_read_raw_config},
    {QT_BOX_GLBL, qt_read_raw_config},
    {QT_BOX_ALAC, qt_read_whole_box_config},
    {QT_BOX_ENDA, qt_read_enda},
    {QT_BOX_PASP, qt_read_pasp},
    {0, nullptr},
};

// The newest stream, or null before the first track box; the handlers test for that and then store
// nothing for a track.
ContainerStream *qt_current_stream(QtDemuxState *qt) {
    Container *c = qt->container;
    if (!c || c->stream_count == 0) return nullptr;
    ContainerStream *st = c->streams[c->stream_count - 1];
    // Streams come only from track boxes, each with its track state.
    return st && st->format_state ? st : nullptr;
}

QtTrackState *qt_current_track(QtDemuxState *qt) {
    ContainerStream *st = qt_current_stream(qt);
    return st ? static_cast<QtTrackState *>(st->format_state) : nullptr;
}

// Walks the top-level boxes in the probe data without any state. The stronger types decide at
// once; the weaker ones give 50 and the walk goes on for better proof. A file type box of 24 bytes
// followed by a movie box scores 100.
int qt_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 8) return 0;
    const uint8_t *d = probe->data;
    const uint64_t size = static_cast<uint64_t>(probe->size);
    uint64_t offset = 0;
    int score = 0;
    while (offset + 8 <= size) {
        const uint32_t type = d[offset + 4] | uint32_t{d[offset + 5]} << 8 | uint32_t{d[offset + 6]} << 16 |
                              uint32_t{d[offset + 7]} << 24;
        switch (type) {
        case QT_BOX_MOOV:
        case QT_BOX_MDAT:
        case QT_BOX_PNOT:
        case QT_BOX_UDTA:
        case QT_BOX_JP2_SIGNATURE: return 100;
        case QT_BOX_WIDE:
        case QT_BOX_FREE:
        case QT_BOX_JUNK:
        case QT_BOX_PICT:
        case QT_BOX_EDIW: return 95;
        case QT_BOX_SKIP:
        case QT_BOX_UUID:
        case QT_BOX_FTYP: {
            const uint32_t box_size = uint32_t{d[offset]} << 24 | uint32_t{d[offset + 1]} << 16 |
                                      uint32_t{d[offset + 2]} << 8 | d[offset + 3];
            score = 50;
            // A box of size 0 (to the end) or 1 (64-bit size) leaves nothing
            // further to look at.
            if (box_size < 8) return score;
            offset += box_size;
            break;
        }
        // 50 after a weaker type, 0 when the first box is already unknown.
        default: return score;
        }
    }
    return score;
}

// Returns 0 at the parent's end, at the end of input and at a box header that makes no sense, so a
// damaged box does not fail the whole file; other results come from handlers and pass through
// unchanged.
int qt_read_children(QtDemuxState *qt, ByteStream *s, QtBox parent) {
    // No box ends past the largest position: a parent of unknown size (a pipe)
    // and a box running to its parent's end then add up without overflow.
    const int64_t room = parent.offset >= 0 ? OPEN_ENDED - parent.offset : OPEN_ENDED;
    if (parent.size < 0 || parent.size > room) parent.size = room;
    // Returning 0 without reading lets the caller's walk skip the box and go on.
    if (qt->depth >= QT_MAX_BOX_DEPTH) {
        log_message(qt->container, LogLevel::Error, "boxes nested deeper than %d levels are passed over\n",
                    QT_MAX_BOX_DEPTH);
        return 0;
    }
    qt->depth++;
    // Bytes of the parent used so far; never above parent.size.
    int64_t total = 0;
    int64_t offset = parent.offset;
    int err = 0;
    // Only a box of the file itself can tell that the file was cut short.
    auto note_cut = [&](uint32_t type, uint64_t stated) {
        // A parent.size equal to room is a size that is not known, so nothing can be said about a
        // cut. The first cut box is kept; later ones do not replace it.
        if (qt->depth != 1 || parent.offset != 0 || parent.size == room || qt->cut_box_seen) return;
        qt->cut_box_seen = 1;
        qt->cut_box_type = type;
        qt->cut_box_offset = offset;
        qt->cut_box_size = stated > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(stated);
    };
    // Eight bytes or fewer cannot hold a box with a body, so such a rest is not read as a header.
    while (parent.size - total > 8 && !bytestream_is_at_end(s) && err == 0) {
        QtBox child{0, 0, 0};
        const uint32_t stated = bytestream_read_u32be(s);
        child.type = bytestream_read_u32le(s);
        total += 8;
        child.offset = offset + 8;
        // A size of 1 announces a 64-bit size behind the type, which makes the header 16 bytes
        // long: a stated 116 leaves a body of 100.
        if (stated == 1) {
            if (parent.size - total < 8) break;
            const uint64_t wide = bytestream_read_u64be(s);
            child.offset += 8;
            total += 8;
            if (wide < 16) break;
            // Compared as unsigned before the cast, so a size above INT64_MAX is caught here
            // rather than turning negative.
            if (wide - 16 > uint64_t(parent.size - total)) {
                note_cut(child.type, wide);
                break;
            }
            child.size = static_cast<int64_t>(wide - 16);
        } else if (stated == 0) {
            // To the end of the parent: with a parent of unknown size, to the
            // end of the input.
            child.size = parent.size - total;
            if (child.size <= 0) break;
        } else {
            if (stated < 8) break;
            if (int64_t{stated} - 8 > parent.size - total) {
                note_cut(child.type, stated);
                break;
            }
            child.size = int64_t{stated} - 8;
        }

        const QtBoxHandlerRow *row = qt->handlers;
        while (row && row->type && row->type != child.type) row++;
        if (!row || !row->type) {
            bytestream_skip(s, child.size);
        } else {
            // Taken before the handler runs; the box's end is worked out from here, not from what
            // the handler read.
            const int64_t start = bytestream_tell(s);
            err = row->handler(qt, s, child);
            // Leaves the stream where the handler stopped, which media_data relies on to end at
            // the start of the data.
            if (err) break;
            int64_t box_end;
            // Without a known start, or when the end would pass the largest position, the stream
            // stays where the handler left it.
            if (start >= 0 && !__builtin_add_overflow(start, child.size, &box_end)) {
                const int64_t left = box_end - bytestream_tell(s);
                if (left > 0) bytestream_skip(s, left);
                // A handler that read past its box is put back at its end,
                // so the next box starts where its header says.
                else if (left < 0)
                    bytestream_seek(s, box_end, 0);
            }
        }
        total += child.size;
        offset = child.offset + child.size;
    }
    qt->depth--;
    if (err) return err;
    // After a header that ended the walk early, a short parent is skipped to its end; a large or
    // unknown one is left alone.
    if (total < parent.size && parent.size < 0x7ffff && parent.size > 8) bytestream_skip(s, parent.size - total);
    return 0;
}

// clang-format off
Demuxer mov_demuxer = {
    "mov,mp4,m4a,3gp,3g2,mj2,psp", "QuickTime/MPEG-4 format", sizeof(QtDemuxState), qt_probe, qt_read_header,
    qt_read_packet, qt_read_close, qt_read_seek, nullptr, 0, "mov,mp4,m4a,3gp,3g2,mj2,psp", 0, nullptr, nullptr,
    nullptr,
};
// clang-format on
