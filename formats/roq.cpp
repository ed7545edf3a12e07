// id RoQ movies: chunks with an 8-byte preamble (type, size, argument), which
// the video and audio decoders read, so packets keep them. A codebook chunk
// travels with the frame chunk after it. Timestamps count 90 kHz ticks.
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

constexpr int ROQ_PREAMBLE_SIZE = 8;
constexpr int ROQ_HEADER_SCAN_CHUNKS = 30;
constexpr int ROQ_AUDIO_RATE = 22050;
constexpr int ROQ_CLOCK = 90000;
// Leaves room in an int for one chunk and two preambles, so the packet size made from a chunk that
// passed this test cannot turn negative.
constexpr uint32_t ROQ_MAX_CHUNK = 0x7FFFFFFF - 2 * ROQ_PREAMBLE_SIZE;

enum RoqChunkType : uint16_t {
    RoqSignature = 0x1084,
    RoqInfo = 0x1001,
    RoqCodebook = 0x1002,
    RoqFrame = 0x1011,
    RoqMonoSound = 0x1020,
    RoqStereoSound = 0x1021,
};

struct RoqDemuxerState {
    int32_t width;
    int32_t height;
    int32_t audio_channels;  // 0: no audio found
    int32_t frame_rate;
    int32_t frame_pts_step;
    int32_t video_stream_index;
    int32_t audio_stream_index;
    // Timestamp of the next video packet; moves on by frame_pts_step for each one handed out.
    int64_t video_pts;
    uint32_t audio_sample_count;  // per channel
};

struct RoqPreamble {
    uint16_t type;
    uint32_t size;
    uint16_t argument;
};

// The signature is left out: its preamble is consumed in roq_demuxer_open, and one met later
// counts as an invalid chunk.
bool roq_known_type(uint16_t type) {
    return type == RoqInfo || type == RoqCodebook || type == RoqFrame || type == RoqMonoSound || type == RoqStereoSound;
}

// Byte layout, low byte first: type at 0, size at 2, argument at 6. The raw bytes go back to the
// caller too, because roq_demuxer_next_packet puts them in front of the payload again. On a short
// read p is left unset.
bool roq_read_preamble(ByteStream *s, RoqPreamble *p, uint8_t raw[ROQ_PREAMBLE_SIZE]) {
    if (bytestream_read_bytes(s, raw, ROQ_PREAMBLE_SIZE) != ROQ_PREAMBLE_SIZE) return false;
    p->type = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    p->size = load_le32(raw + 2);
    p->argument = static_cast<uint16_t>(raw[6] | raw[7] << 8);
    return true;
}

int roq_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 6) return 0;
    return load_le16(probe->data) == RoqSignature && load_le32(probe->data + 2) == 0xFFFFFFFF ? 100 : 0;
}

int roq_invalid_type(Container *c, uint16_t type) {
    log_message(c, LogLevel::Error, "RoQ chunk of unknown type 0x%04X\n", type);
    return ResultCode::Invalid;
}

// Finds the picture size and whether there is sound in the first chunks.
int roq_scan_header(Container *c, RoqDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    uint8_t raw[ROQ_PREAMBLE_SIZE];
    // Starts behind the signature's preamble. Ends early once size and sound are both known; a
    // silent movie is read for up to 30 chunks, and sound that first appears after them gets no
    // stream.
    for (int i = 0; i < ROQ_HEADER_SCAN_CHUNKS; i++) {
        RoqPreamble p;
        // A short file without sound ends before the scan does.
        if (!roq_read_preamble(s, &p, raw)) return st->width && st->height ? 0 : ResultCode::Io;
        if (!roq_known_type(p.type)) return roq_invalid_type(c, p.type);
        if (p.type == RoqInfo) {
            uint8_t info[8];
            if (bytestream_read_bytes(s, info, 8) != 8) return ResultCode::Io;
            st->width = load_le16(info);
            st->height = load_le16(info + 2);
            bytestream_skip(s, static_cast<int64_t>(p.size) - 8);
        } else {
            if (p.type == RoqMonoSound) st->audio_channels = 1;
            if (p.type == RoqStereoSound) st->audio_channels = 2;
            bytestream_skip(s, p.size);
        }
        if (st->width && st->height && st->audio_channels) break;
    }
    return 0;
}

int roq_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<RoqDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t raw[ROQ_PREAMBLE_SIZE];
    RoqPreamble p;
    if (!roq_read_preamble(s, &p, raw)) return ResultCode::Io;
    if (p.argument == 0) {
        log_message(c, LogLevel::Error, "RoQ file without a frame rate\n");
        return ResultCode::Invalid;
    }
    st->frame_rate = p.argument;
    // Ticks per picture, by integer division: 30 frames per second give 90000 / 30 = 3000. The
    // zero test above protects this division.
    st->frame_pts_step = ROQ_CLOCK / st->frame_rate;
    const int r = roq_scan_header(c, st);
    if (r < 0) return r;
    // The scan ran over chunks that hold pictures and sound, so go back to the first chunk behind
    // the signature and hand them out as packets.
    if (bytestream_seek(s, ROQ_PREAMBLE_SIZE, SEEK_SET) < 0) return ResultCode::Io;

    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 33, 1, ROQ_CLOCK);
    st->video_stream_index = vs->index;
    CodecSession *cs = vs->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::RoqVideo;
    cs->width = st->width;
    cs->height = st->height;
    vs->base_frame_rate = Ratio{st->frame_rate, 1};
    if (st->audio_channels) {
        ContainerStream *as = container_add_stream(c, 0);
        if (!as) return ResultCode::NoMemory;
        container_stream_set_time_unit(as, 33, 1, ROQ_CLOCK);
        st->audio_stream_index = as->index;
        CodecSession *a = as->codec_session;
        a->media_type = MediaType::Audio;
        a->codec_id = CodecIdentifier::RoqDpcm;
        a->sample_rate = ROQ_AUDIO_RATE;
        a->bits_per_sample = 16;
        a->channels = st->audio_channels;
        a->bit_rate = st->audio_channels * ROQ_AUDIO_RATE * 16;
        a->block_align = st->audio_channels * 16;
    }
    return 0;
}

// A codebook and the frame chunk after it, preambles included, as one packet.
int roq_read_codebook_packet(Container *c, RoqDemuxerState *st, const RoqPreamble &codebook, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    // The caller has read the codebook's preamble, so the packet begins 8 bytes back. The size of
    // the second chunk is in its own preamble: skip ahead to read that, then return and read both
    // chunks in one piece.
    const int64_t start = bytestream_tell(s) - ROQ_PREAMBLE_SIZE;
    bytestream_skip(s, codebook.size);
    uint8_t raw[ROQ_PREAMBLE_SIZE];
    RoqPreamble next;
    if (!roq_read_preamble(s, &next, raw)) return ResultCode::Io;
    // Summed in 64 bits because next.size is not checked yet and a 32-bit sum could wrap. A
    // 2560-byte codebook and a 1000-byte frame make 2560 + 1000 + 16 = 3576.
    const uint64_t size = uint64_t{codebook.size} + next.size + 2 * ROQ_PREAMBLE_SIZE;
    if (next.size > ROQ_MAX_CHUNK || size > 0x7FFFFFFF) return ResultCode::Invalid;
    if (bytestream_seek(s, start, SEEK_SET) < 0) return ResultCode::Io;
    const int r = packet_read_from_bytestream(s, packet, static_cast<int>(size));
    if (r < 0) return r;
    // A packet cut off by the end of the file is dropped, not delivered short.
    if (r != static_cast<int>(size)) {
        packet_release(packet);
        return ResultCode::Io;
    }
    packet->byte_position = start;
    packet->stream_number = st->video_stream_index;
    packet->pts = st->video_pts;
    // Codebook and frame make one picture, so the clock moves by one step, not two.
    st->video_pts += st->frame_pts_step;
    return 0;
}

int roq_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<RoqDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        if (bytestream_is_at_end(s)) return ResultCode::Io;
        uint8_t raw[ROQ_PREAMBLE_SIZE];
        RoqPreamble p;
        if (!roq_read_preamble(s, &p, raw)) return ResultCode::Io;
        // Has to come before the cast to int below, and leaves room for the preamble that is
        // prepended.
        if (p.size > ROQ_MAX_CHUNK) return ResultCode::Invalid;
        if (!roq_known_type(p.type)) return roq_invalid_type(c, p.type);
        if (p.type == RoqInfo) {
            bytestream_skip(s, p.size);
            continue;
        }
        if (p.type == RoqCodebook) return roq_read_codebook_packet(c, st, p, packet);
        // Info and codebook chunks are dealt with above, which leaves frames and the two kinds of
        // sound.
        const bool sound = p.type != RoqFrame;
        if (sound && st->audio_channels == 0) {
            // The first chunks showed no sound, so there is no stream to give it to.
            bytestream_skip(s, p.size);
            continue;
        }
        const int64_t position = bytestream_tell(s);
        int r = packet_read_exact(s, packet, static_cast<int>(p.size));
        if (r < 0) return r;
        r = packet_prepend(packet, raw, ROQ_PREAMBLE_SIZE);
        if (r < 0) return r;
        packet->byte_position = position;
        if (sound) {
            packet->stream_number = st->audio_stream_index;
            // Derived from the running sample count, so rounding does not add up: after 735
            // samples the result is 735 * 90000 / 22050 = 3000. The product is 64-bit since it
            // passes 32 bits from 47722 samples on, a little over two seconds.
            packet->pts = int64_t{st->audio_sample_count} * ROQ_CLOCK / ROQ_AUDIO_RATE;
            // One byte per sample and channel: 1470 bytes of stereo add 735. The channel count is
            // nonzero here, as sound without an audio stream was skipped above.
            st->audio_sample_count += p.size / static_cast<uint32_t>(st->audio_channels);
        } else {
            packet->stream_number = st->video_stream_index;
            packet->pts = st->video_pts;
            st->video_pts += st->frame_pts_step;
        }
        return 0;
    }
}

// The state holds plain numbers and owns nothing, so there is nothing to free.
int roq_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer roq_demuxer = {
    "roq", "id RoQ", sizeof(RoqDemuxerState), roq_demuxer_probe, roq_demuxer_open, roq_demuxer_next_packet,
    roq_demuxer_close, nullptr, nullptr, 0, "roq", 0, nullptr, nullptr, nullptr,
};
// clang-format on
