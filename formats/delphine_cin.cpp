// Delphine Software CIN movies: a header with magic 0x55AA0000, then frames
// of a palette, video and sound behind the marker 0xAA55AA55.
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

// Splits each CIN frame into a video packet and, if the frame has sound, a sound packet. Opening
// checks the 20-byte header and adds both streams. cin_demuxer_next_packet then reads a 16-byte
// frame header and the palette with the video data, and stores the size of the sound in
// pending_audio. The next call sees that size first and reads the sound, so the input must not be
// moved between the two calls.
constexpr uint32_t CIN_MAGIC = 0x55AA0000;
constexpr uint32_t CIN_FRAME_MARKER = 0xAA55AA55;
constexpr int CIN_HEADER = 18;
constexpr int CIN_FRAME_HEAD = 16;
constexpr int CIN_RATE = 22050;

struct CinDemuxerState {
    int32_t audio_stream_index;
    int32_t video_stream_index;
    uint32_t video_frame_size;
    int32_t width, height;
    int32_t audio_rate, audio_bits, audio_stereo, audio_frame_size;
    int64_t audio_pts;
    int64_t video_pts;
    int32_t frame_video_type, frame_audio_type, palette_colours;
    uint32_t frame_video_size, frame_audio_size;
    uint32_t pending_audio;
};

int cin_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < CIN_HEADER) return 0;
    const uint8_t *p = probe->data;
    return load_le32(p) == CIN_MAGIC && load_le32(p + 12) == CIN_RATE && p[16] == 16 && p[17] == 0 ? 100 : 0;
}

int cin_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<CinDemuxerState *>(c->format_state);
    uint8_t h[CIN_HEADER + 2];
    // Two bytes more than CIN_HEADER, which covers just what the probe looks at; the sound frame
    // size sits in bytes 18 and 19.
    if (bytestream_read_bytes(&c->byte_stream, h, sizeof h) != int(sizeof h)) return container_log_cut_short(c, "CIN header", 0);
    if (load_le32(h) != CIN_MAGIC) return ResultCode::Invalid;
    st->video_frame_size = load_le32(h + 4);
    st->width = load_le16(h + 8);
    st->height = load_le16(h + 10);
    st->audio_rate = int32_t(load_le32(h + 12));
    st->audio_bits = h[16];
    st->audio_stereo = h[17];
    st->audio_frame_size = load_le16(h + 18);
    if (st->audio_rate != CIN_RATE || st->audio_bits != 16 || st->audio_stereo != 0) return ResultCode::Invalid;
    // audio_frame_size divides the sound time in cin_demuxer_next_packet, so it must not be 0.
    if (st->audio_frame_size == 0 || st->width == 0 || st->height == 0) {
        log_message(c, LogLevel::Error, "CIN header without a picture size or sound frame size\n");
        return ResultCode::Invalid;
    }
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 32, 1, 12);
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::DelphineCinVideo;
    v->width = st->width;
    v->height = st->height;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 32, 1, CIN_RATE);
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::DelphineCinAudio;
    a->channels = 1;
    a->sample_rate = CIN_RATE;
    a->bits_per_sample = 16;
    a->bit_rate = 352800;
    a->block_align = 16;
    return 0;
}

int cin_read_exact(Container *c, Packet *packet, uint32_t size, const char *what) {
    // A larger size would not fit the int it is cast to below.
    if (size > 0x7FFFFFFF) return ResultCode::Invalid;
    const int r = container_read_packet(c, packet, int(size), what);
    if (r < 0) return r;
    return 0;
}

int cin_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<CinDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (st->pending_audio) {
        const uint32_t size = st->pending_audio;
        // Cleared before the read, so a failed sound read is not tried again by the next call.
        st->pending_audio = 0;
        const int r = cin_read_exact(c, packet, size, "sound packet");
        if (r < 0) return r;
        packet->stream_number = st->audio_stream_index;
        packet->pts = st->audio_pts;
        // The packet has its start time by now, and the clock moves on by whole ticks: 1000 bytes
        // with a frame size of 3 give 2000 / 3 = 666.
        st->audio_pts += int64_t{size} * 2 / st->audio_frame_size;
        return 0;
    }
    uint8_t h[CIN_FRAME_HEAD];
    const int64_t position = bytestream_tell(s);
    // Nothing at all behind the last frame is the clean end.
    const int got = container_read_head(c, h, CIN_FRAME_HEAD, "frame header");
    if (got < 0) return got;
    if (load_le32(h + 12) != CIN_FRAME_MARKER) {
        container_note_damage(c, "damaged: the frame header at byte %lld has the marker 0x%08X, not 0x%08X",
                              static_cast<long long>(position), load_le32(h + 12), CIN_FRAME_MARKER);
        return ResultCode::Invalid;
    }
    st->frame_video_type = h[0];
    st->frame_audio_type = h[1];
    // The sign picks the palette form. The bytes 00 FF read as -256: 256 colours of 4 bytes, 1024
    // bytes in all; 00 01 means 256 colours of 3 bytes, 768.
    int colours = int16_t(load_le16(h + 2));
    int palette_type = 0, entry_bytes = 3;
    if (colours < 0) {
        colours = -colours;
        palette_type = 1;
        entry_bytes = 4;
    }
    st->palette_colours = colours;
    st->frame_video_size = load_le32(h + 4);
    st->frame_audio_size = load_le32(h + 8);
    // Summed in 64 bits, as the 32-bit video size alone may be near 4 GiB; the limit leaves 4
    // bytes for the front added below, so the payload size still fits an int.
    const uint64_t body = uint64_t(colours) * entry_bytes + st->frame_video_size;
    if (body > 0x7FFFFFFF - 4) return ResultCode::Invalid;
    int r = cin_read_exact(c, packet, uint32_t(body), "frame");
    if (r < 0) return r;
    // Passes on what the frame header said, since the header itself is not in the packet: 256
    // colours in the 4-byte form give 1, 0, 1 and then the video type.
    const uint8_t front[4] = {uint8_t(palette_type), uint8_t(colours), uint8_t(colours >> 8), uint8_t(st->frame_video_type)};
    r = packet_prepend(packet, front, 4);
    if (r < 0) return r;
    packet->stream_number = st->video_stream_index;
    packet->pts = st->video_pts++;
    // Set last, so a frame that failed above leaves no sound behind for the next call.
    st->pending_audio = st->frame_audio_size;
    return 0;
}

}  // namespace

// clang-format off
Demuxer delphine_cin_demuxer = {
    "cine", "Delphine Software CIN", sizeof(CinDemuxerState), cin_demuxer_probe, cin_demuxer_open,
    cin_demuxer_next_packet, nullptr, nullptr, nullptr, 0, "cin", 0, nullptr, nullptr, nullptr,
};
// clang-format on
