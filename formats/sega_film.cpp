// Sega FILM (Saturn CPK): big-endian header, an FDSC description and an STAB
// table giving every sample's place, size and time. Stereo PCM is stored as
// a left half and a right half and interleaved here.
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

// Opening turns the STAB table into an array of samples with absolute file positions and times,
// and reading walks that array, one sample per packet. The description has to be read first,
// because it adds the streams and settles the sound format that the table needs for stream indices
// and sound times. An index of -1 marks sound or pictures without a stream. The per-file state
// owns the sample array and a scratch buffer for stereo sound, and closing frees both.
constexpr uint32_t FILM_AUDIO_SAMPLE = 0xFFFFFFFF;
constexpr uint32_t FILM_MAX_SAMPLES = 107374181;
constexpr int FILM_ENTRY_SIZE = 16;

struct FilmSample {
    int32_t stream_index;
    int64_t position;
    int32_t size;
    int64_t pts;
    int32_t key_frame;
};

struct FilmDemuxerState {
    int32_t video_stream_index;
    int32_t audio_stream_index;
    int32_t audio_codec;
    int32_t audio_sample_rate;
    int32_t audio_bits;
    int32_t audio_channels;
    int32_t video_codec;
    uint32_t sample_count;
    FilmSample *samples;
    uint32_t current_sample;
    uint32_t base_clock;
    uint32_t version;
    uint8_t *stereo_buffer;
    int32_t stereo_buffer_size;
};

int film_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    return std::memcmp(probe->data, "FILM", 4) == 0 ? 100 : 0;
}

// Version 0 files carry a 20-byte block, so only d[0] to d[19] are filled then. The picture codec,
// height and width lie within those bytes in both forms.
int film_read_description(Container *c, FilmDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    uint8_t d[32];
    const int size = st->version ? 32 : 20;
    if (bytestream_read_bytes(s, d, size) != size) return ResultCode::Io;
    if (std::memcmp(d, "FDSC", 4) != 0) return ResultCode::Invalid;
    if (st->version) {
        st->audio_channels = d[21];
        st->audio_bits = d[22];
        st->audio_sample_rate = load_be16(d + 24);
    } else {
        // The short form has no sound fields, so these fixed values are used; they pass the checks
        // below and give a sound stream.
        st->audio_channels = 1;
        st->audio_bits = 8;
        st->audio_sample_rate = 22050;
    }
    // A width other than 8 or 16 bits leaves the codec at 0, and then no sound stream is added.
    st->audio_codec = st->audio_bits == 8 ? CodecIdentifier::Pcm8Signed
                      : st->audio_bits == 16 ? CodecIdentifier::Pcm16Be
                                             : 0;
    // Without a rate or channels the sound could not be timed.
    if (st->audio_codec && (st->audio_sample_rate == 0 || st->audio_channels == 0 || st->audio_channels > 2))
        st->audio_codec = 0;
    // Set before any stream is added, so a part that gets none keeps -1 and
    // film_demuxer_next_packet can recognise its samples.
    st->video_stream_index = st->audio_stream_index = -1;
    if (std::memcmp(d + 8, "cvid", 4) == 0) {
        st->video_codec = CodecIdentifier::Cinepak;
        ContainerStream *vs = container_add_stream(c, 0);
        if (!vs) return ResultCode::NoMemory;
        st->video_stream_index = vs->index;
        CodecSession *v = vs->codec_session;
        v->media_type = MediaType::Video;
        v->codec_id = CodecIdentifier::Cinepak;
        v->height = int(load_be32(d + 12) & 0xFFFF);
        v->width = int(load_be32(d + 16) & 0xFFFF);
    }
    if (st->audio_codec) {
        ContainerStream *as = container_add_stream(c, 0);
        if (!as) return ResultCode::NoMemory;
        st->audio_stream_index = as->index;
        CodecSession *a = as->codec_session;
        a->media_type = MediaType::Audio;
        a->codec_tag = 1;
        a->codec_id = st->audio_codec;
        a->channels = st->audio_channels;
        a->bits_per_sample = st->audio_bits;
        a->sample_rate = st->audio_sample_rate;
        a->bit_rate = st->audio_sample_rate * st->audio_channels * st->audio_bits;
        a->block_align = st->audio_bits * st->audio_channels / 8;
    }
    return 0;
}

// Reads on from where film_read_description stopped, so it must be called right after it. A
// failure can leave a partly filled array in st->samples, which film_demuxer_open frees through
// close.
int film_read_table(Container *c, FilmDemuxerState *st, uint32_t header_size) {
    ByteStream *s = &c->byte_stream;
    uint8_t h[16];
    if (bytestream_read_bytes(s, h, 16) != 16) return ResultCode::Io;
    if (std::memcmp(h, "STAB", 4) != 0) return ResultCode::Invalid;
    st->base_clock = load_be32(h + 8);
    const uint32_t count = load_be32(h + 12);
    if (count > FILM_MAX_SAMPLES) {
        log_message(c, LogLevel::Error, "FILM sample count %u is too large\n", count);
        return -1;
    }
    // The clock is handed on as an int and as a divisor, so 0 and anything above INT32_MAX are
    // refused first.
    if (st->base_clock == 0 || st->base_clock > 0x7FFFFFFF) {
        log_message(c, LogLevel::Error, "FILM file without a clock\n");
        return ResultCode::Invalid;
    }
    for (uint32_t i = 0; i < c->stream_count; i++)
        container_stream_set_time_unit(c->streams[i], 33, 1, int(st->base_clock));
    int64_t audio_frames = 0;
    size_t room = 0;
    const int frame_bytes = st->audio_bits * st->audio_channels / 8;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t e[FILM_ENTRY_SIZE];
        if (bytestream_read_bytes(s, e, FILM_ENTRY_SIZE) != FILM_ENTRY_SIZE) return ResultCode::Io;
        // Grown as entries arrive: the stated count alone proves nothing.
        if (i == room) {
            // Room doubles from 16, so the 17th entry asks for 32. st->samples must still be null
            // when the first 16 are asked for.
            room = room ? room * 2 : 16;
            auto *grown = static_cast<FilmSample *>(memory_realloc(st->samples, room * sizeof(FilmSample)));
            if (!grown) return ResultCode::NoMemory;
            st->samples = grown;
        }
        FilmSample &sample = st->samples[i];
        sample.position = int64_t{header_size} + load_be32(e);
        const uint32_t size = load_be32(e + 4);
        if (size > 0x7FFFFFFF) return ResultCode::Invalid;
        sample.size = int32_t(size);
        const uint32_t info1 = load_be32(e + 8);
        // Tested before the bits are split: the marker has its top bit set too and would otherwise
        // pass for a picture at time 0x7FFFFFFF.
        if (info1 == FILM_AUDIO_SAMPLE) {
            sample.stream_index = st->audio_stream_index;
            // Sound the header gave no usable format for has no stream and no clock.
            const bool timed = frame_bytes && st->audio_sample_rate > 0;
            // Sound time comes from the frames counted so far, not from the entry: with a clock of
            // 600 and 22050 Hz, a sample after 11025 frames gets pts 300. Dividing the running
            // total each time keeps rounding errors from adding up.
            sample.pts = timed ? audio_frames * st->base_clock / st->audio_sample_rate : 0;
            if (timed) audio_frames += sample.size / frame_bytes;
            sample.key_frame = 1;
        } else {
            sample.stream_index = st->video_stream_index;
            // The low 31 bits are the time and a set top bit means no key frame: 0x8000001E gives
            // pts 30 and key_frame 0.
            sample.pts = info1 & 0x7FFFFFFF;
            sample.key_frame = !(info1 & 0x80000000u);
        }
        st->sample_count = i + 1;
    }
    st->current_sample = 0;
    return 0;
}

// Also serves a failed open. Clearing the pointers keeps a second call from freeing the same
// blocks again.
int film_demuxer_close(Container *c) {
    auto *st = static_cast<FilmDemuxerState *>(c->format_state);
    memory_free(st->samples);
    memory_free(st->stereo_buffer);
    st->samples = nullptr;
    st->stereo_buffer = nullptr;
    return 0;
}

int film_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<FilmDemuxerState *>(c->format_state);
    uint8_t h[16];
    if (bytestream_read_bytes(&c->byte_stream, h, 16) != 16) return ResultCode::Io;
    st->version = load_be32(h + 8);
    // st->version has to be set by now, as it decides how long the description is.
    int r = film_read_description(c, st);
    if (r == 0) r = film_read_table(c, st, load_be32(h + 4));
    if (r < 0) film_demuxer_close(c);  // a failed open is not closed
    return r;
}

// The sample holds all left samples, then all right ones.
void film_interleave(const uint8_t *in, uint8_t *out, int size, int bytes_per_sample) {
    // With 16-bit samples, the 8 bytes L0 L1 R0 R1 become L0 R0 L1 R1. The two buffers must not
    // overlap, or writes would destroy samples still to be read. Bytes beyond the last whole pair
    // are not written.
    const int half = size / 2;
    const uint8_t *left = in, *right = in + half;
    for (int i = 0; i + bytes_per_sample <= half; i += bytes_per_sample) {
        std::memcpy(out, left + i, size_t(bytes_per_sample));
        std::memcpy(out + bytes_per_sample, right + i, size_t(bytes_per_sample));
        out += 2 * bytes_per_sample;
    }
}

// current_sample moves on only after full success, so the call after a failed one tries the same
// sample again.
int film_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<FilmDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // Samples of streams the file has no description for are passed over.
    while (st->current_sample < st->sample_count && st->samples[st->current_sample].stream_index < 0)
        st->current_sample++;
    if (st->current_sample >= st->sample_count) return ResultCode::Io;
    const FilmSample &sample = st->samples[st->current_sample];
    if (bytestream_seek(s, sample.position, SEEK_SET) < 0) return ResultCode::Io;
    const int r = packet_read_exact(s, packet, sample.size);
    if (r < 0) return r;
    packet->byte_position = sample.position;
    // The index is not negative here, so a file without a sound stream cannot match on -1. A sound
    // stream also implies 8 or 16 bits, which makes the step given to film_interleave 1 or 2 and
    // never 0.
    const bool stereo_audio = sample.stream_index == st->audio_stream_index && st->audio_channels == 2;
    if (stereo_audio && sample.size > 0) {
        if (st->stereo_buffer_size < sample.size) {
            auto *grown = static_cast<uint8_t *>(memory_realloc(st->stereo_buffer, size_t(sample.size)));
            if (!grown) {
                packet_release(packet);
                return ResultCode::NoMemory;
            }
            st->stereo_buffer = grown;
            st->stereo_buffer_size = sample.size;
        }
        std::memcpy(st->stereo_buffer, packet->payload, size_t(sample.size));
        film_interleave(st->stereo_buffer, packet->payload, sample.size, st->audio_bits / 8);
    }
    packet->stream_number = sample.stream_index;
    packet->pts = sample.pts;
    if (sample.key_frame) packet->flags |= PacketFlag::Key;
    st->current_sample++;
    return 0;
}

}  // namespace

// clang-format off
Demuxer film_demuxer = {
    "film_cpk", "Sega FILM / CPK", sizeof(FilmDemuxerState), film_demuxer_probe, film_demuxer_open,
    film_demuxer_next_packet, film_demuxer_close, nullptr, nullptr, 0, "cpk", 0, nullptr, nullptr, nullptr,
};
// clang-format on
