// Native FLAC files: "fLaC", the metadata blocks, then the frames. The
// STREAMINFO block becomes the stream's configuration (its extra data), so a
// stream copy can write it again and the total sample count gives the
// duration; the frames are cut one to a packet, at the next frame header that
// closes a frame whose CRC-16 holds, with the frame's first sample as its
// timestamp. A stream without the marker is handed on in chunks for the
// decoder to find its frames, as before.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/bytestream_peek.h"
#include "container/seek.h"
#include "formats/raw_formats.h"
#include "util/common.h"
#include "util/crc.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int STREAMINFO_SIZE = 34;
constexpr int READ_SIZE = 1 << 16;
// The bound of the held input: above the largest frame the format allows
// (65535 samples of 8 channels at 32 bits and a side channel, about 2.2 MB).
constexpr int MAX_HELD = 1 << 23;
constexpr int MAX_HEADER = 16;  // the longest frame header

struct FlacReaderState {
    int32_t native;  // the marker and metadata were read: packets are whole frames
    int32_t channels, bits, max_block;
    uint8_t *buffer;  // held input; a frame starts at buffer[0] once synchronised
    int32_t held, capacity;
    int64_t position;  // byte position of buffer[0]
    int32_t at_end;
};

struct CrcTables {
    uint32_t crc8[CRC_TABLE_BYTES / 4];
    uint32_t crc16[CRC_TABLE_BYTES / 4];
    bool ready;
    CrcTables() {
        ready = crc_table_init(crc8, 0, 8, 0x07, CRC_TABLE_BYTES) == 0 &&
                crc_table_init(crc16, 0, 16, 0x8005, CRC_TABLE_BYTES) == 0;
    }
};

const CrcTables &crc_tables() {
    static const CrcTables tables;
    return tables;
}

FlacReaderState *state_of(Container *c) { return static_cast<FlacReaderState *>(c->format_state); }

struct FrameHeader {
    int size;        // bytes of the header with its CRC-8
    int block_size;  // samples per channel
    int64_t number;  // frame number (fixed block size) or first sample (variable)
    bool variable;
};

// The frame header at p (n bytes held) when it is one of this stream's:
// sync code, no reserved values, the STREAMINFO's channel count and width, a
// block size within its maximum and a CRC-8 that holds.
bool parse_frame_header(const FlacReaderState *fs, const uint8_t *p, int n, FrameHeader *h) {
    if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return false;
    const int block_code = p[2] >> 4, rate_code = p[2] & 15;
    const int assignment = p[3] >> 4, width_code = (p[3] >> 1) & 7;
    if (block_code == 0 || rate_code == 15 || assignment > 10 || width_code == 3 || (p[3] & 1)) return false;
    if ((assignment < 8 ? assignment + 1 : 2) != fs->channels) return false;
    static const int widths[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (width_code != 0 && widths[width_code] != fs->bits) return false;
    // The frame or sample number, coded as UTF-8 is (up to 36 bits).
    const int lead = p[4];
    int length = 1;
    int64_t number = lead;
    if (lead >= 0x80) {
        if (lead < 0xC0 || lead == 0xFF) return false;
        length = __builtin_clz(~(uint32_t(lead) << 24));
        number = lead & (0x7F >> length);
    }
    int at = 4 + length;
    if (at > n) return false;
    for (int i = 5; i < at; i++) {
        if ((p[i] & 0xC0) != 0x80) return false;
        number = number << 6 | (p[i] & 0x3F);
    }
    int block_size;
    if (block_code == 1)
        block_size = 192;
    else if (block_code <= 5)
        block_size = 576 << (block_code - 2);
    else if (block_code == 6 || block_code == 7) {
        const int bytes = block_code - 5;
        if (at + bytes > n) return false;
        block_size = (bytes == 1 ? p[at] : p[at] << 8 | p[at + 1]) + 1;
        at += bytes;
    } else
        block_size = 256 << (block_code - 8);
    if (rate_code >= 12) at += rate_code == 12 ? 1 : 2;
    if (at + 1 > n) return false;
    if (block_size > fs->max_block) return false;
    const CrcTables &t = crc_tables();
    if (!t.ready || crc_compute(t.crc8, 0, p, size_t(at) + 1) != 0) return false;
    h->size = at + 1;
    h->block_size = block_size;
    h->number = number;
    h->variable = p[1] & 1;
    return true;
}

// Reads more input into the buffer, growing it (up to MAX_HELD) only as the
// bytes arrive. False at the end of the input or when nothing more fits.
bool fill(Container *c, FlacReaderState *fs) {
    if (fs->at_end) return false;
    if (fs->held == fs->capacity) {
        if (fs->capacity >= MAX_HELD) return false;
        const int grown = fs->capacity ? fs->capacity * 2 : READ_SIZE;
        void *p = memory_realloc(fs->buffer, size_t(grown));
        if (!p) return false;
        fs->buffer = static_cast<uint8_t *>(p);
        fs->capacity = grown;
    }
    const int want = fs->capacity - fs->held < READ_SIZE ? fs->capacity - fs->held : READ_SIZE;
    const int got = bytestream_read_partial(&c->byte_stream, fs->buffer + fs->held, want);
    if (got <= 0) {
        fs->at_end = 1;
        return false;
    }
    fs->held += got;
    return true;
}

void drop(FlacReaderState *fs, int count) {
    std::memmove(fs->buffer, fs->buffer + count, size_t(fs->held - count));
    fs->held -= count;
    fs->position += count;
}

// Moves the buffer's start to the first frame header; false when none is found.
bool synchronise(Container *c, FlacReaderState *fs, FrameHeader *h) {
    for (;;) {
        if (fs->held < MAX_HEADER && fill(c, fs)) continue;
        int at = 0;
        for (; at < fs->held; at++)
            if (fs->buffer[at] == 0xFF && parse_frame_header(fs, fs->buffer + at, fs->held - at, h)) break;
        // A header cut off at the buffer's end is looked at again with more input.
        int keep = at;
        if (at == fs->held) keep = fs->held > MAX_HEADER ? fs->held - MAX_HEADER : 0;
        if (keep > 0) {
            log_message(c, LogLevel::Info, "flac: %d bytes skipped to the next frame\n", keep);
            drop(fs, keep);
        }
        if (at < fs->held) return true;
        if (!fill(c, fs)) return false;
    }
}

// The length of the frame at the buffer's start: up to the next frame header
// before which the CRC-16 of the frame holds. Where it holds before none
// (damaged bytes), up to the first header seen once the longest frame the
// stream can have is passed, or the input ends.
int frame_length(Container *c, FlacReaderState *fs, const FrameHeader &first) {
    const CrcTables &t = crc_tables();
    // Verbatim subframes (a side channel one bit wider), header and footer.
    const int64_t longest = 64 + int64_t(fs->channels) * (2 + (int64_t(fs->max_block) * (fs->bits + 1) + 7) / 8);
    uint32_t crc = 0;
    int summed = 0, candidate = 0;
    int pos = first.size;
    for (;;) {
        for (; pos + MAX_HEADER <= fs->held || (fs->at_end && pos < fs->held); pos++) {
            if (fs->buffer[pos] != 0xFF) continue;
            FrameHeader next;
            if (!parse_frame_header(fs, fs->buffer + pos, fs->held - pos, &next)) continue;
            crc = crc_compute(t.crc16, crc, fs->buffer + summed, size_t(pos - summed));
            summed = pos;
            if (crc == 0) return pos;
            if (!candidate) candidate = pos;
        }
        if (pos > longest) return candidate ? candidate : pos;
        if (!fill(c, fs)) {
            // The last bytes, too few for a header's longest form, are looked at too.
            if (fs->at_end && pos < fs->held) continue;
            return candidate ? candidate : fs->held;
        }
    }
}

int read_frame(Container *c, Packet *packet) {
    FlacReaderState *fs = state_of(c);
    // A seek elsewhere leaves the held bytes behind.
    if (bytestream_tell(&c->byte_stream) != fs->position + fs->held) {
        fs->held = 0;
        fs->at_end = 0;
        fs->position = bytestream_tell(&c->byte_stream);
    }
    FrameHeader h;
    if (!synchronise(c, fs, &h)) return ResultCode::Io;
    const int length = frame_length(c, fs, h);
    if (packet_alloc_payload(packet, length) < 0) return ResultCode::NoMemory;
    std::memcpy(packet->payload, fs->buffer, size_t(length));
    packet->stream_number = 0;
    packet->flags |= PacketFlag::Key;
    packet->byte_position = fs->position;
    packet->pts = packet->dts = h.variable ? h.number : h.number * fs->max_block;
    packet->duration = h.block_size;
    // Every frame can start a decode: the rows let a seek land on the frame
    // that holds its target.
    seek_index_add(c->streams[0], fs->position, packet->pts, length, 0, PacketFlag::Key);
    drop(fs, length);
    return length;
}

// An ID3v2 tag some writers put in front of the marker.
int skip_id3v2(ByteStream *s) {
    const uint8_t *d;
    if (bytestream_peek(s, 10, &d) < 10 || std::memcmp(d, "ID3", 3) != 0 || (d[6] | d[7] | d[8] | d[9]) & 0x80)
        return 0;
    const int64_t size = 10 + (int64_t(d[6]) << 21 | d[7] << 14 | d[8] << 7 | d[9]) + (d[5] & 0x10 ? 10 : 0);
    bytestream_skip(s, size);
    return bytestream_is_at_end(s) ? ResultCode::Invalid : 0;
}

int read_metadata(Container *c, ContainerStream *st) {
    FlacReaderState *fs = state_of(c);
    ByteStream *s = &c->byte_stream;
    CodecSession *cs = st->codec_session;
    bytestream_skip(s, 4);
    bool last = false, first = true;
    while (!last) {
        const unsigned type = bytestream_read_u8(s);
        const unsigned length = bytestream_read_u24be(s);
        if (bytestream_is_at_end(s)) break;
        const bool is_last = type & 0x80;
        if (first != ((type & 0x7F) == 0)) {
            log_message(c, LogLevel::Error, "flac: STREAMINFO is not the first metadata block\n");
            return ResultCode::Invalid;
        }
        if (!first) {
            if (bytestream_skip(s, length) < 0) break;
            last = is_last;
            continue;
        }
        first = false;
        if (length != STREAMINFO_SIZE) {
            log_message(c, LogLevel::Error, "flac: STREAMINFO of %u bytes\n", length);
            return ResultCode::Invalid;
        }
        auto *info = static_cast<uint8_t *>(memory_alloc_zeroed(STREAMINFO_SIZE + PACKET_PADDING_SIZE));
        if (!info) return ResultCode::NoMemory;
        cs->extra_data = info;
        cs->extra_data_size = STREAMINFO_SIZE;
        if (bytestream_read_bytes(s, info, STREAMINFO_SIZE) != STREAMINFO_SIZE) break;
        const int min_block = info[0] << 8 | info[1];
        fs->max_block = info[2] << 8 | info[3];
        const int rate = info[10] << 12 | info[11] << 4 | info[12] >> 4;
        fs->channels = ((info[12] >> 1) & 7) + 1;
        fs->bits = ((info[12] & 1) << 4 | info[13] >> 4) + 1;
        const int64_t total = int64_t(info[13] & 15) << 32 |
                              uint32_t(info[14] << 24 | info[15] << 16 | info[16] << 8 | info[17]);
        // Frames are sized and timed by these; the decoder judges the rest.
        if (rate == 0 || fs->max_block == 0) {
            log_message(c, LogLevel::Error,
                        "flac: STREAMINFO refused: %d Hz, minimum block size %d, maximum block size %d\n", rate,
                        min_block, fs->max_block);
            return ResultCode::Invalid;
        }
        cs->sample_rate = rate;
        cs->channels = fs->channels;
        cs->bits_per_sample = fs->bits;
        container_stream_set_time_unit(st, 64, 1, rate);
        st->first_timestamp = 0;
        if (total > 0) st->duration = total;
        last = is_last;
    }
    // A skip past the end of a file leaves no end-of-input mark.
    const int64_t size = bytestream_get_size(s);
    if (!last || bytestream_is_at_end(s) || (size >= 0 && bytestream_tell(s) > size)) {
        log_message(c, LogLevel::Error, "flac: the metadata ends early\n");
        return ResultCode::Invalid;
    }
    fs->native = 1;
    fs->position = bytestream_tell(s);
    return 0;
}

int flac_read_packet(Container *c, Packet *packet) {
    return state_of(c)->native ? read_frame(c, packet) : raw_read_chunk(c, packet);
}

int flac_read_close(Container *c) {
    memory_free_and_clear(&state_of(c)->buffer);
    return 0;
}

}  // namespace

int raw_open_flac_stream(Container *c, const ContainerParameters *) {
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    st->codec_session->media_type = MediaType::Audio;
    st->codec_session->codec_id = CodecIdentifier::Flac;
    ByteStream *s = &c->byte_stream;
    if (skip_id3v2(s) < 0) return ResultCode::Invalid;
    const uint8_t *d;
    if (bytestream_peek(s, 4, &d) == 4 && std::memcmp(d, "fLaC", 4) == 0) return read_metadata(c, st);
    st->parse_mode = StreamParseMode::SplitFrames;
    return 0;
}

Demuxer raw_flac_demuxer = {
    "flac",
    "native FLAC",
    int32_t(sizeof(FlacReaderState)),
    raw_probe_flac,
    raw_open_flac_stream,
    flac_read_packet,
    flac_read_close,
    nullptr,
    nullptr,
    0,
    "flac",
    CodecIdentifier::Flac,
    nullptr,
    nullptr,
    nullptr,
};
