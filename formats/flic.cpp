// Autodesk FLIC animations: a 128-byte header (the decoder's extra data), then
// chunks with a 6-byte head; frame chunks go to the decoder whole.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Turns a FLIC file into one video packet per frame chunk, timed on a 90 kHz clock. Opening reads
// the header, creates the video stream, derives the ticks per frame from the speed field and
// leaves the input at the first chunk. Reading then walks the chunks from the current input
// position, passes over those that are not frames, and stamps each packet from a running timestamp
// in the demuxer state. That state is filled in by opening, which therefore comes first.
constexpr int FLIC_HEADER_SIZE = 128;
constexpr int FLIC_CHUNK_HEAD = 6;
constexpr int FLIC_SHORT_HEADER = 12;  // files whose first frame follows the first 12 bytes
constexpr uint16_t FLIC_FLI = 0xAF11, FLIC_FLC = 0xAF12, FLIC_DTA = 0xAF44;
constexpr uint16_t FLIC_FRAME = 0xF1FA, FLIC_PREFIX_FRAME = 0xF5FA;
constexpr int FLIC_DEFAULT_STEP = 6000;  // 15 frames per second at 90 kHz
constexpr int FLIC_CLOCK = 90000;

struct FlicDemuxerState {
    int32_t frame_pts_step;
    int64_t pts;
    int32_t video_stream_index;
};

// The magic sits at bytes 4 and 5, after the file size, hence the minimum of 6 bytes.
int flic_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 6) return 0;
    const uint16_t magic = load_le16(probe->data + 4);
    return magic == FLIC_FLI || magic == FLIC_FLC || magic == FLIC_DTA ? 100 : 0;
}

// Replaces the session's extra data, freeing what was there, so opening can call it a second time
// with a shorter size. The size is cleared before allocating, so a failure leaves a null pointer
// with size 0. The padding after the copy is zeroed.
bool flic_set_extra_data(CodecSession *cs, const uint8_t *data, int size) {
    memory_free(cs->extra_data);
    cs->extra_data_size = 0;
    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(size) + PACKET_PADDING_SIZE));
    if (!cs->extra_data) return false;
    std::memcpy(cs->extra_data, data, size_t(size));
    cs->extra_data_size = size;
    return true;
}

int flic_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<FlicDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[FLIC_HEADER_SIZE];
    if (bytestream_read_bytes(s, h, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE) return ResultCode::Io;
    const int width = load_le16(h + 8), height = load_le16(h + 10);
    if (width == 0 || height == 0) {
        log_message(c, LogLevel::Error, "FLIC header without a picture size\n");
        return ResultCode::Invalid;
    }
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 33, 1, FLIC_CLOCK);
    st->video_stream_index = vs->index;
    CodecSession *cs = vs->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::Flic;
    cs->width = width;
    cs->height = height;
    if (!flic_set_extra_data(cs, h, FLIC_HEADER_SIZE)) return ResultCode::NoMemory;

    const uint16_t magic = load_le16(h + 4);
    const uint32_t speed = load_le32(h + 16);
    int64_t step;
    // With a 12-byte header the first chunk's type lies at 12 + 4 = 16, the offset of the speed
    // field. This is tested before the magic because those bytes are then no speed at all.
    if (load_le16(h + 16) == FLIC_FRAME) {
        // A frame chunk where the speed belongs: the header is 12 bytes long.
        step = FLIC_DEFAULT_STEP;
        // The 128-byte read went into the first frame, so the input returns to where that chunk
        // begins.
        if (bytestream_seek(s, FLIC_SHORT_HEADER, SEEK_SET) < 0) return ResultCode::Io;
        if (!flic_set_extra_data(cs, h, FLIC_SHORT_HEADER)) return ResultCode::NoMemory;
    } else if (magic == FLIC_FLI) {
        // Widened first, as a 32-bit speed times 90000 can overflow 32 bits. A speed of 5 gives
        // 450000 / 70 = 6428 ticks.
        step = int64_t{speed} * FLIC_CLOCK / 70;  // counted in 1/70 s
    } else if (magic == FLIC_FLC || magic == FLIC_DTA) {
        // 90 ticks per millisecond: a speed of 40 gives 3600 ticks, or 25 frames per second.
        step = int64_t{speed} * (FLIC_CLOCK / 1000);  // counted in milliseconds
    } else {
        log_message(c, LogLevel::Info, "FLIC file of unknown kind 0x%04X\n", magic);
        return ResultCode::Invalid;
    }
    // A step of 0 would give all frames the same timestamp and the frame rate a zero denominator;
    // one above INT32_MAX would not fit the field.
    if (step == 0 || step > INT32_MAX) step = FLIC_DEFAULT_STEP;
    st->frame_pts_step = static_cast<int32_t>(step);
    vs->base_frame_rate = Ratio{FLIC_CLOCK, st->frame_pts_step};
    return 0;
}

int flic_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<FlicDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        uint8_t head[FLIC_CHUNK_HEAD];
        if (bytestream_read_bytes(s, head, FLIC_CHUNK_HEAD) != FLIC_CHUNK_HEAD) return ResultCode::Io;
        const uint32_t size = load_le32(head);
        const uint16_t type = load_le16(head + 4);
        // The size counts the head: anything smaller would step backwards forever.
        if (size < FLIC_CHUNK_HEAD || size > 0x7FFFFFFF) {
            log_message(c, LogLevel::Error, "FLIC chunk of %u bytes\n", size);
            return ResultCode::Invalid;
        }
        // A frame chunk of just 6 bytes has no body and is passed over too, without advancing the
        // timestamp.
        if ((type != FLIC_FRAME && type != FLIC_PREFIX_FRAME) || size == FLIC_CHUNK_HEAD) {
            bytestream_skip(s, size - FLIC_CHUNK_HEAD);
            if (bytestream_is_at_end(s)) return ResultCode::Io;
            continue;
        }
        const int64_t position = bytestream_tell(s);
        // Between 1 and 0x7FFFFFFF - 6 here, given the checks above, so the cast to int loses
        // nothing.
        const int body = int(size) - FLIC_CHUNK_HEAD;
        int r = packet_read_from_bytestream(s, packet, body);
        if (r < 0 || r != body) {
            // A frame cut short by the end of the input is dropped, not delivered in part.
            if (r > 0) packet_release(packet);
            return ResultCode::Io;
        }
        // The head was consumed to learn the type and size; putting it back makes the payload
        // exactly size bytes long.
        r = packet_prepend(packet, head, FLIC_CHUNK_HEAD);
        if (r < 0) return r;
        packet->byte_position = position;
        packet->stream_number = st->video_stream_index;
        packet->pts = st->pts;
        // Advanced only once a packet is complete, so successive packets lie exactly one step
        // apart whatever chunks come between them.
        st->pts += st->frame_pts_step;
        return 0;
    }
}

// The state holds plain numbers and owns no memory, so there is nothing to release.
int flic_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer flic_demuxer = {
    "flic", "FLI/FLC/FLX animation", sizeof(FlicDemuxerState), flic_demuxer_probe, flic_demuxer_open,
    flic_demuxer_next_packet, flic_demuxer_close, nullptr, nullptr, 0, "fli,flc,flx", 0, nullptr, nullptr, nullptr,
};
// clang-format on
