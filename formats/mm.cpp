// American Laser Games MM: typed chunks of palette, video and 8 kHz sound
// after a header chunk.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Splits the file into packets of up to two streams: picture chunks go to stream 0, sound chunks
// to stream 1. Opening reads the header chunk and creates the streams, and the header's length
// decides whether there is sound. Each later call walks chunk by chunk until one yields a packet,
// taking in palettes on the way. No times are read from the chunks, so the state counts timestamps
// from call to call; it also holds the palette that the video session points to.
constexpr int MM_HEAD = 6;
constexpr int MM_PALETTE_ENTRIES = 128;

// The video session points to the palette in here, so this state has to stay at its address while
// that session is used.
struct MmDemuxerState {
    PaletteUpdate palette;
    // Counted in samples of 1/8000 second, while video_pts counts pictures.
    int64_t audio_pts;
    int64_t video_pts;
    int32_t has_audio;
};

bool mm_is_video(int type) { return type == 5 || type == 8 || (type >= 0x0C && type <= 0x0F); }

int mm_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 6) return 0;
    const uint32_t length = load_le32(probe->data + 2);
    // Opening accepts lengths from 10 to 64, but only these two make a match here.
    return load_le16(probe->data) == 0 && (length == 22 || length == 24) ? 50 : 0;
}

int mm_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<MmDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // The chunk head and the first 10 bytes of its body, so offsets into h are body offsets plus
    // 6.
    uint8_t h[MM_HEAD + 10];
    if (bytestream_read_bytes(s, h, sizeof h) != int(sizeof h)) return container_log_cut_short(c, "MM header", 0);
    if (load_le16(h) != 0) {
        log_message(c, LogLevel::Error, "MM header of chunk type %u, not 0\n", load_le16(h));
        return ResultCode::Invalid;
    }
    const uint32_t length = load_le32(h + 2);
    // At least 10, or the unsigned subtraction in the skip below would wrap around; a body of 24
    // bytes leaves 14 to skip.
    if (length < 10 || length > 64) {
        log_message(c, LogLevel::Error, "MM header of %u bytes\n", length);
        return ResultCode::Invalid;
    }
    const int rate = load_le16(h + 8), width = load_le16(h + 12), height = load_le16(h + 14);
    bytestream_skip(s, length - 10);
    if (rate == 0 || width == 0 || height == 0) {
        log_message(c, LogLevel::Error, "MM header without a frame rate or picture size\n");
        return ResultCode::Invalid;
    }
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 64, 1, rate);
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::LaserGamesMmVideo;
    v->width = width;
    v->height = height;
    v->palette_control = &st->palette;
    st->has_audio = length == 24;
    if (st->has_audio) {
        ContainerStream *as = container_add_stream(c, 0);
        if (!as) return ResultCode::NoMemory;
        container_stream_set_time_unit(as, 64, 1, 8000);
        CodecSession *a = as->codec_session;
        a->media_type = MediaType::Audio;
        a->codec_id = CodecIdentifier::Pcm8Unsigned;
        a->channels = 1;
        a->sample_rate = 8000;
    }
    return 0;
}

int mm_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<MmDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        uint8_t h[MM_HEAD];
        const int64_t position = bytestream_tell(s);
        // Nothing at all behind the last chunk is the clean end.
        const int got = container_read_head(c, h, MM_HEAD, "chunk head");
        if (got < 0) return got;
        const int type = load_le16(h), length = load_le16(h + 2);
        // A chunk skipped or partly read must still end inside the file.
        const int64_t file_size = bytestream_get_size(s);
        // With a negative file size the check is left out. A chunk at byte 100 with 50 bytes of
        // body needs a file of at least 156 bytes.
        if (file_size >= 0 && position + MM_HEAD + length > file_size)
            return container_note_cut_short(c, "chunk", position);
        if (type == 0x31) {
            // Four bytes that are not used here, then 128 colours of 3 bytes: 388 in all.
            if (length < 4 + 3 * MM_PALETTE_ENTRIES) {
                container_note_damage(c, "damaged: the palette chunk at byte %lld holds %d bytes, not at least %d",
                                      static_cast<long long>(position), length, 4 + 3 * MM_PALETTE_ENTRIES);
                return ResultCode::Invalid;
            }
            uint8_t p[4 + 3 * MM_PALETTE_ENTRIES];
            if (bytestream_read_bytes(s, p, sizeof p) != int(sizeof p)) return container_note_cut_short(c, "chunk", position);
            bytestream_skip(s, length - int(sizeof p));
            for (int i = 0; i < MM_PALETTE_ENTRIES; i++) {
                const uint32_t r = p[4 + 3 * i], g = p[5 + 3 * i], b = p[6 + 3 * i];
                // The second half holds the same colours with each component times four: a red of
                // 63 stays 63 in entry i and becomes 252 in entry i + 128.
                st->palette.palette[i] = r << 16 | g << 8 | b;
                st->palette.palette[i + MM_PALETTE_ENTRIES] = r << 18 | g << 10 | b << 2;
            }
            st->palette.palette_changed = 1;
            continue;
        }
        const bool audio = type == 0x15;
        if ((audio && st->has_audio) || mm_is_video(type)) {
            int r = packet_read_exact(s, packet, length);
            if (r == ResultCode::Io) return container_note_cut_short(c, "chunk", position);
            if (r < 0) return r;
            if (audio) {
                packet->stream_number = 1;
                packet->pts = st->audio_pts;
                st->audio_pts += length;  // one 8-bit mono sample per byte, on the 8 kHz clock
            } else {
                // The chunk type is not handed on in any other way, so the head goes back in front
                // and the payload becomes length + 6 bytes.
                r = packet_prepend(packet, h, MM_HEAD);
                if (r < 0) return r;
                packet->stream_number = 0;
                packet->pts = st->video_pts++;
            }
            return 0;
        }
        // Sound in a file that announced none has no stream to go to.
        if (!audio) log_message(c, LogLevel::Info, "MM chunk of unknown type 0x%X\n", type);
        bytestream_skip(s, length);
    }
}

int mm_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer mm_demuxer = {
    "mm", "American Laser Games MM", sizeof(MmDemuxerState), mm_demuxer_probe, mm_demuxer_open, mm_demuxer_next_packet,
    mm_demuxer_close, nullptr, nullptr, 0, "mm", 0, nullptr, nullptr, nullptr,
};
// clang-format on
