// Yamaha SMAF (.mmf): phone sounds of one wave track of Yamaha ADPCM. The
// reader skips the contents and score information; the writer makes the
// smallest file: contents, one audio track with a one-event sequence, and the
// wave data.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/audio_formats.h"
#include "formats/raw_formats.h"
#include "util/log.h"

namespace {

// Reads and writes a chain of tagged chunks whose sizes are big-endian 32-bit numbers. Opening
// walks the chunks up to the wave data, takes the sample rate from the track's header and stops at
// the first data byte; packets are then cut from there until the counted-down chunk size is used
// up. Writing leaves sizes and the sequence as zeros and notes their positions in the state,
// appends packets unchanged, and lets the trailer seek back to fill the gaps. Both directions use
// the index into this table as the file's rate code.
constexpr int mmf_rates[5] = {4000, 8000, 11025, 22050, 44100};
constexpr char CONTENTS_TEXT[] = "VN:mediaconv,";
// The sequence needs at most 12 of these bytes: 2, two times up to 2 for the variable-length
// values, 2 and the 4 closing zeros. The rest stay zero.
constexpr int SEQUENCE_SIZE = 16;
// Largest value the two-byte variable-length form holds.
constexpr int64_t MAX_GATE_TIME = 128 + 0x3FFF;

MmfState *state_of(Container *c) { return static_cast<MmfState *>(c->format_state); }

int rate_code(int rate) {
    for (int i = 0; i < 5; i++)
        if (mmf_rates[i] == rate) return i;
    return -1;
}

int mmf_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 12 || !probe->data) return 0;
    return std::memcmp(probe->data, "MMMD", 4) == 0 && std::memcmp(probe->data + 8, "CNTI", 4) == 0 ? 100 : 0;
}

// The tag and the size of the next chunk; false at the end of the input.
bool next_chunk(ByteStream *s, uint8_t tag[4], uint32_t *size) {
    // On false the tag may be half overwritten and the size unset, so callers use neither.
    if (bytestream_read_bytes(s, tag, 4) != 4) return false;
    *size = bytestream_read_u32be(s);
    return !bytestream_is_at_end(s);
}

int mmf_demuxer_open(Container *c, const ContainerParameters *) {
    MmfState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    uint8_t tag[4];
    uint32_t size;
    // The outer chunk is entered rather than skipped: its size goes unused and the next read finds
    // its first child.
    if (!next_chunk(s, tag, &size) || std::memcmp(tag, "MMMD", 4) != 0) return -1;
    // Leaves the loop with the first chunk that is neither of the two, its tag still in tag and
    // its body unread.
    for (;;) {
        if (!next_chunk(s, tag, &size)) return -1;
        if (std::memcmp(tag, "CNTI", 4) != 0 && std::memcmp(tag, "OPDA", 4) != 0) break;
        bytestream_skip(s, size);
    }
    // Three letters are compared because the fourth byte of these tags is a number.
    if (std::memcmp(tag, "MTR", 3) == 0) {
        log_message(c, LogLevel::Error, "score tracks (MIDI-like sequences) are not read\n");
        return -1;
    }
    if (std::memcmp(tag, "ATR", 3) != 0) {
        log_message(c, LogLevel::Error, "unexpected chunk %.4s where the audio track should be\n",
                    reinterpret_cast<const char *>(tag));
        return -1;
    }
    bytestream_skip(s, 2);  // format and sequence types
    // The low four bits are the rate code: 0x13 gives 3, which is 22050 Hz.
    const int code = bytestream_read_u8(s) & 15;
    if (code > 4) {
        log_message(c, LogLevel::Error, "sample rate code %d is not defined\n", code);
        return -1;
    }
    bytestream_skip(s, 3);  // wave base bit, time bases
    for (;;) {
        if (!next_chunk(s, tag, &size)) return -1;
        if (std::memcmp(tag, "Atsq", 4) != 0 && std::memcmp(tag, "AspI", 4) != 0) break;
        bytestream_skip(s, size);
    }
    if (std::memcmp(tag, "Awa", 3) != 0) {
        log_message(c, LogLevel::Error, "unexpected chunk %.4s where the wave data should be\n",
                    reinterpret_cast<const char *>(tag));
        return -1;
    }
    // From here on the bytes of wave data still to be read.
    state->data_size = size;

    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::YamahaAdpcm;
    cs->channels = 1;
    cs->sample_rate = mmf_rates[code];
    cs->bits_per_sample = 4;
    cs->bit_rate = cs->sample_rate * 4;
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    return 0;
}

int mmf_demuxer_next_packet(Container *c, Packet *packet) {
    MmfState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    // The last packet is shorter, so nothing behind the wave chunk is read as sound.
    const int size = state->data_size < AUDIO_FILE_PACKET_SIZE ? static_cast<int>(state->data_size)
                                                               : AUDIO_FILE_PACKET_SIZE;
    if (size <= 0) return ResultCode::Io;
    const int count = packet_read_from_bytestream(s, packet, size);
    if (count <= 0) return ResultCode::Io;
    packet->stream_number = 0;
    state->data_size -= count;
    packet->payload_size = count;
    return count;
}

int mmf_demuxer_close(Container *) { return 0; }

void write_chunk_start(ByteStream *s, const char *tag, int number) {
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(tag), 3);
    bytestream_write_u8(s, number);
}

int mmf_muxer_write_header(Container *c) {
    MmfState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (c->stream_count != 1) {
        log_message(c, LogLevel::Error, "an MMF file holds exactly one audio stream\n");
        return -1;
    }
    CodecSession *cs = c->streams[0]->codec_session;
    const int code = rate_code(cs->sample_rate);
    if (code < 0) {
        log_message(c, LogLevel::Error, "MMF holds 4000, 8000, 11025, 22050 or 44100 Hz, not %d Hz\n",
                    cs->sample_rate);
        return -1;
    }
    bytestream_write_chars(s, "MMMD");
    bytestream_write_u32be(s, 0);
    bytestream_write_chars(s, "CNTI");
    // The five bytes written next plus 13 characters, 18 in all; the terminating zero that sizeof
    // counts is taken off.
    bytestream_write_u32be(s, 5 + sizeof CONTENTS_TEXT - 1);
    for (int i = 0; i < 5; i++) bytestream_write_u8(s, 0);  // class, type, code type, status, counts
    bytestream_write_chars(s, CONTENTS_TEXT);

    write_chunk_start(s, "ATR", 0);
    bytestream_write_u32be(s, 0);
    // Taken just behind the size field, so the trailer finds that field 4 bytes earlier; the wave
    // chunk works alike.
    state->track_position = bytestream_tell(s);
    const uint8_t track[6] = {0, 0, static_cast<uint8_t>(0x10 | code), 0, 2, 2};
    bytestream_write_bytes(s, track, 6);

    bytestream_write_chars(s, "Atsq");
    bytestream_write_u32be(s, SEQUENCE_SIZE);
    state->sequence_position = bytestream_tell(s);
    for (int i = 0; i < SEQUENCE_SIZE; i++) bytestream_write_u8(s, 0);

    write_chunk_start(s, "Awa", 1);
    bytestream_write_u32be(s, 0);
    state->wave_position = bytestream_tell(s);
    container_stream_set_time_unit(c->streams[0], 64, 1, cs->sample_rate);
    bytestream_flush(s);
    return bytestream_get_error(s);
}

int mmf_muxer_write_packet(Container *c, Packet *packet) {
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    return 0;
}

// Values below 128 take one byte; larger ones lose 128 and go out as two groups of 7 bits, high
// group first. 500 becomes 372, written as 0x82 0x74. Beyond MAX_GATE_TIME the high bits would be
// lost, so the caller checks first.
void put_variable_length(uint8_t *&p, int64_t v) {
    if (v < 128) {
        *p++ = static_cast<uint8_t>(v);
    } else {
        v -= 128;
        *p++ = static_cast<uint8_t>(0x80 | (v >> 7));
        *p++ = static_cast<uint8_t>(v & 0x7F);
    }
}

// The size counts from behind its own 4 bytes to end. The stream is left behind the field, so the
// caller has to seek again before it writes elsewhere.
void patch_size(ByteStream *s, int64_t size_field, int64_t end) {
    bytestream_seek(s, size_field, 0);
    bytestream_write_u32be(s, static_cast<uint32_t>(end - size_field - 4));
}

int mmf_muxer_write_trailer(Container *c) {
    MmfState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    // A streamed output cannot go back, so its sizes and its sequence stay zero.
    if (s->streamed) return 0;
    const int64_t end = bytestream_tell(s);
    const int64_t size = end - state->wave_position;
    // A byte holds two samples, so the unit is 4 milliseconds: 8000 bytes at 8000 Hz are 2 seconds
    // and give 500.
    const int64_t gate = size * 500 / c->streams[0]->codec_session->sample_rate;
    // The sequence's one event lasts as long as the wave; beyond the longest
    // variable-length value the file would play a cut-off sound.
    if (gate > MAX_GATE_TIME) {
        log_message(c, LogLevel::Error, "%lld bytes of audio last longer than an MMF sequence can state\n",
                    static_cast<long long>(size));
        return ResultCode::Invalid;
    }
    patch_size(s, state->wave_position - 4, end);
    patch_size(s, state->track_position - 4, end);
    // The outer size sits at byte 4, as the outer tag was the first thing written.
    patch_size(s, 4, end);
    uint8_t sequence[SEQUENCE_SIZE] = {};
    uint8_t *p = sequence;
    *p++ = 0;     // start time
    *p++ = 0x01;  // channel 0, wave 1
    put_variable_length(p, gate);
    put_variable_length(p, gate);  // the no-operation event's start
    *p++ = 0xFF;                   // no operation
    *p++ = 0x00;
    p += 4;  // end of sequence: four zero bytes
    bytestream_seek(s, state->sequence_position, 0);
    bytestream_write_bytes(s, sequence, SEQUENCE_SIZE);
    bytestream_seek(s, end, 0);
    bytestream_flush(s);
    return bytestream_get_error(s);
}

}  // namespace

// clang-format off
Demuxer mmf_demuxer = {
    "mmf", "Yamaha SMAF", sizeof(MmfState), mmf_demuxer_probe, mmf_demuxer_open, mmf_demuxer_next_packet,
    mmf_demuxer_close, pcm_seek_by_blocks, nullptr, 0, "mmf", 0, nullptr, nullptr, nullptr,
};

Muxer mmf_muxer = {
    "mmf", "Yamaha SMAF", "application/vnd.smaf", "mmf", sizeof(MmfState), CodecIdentifier::YamahaAdpcm,
    CodecIdentifier::None, mmf_muxer_write_header, mmf_muxer_write_packet, mmf_muxer_write_trailer, 0, nullptr,
    nullptr, nullptr, nullptr,
};
// clang-format on
