// The NUT library's demuxer side: a private Container over the caller's read
// and seek routines, parsed by our own NUT reader, its streams handed out as
// the library's stream header records.
#include "formats/nut_library.h"

#include <cstring>

#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/protocol.h"
#include "container/seek.h"
#include "formats/nut.h"
#include "util/memory.h"

// A context starts zeroed and without a container. Reading the headers adds the container, which
// packet reading and seeking need. The byte stream works in buffer, and each header's fourcc
// points into the fourcc array, so the context must stay at one address and outlive the container.
// The headers array has one element more than the stream limit, for the closing record.
struct NutDemuxerContext {
    NutDemuxerOptions options;
    Container *container;
    uint8_t buffer[BYTESTREAM_DEFAULT_BUFFER_SIZE];
    NutLibraryStreamHeader headers[NUT_MAX_STREAMS + 1];
    uint8_t fourcc[NUT_MAX_STREAMS][4];
    Packet pending;  // the packet announced and not yet read out
    int pending_offset;
    bool announced;  // pending holds one (an empty frame has no payload)
};

namespace {

// A count above the request becomes an I/O error. This also catches a callback that returns -1
// through its unsigned result, and keeps the cast to int within range.
int input_read(void *backend, uint8_t *buffer, int size) {
    auto *ctx = static_cast<NutDemuxerContext *>(backend);
    if (size <= 0) return 0;
    const size_t got = ctx->options.input.read(ctx->options.input.priv, size_t(size), buffer);
    return got > size_t(size) ? ResultCode::Io : int(got);
}

int64_t input_seek(void *backend, int64_t offset, int whence) {
    auto *ctx = static_cast<NutDemuxerContext *>(backend);
    if (whence == PROTOCOL_SEEK_SIZE || whence < 0 || whence > 2) return ResultCode::NotSupported;
    return ctx->options.input.seek(ctx->options.input.priv, offset, whence);
}

// Initialising again after the release leaves an empty packet, so this may be called repeatedly,
// whether or not a packet is announced.
void drop_pending(NutDemuxerContext *ctx) {
    packet_release(&ctx->pending);
    packet_init(&ctx->pending);
    ctx->pending_offset = 0;
    ctx->announced = false;
}

// The index's max_pts (a time with its time-base index), in each stream's
// time base; the streams keep 0 where the file has no index.
void read_max_pts(NutDemuxerContext *ctx) {
    Container *c = ctx->container;
    const auto *st = static_cast<const NutReaderState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // The position is put back at the end, so that packet reading goes on from where the headers
    // stopped.
    const int64_t here = bytestream_tell(s);
    const int64_t size = bytestream_get_size(s);
    bool bad = false;
    // The file's last 12 bytes are an 8-byte back pointer and a 4-byte checksum. The pointer
    // counts from the end of the file: with size 1000 and pointer 100, it is read at 988 and the
    // index startcode is expected at 900.
    if (size >= 20 && bytestream_seek(s, size - 12, 0) >= 0) {
        const uint64_t back = bytestream_read_u64be(s);
        if (back <= uint64_t(size) && bytestream_seek(s, size - int64_t(back), 0) >= 0 &&
            bytestream_read_u64be(s) == NutStartcode::Index) {
            const uint64_t forward = nut_read_v(s, &bad);
            // A long packet has a 4-byte header checksum here, which must be skipped or it would
            // be read as part of max_pts.
            if (forward > NUT_HEADER_CHECKSUM_THRESHOLD) (void)bytestream_read_u32be(s);
            const uint64_t t = nut_read_v(s, &bad);
            // One number carries both the time and its time base: with 2 time bases, t = 7 means
            // time 3 in time base 1.
            const uint64_t whole = t / st->time_base_count;
            if (!bad && whole < (uint64_t{1} << 62)) {
                const Ratio tb = st->time_bases[t % st->time_base_count];
                for (uint32_t i = 0; i < st->stream_count; i++) {
                    const int64_t pts = nut_convert_timestamp(int64_t(whole), tb, st->streams[i].time_base);
                    ctx->headers[i].max_pts = pts > 0 ? uint64_t(pts) : 0;
                }
            }
        }
    }
    (void)bytestream_seek(s, here, 0);
}

}  // namespace

// Read, alloc and free are required, while seek may be null. The options are copied, so the
// caller's struct need not outlive the call, but whatever priv points to must.
NutDemuxerContext *nut_demuxer_init(const NutDemuxerOptions *options) {
    if (!options || !options->input.read || !options->alloc.alloc || !options->alloc.free) return nullptr;
    codec_layer_init_tables();
    auto *ctx = static_cast<NutDemuxerContext *>(options->alloc.alloc(sizeof(NutDemuxerContext)));
    if (!ctx) return nullptr;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->options = *options;
    packet_init(&ctx->pending);
    return ctx;
}

// The container goes before the context, because its byte stream uses the context's buffer and
// callbacks.
void nut_demuxer_uninit(NutDemuxerContext *ctx) {
    if (!ctx) return;
    drop_pending(ctx);
    if (ctx->container) {
        nut_demuxer.close(ctx->container);
        container_free(ctx->container);
    }
    ctx->options.alloc.free(ctx);
}

// Works once per context: after a success, another call returns BadHeaders. The container is
// stored only when the header has been read, so a failed call leaves none behind for the other
// functions to use.
int nut_read_headers(NutDemuxerContext *ctx, NutLibraryStreamHeader **streams, void *) {
    if (ctx->container) return NutLibraryError::BadHeaders;
    Container *c = container_alloc();
    if (!c) return NutLibraryError::OutOfMemory;
    c->demuxer = &nut_demuxer;
    c->format_state = memory_alloc_zeroed(size_t(nut_demuxer.state_size));
    if (!c->format_state ||
        bytestream_init(&c->byte_stream, ctx->buffer, sizeof ctx->buffer, 0, ctx, input_read, nullptr,
                        ctx->options.input.seek ? input_seek : nullptr) < 0) {
        container_free(c);
        return NutLibraryError::OutOfMemory;
    }
    // Offsets then agree with the input's own, even when it does not begin at 0.
    c->byte_stream.position = ctx->options.input.file_pos;
    // Seekable only if the caller gave a seek routine and also asked for the index; otherwise
    // max_pts stays 0.
    c->byte_stream.streamed = ctx->options.input.seek && ctx->options.read_index ? 0 : 1;
    if (nut_demuxer.read_header(c, nullptr) < 0) {
        container_free(c);
        return NutLibraryError::BadHeaders;
    }
    ctx->container = c;
    const auto *st = static_cast<const NutReaderState *>(c->format_state);
    for (uint32_t i = 0; i < c->stream_count; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        NutLibraryStreamHeader &h = ctx->headers[i];
        h.type = cs->media_type == MediaType::Video ? 0 : cs->media_type == MediaType::Audio ? 1 : 2;
        // The tag's lowest byte comes first: 0x34363248 gives "H264".
        for (int b = 0; b < 4; b++) ctx->fourcc[i][b] = uint8_t(cs->codec_tag >> (8 * b));
        h.fourcc = ctx->fourcc[i];
        h.fourcc_len = cs->codec_tag == 0xFFFFFFFF ? 0 : 4;
        h.time_base_num = st->streams[i].time_base.num;
        h.time_base_denom = st->streams[i].time_base.den;
        h.decode_delay = int(st->streams[i].decode_delay);
        // Borrowed from the codec session, not copied.
        h.codec_specific = cs->extra_data;
        h.codec_specific_len = cs->extra_data_size;
        h.width = cs->width;
        h.height = cs->height;
        h.sample_width = cs->pixel_aspect.num;
        h.sample_height = cs->pixel_aspect.den;
        h.samplerate_num = cs->sample_rate;
        h.samplerate_denom = 1;
        h.channel_count = cs->channels;
    }
    ctx->headers[c->stream_count].type = -1;
    if (!c->byte_stream.streamed) read_max_pts(ctx);
    *streams = ctx->headers;
    return 0;
}

// Whatever is left of the previous packet is discarded. When reading fails, the byte stream's
// error decides between Damaged and 1, the end of the file.
int nut_read_next_packet(NutDemuxerContext *ctx, NutLibraryPacket *packet) {
    if (!ctx->container) return NutLibraryError::NoPacket;
    drop_pending(ctx);
    if (nut_demuxer.read_packet(ctx->container, &ctx->pending) < 0) {
        drop_pending(ctx);
        return ctx->container->byte_stream.error < 0 ? NutLibraryError::Damaged : 1;
    }
    ctx->announced = true;
    packet->len = ctx->pending.payload_size;
    packet->stream = ctx->pending.stream_number;
    packet->pts = uint64_t(ctx->pending.pts);
    packet->flags = (ctx->pending.flags & PacketFlag::Key) ? 1 : 0;
    packet->next_pts = 0;
    return 0;
}

// A payload may be fetched in pieces: for 10 bytes with room for 4, the calls leave 6, 2 and 0 in
// *length. The caller must set *length to its room again before each call. The call that reaches 0
// drops the packet, so one more returns NoPacket.
int nut_read_frame(NutDemuxerContext *ctx, int *length, uint8_t *buffer) {
    if (!ctx->announced) return NutLibraryError::NoPacket;
    const int left = ctx->pending.payload_size - ctx->pending_offset;
    const int n = *length < left ? *length : left;
    if (n > 0) std::memcpy(buffer, ctx->pending.payload + ctx->pending_offset, size_t(n));
    ctx->pending_offset += n;
    *length = left - n;
    if (*length == 0) drop_pending(ctx);
    return 0;
}

int nut_seek(NutDemuxerContext *ctx, double time_pos, int flags, const int *active_streams) {
    Container *c = ctx->container;
    if (!c || !active_streams) return NutLibraryError::BadStream;
    const int stream = active_streams[0];
    if (stream < 0 || uint32_t(stream) >= c->stream_count) return NutLibraryError::BadStream;
    const Ratio tb = c->streams[stream]->time_unit;
    // Seconds become time-base units: 2.5 s at 1/1000 is 2500.
    const double ts = time_pos * tb.den / tb.num;
    // Written as a negated range so that NaN fails too; the cast to int64_t below needs a value in
    // range. A target refused here leaves the announced packet readable, whereas a seek that fails
    // later has already dropped it.
    if (!(ts > -9.0e18 && ts < 9.0e18)) return NutLibraryError::SeekFailed;
    drop_pending(ctx);
    const int seek_flags = (flags & NUT_LIBRARY_SEEK_FORWARD) ? 0 : int(SeekFlag::Backward);
    return nut_demuxer.seek(c, stream, int64_t(ts), seek_flags) < 0 ? NutLibraryError::SeekFailed : 0;
}

// The strings are literals, so the caller must not free them.
const char *nut_error(int error) {
    switch (error) {
    case 0: return "no error";
    case 1: return "end of file";
    case NutLibraryError::OutOfMemory: return "out of memory";
    case NutLibraryError::BadHeaders: return "no valid NUT headers";
    case NutLibraryError::Damaged: return "damaged or unreadable input";
    case NutLibraryError::NoPacket: return "no packet announced";
    case NutLibraryError::BufferTooSmall: return "buffer too small";
    case NutLibraryError::BadStream: return "no such stream";
    case NutLibraryError::SeekFailed: return "seek failed";
    default: return "unknown NUT library error";
    }
}
