// PlayStation STR: raw CD-ROM XA sectors of 2352 bytes, optionally behind a
// RIFF CDXA header. A video frame is gathered from 2016-byte pieces of the
// video channel's sectors; audio sectors are packets as they stand.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Splits interleaved sectors into at most one video and one audio stream. Opening scans the first
// sectors, adds a stream for the first channel of each kind, then rewinds so that the scanned
// sectors are read again as data. After that each sector is routed by its kind and channel number:
// audio becomes a packet at once, while video pieces collect in the demuxer state until the last
// chunk completes the frame. That partial frame survives between calls, and closing releases
// whatever is left of it.
constexpr int STR_SECTOR = 2352;
constexpr int STR_RIFF_HEADER = 44;
constexpr int STR_CHANNELS = 32;
constexpr int STR_HEADER_SECTORS = 32;
constexpr uint32_t STR_VIDEO_MAGIC = 0x80010160;
// The video header starts at byte 24, where the magic is checked, and takes 32 bytes; the picture
// data follows it.
constexpr int STR_VIDEO_DATA = 56;
constexpr int STR_VIDEO_PIECE = 2016;
constexpr int STR_AUDIO_DATA = 24;
// 18 blocks of the 128 bytes set as the audio stream's block_align.
constexpr int STR_AUDIO_SIZE = 2304;
// Bounds the size a file can state before it is allocated, and keeps its conversion to int in
// range.
constexpr uint32_t STR_MAX_FRAME = 1 << 24;
constexpr uint8_t STR_SYNC[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

enum StrSectorKind { StrOther, StrVideo, StrAudio };

// Video and audio may use the same channel number, so each kind has its own stream index here.
struct StrChannel {
    int32_t type;  // 1 video, 0 audio
    int32_t width, height;
    int32_t video_stream_index;
    int32_t sample_rate, channels, bits;
    int32_t audio_stream_index;
};

struct StrDemuxerState {
    StrChannel channels[STR_CHANNELS];
    int32_t video_channel;  // -1 when none
    int32_t audio_channel;
    Packet frame;           // the video frame being gathered
    // Size stated by chunk 0; it limits how much later chunks may copy.
    uint32_t frame_size;
    int32_t frame_open;     // chunk 0 of the frame was seen
    int64_t data_start;
};

StrSectorKind str_sector_kind(const uint8_t *sector) {
    // Keeps three flag bits and ignores the rest: 0x64 leaves 4, audio, and 0x48 leaves 8. Values
    // 2 and 8 count as video only when the magic is present as well.
    switch (sector[18] & 0x0E) {
        case 2:
        case 8: return load_le32(sector + 24) == STR_VIDEO_MAGIC ? StrVideo : StrOther;
        case 4: return StrAudio;
        default: return StrOther;
    }
}

int str_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 56) return 0;
    int start = 0;
    if (std::memcmp(probe->data, "RIFF", 4) == 0 && std::memcmp(probe->data + 8, "CDXA", 4) == 0) {
        start = STR_RIFF_HEADER;
        if (probe->size < start + 12) return 0;
    }
    return std::memcmp(probe->data + start, STR_SYNC, 12) == 0 ? 50 : 0;
}

int str_choose_video(Container *c, StrDemuxerState *st, const uint8_t *sector) {
    const int channel = sector[17];
    StrChannel &ch = st->channels[channel];
    ch.type = 1;
    ch.width = load_le16(sector + 40);
    ch.height = load_le16(sector + 42);
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    // One tick is one frame at 15 frames per second.
    container_stream_set_time_unit(vs, 64, 1, 15);
    ch.video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::PlayStationMdec;
    v->width = ch.width;
    v->height = ch.height;
    st->video_channel = channel;
    return 0;
}

int str_choose_audio(Container *c, StrDemuxerState *st, const uint8_t *sector) {
    const int channel = sector[17];
    StrChannel &ch = st->channels[channel];
    // Bit 0 selects stereo, bit 2 the lower rate, bit 4 8-bit samples: 0x05 means stereo, 18900
    // Hz, 4 bits.
    const int coding = sector[19];
    ch.type = 0;
    ch.channels = coding & 1 ? 2 : 1;
    ch.sample_rate = coding & 4 ? 18900 : 37800;
    ch.bits = coding & 0x10 ? 8 : 4;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 64, 128, ch.sample_rate);
    ch.audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::CdromXaAdpcm;
    a->channels = ch.channels;
    a->sample_rate = ch.sample_rate;
    a->block_align = 128;
    st->audio_channel = channel;
    return 0;
}

int str_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<StrDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // Must precede the scan: 0 is a valid channel number, so only a negative value can mean that
    // none is chosen.
    st->video_channel = st->audio_channel = -1;
    // Lets the first chunk 0, or closing without any video, release an empty packet.
    packet_init(&st->frame);
    uint8_t h[STR_RIFF_HEADER];
    if (bytestream_read_bytes(s, h, STR_RIFF_HEADER) != STR_RIFF_HEADER) return ResultCode::Io;
    st->data_start = std::memcmp(h, "RIFF", 4) == 0 ? STR_RIFF_HEADER : 0;
    if (bytestream_seek(s, st->data_start, SEEK_SET) < 0) return ResultCode::Io;
    uint8_t sector[STR_SECTOR];
    for (int i = 0; i < STR_HEADER_SECTORS; i++) {
        if (bytestream_read_bytes(s, sector, STR_SECTOR) != STR_SECTOR) {
            // A short file still gives what its sectors showed.
            if (st->video_channel >= 0 || st->audio_channel >= 0) break;
            return ResultCode::Io;
        }
        // The channel number indexes the channels array in the str_choose functions, so it is
        // checked first.
        if (sector[17] >= STR_CHANNELS) return ResultCode::Invalid;
        const StrSectorKind kind = str_sector_kind(sector);
        int r = 0;
        if (kind == StrVideo && st->video_channel < 0) r = str_choose_video(c, st, sector);
        if (kind == StrAudio && st->audio_channel < 0) r = str_choose_audio(c, st, sector);
        if (r < 0) return r;
    }
    if (st->video_channel >= 0) {
        const StrChannel &v = st->channels[st->video_channel];
        log_message(c, LogLevel::Debug, "STR video channel %d: %dx%d\n", st->video_channel, v.width, v.height);
    }
    if (st->audio_channel >= 0) {
        const StrChannel &a = st->channels[st->audio_channel];
        log_message(c, LogLevel::Debug, "STR audio channel %d: %d Hz, %d channels, %d bits\n", st->audio_channel,
                    a.sample_rate, a.channels, a.bits);
    }
    if (bytestream_seek(s, st->data_start, SEEK_SET) < 0) return ResultCode::Io;
    return 0;
}

// Adds a video sector's piece; 1 when the frame is complete.
int str_gather_video(StrDemuxerState *st, const uint8_t *sector, int64_t position) {
    const int chunk = load_le16(sector + 28), chunks = load_le16(sector + 30);
    // Chunk 0 starts a new frame and drops an earlier one that never saw its last chunk.
    if (chunk == 0) {
        packet_release(&st->frame);
        const uint32_t size = load_le32(sector + 36);
        if (size > STR_MAX_FRAME) return ResultCode::Invalid;
        if (packet_alloc_payload(&st->frame, int(size)) < 0) return ResultCode::Io;
        // Chunks that never arrive leave zeros in the frame instead of uninitialised bytes.
        std::memset(st->frame.payload, 0, size);
        st->frame.byte_position = position;
        st->frame.stream_number = st->channels[st->video_channel].video_stream_index;
        st->frame_size = size;
        st->frame_open = 1;
    }
    if (!st->frame_open) return 0;  // pieces of a frame whose start was missed
    const int64_t offset = int64_t{chunk} * STR_VIDEO_PIECE;
    const int64_t left = int64_t{st->frame_size} - offset;
    // Clips the last piece to the frame. For a size of 5000, chunk 2 starts at 4032 and copies 968
    // bytes; chunk 3 would start at 6048, beyond the end, and copies nothing.
    if (left > 0) std::memcpy(st->frame.payload + offset, sector + STR_VIDEO_DATA, size_t(left < STR_VIDEO_PIECE ? left : STR_VIDEO_PIECE));
    return chunk + 1 == chunks ? 1 : 0;
}

int str_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<StrDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t sector[STR_SECTOR];
    for (;;) {
        // Taken before the read, so that it names the start of the sector.
        const int64_t position = bytestream_tell(s);
        if (bytestream_read_bytes(s, sector, STR_SECTOR) != STR_SECTOR) return ResultCode::Io;
        const int channel = sector[17];
        if (channel >= STR_CHANNELS) return ResultCode::Invalid;
        const StrSectorKind kind = str_sector_kind(sector);
        if (kind == StrVideo && channel == st->video_channel) {
            const int r = str_gather_video(st, sector, position);
            if (r < 0) return r;
            if (r == 1) {
                *packet = st->frame;
                // The caller's packet now owns the payload. Without this reset the next chunk 0
                // would release it a second time.
                packet_init(&st->frame);
                // Stray chunks are then ignored until the next chunk 0, as the state no longer
                // holds a payload to copy into.
                st->frame_open = 0;
                return 0;
            }
        } else if (kind == StrAudio && channel == st->audio_channel) {
            const int r = packet_alloc_payload(packet, STR_AUDIO_SIZE);
            if (r < 0) return ResultCode::Io;
            std::memcpy(packet->payload, sector + STR_AUDIO_DATA, STR_AUDIO_SIZE);
            packet->byte_position = position;
            packet->stream_number = st->channels[st->audio_channel].audio_stream_index;
            return 0;
        }
    }
}

int str_demuxer_close(Container *c) {
    auto *st = static_cast<StrDemuxerState *>(c->format_state);
    packet_release(&st->frame);
    return 0;
}

}  // namespace

// clang-format off
Demuxer str_demuxer = {
    "psxstr", "PlayStation STR", sizeof(StrDemuxerState), str_demuxer_probe, str_demuxer_open,
    str_demuxer_next_packet, str_demuxer_close, nullptr, nullptr, 0, "str", 0, nullptr, nullptr, nullptr,
};
// clang-format on
