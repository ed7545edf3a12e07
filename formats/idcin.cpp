// id Software cinematics (Quake II): no magic, a 20-byte header of plausible
// values and 64 KiB of Huffman tables, then per frame an optional palette, a
// video chunk and, with sound, an audio chunk of 1/14 s.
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
#include "util/memory.h"

namespace {

// Demuxes id CIN files. The header sets up a video stream and, when its sample rate is not zero, a
// PCM audio stream; the Huffman tables go to the video session as extra data. Later calls
// alternate between a picture and a sound chunk through next_is_video, both stamped from one
// clock, so packets leave in file order. The palette in the demuxer state is shared with the video
// session by pointer and is refilled before the picture it belongs to. Open must succeed first,
// since it sets the stream indexes, chunk sizes and clock that the packet calls use.
constexpr int IDCIN_HEADER = 20;
constexpr int IDCIN_TABLES = 65536;
constexpr int IDCIN_FRAME_STEP = 6428;  // 1/14 s at 90 kHz, truncated
constexpr int IDCIN_CLOCK = 90000;

struct IdCinDemuxerState {
    int32_t video_stream_index;
    int32_t audio_stream_index;
    // The two byte counts that sound chunks alternate between; they differ when the rate is not a
    // multiple of 14. current_audio_chunk picks the first at 0 and the second at 1.
    int32_t audio_chunk_size1;
    int32_t audio_chunk_size2;
    int32_t current_audio_chunk;
    int32_t next_is_video;
    int32_t audio_present;
    // Time of the current frame in 1/90000 s, moved on once its last packet has been read.
    int64_t pts;
    PaletteUpdate palette;
};

// All five header fields must be plausible, and even then the score stays at 50 because there is
// no magic to confirm it. The fields are unsigned, so a negative number in the file reads as a
// huge one and fails the limits.
int icin_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < IDCIN_HEADER) return 0;
    const uint8_t *p = probe->data;
    const uint32_t width = load_le32(p), height = load_le32(p + 4), rate = load_le32(p + 8);
    const uint32_t bytes = load_le32(p + 12), channels = load_le32(p + 16);
    if (width < 1 || width > 1024 || height < 1 || height > 1024) return 0;
    if (rate != 0 && (rate < 8000 || rate > 48000)) return 0;
    return bytes <= 2 && channels <= 2 ? 50 : 0;
}

int icin_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<IdCinDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[IDCIN_HEADER];
    if (bytestream_read_bytes(s, h, IDCIN_HEADER) != IDCIN_HEADER) return container_log_cut_short(c, "id CIN header", 0);
    const uint32_t width = load_le32(h), height = load_le32(h + 4), rate = load_le32(h + 8);
    const uint32_t bytes = load_le32(h + 12), channels = load_le32(h + 16);
    if (width == 0 || height == 0 || width > 4096 || height > 4096) return ResultCode::Invalid;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 33, 1, IDCIN_CLOCK);
    vs->base_frame_rate = Ratio{14, 1};
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::IdCinVideo;
    v->width = int(width);
    v->height = int(height);
    // The room behind the tables stays zero and is not counted in extra_data_size, which is set
    // once the tables have been read in full.
    v->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(IDCIN_TABLES + PACKET_PADDING_SIZE));
    if (!v->extra_data) return ResultCode::NoMemory;
    if (bytestream_read_bytes(s, v->extra_data, IDCIN_TABLES) != IDCIN_TABLES)
        return container_log_cut_short(c, "id CIN Huffman tables", IDCIN_HEADER);
    v->extra_data_size = IDCIN_TABLES;
    // The session points into the demuxer state, so a palette read later shows up there without a
    // copy; the state has to outlive that use.
    v->palette_control = &st->palette;
    st->audio_present = rate != 0;
    if (st->audio_present) {
        // Sound the decoders cannot take would divide by zero below.
        if (bytes < 1 || bytes > 2 || channels < 1 || channels > 2 || rate > 48000) {
            log_message(c, LogLevel::Error, "id CIN sound of %u bytes per sample, %u channels\n", bytes, channels);
            return ResultCode::Invalid;
        }
        ContainerStream *as = container_add_stream(c, 0);
        if (!as) return ResultCode::NoMemory;
        container_stream_set_time_unit(as, 33, 1, IDCIN_CLOCK);
        st->audio_stream_index = as->index;
        CodecSession *a = as->codec_session;
        a->media_type = MediaType::Audio;
        a->codec_tag = 1;
        a->sample_rate = int(rate);
        a->bits_per_sample = int(bytes * 8);
        a->channels = int(channels);
        a->block_align = int(bytes * channels);
        a->bit_rate = int(rate * bytes * 8 * channels);
        a->codec_id = bytes == 1 ? CodecIdentifier::Pcm8Unsigned : CodecIdentifier::Pcm16Le;
        // At 11025 Hz, 8-bit mono, n is 787 with a remainder of 7, so chunks of 787 and 788 bytes
        // alternate and average 787.5. At 22050 Hz n is exactly 1575 and both sizes are equal.
        const int n = int(rate / 14);
        st->audio_chunk_size1 = int(bytes * channels) * n;
        st->audio_chunk_size2 = rate % 14 ? int(bytes * channels) * (n + 1) : st->audio_chunk_size1;
        st->current_audio_chunk = 0;
    }
    st->next_is_video = 1;
    st->pts = 0;
    return 0;
}

int icin_read_palette(Container *c, IdCinDemuxerState *st) {
    uint8_t p[768];
    const int64_t position = bytestream_tell(&c->byte_stream);
    if (bytestream_read_bytes(&c->byte_stream, p, 768) != 768) return container_note_cut_short(c, "palette", position);
    // Palettes of 6-bit VGA components are scaled up; 8-bit ones are used as they are.
    int shift = 2;
    // One component above 63 marks the whole palette as 8-bit.
    for (uint8_t v : p)
        if (v > 63) shift = 0;
    // Packs each triple into bits 16, 8 and 0 upwards. With shift 2 the triple 63, 0, 1 becomes
    // 0xFC0004.
    for (int i = 0; i < 256; i++)
        st->palette.palette[i] = uint32_t(p[3 * i]) << (16 + shift) | uint32_t(p[3 * i + 1]) << (8 + shift) |
                                 uint32_t(p[3 * i + 2]) << shift;
    st->palette.palette_changed = 1;
    return 0;
}

// Sizes may come straight from the file as 32-bit values, so those that do not fit an int are
// refused before the cast. A successful byte count is folded to 0.
int icin_read_exact(Container *c, Packet *packet, uint32_t size, const char *what) {
    if (size > 0x7FFFFFFF) return ResultCode::Invalid;
    const int r = container_read_packet(c, packet, int(size), what);
    if (r < 0) return r;
    return 0;
}

int icin_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<IdCinDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    if (st->next_is_video) {
        const int64_t position = bytestream_tell(s);
        uint8_t word[4];
        // Nothing at all behind the last frame is the clean end.
        int r = container_read_head(c, word, 4, "frame");
        if (r < 0) return r;
        const uint32_t command = load_le32(word);
        // Command 2 ends the stream with the same result as the physical end of the file.
        if (command == 2) return ResultCode::Io;
        // Command 1 puts 768 palette bytes between the command and the size; other values go
        // straight on to the size.
        if (command == 1) {
            r = icin_read_palette(c, st);
            if (r < 0) return r;
        }
        if (bytestream_read_bytes(s, word, 4) != 4) return container_note_cut_short(c, "frame", position);
        const uint32_t size = load_le32(word);
        if (size < 4) {  // the size counts the 4 bytes after it
            container_note_damage(c, "damaged: the frame at byte %lld states a size of %u bytes, less than 4",
                                  static_cast<long long>(position), size);
            return ResultCode::Invalid;
        }
        // A stated size of 100 leaves 96 bytes of picture once these 4 are skipped. The check
        // above keeps the unsigned subtraction from wrapping.
        bytestream_skip(s, 4);
        r = icin_read_exact(c, packet, size - 4, "picture");
        if (r < 0) return r;
        packet->stream_number = st->video_stream_index;
        packet->pts = st->pts;
    } else {
        const int size = st->current_audio_chunk ? st->audio_chunk_size2 : st->audio_chunk_size1;
        const int r = icin_read_exact(c, packet, uint32_t(size), "sound packet");
        if (r < 0) return r;
        packet->stream_number = st->audio_stream_index;
        packet->pts = st->pts;
        // The clock moves after the sound chunk, so a picture and its sound carry the same pts.
        st->current_audio_chunk ^= 1;
        st->pts += IDCIN_FRAME_STEP;
    }
    // Without sound next_is_video stays 1, so the audio branch is not entered.
    if (st->audio_present)
        st->next_is_video ^= 1;
    else if (st->next_is_video)
        st->pts += IDCIN_FRAME_STEP;  // without sound the pictures keep the clock
    return 0;
}

int icin_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer idcin_demuxer = {
    "idcin", "id Cinematic", sizeof(IdCinDemuxerState), icin_demuxer_probe, icin_demuxer_open,
    icin_demuxer_next_packet, icin_demuxer_close, nullptr, nullptr, 0, "cin", 0, nullptr, nullptr, nullptr,
};
// clang-format on
