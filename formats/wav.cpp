// WAV reading and writing.
#include "formats/wav.h"

#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/riff.h"
#include "formats/raw_formats.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

using Id = CodecIdentifier;

constexpr uint32_t TAG_RIFF = codec_tag_make('R', 'I', 'F', 'F');
constexpr uint32_t TAG_WAVE = codec_tag_make('W', 'A', 'V', 'E');
constexpr uint32_t TAG_FMT = codec_tag_make('f', 'm', 't', ' ');
constexpr uint32_t TAG_DATA = codec_tag_make('d', 'a', 't', 'a');

WavState *state_of(Container *c) { return static_cast<WavState *>(c->format_state); }

// Walks chunk headers until one tagged wanted; its size is returned in *size
// and the stream stands at its data. pad says whether the previous chunk
// ended on an odd size: its pad byte (zero; chunk tags never start with one)
// is passed over when present, so a writer that left it out is read too.
// false at the end of the input.
bool find_chunk(ByteStream *s, uint32_t wanted, uint32_t *size, bool pad) {
    for (;;) {
        if (bytestream_is_at_end(s)) return false;
        int first = bytestream_read_u8_or_eof(s);
        if (first < 0) return false;
        if (pad && first == 0) {
            first = bytestream_read_u8_or_eof(s);
            if (first < 0) return false;
        }
        uint32_t tag = uint32_t(first) | bytestream_read_u24le(s) << 8;
        uint32_t length = bytestream_read_u32le(s);
        if (bytestream_is_at_end(s)) return false;
        if (tag == wanted) {
            *size = length;
            return true;
        }
        if (length > 0 && bytestream_skip(s, length) < 0) return false;
        pad = (length & 1) != 0;
    }
}

// End of a "data" chunk of the given size starting at start.
int64_t data_chunk_end(int64_t start, uint32_t size) {
    if (size == 0 || size == WAV_UNKNOWN_CHUNK_SIZE) return INT64_MAX;
    return start + size;
}

// The integer PCM codecs a plain format tag 1 can stand for.
bool is_wave_integer_pcm(int32_t id) {
    return id == Id::Pcm8Unsigned || id == Id::Pcm16Le || id == Id::Pcm24Le || id == Id::Pcm32Le;
}

// Samples sit in containers of block align / channels bytes; the bit count of
// the header (for the extensible form, the valid bits) may be smaller, as in
// 20 valid bits in 3 bytes. The container width decides how to read them.
void choose_pcm_width(CodecSession *cs) {
    if (!is_wave_integer_pcm(cs->codec_id) || cs->channels <= 0 || cs->block_align <= 0) return;
    if (cs->block_align % cs->channels) return;
    static constexpr int32_t by_bytes[] = {Id::None, Id::Pcm8Unsigned, Id::Pcm16Le, Id::Pcm24Le, Id::Pcm32Le};
    int bytes = cs->block_align / cs->channels;
    if (bytes < 1 || bytes > 4 || by_bytes[bytes] == cs->codec_id) return;
    log_message(cs, LogLevel::Info, "%d-bit samples stored in %d bytes each are read as %d-bit\n", cs->bits_per_sample,
                bytes, bytes * 8);
    cs->codec_id = by_bytes[bytes];
}

// A PCM sample block must hold whole sample frames, or every packet after
// the first split one would start inside a sample.
void check_pcm_block_align(CodecSession *cs) {
    int bits = codec_id_get_sample_bits(cs->codec_id);
    if (bits < 8 || bits % 8) return;
    int64_t frame = int64_t{bits / 8} * cs->channels;
    if (frame > PCM_MAX_BLOCK_ALIGN) return;
    if (cs->block_align > 0 && cs->block_align % frame == 0) return;
    if (cs->block_align > 0)
        log_message(cs, LogLevel::Info, "block align %d does not hold whole samples; %d is used\n", cs->block_align,
                    static_cast<int>(frame));
    cs->block_align = static_cast<int32_t>(frame);
}

// Bytes per packet: whole sample blocks of about PCM_PACKET_SIZE.
int packet_size_for(const CodecSession *cs) {
    int64_t block = cs->block_align;
    if (block > PCM_MAX_BLOCK_ALIGN) block = PCM_MAX_BLOCK_ALIGN;
    if (block <= 1) return PCM_PACKET_SIZE;
    return static_cast<int>((block > PCM_PACKET_SIZE ? block : PCM_PACKET_SIZE) / block * block);
}

}  // namespace

int wav_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size <= 32 || !probe->data) return 0;
    const uint8_t *d = probe->data;
    if (std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WAVE", 4) == 0) return 100;
    return 0;
}

int wav_demuxer_open(Container *c, const ContainerParameters *) {
    WavState *wav = state_of(c);
    ByteStream *s = &c->byte_stream;
    uint32_t riff = bytestream_read_u32le(s);
    bytestream_read_u32le(s);  // the form's size: the chunks are walked instead
    uint32_t form = bytestream_read_u32le(s);
    if (riff != TAG_RIFF || form != TAG_WAVE) {
        log_message(c, LogLevel::Error, "not a RIFF WAVE file\n");
        return -1;
    }

    uint32_t size = 0;
    if (!find_chunk(s, TAG_FMT, &size, false)) {
        log_message(c, LogLevel::Error, "no 'fmt ' chunk\n");
        return -1;
    }
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    int r = riff_read_wave_header(s, cs, size);
    if (r == ResultCode::NoMemory) return r;
    if (r < 0) return -1;
    if (bytestream_is_at_end(s)) {
        log_message(c, LogLevel::Error, "the wave header is cut short by the end of the input\n");
        return -1;
    }
    if (cs->channels <= 0) {
        log_message(c, LogLevel::Error, "the wave header states no channels\n");
        return -1;
    }
    if (cs->sample_rate <= 0) {
        log_message(c, LogLevel::Error, "the wave header states a sample rate of 0\n");
        return -1;
    }
    choose_pcm_width(cs);
    check_pcm_block_align(cs);
    st->parse_mode = StreamParseMode::SplitFrames;
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);

    if (!find_chunk(s, TAG_DATA, &size, (size & 1) != 0)) {
        log_message(c, LogLevel::Error, "no 'data' chunk\n");
        return -1;
    }
    wav->data_end = data_chunk_end(bytestream_tell(s), size);
    wav->data_odd = size & 1;
    wav->first_data_end = wav->data_end;
    wav->first_data_odd = wav->data_odd;
    return 0;
}

// A data chunk of a stated size that the file does not hold whole.
void wav_note_cut(Container *c, const WavState *wav) {
    ByteStream *s = &c->byte_stream;
    const int64_t end = bytestream_tell(s);
    if (wav->data_end == INT64_MAX || end >= wav->data_end || bytestream_get_error(s)) return;
    container_note_damage(c, "truncated: the file ends at byte %lld, inside the sound data that runs to byte %lld",
                          static_cast<long long>(end), static_cast<long long>(wav->data_end));
}

int wav_demuxer_next_packet(Container *c, Packet *packet) {
    WavState *wav = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (c->stream_count < 1) return ResultCode::Io;
    if (bytestream_is_at_end(s)) {
        wav_note_cut(c, wav);
        return ResultCode::Io;
    }
    int64_t left = wav->data_end - bytestream_tell(s);
    while (left <= 0) {
        // Past the chunk's end (a seek beyond the audio): the next chunk
        // header is at the end, not here.
        if (left < 0 && bytestream_seek(s, wav->data_end, 0) < 0) return ResultCode::Io;
        uint32_t size = 0;
        if (!find_chunk(s, TAG_DATA, &size, wav->data_odd != 0)) return ResultCode::Io;
        wav->data_end = data_chunk_end(bytestream_tell(s), size);
        wav->data_odd = size & 1;
        left = wav->data_end - bytestream_tell(s);
    }
    const CodecSession *cs = c->streams[0]->codec_session;
    int size = packet_size_for(cs);
    if (size > left) size = static_cast<int>(left);
    int count = packet_read_from_bytestream(s, packet, size);
    if (count == ResultCode::NoMemory) return count;
    if (count < size) wav_note_cut(c, wav);
    if (count <= 0) return ResultCode::Io;
    packet->stream_number = 0;
    packet->payload_size = count;
    return count;
}

int wav_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    if (c->stream_count < 1) return -1;
    int32_t id = c->streams[0]->codec_session->codec_id;
    if (id == Id::Mp2 || id == Id::Mp3 || id == Id::Ac3 || id == Id::Dts) return -1;
    int r = pcm_seek_by_blocks(c, stream_index, timestamp, flags);
    // Block positions count from the first chunk's audio.
    if (r == 0) {
        WavState *wav = state_of(c);
        wav->data_end = wav->first_data_end;
        wav->data_odd = wav->first_data_odd;
    }
    return r;
}

static int wav_demuxer_close(Container *) { return 0; }

// ------------------------------------------------------------------ writing

int wav_muxer_write_header(Container *c) {
    WavState *wav = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (c->stream_count != 1 || c->streams[0]->codec_session->media_type != MediaType::Audio) {
        log_message(c, LogLevel::Error, "a WAV file holds exactly one audio stream\n");
        return -1;
    }
    ContainerStream *st = c->streams[0];
    CodecSession *cs = st->codec_session;

    // On a pipe the sizes are never patched: all ones says "unknown, read to
    // the end", where a 0 would read as a file without samples.
    const uint32_t open_size = s->streamed ? 0xFFFFFFFFu : 0;
    bytestream_write_chars(s, "RIFF");
    bytestream_write_u32le(s, open_size);
    bytestream_write_chars(s, "WAVE");
    // The header is made first, so that its chunk carries its size even on
    // a pipe, where nothing can be patched later.
    ByteStream header{};
    if (bytestream_open_dynamic(&header) < 0) return ResultCode::NoMemory;
    int written = riff_write_wave_header(&header, cs);
    uint8_t *bytes = nullptr;
    int size = bytestream_close_dynamic(&header, &bytes);
    if (written < 0 || size < 0) {
        memory_free(bytes);
        if (size == ResultCode::NoMemory) return size;
        log_message(c, LogLevel::Error, "codec tag 0x%x cannot be stored in a wave header\n", cs->codec_tag);
        return -1;
    }
    bytestream_write_chars(s, "fmt ");
    bytestream_write_u32le(s, static_cast<uint32_t>(size));
    bytestream_write_bytes(s, bytes, size);
    memory_free(bytes);

    if (cs->codec_tag != 1 && !s->streamed) {
        bytestream_write_chars(s, "fact");
        bytestream_write_u32le(s, 4);
        bytestream_write_u32le(s, 0);
    }

    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    wav->max_pts = 0;
    wav->last_duration = 0;
    wav->min_pts = INT64_MAX;
    if (s->streamed) {
        bytestream_write_chars(s, "data");
        bytestream_write_u32le(s, open_size);
        wav->data_start = bytestream_tell(s);
    } else {
        wav->data_start = riff_start_chunk(s, "data");
    }
    bytestream_flush(s);
    return 0;
}

int wav_muxer_write_packet(Container *c, Packet *packet) {
    WavState *wav = state_of(c);
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    if (packet->pts != TIMESTAMP_NONE) {
        if (packet->pts < wav->min_pts) wav->min_pts = packet->pts;
        if (packet->pts > wav->max_pts) wav->max_pts = packet->pts;
        wav->last_duration = packet->duration;
    } else {
        log_message(c, LogLevel::Error, "packet without a timestamp: the sample count will not cover it\n");
    }
    return 0;
}

// Patches a 32-bit size field at position; the stream returns to where it was.
static void patch_u32(ByteStream *s, int64_t position, uint32_t value) {
    int64_t here = bytestream_tell(s);
    if (bytestream_seek(s, position, 0) < 0) return;
    bytestream_write_u32le(s, value);
    bytestream_seek(s, here, 0);
}

// A size beyond 32 bits is written as all ones: the length is unknown, and
// readers take the data to the end of the file.
static uint32_t size_field(int64_t size) { return size > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(size); }

int wav_muxer_write_trailer(Container *c) {
    WavState *wav = state_of(c);
    ByteStream *s = &c->byte_stream;
    // A pipe cannot be patched: the provisional sizes stay.
    if (s->streamed) return 0;

    int64_t end = bytestream_tell(s);
    if (end < 0) return static_cast<int>(end);
    int64_t data_size = end - wav->data_start;
    patch_u32(s, wav->data_start - 4, size_field(data_size));
    if (data_size & 1) bytestream_write_u8(s, 0);  // chunks keep even bounds
    int64_t file_size = bytestream_tell(s);
    patch_u32(s, 4, size_field(file_size - 8));
    bytestream_flush(s);

    const CodecSession *cs = c->streams[0]->codec_session;
    if (cs->codec_tag != 1) {
        const Ratio unit = c->streams[0]->time_unit;
        int64_t samples = 0;
        int64_t span;
        // Without any timestamp there is nothing to count.
        if (wav->min_pts <= wav->max_pts && !__builtin_sub_overflow(wav->max_pts, wav->min_pts, &span) &&
            !__builtin_add_overflow(span, int64_t{wav->last_duration}, &span))
            samples = rescale(span, int64_t{cs->sample_rate} * unit.num, unit.den);
        if (samples < 0) samples = 0;
        patch_u32(s, wav->data_start - 12, size_field(samples));
        bytestream_flush(s);
    }
    return bytestream_get_error(s);
}

namespace {
const CodecTagEntry *const wav_codec_tags[] = {riff_wave_codec_tags, nullptr};
}

// clang-format off
Demuxer wav_demuxer = {
    "wav", "WAV format", sizeof(WavState), wav_demuxer_probe, wav_demuxer_open, wav_demuxer_next_packet,
    wav_demuxer_close, wav_demuxer_seek, nullptr, 0, "wav", 0, nullptr, nullptr, nullptr,
};
// clang-format on

Muxer wav_muxer = {
    "wav",
    "WAV format",
    "audio/x-wav",
    "wav",
    sizeof(WavState),
    CodecIdentifier::Pcm16Le,
    CodecIdentifier::None,
    wav_muxer_write_header,
    wav_muxer_write_packet,
    wav_muxer_write_trailer,
    0,
    nullptr,
    nullptr,
    wav_codec_tags,
    nullptr,
};
