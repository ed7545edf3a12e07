// TTA files: a header and a table of frame sizes, then the frames. The
// decoder gets the whole header region as extra data; the table becomes the
// seek index, one key row per frame.
#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/seek.h"
#include "formats/audio_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int TTA_HEADER_SIZE = 22;
// Keeps the table size, 4 * frames + 4, within 32 bits and the count within the state's int32_t.
// Only very low rates reach it: at 1 Hz a frame is one sample long, so there are as many frames as
// samples.
constexpr int64_t TTA_MAX_FRAMES = 0x3FFFFFFE;

TtaDemuxerState *state_of(Container *c) { return static_cast<TtaDemuxerState *>(c->format_state); }

int tta_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 4 || !probe->data) return 0;
    return std::memcmp(probe->data, "TTA1", 4) == 0 ? 80 : 0;
}

// Reads strictly forward: header, table, checksum. When it succeeds, the stream stands at the
// first frame, which is where tta_demuxer_next_packet starts reading.
int tta_demuxer_open(Container *c, const ContainerParameters *) {
    TtaDemuxerState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    // The header region is kept as it is read, so the decoder's copy needs
    // no seek back (the input may be a pipe).
    std::vector<uint8_t> region(TTA_HEADER_SIZE);
    if (bytestream_read_bytes(s, region.data(), TTA_HEADER_SIZE) != TTA_HEADER_SIZE ||
        std::memcmp(region.data(), "TTA1", 4) != 0)
        return -1;
    // Only the fields needed here are taken out, all little-endian; the remaining header bytes
    // reach the decoder untouched in the extra data.
    const int channels = region[6] | region[7] << 8;
    const int bits = region[8] | region[9] << 8;
    const uint32_t rate = load_le32(&region[10]);
    const uint32_t length = load_le32(&region[14]);
    // A rate of at least 1 makes the frame length at least one sample, so the division below
    // cannot be by zero.
    if (rate < 1 || rate > 1000000) {
        log_message(c, LogLevel::Error, "TTA sample rate %u\n", rate);
        return -1;
    }
    if (length > INT32_MAX) {
        log_message(c, LogLevel::Error, "TTA data length %u\n", length);
        return -1;
    }
    // A frame lasts 256/245 s, rounded down to whole samples: 44100 Hz gives 46080.
    const int64_t frame_length = int64_t{rate} * 256 / 245;
    // Rounded up, as the last frame may be shorter: 100000 samples at 44100 Hz make 3 frames.
    const int64_t frames = (length + frame_length - 1) / frame_length;
    if (frames > TTA_MAX_FRAMES) {
        log_message(c, LogLevel::Error, "TTA stream of %lld frames\n", static_cast<long long>(frames));
        return -1;
    }
    // A table longer than the file is a damaged count, not a reason to
    // reserve memory for it.
    const int64_t file_size = bytestream_get_size(s);
    // One 32-bit size for each frame and a closing checksum; 3 frames take 16 bytes.
    const int64_t table_size = 4 * frames + 4;
    // With no positive file size to compare against, the check is passed over and a short table is
    // caught by the reads in the loop.
    if (file_size > 0 && table_size > file_size - TTA_HEADER_SIZE) {
        log_message(c, LogLevel::Error, "TTA seek table of %lld frames is longer than the file\n",
                    static_cast<long long>(frames));
        return -1;
    }
    state->total_frames = static_cast<int32_t>(frames);
    state->current_frame = 0;

    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    container_stream_set_time_unit(st, 64, 1, static_cast<int>(rate));
    st->duration = length;
    st->first_timestamp = 0;

    // The frames follow the table without gaps, so each offset is the sum of the sizes before it:
    // with 3 frames the first lies at 22 + 16 = 38.
    int64_t position = TTA_HEADER_SIZE + table_size;
    for (int64_t i = 0; i < frames; i++) {
        uint8_t row[4];
        if (bytestream_read_bytes(s, row, 4) != 4) {
            log_message(c, LogLevel::Error, "TTA seek table cut short at frame %lld\n", static_cast<long long>(i));
            return -1;
        }
        region.insert(region.end(), row, row + 4);
        const uint32_t size = load_le32(row);
        // The size is checked before its cast to int. The new row must also get number i, since
        // reading and seeking both use a frame's number as its row in the index.
        if (size > SEEK_INDEX_MAX_ENTRY_SIZE ||
            seek_index_add(st, position, i * frame_length, static_cast<int>(size), 0, PacketFlag::Key) != i) {
            log_message(c, LogLevel::Error, "TTA frame %lld of %u bytes\n", static_cast<long long>(i), size);
            return -1;
        }
        position += size;
    }
    uint8_t crc[4];
    if (bytestream_read_bytes(s, crc, 4) != 4) return -1;
    region.insert(region.end(), crc, crc + 4);

    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::Tta;
    cs->channels = channels;
    cs->sample_rate = static_cast<int>(rate);
    cs->bits_per_sample = bits;
    // The zeroed padding behind the data is not counted in extra_data_size.
    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(region.size() + PACKET_PADDING_SIZE));
    if (!cs->extra_data) return ResultCode::NoMemory;
    std::memcpy(cs->extra_data, region.data(), region.size());
    cs->extra_data_size = static_cast<int>(region.size());
    return 0;
}

// Takes only the size from the index, not the position: frames are contiguous, so the stream is
// already at the current one after opening, reading or seeking.
int tta_demuxer_next_packet(Container *c, Packet *packet) {
    TtaDemuxerState *state = state_of(c);
    if (state->current_frame >= state->total_frames) return -1;
    const ContainerStream *st = c->streams[0];
    if (state->current_frame >= st->seek_index_count) return -1;
    const int size = static_cast<int>(st->seek_index[state->current_frame].size);
    // Advanced before the read, so a frame that fails is not tried again.
    state->current_frame++;
    const int count = packet_read_from_bytestream(&c->byte_stream, packet, size);
    if (count <= 0) return count < 0 ? count : ResultCode::Io;
    packet->stream_number = 0;
    return count;
}

int tta_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    TtaDemuxerState *state = state_of(c);
    const ContainerStream *st = c->streams[stream_index < 0 ? 0 : stream_index];
    const int row = seek_index_search(st, timestamp, flags);
    if (row < 0) return -1;
    // Row and frame number are the same, so this and the stream position below together make the
    // next packet the frame that was found.
    state->current_frame = row;
    return bytestream_seek(&c->byte_stream, st->seek_index[row].position, 0) < 0 ? -1 : 0;
}

}  // namespace

// clang-format off
Demuxer tta_demuxer = {
    "tta", "True Audio", sizeof(TtaDemuxerState), tta_demuxer_probe, tta_demuxer_open, tta_demuxer_next_packet,
    nullptr, tta_demuxer_seek, nullptr, 0, "tta", 0, nullptr, nullptr, nullptr,
};
// clang-format on
