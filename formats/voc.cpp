/*
 * Reads and writes Creative Voice sound, a 26-byte header followed by typed blocks with 24-bit
 * sizes. When reading, opening checks only the header and adds a stream without parameters;
 * voc_read_block_packet then walks the blocks, takes rate, channels and codec from them, and
 * returns the sound in portions, with VocReadState holding what is left of the current block.
 * Writing goes header, packets, trailer. The sound parameters go out with the first packet, so
 * VocMuxState remembers whether that has happened.
 */
#include "formats/voc.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/audio_formats.h"
#include "util/log.h"

namespace {

using Id = CodecIdentifier;

constexpr char VOC_SIGNATURE[] = "Creative Voice File\x1A";
// The 19 letters and spaces plus the 0x1A byte; the string's closing zero is not part of the file.
constexpr int VOC_SIGNATURE_SIZE = 20;
constexpr int VOC_HEADER_SIZE = 26;
constexpr unsigned VOC_VERSION = 0x0114;
// Version and check word add up to this, so version 0x0114 is written with 0x111F.
constexpr unsigned VOC_CHECK_SUM = 0x1233;
constexpr int VOC_MAX_BLOCK = 0xFFFFFF;  // 24-bit block sizes

struct VocBlock {
    enum : int { End = 0, Sound = 1, Continuation = 2, Extended = 8, NewSound = 9 };
};

// Codec numbers of the sound blocks.
const CodecTagEntry voc_codec_tags[] = {
    {Id::Pcm8Unsigned, 0x00},
    {Id::SoundBlasterProAdpcm4, 0x01},
    {Id::SoundBlasterProAdpcm3, 0x02},
    {Id::SoundBlasterProAdpcm2, 0x03},
    {Id::Pcm16Le, 0x04},
    {Id::PcmALaw, 0x06},
    {Id::PcmMuLaw, 0x07},
    {Id::CreativeAdpcm, 0x0200},
    {Id::None, 0},
};
const CodecTagEntry *const voc_codec_tag_lists[] = {voc_codec_tags, nullptr};

// A matching signature with a wrong check word still scores 10, so such a file can be taken when
// nothing else claims it.
int voc_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < VOC_HEADER_SIZE || !probe->data) return 0;
    const uint8_t *d = probe->data;
    if (std::memcmp(d, VOC_SIGNATURE, VOC_SIGNATURE_SIZE) != 0) return 0;
    const unsigned version = d[22] | d[23] << 8, check = d[24] | d[25] << 8;
    return version + check == VOC_CHECK_SUM ? 100 : 10;
}

int voc_demuxer_open(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    bytestream_skip(s, VOC_SIGNATURE_SIZE);
    const int header_size = static_cast<int>(bytestream_read_u16le(s));
    if (header_size != VOC_HEADER_SIZE) {
        // The size counts from the start of the file, so the 22 bytes read so far are taken off.
        log_message(c, LogLevel::Error, "VOC header of %d unknown bytes\n", header_size - 22);
        return ResultCode::NotSupported;
    }
    bytestream_skip(s, 4);
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    st->codec_session->media_type = MediaType::Audio;
    // Zero makes the first packet read begin with a block header.
    static_cast<VocReadState *>(c->format_state)->remaining = 0;
    return 0;
}

// A limit of 0 selects the default portion of 2048 bytes in voc_read_block_packet.
int voc_demuxer_next_packet(Container *c, Packet *packet) { return voc_read_block_packet(c, packet, c->streams[0], 0); }

// Writes only the fixed header; what describes the sound waits for the first packet.
int voc_muxer_write_header(Container *c) {
    ByteStream *s = &c->byte_stream;
    if (c->stream_count != 1 || c->streams[0]->codec_session->media_type != MediaType::Audio) {
        log_message(c, LogLevel::Error, "a VOC file holds exactly one audio stream\n");
        return ResultCode::NotSupported;
    }
    const CodecSession *cs = c->streams[0]->codec_session;
    // Every rate and block code below divides by them; a block states at most 255 channels.
    if (cs->channels <= 0 || cs->channels > 255 || cs->sample_rate <= 0) {
        log_message(c, LogLevel::Error, "%d channels at %d Hz cannot be stored\n", cs->channels, cs->sample_rate);
        return ResultCode::Invalid;
    }
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(VOC_SIGNATURE), VOC_SIGNATURE_SIZE);
    bytestream_write_u16le(s, VOC_HEADER_SIZE);
    bytestream_write_u16le(s, VOC_VERSION);
    bytestream_write_u16le(s, VOC_CHECK_SUM - VOC_VERSION);
    container_stream_set_time_unit(c->streams[0], 64, 1, cs->sample_rate);
    return bytestream_get_error(s);
}

void write_block_header(ByteStream *s, int type, int size) {
    bytestream_write_u8(s, type);
    bytestream_write_u24le(s, size);
}

// The first block: its sound parameters, and room for the first part of the
// payload. Returns the payload bytes it holds.
int write_first_block(ByteStream *s, const CodecSession *cs, int size) {
    const unsigned number = cs->codec_tag;
    const int64_t rate = cs->sample_rate, channels = cs->channels;
    // Blocks 1 and 8 state the rate as a divisor of 1 MHz (256 MHz over the
    // channels for block 8) and hold only the 8-bit and Sound Blaster ADPCM
    // codings: any other rate would be read back as the nearest the divisor
    // gives (44100 Hz as 45454 Hz), and 16-bit or companded samples belong in
    // block 9, which states rate, width and channels as they are.
    const int64_t mono_divisor = 1000000 / rate;
    // Computed in 64 bits because rate times channels can exceed an int. 16000 Hz stereo gives
    // 256000000 / 32000 = 8000 and the code 65536 - 8000 = 57536.
    const int64_t extended_divisor = 256000000 / (rate * channels);
    const int64_t mono_code = 256 - mono_divisor;
    const int64_t extended_code = 65536 - extended_divisor;
    // Block 1 or 8 is used only if the divisor gives the rate back exactly. 8000 Hz mono has
    // divisor 125 and code 131, and 125 * 8000 is 1000000, so it qualifies; 11025 Hz has divisor
    // 90, which gives 992250, so it goes to block 9. A divisor of 0 or one too large fails the
    // range test on the code.
    const bool plain = number <= 3 &&
                       (channels == 1 ? mono_code >= 0 && mono_code <= 255 && mono_divisor * rate == 1000000
                                      : extended_code >= 0 && extended_code <= 65535 &&
                                            extended_divisor * rate * channels == 256000000);
    if (!plain) {
        // The 12 parameter bytes count towards the 24-bit block size, leaving at most 16777203 for
        // sound.
        const int part = size < VOC_MAX_BLOCK - 12 ? size : VOC_MAX_BLOCK - 12;
        write_block_header(s, VocBlock::NewSound, part + 12);
        bytestream_write_u32le(s, static_cast<uint32_t>(rate));
        // Block 9 states the sample width, so if the session has none it is taken from the codec.
        bytestream_write_u8(s, cs->bits_per_sample ? cs->bits_per_sample : codec_id_get_sample_bits(cs->codec_id));
        bytestream_write_u8(s, cs->channels);
        bytestream_write_u16le(s, number);
        bytestream_write_u32le(s, 0);
        return part;
    }
    // More than one channel needs block 8 in front, as block 1 has no channel field. The count is
    // stored less one, so stereo is written as 1.
    if (channels > 1) {
        write_block_header(s, VocBlock::Extended, 4);
        bytestream_write_u16le(s, static_cast<unsigned>(extended_code));
        bytestream_write_u8(s, number);
        bytestream_write_u8(s, cs->channels - 1);
    }
    const int part = size < VOC_MAX_BLOCK - 2 ? size : VOC_MAX_BLOCK - 2;
    write_block_header(s, VocBlock::Sound, part + 2);
    // With block 8 before it, readers take the rate from there.
    bytestream_write_u8(s, static_cast<unsigned>(mono_code) & 255);
    bytestream_write_u8(s, number);
    return part;
}

// The first packet opens with the parameter block, and what does not fit goes on in continuation
// blocks. With block 9, a payload of 20000000 bytes is split into 16777203 and 3222797. Later
// packets are written as continuations from their first byte.
int voc_muxer_write_packet(Container *c, Packet *packet) {
    VocMuxState *state = static_cast<VocMuxState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    const uint8_t *data = packet->payload;
    int left = packet->payload_size;
    if (!state->parameters_written) {
        const int part = write_first_block(s, c->streams[0]->codec_session, left);
        bytestream_write_bytes(s, data, part);
        data += part;
        left -= part;
        state->parameters_written = 1;
    }
    // Blocks have 24-bit sizes: a larger payload goes on in further blocks.
    while (left > 0) {
        const int part = left < VOC_MAX_BLOCK ? left : VOC_MAX_BLOCK;
        write_block_header(s, VocBlock::Continuation, part);
        bytestream_write_bytes(s, data, part);
        data += part;
        left -= part;
    }
    return 0;
}

// The end block is a single type byte without a size, and the reader stops on the type alone.
int voc_muxer_write_trailer(Container *c) {
    bytestream_write_u8(&c->byte_stream, VocBlock::End);
    bytestream_flush(&c->byte_stream);
    return bytestream_get_error(&c->byte_stream);
}

}  // namespace

// Returns the next portion of sound, reading block headers only when the current block is used up.
// A positive max_size_in limits the bytes taken from the stream, block headers included; a
// caller's packet can therefore hold less than that.
int voc_read_block_packet(Container *c, Packet *packet, ContainerStream *st, int max_size_in) {
    // Wide enough that the headers of many skipped blocks cannot overflow it.
    int64_t max_size = max_size_in;
    VocReadState *state = static_cast<VocReadState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    CodecSession *cs = st->codec_session;
    // Carry the values of an extended block to the sound block after it. Locals are enough, since
    // an extended block leaves nothing remaining and the loop goes on within this call.
    int pending_rate = 0, pending_channels = 1;
    // Also passes over blocks that hold no sound after their parameters.
    while (state->remaining == 0) {
        const int type = bytestream_read_u8_or_eof(s);
        // Covers the end block, type 0, and the negative value at the end of the input.
        if (type <= VocBlock::End) return ResultCode::Io;
        state->remaining = static_cast<int32_t>(bytestream_read_u24le(s));
        if (bytestream_is_at_end(s)) return ResultCode::Io;
        switch (type) {
        case VocBlock::Sound: {
            if (state->remaining < 2) {
                log_message(c, LogLevel::Error, "sound block of %d bytes\n", state->remaining);
                return ResultCode::Invalid;
            }
            const int code = bytestream_read_u8(s);
            const int number = bytestream_read_u8(s);
            // The code is one byte, so the divisor is at least 1; code 131 gives 1000000 / 125 =
            // 8000 Hz. A rate from an extended block takes precedence.
            cs->sample_rate = pending_rate ? pending_rate : 1000000 / (256 - code);
            cs->channels = pending_channels;
            pending_rate = 0;
            pending_channels = 1;
            cs->codec_id = codec_tag_find_id(voc_codec_tags, number);
            cs->bits_per_sample = codec_id_get_sample_bits(cs->codec_id);
            state->remaining -= 2;
            // The 4-byte block header and 2 parameter bytes count against the caller's limit; the
            // other cases charge theirs in the same way.
            max_size -= 6;
            break;
        }
        // Has no parameters of its own: rate, channels and codec stay as the last sound block set
        // them.
        case VocBlock::Continuation: max_size -= 4; break;
        case VocBlock::Extended: {
            if (state->remaining < 4) {
                log_message(c, LogLevel::Error, "extended parameter block of %d bytes\n", state->remaining);
                return ResultCode::Invalid;
            }
            const int code = static_cast<int>(bytestream_read_u16le(s));
            bytestream_read_u8(s);  // codec number: the sound block's counts
            pending_channels = bytestream_read_u8(s) + 1;
            // Code 57536 with 2 channels gives 256000000 / (2 * 8000) = 16000 Hz. Even 256
            // channels with code 0 give 15, so the result is never 0, which stands for "no pending
            // rate".
            pending_rate = 256000000 / (pending_channels * (65536 - code));
            bytestream_skip(s, state->remaining - 4);
            state->remaining = 0;
            max_size -= 8;
            break;
        }
        case VocBlock::NewSound: {
            if (state->remaining < 12) {
                log_message(c, LogLevel::Error, "sound block of %d bytes\n", state->remaining);
                return ResultCode::Invalid;
            }
            const uint32_t rate = bytestream_read_u32le(s);
            const int bits = bytestream_read_u8(s);
            const int channels = bytestream_read_u8(s);
            const unsigned number = bytestream_read_u16le(s);
            bytestream_skip(s, 4);
            // The rate is stored as an int and later used for the time unit, so zero and values
            // beyond int are refused here.
            if (rate == 0 || rate > 0x7FFFFFFF || channels == 0) {
                log_message(c, LogLevel::Error, "sound block states %d channels at %u Hz\n", channels, rate);
                return ResultCode::Invalid;
            }
            cs->sample_rate = static_cast<int>(rate);
            cs->bits_per_sample = bits;
            cs->channels = channels;
            cs->codec_id = codec_tag_find_id(voc_codec_tags, number);
            state->remaining -= 12;
            max_size -= 16;
            break;
        }
        default:
            // Other block types are skipped whole; clearing the remainder keeps the loop looking
            // for sound.
            bytestream_skip(s, state->remaining);
            max_size -= int64_t{state->remaining} + 4;
            state->remaining = 0;
            break;
        }
    }
    cs->bit_rate = audio_file_bit_rate(cs->bits_per_sample, cs->channels, cs->sample_rate);
    // The time unit is set once, from the first usable rate; later blocks may change the session's
    // rate but not the unit.
    if (!state->timed && cs->sample_rate > 0) {
        container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
        state->timed = 1;
    }
    // A limit of 0, or one used up by the headers passed, falls back to 2048 bytes. The portion is
    // then cut to the current block, so a packet does not run into the next block's header.
    int size = max_size > 0 ? int(max_size < INT32_MAX ? max_size : INT32_MAX) : 2048;
    if (state->remaining < size) size = state->remaining;
    state->remaining -= size;
    const int count = packet_read_from_bytestream(s, packet, size);
    // No bytes at all counts as a failed read; otherwise the count or the error is passed on.
    return count == 0 ? ResultCode::Io : count;
}

// clang-format off
Demuxer voc_demuxer = {
    "voc", "Creative Voice", sizeof(VocReadState), voc_demuxer_probe, voc_demuxer_open, voc_demuxer_next_packet,
    nullptr, nullptr, nullptr, 0, "voc", 0, nullptr, nullptr, nullptr,
};

Muxer voc_muxer = {
    "voc", "Creative Voice", "audio/x-voc", "voc", sizeof(VocMuxState), CodecIdentifier::Pcm8Unsigned,
    CodecIdentifier::None, voc_muxer_write_header, voc_muxer_write_packet, voc_muxer_write_trailer, 0, nullptr,
    nullptr, voc_codec_tag_lists, nullptr,
};
// clang-format on
