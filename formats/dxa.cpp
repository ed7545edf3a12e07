// DXA movies: a DEXA header, optionally a whole RIFF WAVE file with the
// sound, then per frame a CMAP palette, a NULL (repeat) or a FRAM chunk.
// Sound and pictures are delivered in turn, sound first.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/riff.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

// Splits a DXA movie into picture and sound packets that come in turn. Opening reads the header,
// walks the embedded WAVE file to find its samples, and leaves two file positions in the state:
// one in the sound, one at the first picture chunk. A packet request seeks to the position whose
// turn it is, reads there and stores how far it got, so both kinds share one byte stream without
// disturbing each other. video_next holds the turn; once the sound is used up, pictures follow one
// another.
constexpr int DXA_HEADER_SIZE = 15;
constexpr int DXA_PALETTE_CHUNK = 4 + 768;
// The tag (4), one byte passed on uninterpreted, and the big-endian payload size (4).
constexpr int DXA_FRAME_HEAD = 9;
constexpr uint32_t DXA_MAX_FRAME = 0xFFFFFF;

// Both positions are absolute file offsets, and each moves on only after a successful read of its
// own kind.
struct DxaDemuxerState {
    uint16_t frames_left;
    uint16_t frame_count;
    int32_t has_sound;
    int32_t audio_chunk_bytes;
    int64_t audio_bytes_left;
    int64_t audio_position;
    int64_t video_position;
    int32_t video_next;
};

int dxa_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    return std::memcmp(probe->data, "DEXA", 4) == 0 ? 100 : 0;
}

// The embedded WAVE file: its format, then the position and size of its samples.
int dxa_read_sound(Container *c, DxaDemuxerState *st, int frames) {
    ByteStream *s = &c->byte_stream;
    uint8_t size_field[4];
    const int64_t position = bytestream_tell(s);
    if (bytestream_read_bytes(s, size_field, 4) != 4) return container_log_cut_short(c, "DXA sound header", position);
    const int64_t end = bytestream_tell(s) + load_be32(size_field);
    st->has_sound = 1;
    // Passes the RIFF tag, the RIFF size, the WAVE tag and the fmt tag, four bytes each, to stand
    // on the fmt chunk's size.
    bytestream_skip(s, 16);
    const uint32_t format_size = bytestream_read_u32le(s);
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return -1;
    int r = riff_read_wave_header(s, as->codec_session, format_size);
    if (r < 0) return r;
    if (as->codec_session->sample_rate <= 0) return ResultCode::Invalid;
    container_stream_set_time_unit(as, 33, 1, as->codec_session->sample_rate);
    uint32_t data_size = 0;
    for (;;) {
        uint8_t h[8];
        // If no data chunk turns up before end, data_size stays 0, the chunk size below becomes 0
        // and the packet reader goes straight to the pictures.
        if (bytestream_tell(s) >= end || bytestream_read_bytes(s, h, 8) != 8) break;
        if (std::memcmp(h, "data", 4) == 0) {
            data_size = load_le32(h + 4);
            break;
        }
        bytestream_skip(s, load_le32(h + 4));
    }
    // Spreads the sound over the pictures, rounding up twice so that it runs out no later than
    // they do. With 100000 bytes, 30 frames and blocks of 4: 3334, then 3336 bytes per turn. The
    // caller has already refused frames == 0, which would divide by zero here.
    int64_t chunk = (int64_t{data_size} + frames - 1) / frames;
    const int align = as->codec_session->block_align;
    if (align > 0) chunk = (chunk + align - 1) / align * align;
    if (chunk > 0x7FFFFFFF) return ResultCode::Invalid;
    st->audio_chunk_bytes = int32_t(chunk);
    st->audio_bytes_left = data_size;
    st->audio_position = bytestream_tell(s);
    // The pictures start right after the WAVE file, wherever its samples lie, and the caller takes
    // video_position from here.
    if (bytestream_seek(s, end, SEEK_SET) < 0) return ResultCode::Io;
    return 0;
}

int dxa_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<DxaDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[DXA_HEADER_SIZE];
    if (bytestream_read_bytes(s, h, DXA_HEADER_SIZE) != DXA_HEADER_SIZE) {
        container_log_cut_short(c, "DXA header", 0);
        return -1;
    }
    if (std::memcmp(h, "DEXA", 4) != 0) return -1;
    const int flags = h[4];
    const int frames = load_be16(h + 5);
    const int32_t rate_word = int32_t(load_be32(h + 7));
    const int width = load_be16(h + 11);
    int height = load_be16(h + 13);
    if (frames == 0) {
        log_message(c, LogLevel::Error, "DXA file without frames\n");
        return -1;
    }
    // Frame duration as a fraction of a second.
    int64_t num = 1, den = 10;
    // A positive word counts milliseconds (100 gives 100/1000 s), a negative one hundredths of a
    // millisecond (-6667 gives 6667/100000 s), and zero keeps the default of 1/10 s.
    if (rate_word > 0) {
        num = rate_word;
        den = 1000;
    } else if (rate_word < 0) {
        // Widened before negating, because the smallest 32-bit value has no positive counterpart
        // in 32 bits.
        num = -int64_t{rate_word};
        den = 100000;
    }
    // The picture stream must be added before the sound stream: the packet readers use the fixed
    // numbers 0 and 1.
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return -1;
    uint8_t word[4];
    if (bytestream_read_bytes(s, word, 4) == 4 && std::memcmp(word, "WAVE", 4) == 0) {
        const int r = dxa_read_sound(c, st, frames);
        if (r < 0) return r;
    } else {
        // These four bytes were the first picture chunk's tag, so they are handed back for the
        // frame loop.
        bytestream_seek(s, -4, SEEK_CUR);
    }
    // Either bit halves the stored height, 480 to 240. The size check comes afterwards, so a
    // height of 1 that is halved to 0 is refused too.
    if (flags & 0xC0) height /= 2;
    if (width == 0 || height == 0) {
        log_message(c, LogLevel::Error, "DXA file without a picture size\n");
        return ResultCode::Invalid;
    }
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::DxaVideo;
    v->width = width;
    v->height = height;
    int n = 0, d = 0;
    // One tick is one frame: 100/1000 becomes 1/10, and 30 such frames give a duration of 3000000
    // microseconds.
    ratio_reduce(&n, &d, num, den, INT32_MAX);
    container_stream_set_time_unit(vs, 33, n, d);
    st->frames_left = uint16_t(frames);
    st->frame_count = uint16_t(frames);
    st->video_next = !st->has_sound;
    st->video_position = bytestream_tell(s);
    c->start_us = 0;
    c->duration_us = rescale(int64_t{frames} * n, 1000000, d);
    log_message(c, LogLevel::Debug, "DXA file of %d frames\n", frames);
    return 0;
}

// Delivers the next slice of sound; the last one is whatever remains, possibly less than
// audio_chunk_bytes.
int dxa_read_audio(Container *c, DxaDemuxerState *st, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    // Passed on before anything can fail, so after an error the next call tries a picture instead
    // of the same sound again.
    st->video_next = 1;
    if (bytestream_seek(s, st->audio_position, SEEK_SET) < 0) return ResultCode::Io;
    const int size = int(st->audio_bytes_left < st->audio_chunk_bytes ? st->audio_bytes_left : st->audio_chunk_bytes);
    const int r = container_read_packet(c, packet, size, "sound packet");
    if (r < 0) return r;
    packet->stream_number = 1;
    st->audio_bytes_left -= size;
    st->audio_position = bytestream_tell(s);
    return 0;
}

// Returns one packet per call. A picture packet holds its chunk with the tag still in front,
// preceded by the palette chunk if one came before it: a 1000-byte FRAM payload after a CMAP makes
// 772 + 9 + 1000 = 1781 bytes.
int dxa_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<DxaDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (!st->video_next && st->has_sound && st->audio_bytes_left > 0 && st->audio_chunk_bytes > 0)
        return dxa_read_audio(c, st, packet);
    if (bytestream_seek(s, st->video_position, SEEK_SET) < 0) return ResultCode::Io;
    uint8_t prefix[DXA_PALETTE_CHUNK];
    int prefix_size = 0;
    while (!bytestream_is_at_end(s) && st->frames_left > 0) {
        uint8_t t[4];
        const int64_t chunk_position = bytestream_tell(s);
        if (bytestream_read_bytes(s, t, 4) != 4) break;
        if (std::memcmp(t, "CMAP", 4) == 0) {
            std::memcpy(prefix, t, 4);
            if (bytestream_read_bytes(s, prefix + 4, 768) != 768)
                return container_note_cut_short(c, "palette", chunk_position);
            // The palette waits for the next picture in this same call; a second CMAP before that
            // picture replaces the first.
            prefix_size = DXA_PALETTE_CHUNK;
            continue;
        }
        int r;
        if (std::memcmp(t, "NULL", 4) == 0) {
            // A repeat has no payload, so the packet starts empty and the tag becomes its whole
            // content.
            r = packet_alloc_payload(packet, 0);
            if (r < 0) return ResultCode::NoMemory;
            r = packet_prepend(packet, t, 4);
        } else if (std::memcmp(t, "FRAM", 4) == 0) {
            uint8_t head[DXA_FRAME_HEAD];
            std::memcpy(head, t, 4);
            if (bytestream_read_bytes(s, head + 4, 5) != 5) return container_note_cut_short(c, "frame", chunk_position);
            const uint32_t size = load_be32(head + 5);
            // Checked before the size is used for reading, which also keeps the conversion to int
            // in range.
            if (size > DXA_MAX_FRAME) {
                log_message(c, LogLevel::Error, "DXA frame of %u bytes\n", size);
                return -1;
            }
            r = packet_read_exact(s, packet, int(size));
            if (r == ResultCode::Io) return container_note_cut_short(c, "frame", chunk_position);
            if (r < 0) return r;
            r = packet_prepend(packet, head, DXA_FRAME_HEAD);
        } else {
            log_message(c, LogLevel::Error, "DXA chunk %c%c%c%c is not known\n", t[0], t[1], t[2], t[3]);
            return -1;
        }
        if (r < 0) return ResultCode::NoMemory;
        if (prefix_size && packet_prepend(packet, prefix, prefix_size) < 0) return ResultCode::NoMemory;
        packet->stream_number = 0;
        // State changes only once the packet is complete; after a failure video_position still
        // points before any palette that belongs to the picture.
        st->frames_left--;
        st->video_position = bytestream_tell(s);
        st->video_next = 0;
        return 0;
    }
    // The header counts the frames: fewer is a file cut at a chunk's end,
    // or inside a chunk's tag.
    if (st->frames_left > 0 && !bytestream_get_error(s))
        container_note_damage(c, "truncated: the file ends after frame %d of the %d its header announces",
                              st->frame_count - st->frames_left, st->frame_count);
    // Also the normal end, when frames_left has reached 0.
    return ResultCode::Io;
}

}  // namespace

// clang-format off
Demuxer dxa_demuxer = {
    "dxa", "DXA movie", sizeof(DxaDemuxerState), dxa_demuxer_probe, dxa_demuxer_open, dxa_demuxer_next_packet,
    nullptr, nullptr, nullptr, 0, "dxa", 0, nullptr, nullptr, nullptr,
};
// clang-format on
