/*
 * Answers numbered sample reads on an AVI file from a table of positions instead of parsing the
 * file at each call. Opening runs the AVI reader once to the end, noting where each packet lies,
 * derives the stream and file records from that table, then closes the reader and reopens the file
 * as a plain byte stream. A read turns sample numbers into a byte range of the stream, finds the
 * entry holding its start and copies across entries. Streams share their file's byte stream and
 * its position, and live until the file's last reference is released.
 */
#include "formats/avi_file_interface.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "formats/avi.h"
#include "util/log.h"

namespace {

// One packet as the reader cut it, so a chunk of small samples can fill several entries: at sample
// size 4 a packet holds at most 256 bytes, and a 600-byte chunk gives 256, 256 and 88.
struct AviChunk {
    int64_t position;  // of the chunk's data
    int32_t size;
    int64_t first_byte;  // bytes of the stream before it
};

}  // namespace

struct AviStreamHandle {
    AviFileHandle *file;
    int number;
    AviStreamInfoA info;
    uint8_t format[64];
    int format_size;
    // Kept in reading order, so first_byte never decreases; chunk_at depends on that.
    std::vector<AviChunk> chunks;
    int64_t total_bytes;
};

struct AviFileHandle {
    ByteStream data;  // the file, for the samples
    bool data_open;
    AviFileInfoA info;
    std::vector<AviStreamHandle *> streams;
    // One for the opener plus one for each stream handed out.
    int references;
};

namespace {

void put16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t *p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }

// The stream record and format the interface reports, from what the reader found.
void describe_stream(const Container *c, const ContainerStream *st, AviStreamHandle *h) {
    const CodecSession *cs = st->codec_session;
    const auto *as = static_cast<const AviDemuxStreamState *>(st->format_state);
    AviStreamInfoA &i = h->info;
    std::memset(&i, 0, sizeof i);
    const bool video = cs->media_type == MediaType::Video;
    i.type = video ? AVI_STREAM_TYPE_VIDEO : cs->media_type == MediaType::Audio ? AVI_STREAM_TYPE_AUDIO : 0;
    i.handler = video ? cs->codec_tag : cs->handler_tag;
    // The header's own scale and rate come first, because the reader changes the time unit of some
    // MP2 and MP3 streams to one over the sample rate.
    i.scale = as && as->scale > 0 ? uint32_t(as->scale) : uint32_t(st->time_unit.num);
    i.rate = as && as->rate > 0 ? uint32_t(as->rate) : uint32_t(st->time_unit.den);
    i.start = st->first_timestamp > 0 && st->first_timestamp < INT32_MAX ? uint32_t(st->first_timestamp) : 0;
    // Zero makes each table entry one sample. Audio without a stated sample size falls back to its
    // block align, and stays at zero if that is missing too.
    i.sample_size = video ? 0 : uint32_t(as && as->sample_size > 0 ? as->sample_size : (cs->block_align > 0 ? cs->block_align : 0));
    // A partial sample at the end is not counted: 1002 bytes of 4-byte samples give 250.
    const uint64_t length = i.sample_size ? uint64_t(h->total_bytes) / i.sample_size : h->chunks.size();
    i.length = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
    i.frame[2] = cs->width;
    i.frame[3] = cs->height;
    int32_t largest = 0;
    for (const AviChunk &chunk : h->chunks) largest = chunk.size > largest ? chunk.size : largest;
    i.suggested_buffer_size = uint32_t(largest);
    std::snprintf(i.name, sizeof i.name, "%s stream #%d", video ? "Video" : "Audio", h->number);
    uint8_t *f = h->format;
    std::memset(f, 0, sizeof h->format);
    if (video) {
        put32(f, 40);
        put32(f + 4, uint32_t(cs->width));
        put32(f + 8, uint32_t(cs->height));
        put16(f + 12, 1);
        put16(f + 14, uint32_t(cs->bits_per_sample));
        put32(f + 16, cs->codec_tag);
        put32(f + 20, uint32_t(largest));
        h->format_size = 40;
    } else {
        put16(f, cs->codec_tag);
        put16(f + 2, uint32_t(cs->channels));
        put32(f + 4, uint32_t(cs->sample_rate));
        put32(f + 8, uint32_t(cs->bit_rate / 8));
        put16(f + 12, uint32_t(cs->block_align));
        put16(f + 14, uint32_t(cs->bits_per_sample));
        // 16 bytes of fields and a 2-byte extra-data size, left at zero since no extra data is
        // passed on.
        h->format_size = 18;
    }
    (void)c;
}

// One pass over the file through the AVI reader: where each stream's chunks lie.
int index_file(Container *c, AviFileHandle *file) {
    // Handles are made in container order, so a packet's stream number indexes them directly.
    for (uint32_t n = 0; n < c->stream_count; n++) {
        auto *h = new AviStreamHandle{};
        h->file = file;
        h->number = int(n);
        file->streams.push_back(h);
    }
    for (;;) {
        Packet p{};
        const int r = container_read_raw_packet(c, &p);
        if (r < 0) break;
        if (p.stream_number >= 0 && uint32_t(p.stream_number) < c->stream_count && p.byte_position >= 0) {
            AviStreamHandle *h = file->streams[size_t(p.stream_number)];
            // The running total is stored before this packet is added: sizes 100, 50 and 70 get
            // first_byte 0, 100 and 150.
            h->chunks.push_back({p.byte_position, p.payload_size, h->total_bytes});
            h->total_bytes += p.payload_size;
        }
        packet_release(&p);
    }
    // Has to follow the pass, as lengths and buffer sizes come from the finished tables.
    for (uint32_t n = 0; n < c->stream_count; n++) describe_stream(c, c->streams[n], file->streams[n]);
    return 0;
}

void describe_file(Container *c, AviFileHandle *file) {
    AviFileInfoA &i = file->info;
    std::memset(&i, 0, sizeof i);
    i.streams = c->stream_count;
    // This clock stands when there is no video stream; length and picture size then stay zero.
    i.scale = 1;
    i.rate = 1000000;
    // The file's clock is its first video stream's, as the interface reports it.
    for (AviStreamHandle *h : file->streams) {
        if (h->info.type != AVI_STREAM_TYPE_VIDEO) continue;
        i.scale = h->info.scale;
        i.rate = h->info.rate;
        i.length = h->info.length;
        i.width = uint32_t(h->info.frame[2]);
        i.height = uint32_t(h->info.frame[3]);
        break;
    }
    for (AviStreamHandle *h : file->streams)
        if (h->info.suggested_buffer_size > i.suggested_buffer_size) i.suggested_buffer_size = h->info.suggested_buffer_size;
    std::snprintf(i.file_type, sizeof i.file_type, "AVI");
}

// The chunk holding byte b of the stream.
size_t chunk_at(const AviStreamHandle *h, int64_t b) {
    // Entry lo starts at or before b, and hi starts after it or is the table's end. With starts 0,
    // 100 and 150, b = 120 gives entry 1. Among equal starts the last wins, which steps over empty
    // entries. An empty table gives 0, which the caller must check against the size.
    size_t lo = 0, hi = h->chunks.size();
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (h->chunks[mid].first_byte <= b) lo = mid;
        else hi = mid;
    }
    return lo;
}

int read_bytes(AviStreamHandle *h, int64_t first, int64_t count, uint8_t *out) {
    ByteStream *s = &h->file->data;
    size_t k = chunk_at(h, first);
    while (count > 0 && k < h->chunks.size()) {
        const AviChunk &chunk = h->chunks[k];
        // Non-zero only in the first entry. With sizes 100, 50 and 70, reading 100 bytes from 120
        // takes 30 from entry 1, then all 70 of entry 2.
        const int64_t skip = first - chunk.first_byte;
        const int64_t take = chunk.size - skip < count ? chunk.size - skip : count;
        if (take > 0) {
            // Another stream may have moved the shared position, so every piece seeks first.
            if (bytestream_seek(s, chunk.position + skip, SEEK_SET) < 0) return AVI_ERROR_READ;
            if (bytestream_read_bytes(s, out, int(take)) != int(take)) return AVI_ERROR_READ;
            out += take;
            first += take;
            count -= take;
        }
        k++;
    }
    return 0;
}

}  // namespace

void AVIFileInit() {}
void AVIFileExit() {}

int AVIFileOpenA(AviFileHandle **out, const char *name, uint32_t, void *) {
    if (!out || !name) return AVI_ERROR_BAD_PARAMETER;
    *out = nullptr;
    Container *c = nullptr;
    if (container_open_input_file(&c, name, &avi_demuxer, 0, nullptr) < 0) return AVI_ERROR_FILE_OPEN;
    auto *file = new AviFileHandle{};
    file->references = 1;
    index_file(c, file);
    describe_file(c, file);
    container_close_input(c);
    if (bytestream_open_url(&file->data, name, 0) < 0) {
        // data_open is still false here, so the release frees the handles without closing a byte
        // stream.
        AVIFileRelease(file);
        return AVI_ERROR_FILE_OPEN;
    }
    file->data_open = true;
    *out = file;
    return 0;
}

int AVIFileInfoA(AviFileHandle *file, AviFileInfoA *info, int size) {
    if (!file || !info || size < int(sizeof *info)) return AVI_ERROR_BAD_PARAMETER;
    *info = file->info;
    return 0;
}

int AVIFileGetStream(AviFileHandle *file, AviStreamHandle **stream, uint32_t type, int number) {
    if (!file || !stream) return AVI_ERROR_BAD_PARAMETER;
    *stream = nullptr;
    int seen = 0;
    for (AviStreamHandle *h : file->streams) {
        if (type && h->info.type != type) continue;
        // Only streams of the wanted type are counted: with video, audio, audio, audio number 1 is
        // the third stream.
        if (seen++ == number) {
            *stream = h;
            // Every successful call adds a reference, even for a stream already handed out, and
            // needs its own AVIStreamRelease.
            file->references++;
            return 0;
        }
    }
    return AVI_ERROR_NO_DATA;
}

int AVIStreamInfoA(AviStreamHandle *stream, AviStreamInfoA *info, int size) {
    if (!stream || !info || size < int(sizeof *info)) return AVI_ERROR_BAD_PARAMETER;
    *info = stream->info;
    return 0;
}

int AVIStreamReadFormat(AviStreamHandle *stream, int, void *format, int *size) {
    if (!stream || !size) return AVI_ERROR_BAD_PARAMETER;
    if (!format) {
        *size = stream->format_size;
        return 0;
    }
    // A smaller buffer gets a cut-off format and no error; a larger one learns the true size
    // through *size.
    const int n = *size < stream->format_size ? *size : stream->format_size;
    if (n < 0) return AVI_ERROR_BAD_PARAMETER;
    std::memcpy(format, stream->format, size_t(n));
    *size = n;
    return 0;
}

int AVIStreamRead(AviStreamHandle *stream, int start, int samples, void *buffer, int buffer_size, int *bytes,
                  int *samples_read) {
    if (bytes) *bytes = 0;
    if (samples_read) *samples_read = 0;
    if (!stream || start < 0 || samples < 0) return AVI_ERROR_BAD_PARAMETER;
    const uint32_t sample_size = stream->info.sample_size;
    int64_t first, count;
    if (sample_size) {
        first = int64_t{start} * sample_size;
        const int64_t left = stream->total_bytes - first;
        // Cut to whole samples at the end: with 1002 bytes of 4-byte samples, 100 samples from 200
        // leave 202 bytes, so 200 bytes or 50 samples are read.
        count = left <= 0 ? 0 : (int64_t{samples} * sample_size < left ? int64_t{samples} * sample_size : left / sample_size * sample_size);
    } else {
        // Frames of varying size: one at a time.
        if (size_t(start) >= stream->chunks.size() || samples == 0) return AVI_ERROR_NO_DATA;
        first = stream->chunks[size_t(start)].first_byte;
        count = stream->chunks[size_t(start)].size;
    }
    // Reached past the end, for zero samples, and for an empty frame, whose table entry has size
    // 0.
    if (count == 0) return AVI_ERROR_NO_DATA;
    if (count > INT32_MAX) return AVI_ERROR_BAD_PARAMETER;
    if (!buffer) {
        if (bytes) *bytes = int(count);
        return 0;
    }
    if (count > buffer_size) {
        // Nothing is copied, but the caller learns the size to allocate.
        if (bytes) *bytes = int(count);
        return AVI_ERROR_BUFFER_TOO_SMALL;
    }
    const int r = read_bytes(stream, first, count, static_cast<uint8_t *>(buffer));
    if (r < 0) return r;
    if (bytes) *bytes = int(count);
    if (samples_read) *samples_read = sample_size ? int(count / sample_size) : 1;
    return 0;
}

int AVIStreamRelease(AviStreamHandle *stream) {
    if (!stream) return AVI_ERROR_BAD_PARAMETER;
    // The handle itself is not freed here; it belongs to the file and goes with the last
    // reference.
    return AVIFileRelease(stream->file);
}

int AVIFileRelease(AviFileHandle *file) {
    if (!file) return AVI_ERROR_BAD_PARAMETER;
    // Streams still held keep the file open after its opener has released it.
    if (--file->references > 0) return 0;
    if (file->data_open) bytestream_close(&file->data);
    for (AviStreamHandle *h : file->streams) delete h;
    delete file;
    return 0;
}
