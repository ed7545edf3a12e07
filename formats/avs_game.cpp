// AVS game movies (magic "wW" 0x10 0x00): frames of typed blocks — video,
// palette and VOC-style sound. The palette block travels in front of the next
// video block. Streams are made as their first block is met.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "formats/game_formats.h"
#include "formats/voc.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// A flag byte, the block type and a 16-bit little-endian size that includes these four bytes.
constexpr int AVS_BLOCK_HEAD = 4;
// 256 colours of 3 bytes.
constexpr int AVS_MAX_PALETTE = 768;

enum AvsBlockType { AvsVideo = 1, AvsAudio = 2, AvsPalette = 3 };

// What must survive between calls, since one call returns a single packet and may stop inside a
// frame or a sound block. The streams stay null until their first block is met.
struct AvsDemuxerState {
    VocReadState voc;  // first: the VOC block reader keeps its count here
    ContainerStream *video;
    ContainerStream *audio;
    int32_t width, height, bits_per_pixel, frame_rate;
    uint32_t frame_count;
    // Bytes left in the current frame, block heads included. Zero or less means that a frame
    // header comes next.
    int32_t frame_remaining;
    // Bytes left in the current sound block, which may give several packets.
    int32_t audio_remaining;
    uint8_t palette[AVS_BLOCK_HEAD + AVS_MAX_PALETTE];
    int32_t palette_size;  // with its head; 0: none held
};

// All four magic bytes have to match, and shorter input is refused before any byte is read.
int avs_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    const uint8_t *p = probe->data;
    return p[0] == 'w' && p[1] == 'W' && p[2] == 0x10 && p[3] == 0 ? 50 : 0;
}

// Reads the 16-byte file header into the state. No stream is made here, so the values wait there
// until avs_video_stream needs them.
int avs_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<AvsDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    c->discovery_flags |= 1;
    uint8_t h[16];
    if (bytestream_read_bytes(s, h, 16) != 16) return container_log_cut_short(c, "AVS header", 0);
    st->width = load_le16(h + 4);
    st->height = load_le16(h + 6);
    st->bits_per_pixel = load_le16(h + 8);
    st->frame_rate = load_le16(h + 10);
    st->frame_count = load_le32(h + 12);
    // An unusual size is reported but accepted; the header's own values are used.
    if (st->width != 318 || st->height != 198)
        log_message(c, LogLevel::Error, "AVS picture of %dx%d where 318x198 is usual\n", st->width, st->height);
    return 0;
}

// Sound of the current audio block, up to what is left of it: 0 with a
// packet, 1 when there was none (the block is done), or an error.
int avs_read_audio(Container *c, AvsDemuxerState *st, Packet *packet) {
    // The VOC reader does not hand back how much it consumed, so this is measured from the stream
    // position.
    const int64_t before = bytestream_tell(&c->byte_stream);
    const int r = voc_read_block_packet(c, packet, st->audio, st->audio_remaining);
    const int64_t used = bytestream_tell(&c->byte_stream) - before;
    // Held at 0 if the reader went past the end of the block, so that a negative rest cannot
    // arise.
    st->audio_remaining = used >= st->audio_remaining ? 0 : st->audio_remaining - int32_t(used);
    // A read that succeeds without moving forward would be repeated without end, so it closes the
    // block just as running out of input does.
    if (r == ResultCode::Io || (r >= 0 && used == 0)) {
        if (r > 0) packet_release(packet);
        if (r == ResultCode::Io && bytestream_is_at_end(&c->byte_stream))
            container_note_cut_short(c, "sound block", before);
        st->audio_remaining = 0;
        return 1;
    }
    if (r < 0) return r;
    packet->stream_number = st->audio->index;
    packet->flags |= PacketFlag::Key;
    return 0;
}

// Returns the video stream, making it at the first picture block from the values kept by
// avs_demuxer_open. Null means that it could not be made.
ContainerStream *avs_video_stream(Container *c, AvsDemuxerState *st) {
    if (st->video) return st->video;
    ContainerStream *vs = container_add_stream(c, 1);
    if (!vs) return nullptr;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::AvsGameVideo;
    v->width = st->width;
    v->height = st->height;
    v->bits_per_sample = st->bits_per_pixel;
    vs->frame_count = st->frame_count;
    // The time unit is one frame, 1/25 s at a rate of 25. A rate of zero sets none, which keeps a
    // zero out of the denominator.
    if (st->frame_rate > 0) {
        v->time_base = Ratio{1, st->frame_rate};
        container_stream_set_time_unit(vs, 33, 1, st->frame_rate);
    }
    st->video = vs;
    return vs;
}

// Builds a packet of whole blocks: the held palette block if there is one, then the picture block
// with its head restored in front of its data.
int avs_read_video(Container *c, AvsDemuxerState *st, const uint8_t head[4], int block_size, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    if (!avs_video_stream(c, st)) return ResultCode::NoMemory;
    const int data = block_size - AVS_BLOCK_HEAD;
    int r = packet_read_exact(s, packet, data);
    if (r < 0) return container_note_cut_short(c, "picture block", bytestream_tell(s) - AVS_BLOCK_HEAD);
    const uint8_t block_head[4] = {head[0], AvsVideo, uint8_t(block_size), uint8_t(block_size >> 8)};
    // The picture's head goes on first and the palette second. Each is put at the front, so the
    // palette ends up ahead of the picture.
    r = packet_prepend(packet, block_head, AVS_BLOCK_HEAD);
    if (r == 0 && st->palette_size) r = packet_prepend(packet, st->palette, st->palette_size);
    // A palette travels with one picture. Clearing it keeps the next packet from carrying it
    // again.
    st->palette_size = 0;
    if (r < 0) return r;
    packet->stream_number = st->video->index;
    // A zero in the first byte of the head marks a key frame.
    if (head[0] == 0) packet->flags |= PacketFlag::Key;
    return 0;
}

int avs_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<AvsDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // A sound block left unfinished by the last call is taken up first, because the input still
    // stands inside it. A result of 1 means that it is done, and reading goes on with the next
    // block.
    if (st->audio_remaining > 0) {
        const int r = avs_read_audio(c, st, packet);
        if (r <= 0) return r;
    }
    for (;;) {
        if (st->frame_remaining <= 0) {
            uint8_t f[4];
            const int64_t position = bytestream_tell(s);
            // The end is a frame of type 0, whose size may be left out, or
            // nothing at all behind the last frame.
            const int got = bytestream_read_bytes(s, f, 4);
            if (got >= 2 && load_le16(f) == 0) return ResultCode::Io;
            if (got != 4) {
                if (got > 0 && !bytestream_get_error(s)) container_note_cut_short(c, "frame header", position);
                return ResultCode::Io;
            }
            // The frame size includes its 4-byte header: a size of 100 leaves 96 bytes of blocks.
            const int size = load_le16(f + 2);
            // No block data fits in so small a frame. frame_remaining is still zero or less, so
            // the loop reads the next frame header.
            if (size < 5) continue;
            st->frame_remaining = size - 4;
        }
        uint8_t head[AVS_BLOCK_HEAD];
        const int64_t position = bytestream_tell(s);
        if (bytestream_read_bytes(s, head, AVS_BLOCK_HEAD) != AVS_BLOCK_HEAD)
            return container_note_cut_short(c, "frame", position);
        const int block_size = load_le16(head + 2);
        // The size counts the head; a smaller one would never move on.
        if (block_size < AVS_BLOCK_HEAD) {
            container_note_damage(c, "damaged: the block at byte %lld states %d bytes, less than its own head",
                                  static_cast<long long>(position), block_size);
            return ResultCode::Invalid;
        }
        // The whole block is taken off at once, before its data is read, so a sound block spread
        // over several calls is not subtracted twice.
        st->frame_remaining -= block_size;
        const int data = block_size - AVS_BLOCK_HEAD;
        switch (head[1]) {
            case AvsAudio: {
                if (!st->audio) {
                    st->audio = container_add_stream(c, 2);
                    if (!st->audio) return ResultCode::NoMemory;
                    st->audio->codec_session->media_type = MediaType::Audio;
                }
                // avs_read_audio works down this count, here and in later calls.
                st->audio_remaining = data;
                const int r = avs_read_audio(c, st, packet);
                if (r <= 0) return r;
                break;
            }
            case AvsPalette:
                // Checked before reading, since the data goes into a fixed buffer. Shorter
                // palettes are accepted.
                if (data > AVS_MAX_PALETTE) {
                    log_message(c, LogLevel::Error, "AVS palette block of %d bytes\n", data);
                    return ResultCode::Invalid;
                }
                // The head is rebuilt with a zero first byte, so that the palette can be put in
                // front of a picture as a complete block.
                st->palette[0] = 0;
                st->palette[1] = AvsPalette;
                st->palette[2] = uint8_t(block_size);
                st->palette[3] = uint8_t(block_size >> 8);
                if (bytestream_read_bytes(s, st->palette + AVS_BLOCK_HEAD, data) != data)
                    return container_note_cut_short(c, "palette block", position);
                // Set after the data has arrived in full. A second palette before the next picture
                // replaces the first.
                st->palette_size = block_size;
                break;
            case AvsVideo: return avs_read_video(c, st, head, block_size, packet);
            // Blocks of an unknown type are stepped over by their stated size.
            default: bytestream_skip(s, data); break;
        }
    }
}

int avs_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer avs_game_demuxer = {
    "avs", "AVS game movie", sizeof(AvsDemuxerState), avs_demuxer_probe, avs_demuxer_open, avs_demuxer_next_packet,
    avs_demuxer_close, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
};
// clang-format on
