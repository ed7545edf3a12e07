// Bethesda VID movies: "VID\0", a small header, then typed blocks: palettes,
// run-length picture frames (collected whole for the decoder), 8-bit sound.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Splits a VID movie into packets for two streams: palettes and pictures on stream 0, mono 8-bit
// sound on stream 1. Opening reads a 15-byte header and leaves the input at the first block; after
// that each call takes one type byte and produces at most one packet. Pictures carry no length, so
// vid_collect_frame has to walk their codes to find the end, while palettes and sound are read by
// size. The state carries the picture clock and the end flag from call to call.
constexpr uint32_t VID_MAGIC = 0x00444956;
enum VidBlock : int {
    VidFrameA = 1,
    VidPalette = 2,
    VidFrameRuns = 3,
    VidFrameB = 4,
    VidEnd = 20,
    VidAudioWithRate = 124,
    VidAudio = 125,
};

struct VidDemuxerState {
    // Counts down with each picture and feeds only the message at the end block; it does not limit
    // how many pictures are read.
    uint16_t frames_left;
    int32_t frame_delay;
    int64_t video_pts;
    int32_t ended;
    int32_t width, height;
};

int vid_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    return load_le32(probe->data) == VID_MAGIC ? 100 : 0;
}

int vid_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<VidDemuxerState *>(c->format_state);
    uint8_t h[15];
    if (bytestream_read_bytes(&c->byte_stream, h, 15) != 15) return ResultCode::Io;
    st->frames_left = load_le16(h + 5);
    st->width = load_le16(h + 7);
    st->height = load_le16(h + 9);
    st->frame_delay = load_le16(h + 11);
    // With a zero side vid_collect_frame would have 0 pixels to cover and would end each picture
    // before its first code.
    if (st->width == 0 || st->height == 0) {
        log_message(c, LogLevel::Error, "VID header without a picture size\n");
        return ResultCode::Invalid;
    }
    // The picture stream has to be added first: packets are numbered 0 and 1 by constant, and the
    // rate change reaches the sound through streams[1].
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 32, 1, 60);
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::BethesdaVideo;
    v->width = st->width;
    v->height = st->height;
    v->pixel_layout = PixelLayout::Palette8;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::Pcm8Unsigned;
    a->channels = 1;
    a->sample_rate = 11025;
    a->bits_per_sample = 8;
    a->bit_rate = 88200;
    return 0;
}

// Collects a run-length picture: code bytes and their literal or run bytes,
// up to a 0 code or a full picture.
int vid_collect_frame(Container *c, VidDemuxerState *st, int type, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    const int64_t position = bytestream_tell(s) - 1;
    uint8_t head[3] = {uint8_t(type), 0, 0};
    const int delay = int(bytestream_read_u16le(s));
    // The clock moves before the picture is stamped: from 0, with a frame_delay of 4 and block
    // delays of 2 and 0, the first pictures get 6 and 10.
    st->video_pts += st->frame_delay + delay;
    int used = 1;
    if (type == VidFrameB) {
        if (bytestream_read_bytes(s, head + 1, 2) != 2) return -1;
        used = 3;
    }
    const int64_t pixels = int64_t{st->width} * st->height;
    int64_t covered = 0;
    // Grown in steps as codes arrive; a picture codes at most 2 bytes per pixel.
    int room = 4096, size = 0;
    auto *buffer = static_cast<uint8_t *>(memory_alloc(size_t(room) + PACKET_PADDING_SIZE));
    if (!buffer) return ResultCode::NoMemory;
    std::memcpy(buffer, head, size_t(used));
    size = used;
    int result = 0;
    for (;;) {
        // A full picture may still be followed by a 0 code. A 0 read here is swallowed, another
        // value is stepped back over, and the end of the input is accepted.
        if (covered == pixels) {
            const int next = bytestream_read_u8_or_eof(s);
            if (next > 0) bytestream_seek(s, -1, SEEK_CUR);  // the next block's type
            break;
        }
        const int k = bytestream_read_u8_or_eof(s);
        if (k < 0) {
            result = -1;
            break;
        }
        // Codes 1 to 127 bring that many literal bytes; a code above 127 is a run of its low seven
        // bits, with one byte behind it in VidFrameRuns and none in the other two types. So 0x05
        // covers 5 pixels with 5 bytes, and 0x85 covers 5 with 1 or 0.
        const int extra = k == 0 ? 0 : k > 127 ? (type == VidFrameRuns ? 1 : 0) : k;
        if (size + 1 + extra > room) {
            room = (size + 1 + extra) * 2;
            auto *grown = static_cast<uint8_t *>(memory_realloc(buffer, size_t(room) + PACKET_PADDING_SIZE));
            if (!grown) {
                result = ResultCode::NoMemory;
                break;
            }
            buffer = grown;
        }
        buffer[size++] = uint8_t(k);
        if (k == 0) break;
        if (extra && bytestream_read_bytes(s, buffer + size, extra) != extra) {
            result = -1;
            break;
        }
        size += extra;
        covered += k & 0x7F;
        if (covered > pixels) {
            result = -1;
            break;
        }
    }
    if (result < 0) {
        memory_free(buffer);
        return result;
    }
    const int r = packet_alloc_payload(packet, size);
    if (r < 0) {
        memory_free(buffer);
        return r;
    }
    std::memcpy(packet->payload, buffer, size_t(size));
    memory_free(buffer);
    packet->stream_number = 0;
    packet->byte_position = position;
    packet->pts = st->video_pts;
    // The test keeps the unsigned count from wrapping to 65535 when there are more pictures than
    // the header announced.
    if (st->frames_left) st->frames_left--;
    return 0;
}

int vid_read_sized(ByteStream *s, Packet *packet, int size) {
    const int r = packet_read_exact(s, packet, size);
    if (r < 0) return ResultCode::Io;
    return 0;
}

int vid_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<VidDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (st->ended || bytestream_is_at_end(s)) return ResultCode::Io;
    const int type = bytestream_read_u8_or_eof(s);
    if (type < 0) return ResultCode::Io;
    switch (type) {
        case VidPalette: {
            // Steps back so that the packet holds the type byte and 768 palette bytes; picture
            // packets start with their type byte too.
            bytestream_seek(s, -1, SEEK_CUR);
            const int r = vid_read_sized(s, packet, 769);
            if (r < 0) return r;
            packet->stream_number = 0;
            return 0;
        }
        case VidAudioWithRate:
        case VidAudio: {
            if (type == VidAudioWithRate) {
                bytestream_skip(s, 2);
                const int r = bytestream_read_u8_or_eof(s);
                if (r < 0) return ResultCode::Io;
                CodecSession *a = c->streams[1]->codec_session;
                // The byte is at most 255, so the divisor lies between 1 and 256. A byte of 165
                // gives 1000000 / 91 = 10989 Hz and 87912 bit/s, which stays in force for later
                // VidAudio blocks.
                a->sample_rate = 1000000 / (256 - r);
                a->bit_rate = a->sample_rate * a->channels * a->bits_per_sample;
            }
            const int size = int(bytestream_read_u16le(s));
            const int r = vid_read_sized(s, packet, size);
            if (r < 0) return r;
            packet->stream_number = 1;
            return 0;
        }
        case VidEnd:
            if (st->frames_left) log_message(c, LogLevel::Info, "VID file ends %u frames early\n", st->frames_left);
            st->ended = 1;
            return ResultCode::Io;
        case VidFrameA:
        case VidFrameRuns:
        case VidFrameB: return vid_collect_frame(c, st, type, packet);
        default: log_message(c, LogLevel::Error, "VID block of unknown type %d\n", type); return -1;
    }
}

}  // namespace

// clang-format off
Demuxer bethesda_vid_demuxer = {
    "vid", "Bethesda VID", sizeof(VidDemuxerState), vid_demuxer_probe, vid_demuxer_open, vid_demuxer_next_packet,
    nullptr, nullptr, nullptr, 0, "vid", 0, nullptr, nullptr, nullptr,
};
// clang-format on
