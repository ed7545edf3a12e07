// WavPack files: self-describing blocks. Each block goes out with the 12
// header bytes its decoder needs in front, and every block becomes a row of
// the seek index.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/audio_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Turns each WavPack block into one packet. Opening parses the first block header, takes the
// stream's bits, channels and rate from it, and leaves the block's data unread. The packet reader
// delivers that held block first and from then on parses a header before each block. block_parsed
// links the two: 0 means the data of the header in the state is still to be read, 1 means the
// stream stands at a new header. Seeking uses the index that delivered packets fill, and reads
// ahead to extend it when it has no fitting row.
constexpr int BLOCK_HEADER_SIZE = 32;
// The stated size leaves out the block's first 8 bytes, so it still counts 24 of the 32 header
// bytes. A size of 24 is a block without data; a smaller one would make the unsigned data_size
// wrap.
constexpr uint32_t MIN_BLOCK_SIZE = 24, MAX_BLOCK_SIZE = 1047576;
// WavPack 5 writes 0x410 with the same block header (its new metadata is
// inside the block).
constexpr unsigned MIN_VERSION = 0x402, MAX_VERSION = 0x410;

// Fields of the flags word at offset 24 of the block header. The rate index is four bits wide,
// from bit 23 up.
struct WavPackFlag {
    enum : uint32_t {
        BytesPerSample = 0x3,
        Mono = 0x4,
        Hybrid = 0x8,
        Float = 0x80,
        Over24Bits = 0x100,
        RateShift = 23,
        RateMask = 0xF << 23,
    };
};

// Looked up by the four-bit rate index. Index 15 has no entry and must be refused before the
// lookup.
constexpr int wavpack_rates[15] = {6000,  8000,  9600,  11025, 12000, 16000, 22050, 24000,
                                   32000, 44100, 48000, 64000, 88200, 96000, 192000};

WavPackDemuxerState *state_of(Container *c) { return static_cast<WavPackDemuxerState *>(c->format_state); }

int wavpack_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 33 || !probe->data) return 0;
    return std::memcmp(probe->data, "wvpk", 4) == 0 ? 100 : 0;
}

// Parses the header at the stream's position and leaves the stream at the block's data. The block
// fields of the state are overwritten by each header, while bits, channels and rate keep the first
// block's values. On -1 some of the fields may already have changed.
int wavpack_read_block_header(Container *c, ByteStream *s) {
    WavPackDemuxerState *state = state_of(c);
    state->block_position = bytestream_tell(s);
    uint8_t header[BLOCK_HEADER_SIZE];
    if (bytestream_read_bytes(s, header, BLOCK_HEADER_SIZE) != BLOCK_HEADER_SIZE ||
        std::memcmp(header, "wvpk", 4) != 0)
        return -1;
    const uint32_t block_size = load_le32(header + 4);
    if (block_size < MIN_BLOCK_SIZE || block_size > MAX_BLOCK_SIZE) {
        log_message(c, LogLevel::Error, "WavPack block of %u bytes\n", block_size);
        return -1;
    }
    const unsigned version = header[8] | header[9] << 8;
    if (version < MIN_VERSION || version > MAX_VERSION) {
        log_message(c, LogLevel::Error, "WavPack version 0x%03x is not read\n", version);
        return -1;
    }
    state->total_samples = load_le32(header + 12);
    state->block_sample_index = load_le32(header + 16);
    // Offsets 20 to 31, which include the flags; the packet reader copies them in front of the
    // block's data.
    std::memcpy(state->packet_header, header + 20, 12);
    const uint32_t flags = load_le32(header + 24);
    state->flags = flags;
    if (flags & WavPackFlag::Float) {
        log_message(c, LogLevel::Error, "floating-point WavPack is not decoded\n");
        return -1;
    }
    if (flags & WavPackFlag::Hybrid) {
        log_message(c, LogLevel::Error, "hybrid WavPack is not decoded\n");
        return -1;
    }
    if (flags & WavPackFlag::Over24Bits) {
        log_message(c, LogLevel::Error, "WavPack integers of more than 24 bits are not decoded\n");
        return -1;
    }
    // The field holds the byte count less one: a value of 1 gives (1 + 1) * 8 = 16 bits.
    const int bits = ((flags & WavPackFlag::BytesPerSample) + 1) * 8;
    const int channels = flags & WavPackFlag::Mono ? 1 : 2;
    const unsigned rate_index = (flags & WavPackFlag::RateMask) >> WavPackFlag::RateShift;
    if (rate_index >= 15) {
        log_message(c, LogLevel::Error, "WavPack block of an unknown sample rate\n");
        return -1;
    }
    const int rate = wavpack_rates[rate_index];
    // Zero means not set yet. The first block fills these, and later blocks are held to them
    // because the codec session is set up only once, at open.
    if (!state->bits) state->bits = bits;
    if (!state->channels) state->channels = channels;
    if (!state->rate) state->rate = rate;
    // A flags word of 0 would read as 8-bit stereo at 6000 Hz, so such a block is not compared
    // with the stream.
    if (flags != 0) {
        if (bits != state->bits) {
            log_message(c, LogLevel::Error, "WavPack block of %d bits in a stream of %d\n", bits, state->bits);
            return -1;
        }
        if (channels != state->channels) {
            log_message(c, LogLevel::Error, "WavPack block of %d channels in a stream of %d\n", channels,
                        state->channels);
            return -1;
        }
        if (rate != state->rate) {
            log_message(c, LogLevel::Error, "WavPack block at %d Hz in a stream at %d Hz\n", rate, state->rate);
            return -1;
        }
    }
    // A stated size of 1024 leaves 1000 bytes of data after the header.
    state->data_size = block_size - 24;
    return 0;
}

int wavpack_demuxer_open(Container *c, const ContainerParameters *) {
    WavPackDemuxerState *state = state_of(c);
    if (wavpack_read_block_header(c, &c->byte_stream) < 0) return -1;
    // Only the header has been consumed, so the first packet must read this block's data without
    // parsing another header.
    state->block_parsed = 0;
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return -1;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::WavPack;
    cs->channels = state->channels;
    cs->sample_rate = state->rate;
    cs->bits_per_sample = state->bits;
    // One tick per sample, which lets a block's sample index serve directly as its pts.
    container_stream_set_time_unit(st, 64, 1, state->rate);
    c->start_us = 0;
    // Widened before multiplying, since the product outgrows 32 bits after a few thousand samples.
    // 441000 samples at 44100 Hz give 10000000 us.
    c->duration_us = int64_t{state->total_samples} * 1000000 / state->rate;
    return 0;
}

int wavpack_demuxer_next_packet(Container *c, Packet *packet) {
    WavPackDemuxerState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    if (state->block_parsed && wavpack_read_block_header(c, s) < 0) return -1;
    const int size = static_cast<int>(state->data_size);
    if (packet_alloc_payload(packet, size + 12) < 0) return ResultCode::NoMemory;
    std::memcpy(packet->payload, state->packet_header, 12);
    const int got = bytestream_read_bytes(s, packet->payload + 12, size);
    // A block cut short by the end of the input is dropped whole, not delivered in part.
    if (got < size) {
        packet_release(packet);
        return ResultCode::Io;
    }
    packet->stream_number = 0;
    state->block_parsed = 1;
    packet->payload_size = got + 12;
    packet->pts = state->block_sample_index;
    // The row records where the block's header starts, not its data, so a seek there lands where a
    // header can be parsed.
    seek_index_add(c->streams[0], state->block_position, packet->pts, 0, 0, PacketFlag::Key);
    return 0;
}

// The timestamp counts samples. Without a fitting index row, frames are read from the current
// position on, each adding a row, until one starts at or after the target.
int wavpack_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    WavPackDemuxerState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    ContainerStream *st = c->streams[stream_index < 0 ? 0 : stream_index];
    int row = seek_index_search(st, timestamp, flags);
    if (row >= 0) {
        // The stream is about to stand at a block header, so the one held in the state no longer
        // applies.
        state->block_parsed = 1;
        return bytestream_seek(s, st->seek_index[row].position, 0) < 0 ? -1 : 0;
    }
    // A target outside the stated length fails at once instead of after reading to the end of the
    // file.
    if (timestamp < 0 || timestamp >= int64_t{state->total_samples}) return -1;
    const int64_t remembered = bytestream_tell(s);
    for (;;) {
        Packet packet;
        packet_init(&packet);
        if (container_read_frame(c, &packet) < 0) {
            bytestream_seek(s, remembered, 0);
            return -1;
        }
        const int64_t pts = packet.pts;
        packet_release(&packet);
        if (pts >= timestamp) break;
    }
    // The blocks that reached the target were read to find them: go back to
    // the start of the one the flags ask for, so that it is delivered next.
    row = seek_index_search(st, timestamp, flags);
    if (row < 0) return -1;
    state->block_parsed = 1;
    return bytestream_seek(s, st->seek_index[row].position, 0) < 0 ? -1 : 0;
}

int wavpack_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer wavpack_demuxer = {
    "wv", "WavPack", sizeof(WavPackDemuxerState), wavpack_demuxer_probe, wavpack_demuxer_open,
    wavpack_demuxer_next_packet, wavpack_demuxer_close, wavpack_demuxer_seek, nullptr, 0, "wv", 0, nullptr,
    nullptr, nullptr,
};
// clang-format on
