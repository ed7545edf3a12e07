// Electronic Arts audio streams: an SCHl block of tagged header fields, then
// SCDl data blocks up to SCEl. Only stereo with compression 7 (EA ADPCM at
// 22050 Hz) is read.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Reads EA audio by walking tagged data twice: first the header's fields, then the blocks that
// carry sound. Opening collects channel count and compression from the nested subheader, refuses
// what the decoder setup below does not cover, and moves to the first block. Each packet is then
// the payload of one SCDl block, stamped with a running sample count kept in the state. Block
// sizes are little-endian, while the tagged header values are big-endian with their own length
// byte.
constexpr int EA_RATE = 22050;
constexpr int EA_ADPCM_COMPRESSION = 7;
constexpr int EA_SUBHEADER = 0xFD;
constexpr int EA_HEADER_END = 0xFF;
// Unlike the two marks above, which stand alone, this tag is followed by a value that must be
// consumed as well.
constexpr int EA_SUBHEADER_END = 0x8A;

struct EaDemuxerState {
    int32_t stream_index;
    // Samples per channel in the blocks delivered so far, which is the time stamp of the next
    // block.
    int32_t sample_count;
    int32_t channels;
    int32_t sample_total;
    int32_t compression;
};

int ea_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    return std::memcmp(probe->data, "SCHl", 4) == 0 ? 100 : 0;
}

// A length byte and that many bytes of a big-endian number; -1 at the end.
int64_t ea_read_value(ByteStream *s) {
    const int n = bytestream_read_u8_or_eof(s);
    if (n < 0) return -1;
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) return -1;
        v = v << 8 | uint64_t(b);
    }
    // Keeping 31 bits makes the result fit int32_t and never negative, so -1 can only mean the end
    // of the data. The bytes 02 56 22 give 0x5622 = 22050; a length of 0 gives 0, and of a longer
    // number only the lowest bits survive.
    return int64_t(v & 0x7FFFFFFF);
}

// Expects the 0xFD mark to be consumed already and stops after the end tag's value, so the caller
// goes on with the next header tag. Three tags are stored, the last one winning if repeated; the
// others are just logged.
int ea_read_subheader(Container *c, EaDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    log_message(c, LogLevel::Info, "EA audio subheader\n");
    for (;;) {
        const int t = bytestream_read_u8_or_eof(s);
        if (t < 0) return ResultCode::Io;
        const int64_t v = ea_read_value(s);
        if (v < 0) return ResultCode::Io;
        log_message(c, LogLevel::Info, "  tag 0x%02X = %lld\n", t, static_cast<long long>(v));
        if (t == 0x82) st->channels = int32_t(v);
        if (t == 0x83) st->compression = int32_t(v);
        if (t == 0x85) st->sample_total = int32_t(v);
        if (t == EA_SUBHEADER_END) break;
    }
    log_message(c, LogLevel::Info, "EA audio subheader ends\n");
    return 0;
}

int ea_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<EaDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[12];
    if (bytestream_read_bytes(s, h, 12) != 12 || std::memcmp(h, "SCHl", 4) != 0) return ResultCode::Io;
    const uint32_t header_size = load_le32(h + 4);
    if (std::memcmp(h + 8, "PT\0\0", 4) != 0) {
        log_message(c, LogLevel::Error, "EA header without its PT mark\n");
        return ResultCode::Io;
    }
    for (;;) {
        const int t = bytestream_read_u8_or_eof(s);
        if (t < 0) return ResultCode::Io;
        if (t == EA_HEADER_END) break;
        if (t == EA_SUBHEADER) {
            const int r = ea_read_subheader(c, st);
            if (r < 0) return r;
            continue;
        }
        const int64_t v = ea_read_value(s);
        if (v < 0) return ResultCode::Io;
        log_message(c, LogLevel::Info, "EA header tag 0x%02X = %lld\n", t, static_cast<long long>(v));
    }
    log_message(c, LogLevel::Info, "EA header ends\n");
    // Besides limiting the format, this guarantees a nonzero channel count for the division in the
    // packet reader.
    if (st->channels != 2 || st->compression != EA_ADPCM_COMPRESSION) {
        log_message(c, LogLevel::Error, "EA audio of %d channels with compression %d is not read\n", st->channels,
                    st->compression);
        return ResultCode::Io;
    }
    // header_size counts from the start of the file, so the blocks are found there wherever the
    // tag list ended.
    if (bytestream_seek(s, header_size, SEEK_SET) < 0) return ResultCode::Io;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    // One tick is one sample, which lets the sample count serve directly as pts.
    container_stream_set_time_unit(as, 33, 1, EA_RATE);
    st->stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->sample_rate = EA_RATE;
    a->bits_per_sample = 16;
    a->channels = st->channels;
    a->codec_id = CodecIdentifier::ElectronicArtsAdpcm;
    // 352800 is 22050 samples of 16 bits, and a quarter of that is taken per channel: 176400 bit/s
    // for stereo.
    a->bit_rate = st->channels * 352800 / 4;
    a->block_align = st->channels * 16;
    st->sample_count = 0;
    return 1;
}

// Goes from block to block until it meets sound, skipping unknown tags by their size. SCEl gives
// the same result as running out of data.
int ea_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<EaDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        uint8_t h[8];
        if (bytestream_read_bytes(s, h, 8) != 8) return ResultCode::Io;
        const uint32_t size = load_le32(h + 4);
        // The size counts the head; smaller ones would step backwards.
        if (size < 8 || size > 0x7FFFFFFF) return ResultCode::Invalid;
        const int data_size = int(size - 8);
        if (std::memcmp(h, "SCDl", 4) == 0) {
            const int r = packet_read_exact(s, packet, data_size);
            if (r < 0) return ResultCode::Io;
            packet->stream_number = st->stream_index;
            // Set before the count advances, so it names the block's first sample.
            packet->pts = st->sample_count;
            // The first 12 bytes hold no samples; each byte after them counts as two, shared among
            // the channels. A payload of 1012 bytes advances the time by (2024 - 24) / 2 = 1000,
            // and one of 12 bytes or fewer leaves it unchanged.
            if (data_size > 12) st->sample_count += (2 * data_size - 24) / st->channels;
            return 0;
        }
        if (std::memcmp(h, "SCEl", 4) == 0) return ResultCode::Io;
        bytestream_skip(s, data_size);
    }
}

// The state holds plain numbers, so there is nothing to release.
int ea_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer ea_demuxer = {
    "ea", "Electronic Arts audio", sizeof(EaDemuxerState), ea_demuxer_probe, ea_demuxer_open, ea_demuxer_next_packet,
    ea_demuxer_close, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
};
// clang-format on
