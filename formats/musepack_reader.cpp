// Musepack SV7 files. Frames are not byte-aligned: each starts with a 20-bit
// length at any bit of a 32-bit little-endian word, so every packet carries
// the words that hold the frame and a prefix saying where its bits start.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/audio_formats.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr uint32_t TAG_MP_PLUS = 0x2B504D;  // "MP+" read little-endian
constexpr uint32_t TAG_ID3 = 0x334449;
// Keeps the frame table's doubling capacity well inside 32 bits.
constexpr uint32_t MAX_FRAME_COUNT = 0x10000000;
constexpr int HEADER_SIZE = 16;
constexpr int PREFIX_SIZE = 4;
constexpr int SAMPLES_PER_FRAME = 1152;
// Frames a seek may land before its target: the decoder needs them to settle.
constexpr int SEEK_PREROLL = 32;
constexpr int sample_rates[4] = {44100, 48000, 37800, 32000};

MusepackDemuxState *state_of(Container *c) { return static_cast<MusepackDemuxState *>(c->format_state); }

// An ID3 tag can stand before other audio formats too, so it scores only 50; open looks behind the
// tag for the real signature.
int musepack_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 4 || !probe->data) return 0;
    const uint8_t *d = probe->data;
    if (std::memcmp(d, "MP+", 3) == 0 && (d[3] == 0x17 || d[3] == 0x07)) return 100;
    if (std::memcmp(d, "ID3", 3) == 0) return 50;
    return 0;
}

int musepack_demuxer_open(Container *c, const ContainerParameters *) {
    MusepackDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    uint32_t tag = bytestream_read_u24le(s);
    if (tag == TAG_ID3) {
        bytestream_skip(s, 3);
        uint8_t b[4];
        bytestream_read_bytes(s, b, 4);
        // The tag size has seven bits in each byte: 00 00 02 01 is 2 * 128 + 1 = 257 bytes.
        const int64_t size = int64_t{b[0]} << 21 | b[1] << 14 | b[2] << 7 | b[3];
        log_message(c, LogLevel::Debug, "ID3 tag of %lld bytes skipped\n", static_cast<long long>(size));
        bytestream_skip(s, size);
        tag = bytestream_read_u24le(s);
    }
    if (tag != TAG_MP_PLUS) {
        log_message(c, LogLevel::Error, "not a Musepack file\n");
        return -1;
    }
    state->version = bytestream_read_u8(s);
    if (state->version != 0x07 && state->version != 0x17) {
        log_message(c, LogLevel::Error, "Musepack stream version 0x%02x is not read\n", state->version);
        return -1;
    }
    state->frame_count = bytestream_read_u32le(s);
    if (state->frame_count >= MAX_FRAME_COUNT) {
        log_message(c, LogLevel::Error, "Musepack stream of %u frames\n", state->frame_count);
        return -1;
    }
    // The table grows as frames are read: the count is the file's word only.
    state->frames = nullptr;
    state->frames_noted = state->frames_capacity = 0;
    state->current_frame = 0;
    // Adding one wraps this to 0, which equals current_frame, so the first packet is read from
    // where open leaves the stream, without looking in the still empty table.
    state->last_frame_read = UINT32_MAX;
    // Bits are counted from the top of each little-endian word. The first frame starts at bit 8 of
    // the word after the header.
    state->bit_offset = 8;
    state->settle_until = 0;

    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::Musepack7;
    cs->channels = 2;
    cs->bits_per_sample = 16;
    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(HEADER_SIZE + PACKET_PADDING_SIZE));
    if (!cs->extra_data) return ResultCode::NoMemory;
    cs->extra_data_size = HEADER_SIZE;
    if (bytestream_read_bytes(s, cs->extra_data, HEADER_SIZE) != HEADER_SIZE) {
        log_message(c, LogLevel::Error, "Musepack header cut short\n");
        return -1;
    }
    // The mask limits the index to the four table entries.
    cs->sample_rate = sample_rates[cs->extra_data[2] & 3];
    container_stream_set_time_unit(st, 32, SAMPLES_PER_FRAME, cs->sample_rate);
    c->start_us = 0;
    // Widened to 64 bits before multiplying: 1000 frames at 44100 Hz are 1152000 samples, or
    // 26122448 microseconds.
    c->duration_us = int64_t{state->frame_count} * SAMPLES_PER_FRAME * 1000000 / cs->sample_rate;
    return 0;
}

// Appends a row, doubling the table from 1024 when it is full. The row number is the frame number,
// so rows must be added in order and without gaps. The pointer and capacity change only after the
// allocation has succeeded.
bool note_frame(MusepackDemuxState *state, int64_t position, int size, int offset) {
    if (state->frames_noted == state->frames_capacity) {
        const uint32_t capacity = state->frames_capacity ? state->frames_capacity * 2 : 1024;
        void *grown = memory_realloc(state->frames, size_t{capacity} * sizeof(MusepackFrame));
        if (!grown) return false;
        state->frames = static_cast<MusepackFrame *>(grown);
        state->frames_capacity = capacity;
    }
    state->frames[state->frames_noted++] = MusepackFrame{position, size, offset};
    return true;
}

// Reads the frame numbered current_frame. In sequence, the byte stream already stands on the word
// where the frame begins and bit_offset tells the bit; after a seek, both come from the frame
// table.
int musepack_demuxer_next_packet(Container *c, Packet *packet) {
    MusepackDemuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (state->current_frame >= state->frame_count) return -1;
    if (state->current_frame != state->last_frame_read + 1) {
        // A frame not yet noted has no known position, as its start follows only from the lengths
        // of the frames before it.
        if (state->current_frame >= state->frames_noted) return -1;
        const MusepackFrame &row = state->frames[state->current_frame];
        if (bytestream_seek(s, row.position, 0) < 0) return ResultCode::Io;
        state->bit_offset = row.bit_offset;
    }
    const uint32_t frame = state->current_frame;
    state->last_frame_read = frame;
    state->current_frame++;

    const int64_t position = bytestream_tell(s);
    const int offset = state->bit_offset;
    const uint64_t w = bytestream_read_u32le(s);
    uint32_t length;
    // The 20 length bits fit in one word up to offset 12. Beyond that they run into the next: at
    // offset 20, 12 bits come from the first word and 8 from the second, and the shift is 24.
    if (offset <= 12) {
        length = (w >> (12 - offset)) & 0xFFFFF;
    } else {
        const uint64_t v = bytestream_read_u32le(s);
        length = ((w << 32 | v) >> (44 - offset)) & 0xFFFFF;
    }
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    // The length was only peeked at; the packet carries whole words from the first one on.
    if (bytestream_seek(s, position, 0) < 0) return ResultCode::Io;
    // Rounded up to whole words. Offset 8 and length 1000 make 1028 bits, so 33 words or 132
    // bytes, and the next frame starts at bit 1028 & 31 = 4 of the last word.
    const int size = static_cast<int>((length + offset + 20 + 31) / 32 * 4);
    // Frames read again after a seek are already in the table and must not be added twice. The
    // seek index gets the frame number as both position and timestamp.
    if (frame == state->frames_noted) {
        if (!note_frame(state, position, size, offset)) return ResultCode::NoMemory;
        seek_index_add(c->streams[0], frame, frame, size, 0, PacketFlag::Key);
    }
    state->bit_offset = (offset + 20 + length) & 31;

    if (packet_alloc_payload(packet, size + PREFIX_SIZE) < 0) return ResultCode::Io;
    // Bits to pass over before the frame's data: its offset and the length field. At most 31 + 20
    // = 51, so the data may start in the second word.
    packet->payload[0] = static_cast<uint8_t>(offset + 20);
    packet->payload[1] = frame + 1 == state->frame_count;
    // A frame decoded ahead of a seek target is marked, so its samples,
    // made while the decoder settles, are not heard.
    packet->payload[2] = frame < state->settle_until;
    packet->payload[3] = 0;
    packet->pts = frame;
    packet->stream_number = 0;
    const int got = bytestream_read_bytes(s, packet->payload + PREFIX_SIZE, size);
    // The next frame begins inside the last word read.
    if (state->bit_offset != 0) bytestream_seek(s, -4, 1);
    if (got < size) {
        packet_release(packet);
        return ResultCode::Io;
    }
    packet->payload_size = got + PREFIX_SIZE;
    return 0;
}

// Only sets current_frame and settle_until; the next packet read moves the byte stream. It lands
// ahead of the target by the preroll, and the frames before the target are marked through
// settle_until.
int musepack_demuxer_seek(Container *c, int stream_index, int64_t target, int flags) {
    MusepackDemuxState *state = state_of(c);
    const int row = seek_index_search(c->streams[0], target - SEEK_PREROLL, flags);
    if (row >= 0) {
        // This position is a frame number, not a byte offset, as next_packet stored it.
        state->current_frame = static_cast<uint32_t>(c->streams[0]->seek_index[row].position);
        state->settle_until = static_cast<uint32_t>(std::clamp<int64_t>(target, 0, state->frame_count));
        return 0;
    }
    if (target < 0 || target >= state->frame_count) return -1;
    // A target within the settling distance of the start: from the first frame.
    if (target < SEEK_PREROLL && state->frames_noted) {
        state->current_frame = 0;
        state->settle_until = static_cast<uint32_t>(target);
        return 0;
    }
    const uint32_t remembered = state->current_frame;
    // Starts from the last frame whose place is known and reads on, which notes the frames passed.
    // With 200 noted and target 1000, reading goes from frame 199 until current_frame is 968, 32
    // before the target.
    if (state->frames_noted) state->current_frame = state->frames_noted - 1;
    (void)stream_index;
    while (state->current_frame + int64_t{SEEK_PREROLL} < target) {
        Packet packet;
        packet_init(&packet);
        if (container_read_frame(c, &packet) < 0) {
            // A failed seek puts the frame number back, so the next packet continues from the
            // earlier place.
            state->current_frame = remembered;
            return -1;
        }
        packet_release(&packet);
    }
    state->settle_until = static_cast<uint32_t>(target);
    return 0;
}

int musepack_demuxer_close(Container *c) {
    MusepackDemuxState *state = state_of(c);
    memory_free(state->frames);
    state->frames = nullptr;
    return 0;
}

}  // namespace

// clang-format off
Demuxer musepack_demuxer = {
    "mpc", "Musepack", sizeof(MusepackDemuxState), musepack_demuxer_probe, musepack_demuxer_open,
    musepack_demuxer_next_packet, musepack_demuxer_close, musepack_demuxer_seek, nullptr, 0, "mpc", 0, nullptr,
    nullptr, nullptr,
};
// clang-format on
