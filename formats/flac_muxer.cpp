// Native FLAC file writer.
#include "formats/flac_muxer.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "util/log.h"

namespace {

// Writes already encoded FLAC frames behind a marker and a single metadata block, gathering
// statistics on the way. The header call stores the STREAMINFO bytes and their file position in
// the muxer state and resets the counters, so it has to run first. Writing a packet copies the
// payload out unchanged and updates the smallest size, largest size and sample count. On output
// that can seek, the trailer merges those figures into a copy of the stored block and writes it
// over the first one.
constexpr int kStreaminfoSize = 34;

FlacMuxerState *state_of(Container *c) { return static_cast<FlacMuxerState *>(c->format_state); }

// The STREAMINFO body in extra data: bare, or as the first block after "fLaC".
const uint8_t *find_streaminfo(const CodecSession *cs) {
    const uint8_t *d = cs->extra_data;
    const int size = cs->extra_data_size;
    if (!d || size < kStreaminfoSize) return nullptr;
    if (size == kStreaminfoSize) return d;
    // The body starts at 8, after the 4-byte marker and a 4-byte block header, so 42 bytes are
    // needed. Masking with 0x7F drops the last-block flag and leaves type 0; the three length
    // bytes must read 34.
    if (size >= 8 + kStreaminfoSize && std::memcmp(d, "fLaC", 4) == 0 && (d[4] & 0x7F) == 0 && d[5] == 0 && d[6] == 0 &&
        d[7] == kStreaminfoSize)
        return d + 8;
    return nullptr;
}

// The count has 36 bits: the low nibble of byte 13, then bytes 14 to 17. A low nibble of 1 with
// the rest zero gives 4294967296.
uint64_t total_samples_of(const uint8_t *info) {
    return (uint64_t)(info[13] & 0x0F) << 32 | (uint64_t)info[14] << 24 | (uint64_t)info[15] << 16 |
           (uint64_t)info[16] << 8 | info[17];
}

void put_u24(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}

}  // namespace

int flac_frame_block_size(const uint8_t *frame, int size) {
    // Five bytes are the least needed, as the number's lead byte at index 4 is read below. The
    // 0xFE mask lets both fixed and variable block size frames through.
    if (!frame || size < 5 || frame[0] != 0xFF || (frame[1] & 0xFE) != 0xF8) return 0;
    const int code = frame[2] >> 4;
    if (code == 1) return 192;
    // Each code doubles the one before: code 5 gives 576 << 3 = 4608.
    if (code >= 2 && code <= 5) return 576 << (code - 2);
    if (code >= 8) return 256 << (code - 8);
    if (code != 6 && code != 7) return 0;
    // The coded frame or sample number: a lead byte with as many high one
    // bits as the number has bytes.
    const uint8_t lead = frame[4];
    int length = 1;
    if (lead >= 0x80) {
        // Inverting turns the leading ones into zeros that can be counted: 0xC2 (11000010) gives
        // 2. A continuation byte such as 0x80 gives 1 and 0xFF gives 8, and both are refused.
        length = __builtin_clz(~((uint32_t)lead << 24));
        if (length < 2 || length > 7) return 0;
    }
    const int at = 4 + length;
    // Codes 6 and 7 store the size minus one in one or two bytes after the number: 0x0F 0xFF means
    // 4096. A field cut off by the end of the data gives 0.
    if (code == 6) return at < size ? frame[at] + 1 : 0;
    return at + 1 < size ? ((frame[at] << 8) | frame[at + 1]) + 1 : 0;
}

int flac_muxer_write_header(Container *c) {
    FlacMuxerState *fs = state_of(c);
    if (c->stream_count != 1 || c->streams[0]->codec_session->codec_id != CodecIdentifier::Flac) {
        log_message(c, LogLevel::Error, "a FLAC file holds exactly one FLAC stream\n");
        return -1;
    }
    ContainerStream *st = c->streams[0];
    CodecSession *cs = st->codec_session;
    const uint8_t *info = find_streaminfo(cs);
    if (!info) {
        log_message(c, LogLevel::Error, "the FLAC stream has no STREAMINFO to write\n");
        return -1;
    }
    std::memcpy(fs->streaminfo, info, kStreaminfoSize);
    fs->total_samples = 0;
    fs->smallest_frame = 0;
    fs->largest_frame = 0;
    if (cs->sample_rate > 0) container_stream_set_time_unit(st, 64, 1, cs->sample_rate);

    ByteStream *s = &c->byte_stream;
    bytestream_write_chars(s, "fLaC");
    // The last (only) metadata block: type 0, STREAMINFO.
    const uint8_t block_header[4] = {0x80, 0, 0, kStreaminfoSize};
    bytestream_write_bytes(s, block_header, 4);
    // Taken after the block header, so the trailer overwrites only the 34-byte body.
    fs->streaminfo_position = bytestream_tell(s);
    bytestream_write_bytes(s, fs->streaminfo, kStreaminfoSize);
    bytestream_flush(s);
    return 0;
}

int flac_muxer_write_packet(Container *c, Packet *packet) {
    FlacMuxerState *fs = state_of(c);
    // An empty packet must not reach the statistics, where a smallest size of 0 means that nothing
    // has been measured yet.
    if (packet->payload_size <= 0) return 0;
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    const int size = packet->payload_size;
    if (fs->smallest_frame == 0 || size < fs->smallest_frame) fs->smallest_frame = size;
    if (size > fs->largest_frame) fs->largest_frame = size;
    const int samples = flac_frame_block_size(packet->payload, size);
    // Both branches need a count of at least 0, so after -1 is set the message is not repeated and
    // counting never resumes. The frame's bytes are already written either way.
    if (samples == 0 && fs->total_samples >= 0) {
        log_message(c, LogLevel::Info, "a packet does not start with a FLAC frame header: no sample count\n");
        fs->total_samples = -1;
    } else if (fs->total_samples >= 0) {
        fs->total_samples += samples;
    }
    return 0;
}

int flac_muxer_write_trailer(Container *c) {
    FlacMuxerState *fs = state_of(c);
    ByteStream *s = &c->byte_stream;
    bytestream_flush(s);
    // Without seeking back, the STREAMINFO from the header call stays as it was written.
    if (s->streamed) return 0;

    uint8_t info[kStreaminfoSize];
    std::memcpy(info, fs->streaminfo, kStreaminfoSize);
    // The encoder keeps its MD5 signature current in the extra data; it is
    // kept only when it covers exactly the samples written.
    const uint8_t *current = c->stream_count == 1 ? find_streaminfo(c->streams[0]->codec_session) : nullptr;
    // The field holds 36 bits; an unknown or larger count is stored as 0, which FLAC reads as
    // unknown.
    const bool counted = fs->total_samples >= 0 && fs->total_samples < ((int64_t)1 << 36);
    if (current && counted && total_samples_of(current) == (uint64_t)fs->total_samples)
        std::memcpy(info + 18, current + 18, 16);
    else
        std::memset(info + 18, 0, 16);
    // The size fields have 24 bits each. If the largest frame does not fit, both keep the values
    // from the extra data.
    if (fs->largest_frame < (1 << 24)) {
        put_u24(info + 4, (uint32_t)fs->smallest_frame);
        put_u24(info + 7, (uint32_t)fs->largest_frame);
    }
    const uint64_t total = counted ? (uint64_t)fs->total_samples : 0;
    // The high nibble belongs to the sample width and is kept; the limit on the count keeps total
    // >> 32 within the low nibble.
    info[13] = (uint8_t)((info[13] & 0xF0) | (total >> 32));
    info[14] = (uint8_t)(total >> 24);
    info[15] = (uint8_t)(total >> 16);
    info[16] = (uint8_t)(total >> 8);
    info[17] = (uint8_t)total;

    const int64_t end = bytestream_tell(s);
    if (end < 0) return (int)end;
    // A failed seek is not an error: the file keeps the first STREAMINFO.
    if (bytestream_seek(s, fs->streaminfo_position, 0) < 0) return 0;
    bytestream_write_bytes(s, info, kStreaminfoSize);
    bytestream_seek(s, end, 0);
    bytestream_flush(s);
    return 0;
}

Muxer flac_muxer = {
    "flac",
    "native FLAC",
    "audio/x-flac",
    "flac",
    (int32_t)sizeof(FlacMuxerState),
    CodecIdentifier::Flac,
    CodecIdentifier::None,
    flac_muxer_write_header,
    flac_muxer_write_packet,
    flac_muxer_write_trailer,
    FormatFlag::NoTimestamps,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
