// Sector-blocked game video (C93): a table of 512 blocks on 2048-byte
// sectors, each block holding up to 32 frames; each frame is a picture, an
// optional palette and a VOC-style sound part.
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

// One table entry is 4 bytes, so the table fills 512 * 4 = 2048 bytes, exactly one sector.
constexpr int C93_BLOCKS = 512;
constexpr int C93_SECTOR = 2048;
constexpr int C93_FRAMES_PER_BLOCK = 32;
constexpr int C93_AUDIO_HEAD = 26;
constexpr int C93_MIN_AUDIO = 42;

struct C93Block {
    // Start of the block in sectors from the beginning of the file: 3 means byte 6144.
    uint16_t sector;
    uint8_t length;  // in sectors
    uint8_t frames;
};

struct SectorVideoDemuxerState {
    VocReadState voc;  // first: the VOC block reader keeps its count here
    C93Block blocks[C93_BLOCKS];
    int32_t current_block;
    // Byte offsets from the start of the current block, valid for that block alone and reloaded
    // when it changes.
    uint32_t frame_offsets[C93_FRAMES_PER_BLOCK];
    // Moved on by sector_video_read_audio, not when the picture is handed out.
    int32_t current_frame;
    // Set once a picture is out: the next call then reads the sound part behind it first.
    int32_t audio_next;
    ContainerStream *audio;
};

int sector_video_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 13) return 0;
    const uint8_t *p = probe->data;
    // Checks that the first four table entries chain up: the first block is at sector 1 and each
    // next one starts where the previous ends. Just the low bytes of the later sectors are
    // compared, so the sums are cut to 8 bits: 250 + 10 must match 4.
    return p[0] == 1 && p[1] == 0 && p[4] == uint8_t(p[2] + 1) && p[8] == uint8_t(p[4] + p[6]) &&
                   p[12] == uint8_t(p[8] + p[10])
               ? 100
               : 0;
}

int sector_video_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<SectorVideoDemuxerState *>(c->format_state);
    uint8_t table[C93_BLOCKS * 4];
    if (bytestream_read_bytes(&c->byte_stream, table, sizeof table) != int(sizeof table))
        return container_log_cut_short(c, "C93 block table", 0);
    int64_t total = 0;
    for (int i = 0; i < C93_BLOCKS; i++) {
        C93Block &b = st->blocks[i];
        b.sector = load_le16(table + 4 * i);
        b.length = table[4 * i + 2];
        b.frames = table[4 * i + 3];
        // frame_offsets has 32 entries and is indexed by frame, so a larger count would read past
        // it.
        if (b.frames > C93_FRAMES_PER_BLOCK) {
            log_message(c, LogLevel::Error, "C93 block %d holds %d frames\n", i, b.frames);
            return ResultCode::Invalid;
        }
        total += b.frames;
    }
    c->discovery_flags |= 1;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    vs->frame_count = total;
    vs->duration = total;
    vs->first_timestamp = 0;
    // One tick is 2/25 s and one frame, 12.5 per second, so the frame total above is the duration
    // as well.
    container_stream_set_time_unit(vs, 33, 2, 25);
    CodecSession *v = vs->codec_session;
    v->width = 320;
    v->height = 192;
    v->pixel_aspect = Ratio{5, 6};
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::C93Video;
    st->current_block = 0;
    st->current_frame = 0;
    st->audio_next = 0;
    return 0;
}

// The block table names every block, so any block the file does not hold whole is cut.
bool sector_video_read_offsets(Container *c, SectorVideoDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    const int64_t start = int64_t{st->blocks[st->current_block].sector} * C93_SECTOR;
    if (bytestream_seek(s, start, SEEK_SET) < 0) return false;
    uint8_t raw[4 * C93_FRAMES_PER_BLOCK];
    if (bytestream_read_bytes(s, raw, sizeof raw) != int(sizeof raw)) {
        container_note_cut_short(c, "block", start);
        return false;
    }
    for (int i = 0; i < C93_FRAMES_PER_BLOCK; i++) st->frame_offsets[i] = load_le32(raw + 4 * i);
    return true;
}

int sector_video_read_audio(Container *c, SectorVideoDemuxerState *st, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    // Done before anything can fail, so a missing or broken sound part does not hold up the next
    // frame. The function returns 0 with a sound packet and 1 when there is none to deliver and
    // the caller should go on to the next picture.
    st->current_frame++;
    st->audio_next = 0;
    const int64_t position = bytestream_tell(s);
    const int size = int(bytestream_read_u16le(s));
    // Every frame ends with its sound part, if only its size.
    if (bytestream_is_at_end(s)) return container_note_cut_short(c, "sound part", position);
    // The rest of a sound part may stay unread, because the next picture is reached by a seek and
    // not by reading on.
    if (size <= C93_MIN_AUDIO) return 1;
    // The audio stream is added with the first sound part that is long enough; until then there is
    // just the video stream.
    if (!st->audio) {
        st->audio = container_add_stream(c, 1);
        if (!st->audio) return ResultCode::NoMemory;
        st->audio->codec_session->media_type = MediaType::Audio;
    }
    bytestream_skip(s, C93_AUDIO_HEAD);
    const int r = voc_read_block_packet(c, packet, st->audio, size - C93_AUDIO_HEAD);
    if (r <= 0) return 1;
    packet->stream_number = st->audio->index;
    packet->flags |= PacketFlag::Key;
    return 0;
}

int sector_video_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<SectorVideoDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (st->audio_next) {
        const int r = sector_video_read_audio(c, st, packet);
        if (r <= 0) return r;
    }
    if (st->current_frame < st->blocks[st->current_block].frames) {
        // Loads the offsets of block 0; the branch below loads those of a later block on entering
        // it.
        if (st->current_frame == 0 && !sector_video_read_offsets(c, st)) return ResultCode::Io;
    } else {
        // A next entry of zero length ends the movie.
        if (st->current_block >= C93_BLOCKS - 2 || st->blocks[st->current_block + 1].length == 0) return ResultCode::Io;
        st->current_block++;
        st->current_frame = 0;
        // An empty block would give nothing; the next call moves past it.
        if (!sector_video_read_offsets(c, st)) return ResultCode::Io;
        if (st->blocks[st->current_block].frames == 0) return sector_video_demuxer_next_packet(c, packet);
    }
    const int64_t start = int64_t{st->blocks[st->current_block].sector} * C93_SECTOR;
    if (bytestream_seek(s, start + st->frame_offsets[st->current_frame], SEEK_SET) < 0) return ResultCode::Io;
    const int64_t frame_position = bytestream_tell(s);
    const int size = int(bytestream_read_u16le(s));
    if (bytestream_is_at_end(s)) return container_note_cut_short(c, "picture", frame_position);
    int r = container_read_packet(c, packet, size, "picture");
    if (r < 0) return r;
    uint8_t flags = 0;
    const int palette = int(bytestream_read_u16le(s));
    // 768 bytes are 256 entries of three bytes; zero means the frame brings no palette.
    if (palette != 0 && palette != 768) {
        packet_release(packet);
        log_message(c, LogLevel::Error, "C93 palette of %d bytes\n", palette);
        return ResultCode::Invalid;
    }
    if (palette) {
        flags |= 1;
        Packet p{};
        packet_init(&p);
        r = container_read_packet(c, &p, 768, "palette");
        if (r < 0) {
            packet_release(packet);
            return r;
        }
        // The palette follows the picture in the packet.
        const int picture = packet->payload_size;
        // Builds picture then palette in p by putting the picture in front, after which the old
        // packet can be released. The assignment below hands p's data over to packet, so p itself
        // must not be released.
        r = packet_prepend(&p, packet->payload, picture);
        packet_release(packet);
        if (r < 0) return r;
        *packet = p;
    }
    const bool key = st->current_block == 0 && st->current_frame == 0;
    if (key) flags |= 2;
    // The finished packet is a flags byte, the picture and the optional palette. Bit 0 says a
    // palette is at the end, bit 1 marks the first frame of the file, so a first frame with a
    // palette carries 3.
    r = packet_prepend(packet, &flags, 1);
    if (r < 0) return r;
    packet->stream_number = 0;
    if (key) packet->flags |= PacketFlag::Key;
    st->audio_next = 1;
    return 0;
}

}  // namespace

// clang-format off
Demuxer sector_video_demuxer = {
    "c93", "Interplay C93", sizeof(SectorVideoDemuxerState), sector_video_demuxer_probe, sector_video_demuxer_open,
    sector_video_demuxer_next_packet, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
};
// clang-format on
