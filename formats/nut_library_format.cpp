// NUT through our NUT library: a second reader (the first two streams of a
// file) and the only NUT writer, both translating between the library's
// records and our streams and packets.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codec/raw_video.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/nut.h"
#include "formats/nut_library.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Translates between the container layer's streams and packets and the NUT library's records, for
// reading and for writing. One state struct serves both sides: a reader fills demuxer, a writer
// fills muxer and stream_headers. The library does its input and output through callbacks that get
// the container's byte stream as their private pointer. Opening stores the library handle which
// each later packet, seek or trailer call uses, so it has to succeed first. When opening fails,
// the wrappers around the two header functions release what had been set up by then.
struct NutLibraryState {
    NutDemuxerContext *demuxer;
    NutMuxerContext *muxer;
    NutLibraryStreamHeader *stream_headers;  // the writer's, ended by type -1
};

NutLibraryState *state_of(Container *c) { return static_cast<NutLibraryState *>(c->format_state); }

// Tags of codecs the RIFF tables do not name.
const CodecTagEntry nut_library_codec_tags[] = {
    {CodecIdentifier::Theora, codec_tag_make('t', 'h', 'e', 'o')},
    {CodecIdentifier::Flac, codec_tag_make('f', 'L', 'a', 'C')},
    {0, 0},
};

// The result is an unsigned count, so a negative error code must become 0 here; cast directly it
// would look like a huge number of bytes.
size_t input_read(void *priv, size_t length, uint8_t *buffer) {
    const int n = bytestream_read_bytes(static_cast<ByteStream *>(priv), buffer, int(length));
    return n > 0 ? size_t(n) : 0;
}

int64_t input_seek(void *priv, int64_t position, int whence) {
    auto *s = static_cast<ByteStream *>(priv);
    // An offset from the end is turned into an absolute one: with a size of 1000, position -12
    // becomes 988 and whence 0. A negative size is passed back as the error before it can enter
    // the sum.
    if (whence == 2) {
        const int64_t size = bytestream_get_size(s);
        if (size < 0) return size;
        position += size;
        whence = 0;
    }
    return bytestream_seek(s, position, whence);
}

int output_write(void *priv, size_t length, const uint8_t *data) {
    bytestream_write_bytes(static_cast<ByteStream *>(priv), data, int(length));
    return int(length);
}

// The library gets these three routines as a set, since a block from one of them is resized or
// released by the others.
void *alloc_routine(size_t size) { return memory_alloc(size); }
void *realloc_routine(void *p, size_t size) { return memory_realloc(p, size); }
void free_routine(void *p) { memory_free(p); }

int nut_library_reader_probe(const ProbeBuffer *probe) {
    // The size test comes first because memcmp reads the whole id. The id must stand at the very
    // start, whereas the other reader's probe looks for the main startcode anywhere in the buffer.
    if (!probe->data || probe->size < NUT_FILE_ID_SIZE) return 0;
    return std::memcmp(probe->data, NUT_FILE_ID, NUT_FILE_ID_SIZE) == 0 ? 100 : 0;
}

int read_header(Container *c) {
    NutLibraryState *st = state_of(c);
    NutDemuxerOptions options{};
    options.input = NutLibraryInput{&c->byte_stream, input_read, input_seek, nullptr, 0};
    options.alloc = NutLibraryAllocator{alloc_routine, realloc_routine, free_routine};
    options.read_index = 1;
    options.cache_syncpoints = 1;
    st->demuxer = nut_demuxer_init(&options);
    if (!st->demuxer) return -1;
    NutLibraryStreamHeader *headers = nullptr;
    const int r = nut_read_headers(st->demuxer, &headers, nullptr);
    if (r != 0) {
        log_message(c, LogLevel::Error, "NUT headers: %s\n", nut_error(r));
        nut_demuxer_uninit(st->demuxer);
        // The wrapper runs the close function after this failure too, and a stale pointer would
        // have the demuxer released twice.
        st->demuxer = nullptr;
        return -1;
    }
    // The count is tested before the record, so the loop looks at no record past the second.
    // Streams are added under the library's own numbers, which lets packets and seeks pass stream
    // numbers through unchanged.
    for (int i = 0; i < 2 && headers[i].type != -1; i++) {
        const NutLibraryStreamHeader &h = headers[i];
        ContainerStream *stream = container_add_stream(c, i);
        if (!stream) return -1;
        CodecSession *cs = stream->codec_session;
        uint32_t tag = 0;
        // The first tag byte goes into the lowest eight bits. A two-byte tag 55 00 gives
        // 0x00000055, as the bytes that are absent stay zero.
        for (int j = 0; j < h.fourcc_len && j < 4; j++) tag |= uint32_t(h.fourcc[j]) << (8 * j);
        cs->codec_tag = tag;
        cs->has_reordered_frames = h.decode_delay;
        if (h.codec_specific_len > 0) {
            // The block is longer than the data by PACKET_PADDING_SIZE zero bytes; extra_data_size
            // counts the real bytes alone.
            cs->extra_data = static_cast<uint8_t *>(
                memory_alloc_zeroed(size_t(h.codec_specific_len) + PACKET_PADDING_SIZE));
            if (!cs->extra_data) return -1;
            std::memcpy(cs->extra_data, h.codec_specific, size_t(h.codec_specific_len));
            cs->extra_data_size = h.codec_specific_len;
        }
        container_stream_set_time_unit(stream, 60, h.time_base_num, h.time_base_denom);
        stream->first_timestamp = 0;
        stream->duration = int64_t(h.max_pts);
        // The local table has precedence. The RIFF lookups in the branches below run only when it
        // yields no codec.
        cs->codec_id = codec_tag_find_id(nut_library_codec_tags, tag);
        if (h.type == 1) {
            cs->media_type = MediaType::Audio;
            if (!cs->codec_id) cs->codec_id = riff_find_wave_id(tag);
            cs->channels = h.channel_count;
            // Whole-number division: 88200/2 gives 44100. A denominator of zero or less leaves the
            // rate at 0 instead of dividing by it.
            cs->sample_rate = h.samplerate_denom > 0 ? h.samplerate_num / h.samplerate_denom : 0;
            // Frame size and bit rate of MPEG audio and AC-3 come from their parsers.
            if (cs->codec_id == CodecIdentifier::Mp2 || cs->codec_id == CodecIdentifier::Mp3 ||
                cs->codec_id == CodecIdentifier::Ac3)
                stream->parse_mode = StreamParseMode::SplitFrames;
            // This needs the codec id, channel count and sample rate, so it has to follow their
            // assignments.
            nut_fill_audio_rates(cs);
        } else if (h.type == 0) {
            cs->media_type = MediaType::Video;
            if (!cs->codec_id) cs->codec_id = riff_find_bitmap_id(tag);
            cs->width = h.width;
            cs->height = h.height;
            cs->pixel_aspect = Ratio{h.sample_width, h.sample_height};
            // Presentation times only: reordered pictures need their types.
            stream->parse_mode = StreamParseMode::HeadersOnly;
        } else {
            cs->media_type = MediaType::Data;
        }
        // An unknown codec is reported but does not fail the opening; the stream stays, with its
        // tag for others to look at.
        if (cs->codec_id == CodecIdentifier::None)
            log_message(c, LogLevel::Error, "NUT stream %d: unknown codec tag 0x%08x\n", i, tag);
    }
    return 0;
}

int nut_library_reader_close(Container *c);

// No close call follows a failed opening.
int nut_library_reader_read_header(Container *c, const ContainerParameters *) {
    const int r = read_header(c);
    if (r < 0) nut_library_reader_close(c);
    return r;
}

int nut_library_reader_read_packet(Container *c, Packet *packet) {
    NutLibraryState *st = state_of(c);
    for (;;) {
        // The library hands out a frame in two steps: this record with its length, stream and
        // time, then the payload through nut_read_frame. The packet's buffer is allocated between
        // the two, from the announced length.
        NutLibraryPacket p{};
        const int r = nut_read_next_packet(st->demuxer, &p);
        // Result 1 ends reading without a message; other nonzero results are logged as errors.
        if (r == 1) return -1;
        if (r != 0) {
            log_message(c, LogLevel::Error, "NUT packet: %s\n", nut_error(r));
            return -1;
        }
        // Streams past the first two are not offered.
        if (uint32_t(p.stream) >= c->stream_count) continue;
        if (packet_alloc_payload(packet, p.len) < 0) {
            log_message(c, LogLevel::Error, "NUT packet: %s\n", nut_error(NutLibraryError::OutOfMemory));
            return -1;
        }
        if (p.flags & 1) packet->flags |= PacketFlag::Key;
        packet->pts = int64_t(p.pts);
        packet->stream_number = p.stream;
        packet->byte_position = bytestream_tell(&c->byte_stream);
        int length = p.len;
        return nut_read_frame(st->demuxer, &length, packet->payload);
    }
}

int nut_library_reader_seek(Container *c, int stream_index, int64_t ts, int flags) {
    NutLibraryState *st = state_of(c);
    if (stream_index < 0 || uint32_t(stream_index) >= c->stream_count) return -1;
    const Ratio tb = c->streams[stream_index]->time_unit;
    if (tb.den == 0) return -1;
    // The library seeks in seconds: ts 90 in units of 1/30 becomes 3.0. The test above keeps a
    // zero denominator out of this division.
    const double seconds = double(ts * int64_t(tb.num)) / tb.den;
    // A list of stream numbers ended by -1, here holding just the stream the caller seeks in.
    const int active[2] = {stream_index, -1};
    const int library_flags = (flags & SeekFlag::Backward) ? 0 : NUT_LIBRARY_SEEK_FORWARD;
    return nut_seek(st->demuxer, seconds, library_flags, active) == 0 ? 0 : -1;
}

int nut_library_reader_close(Container *c) {
    NutLibraryState *st = state_of(c);
    nut_demuxer_uninit(st->demuxer);
    st->demuxer = nullptr;
    return 0;
}

// The stream's tag when our reader maps it back to the codec, else one from
// the tables: a tag of another container's (MP4's 'mp4a') would not be read.
uint32_t stream_tag(const CodecSession *cs) {
    const bool video = cs->media_type == MediaType::Video;
    const uint32_t own = cs->codec_tag;
    // Untagged palette pictures would read back as 4:2:0 ones. Those with a
    // depth are a copied AVI stream's, bottom-up and without their palettes.
    if (video && cs->codec_id == CodecIdentifier::RawVideo && own == 0 && cs->bits_per_sample == 0 &&
        cs->pixel_layout == PixelLayout::Palette8)
        return RAW_VIDEO_TAG_PALETTE8;
    // For streams that are not video the WAVE table decides. The tag is kept only if the lookup
    // returns exactly this codec, not merely some codec.
    if (own && (video ? riff_find_bitmap_id(own) : riff_find_wave_id(own)) == cs->codec_id) return own;
    uint32_t tag = codec_tag_find_tag(nut_library_codec_tags, cs->codec_id);
    if (!tag) tag = video ? riff_find_bitmap_tag(cs->codec_id) : riff_find_wave_tag(cs->codec_id);
    // When neither table names the codec, the stream's own tag goes out after all, even if it did
    // not map back.
    return tag ? tag : own;
}

void free_stream_headers(NutLibraryState *st) {
    if (!st->stream_headers) return;
    // The walk relies on the record of type -1 at the end. Only the fourcc blocks belong to these
    // records; codec_specific points into the codec session and must not be freed here.
    for (NutLibraryStreamHeader *h = st->stream_headers; h->type != -1; h++) memory_free(h->fourcc);
    memory_free_and_clear(&st->stream_headers);
}

int write_header(Container *c) {
    NutLibraryState *st = state_of(c);
    auto *headers = static_cast<NutLibraryStreamHeader *>(
        memory_alloc_zeroed(sizeof(NutLibraryStreamHeader) * (c->stream_count + 1)));
    if (!headers) return ResultCode::NoMemory;
    // Stored before it is filled, so that the wrapper can release it if a later step fails.
    st->stream_headers = headers;
    headers[c->stream_count].type = -1;
    // While the records are being filled none may carry the end mark, or a cleanup after an early
    // failure would stop short.
    for (uint32_t i = 0; i < c->stream_count; i++) headers[i].type = 0;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        ContainerStream *stream = c->streams[i];
        CodecSession *cs = stream->codec_session;
        NutLibraryStreamHeader &h = headers[i];
        // Subtitle and data streams keep their own classes: as audio without
        // a sample rate no reader would take their header.
        h.type = cs->media_type == MediaType::Video      ? 0
                 : cs->media_type == MediaType::Subtitle ? 2
                 : cs->media_type == MediaType::Data     ? 3
                                                         : 1;
        const uint32_t tag = stream_tag(cs);
        h.fourcc = static_cast<uint8_t *>(memory_alloc(4));
        if (!h.fourcc) return ResultCode::NoMemory;
        // Lowest byte first, the reverse of the reader's loop: 0x6F656874 is written as 't', 'h',
        // 'e', 'o'.
        for (int b = 0; b < 4; b++) h.fourcc[b] = uint8_t(tag >> (8 * b));
        h.fourcc_len = 4;
        int rate = 0, sample_size = 0, scale = 0;
        riff_compute_rate_scale(cs, &rate, &sample_size, &scale);
        // A bit rate is no clock for subtitles or data: their own time base
        // is, else milliseconds.
        if (h.type >= 2 && (rate <= 0 || scale <= 0)) {
            // A time base of 1/90000 gives scale 1 and rate 90000; with no usable one the unit
            // becomes 1/1000.
            const bool own = cs->time_base.num > 0 && cs->time_base.den > 0;
            scale = own ? cs->time_base.num : 1;
            rate = own ? cs->time_base.den : 1000;
        }
        if (rate <= 0 || scale <= 0) {
            log_message(c, LogLevel::Error, "NUT stream %u: no time base (%d/%d)\n", i, scale, rate);
            return ResultCode::Invalid;
        }
        // The stream gets the same unit as the header, because the packet writer hands each pts to
        // the library without converting it.
        container_stream_set_time_unit(stream, 60, scale, rate);
        h.time_base_num = scale;
        h.time_base_denom = rate;
        h.fixed_fps = 0;
        h.decode_delay = cs->has_reordered_frames;
        // Borrowed from the session, not copied: nut_muxer_init writes these bytes out before it
        // returns.
        h.codec_specific = cs->extra_data;
        h.codec_specific_len = cs->extra_data_size;
        if (h.type == 0) {
            h.width = cs->width;
            h.height = cs->height;
        } else {
            // Subtitle and data streams pass through here too, but the library writes these fields
            // only for type 1.
            h.samplerate_num = cs->sample_rate;
            h.samplerate_denom = 1;
            h.channel_count = cs->channels;
        }
    }
    NutMuxerOptions options{};
    options.output = NutLibraryOutput{&c->byte_stream, output_write};
    options.alloc = NutLibraryAllocator{alloc_routine, realloc_routine, free_routine};
    options.write_index = 1;
    options.realtime_stream = 0;
    options.max_distance = 32768;
    options.frame_codes = nullptr;
    // This call already writes the file id, the main header and the stream headers, so each record
    // must be complete by now.
    st->muxer = nut_muxer_init(&options, headers, nullptr);
    if (!st->muxer) {
        log_message(c, LogLevel::Error, "NUT headers could not be written\n");
        return -1;
    }
    return 0;
}

// No trailer follows a failed header: what it allocated goes at once.
int nut_library_writer_write_header(Container *c) {
    const int r = write_header(c);
    if (r < 0) free_stream_headers(state_of(c));
    return r;
}

int nut_library_writer_write_packet(Container *c, Packet *packet) {
    NutLibraryState *st = state_of(c);
    // A negative pts travels as a large unsigned number and is cast back by the library: -1
    // arrives as -1.
    NutLibraryPacket p{packet->payload_size, packet->stream_number, uint64_t(packet->pts),
                       (packet->flags & PacketFlag::Key) ? 1 : 0, 0};
    const int r = nut_library_write_frame(st->muxer, &p, packet->payload);
    if (r != 0) {
        log_message(c, LogLevel::Error, "NUT frame of stream %d at %lld: %s\n", packet->stream_number,
                    (long long)packet->pts, nut_error(r));
        return -1;
    }
    return 0;
}

int nut_library_writer_write_trailer(Container *c) {
    NutLibraryState *st = state_of(c);
    // Closing writes the index through the byte stream, so the flush has to come after it.
    nut_library_muxer_close(st->muxer);
    st->muxer = nullptr;
    bytestream_flush(&c->byte_stream);
    free_stream_headers(st);
    return 0;
}

}  // namespace

// clang-format off
Demuxer nut_library_demuxer = {
    "libnut", "NUT through the NUT library", sizeof(NutLibraryState), nut_library_reader_probe,
    nut_library_reader_read_header, nut_library_reader_read_packet, nut_library_reader_close,
    nut_library_reader_seek, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
};

Muxer nut_muxer = {
    "nut", "NUT", nullptr, "nut", sizeof(NutLibraryState), CodecIdentifier::Mp2, CodecIdentifier::Mpeg4Part2,
    nut_library_writer_write_header, nut_library_writer_write_packet, nut_library_writer_write_trailer, 0,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
