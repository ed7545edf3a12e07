// NuppelVideo and MythTV recordings: a 72-byte file header, then frames with a
// 12-byte header each. Video packets keep that header in front, since the
// RTjpeg decoder reads its compression type and length from it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Recognises NuppelVideo and MythTV files, sets up at most one video and one audio stream, and
// cuts the frames that follow into packets. nuv_demuxer_open reads the file header, adds the
// streams and lets nuv_read_codec_data run ahead for decoder data and the extended header. That
// run stops where nuv_demuxer_next_packet can go on, so both count on the byte stream standing at
// the start of a frame header between calls. The stream numbers in NuvDemuxerState link the two
// phases.
constexpr char NUV_ID[12] = {'N', 'u', 'p', 'p', 'e', 'l', 'V', 'i', 'd', 'e', 'o', 0};
constexpr char MYTH_ID[12] = {'M', 'y', 't', 'h', 'T', 'V', 'V', 'i', 'd', 'e', 'o', 0};
constexpr int NUV_FILE_HEADER_SIZE = 72;
constexpr int NUV_FRAME_HEADER_SIZE = 12;
constexpr int NUV_EXTENDED_SIZE = 512;
constexpr int NUV_MAX_DIMENSION = 16384;

// The numbers index c->streams. Since 0 is a valid stream, nuv_demuxer_open sets both to -1 before
// it looks at the header counts.
struct NuvDemuxerState {
    int32_t video_id;  // stream number, -1 when the file has none
    int32_t audio_id;
};

// Raw bytes as read, so that the same 12 bytes can be put in front of a video packet unchanged.
// Type is at 0, subtype at 1, timestamp at 4 and length at 8.
struct NuvFrameHeader {
    uint8_t bytes[NUV_FRAME_HEADER_SIZE];
    char type() const { return static_cast<char>(bytes[0]); }
    char subtype() const { return static_cast<char>(bytes[1]); }
    int64_t timestamp() const { return load_le32(bytes + 4); }
    // The top byte of the field is masked off. A length is therefore between 0 and 16777215, and
    // adding the packet padding to it cannot overflow an int.
    int length() const { return static_cast<int>(load_le32(bytes + 8) & 0xFFFFFF); }
};

// Both magics are compared over 12 bytes, closing zero included, which is why shorter input scores
// 0.
int nuv_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 12) return 0;
    return std::memcmp(probe->data, NUV_ID, 12) == 0 || std::memcmp(probe->data, MYTH_ID, 12) == 0 ? 100 : 0;
}

// Read as the file stores them; values that cannot be rates stay unknown.
Ratio nuv_ratio(double value, int max) {
    // The finite test comes first because a NaN would pass both comparisons that follow.
    if (!std::isfinite(value) || value <= 0 || value > max) return Ratio{0, 1};
    return ratio_from_double(value, max);
}

// Works on the 72-byte file header already in memory. The size is checked before the stream is
// added, so an unusable picture leaves no half-filled stream behind.
int nuv_add_video(Container *c, const uint8_t *h) {
    const uint32_t width = load_le32(h + 20), height = load_le32(h + 24);
    if (width == 0 || height == 0 || width > NUV_MAX_DIMENSION || height > NUV_MAX_DIMENSION) {
        log_message(c, LogLevel::Error, "NuppelVideo picture size %ux%u is not usable\n", width, height);
        return ResultCode::Invalid;
    }
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::NuvVideo;
    cs->codec_tag = load_le32(reinterpret_cast<const uint8_t *>("RJPG"));
    cs->width = static_cast<int>(width);
    cs->height = static_cast<int>(height);
    cs->bits_per_sample = 10;
    double aspect, fps;
    std::memcpy(&aspect, h + 40, 8);
    std::memcpy(&fps, h + 48, 8);
    cs->pixel_aspect = nuv_ratio(aspect, 10000);
    st->base_frame_rate = nuv_ratio(fps, 60000);
    // Frame headers count milliseconds, so their timestamps can be used as pts without conversion.
    container_stream_set_time_unit(st, 32, 1, 1000);
    return 0;
}

// Plain files do not describe their sound, so these are fixed values: 44100 Hz * 2 channels * 16
// bits gives 1411200 bits per second, and 2 channels * 2 bytes gives a block of 4.
int nuv_add_audio(Container *c) {
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::Pcm16Le;
    cs->channels = 2;
    cs->sample_rate = 44100;
    cs->bit_rate = 1411200;
    cs->block_align = 4;
    cs->bits_per_sample = 16;
    container_stream_set_time_unit(st, 32, 1, 1000);
    return 0;
}

// The extended header of MythTV files names the real codecs.
void nuv_read_extended(Container *c, const NuvDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    bytestream_skip(s, 4);  // version
    if (st->video_id >= 0) {
        CodecSession *cs = c->streams[st->video_id]->codec_session;
        // Replaces the tag and codec set by nuv_add_video, so this must run after the streams
        // exist.
        cs->codec_tag = bytestream_read_u32le(s);
        cs->codec_id = codec_tag_find_id(riff_bitmap_codec_tags, cs->codec_tag);
    } else {
        bytestream_skip(s, 4);
    }
    if (st->audio_id >= 0) {
        ContainerStream *as = c->streams[st->audio_id];
        CodecSession *cs = as->codec_session;
        cs->codec_tag = bytestream_read_u32le(s);
        const uint32_t rate = bytestream_read_u32le(s), bits = bytestream_read_u32le(s);
        const uint32_t channels = bytestream_read_u32le(s);
        // Values a header cannot mean keep the defaults rather than poison the stream.
        if (rate > 0 && rate <= 0x7FFFFFFF) cs->sample_rate = static_cast<int>(rate);
        if (bits <= 64) cs->bits_per_sample = static_cast<int>(bits);
        if (channels > 0 && channels <= 255) cs->channels = static_cast<int>(channels);
        // The lookup takes the sample size along with the tag, so it has to follow the update of
        // bits_per_sample.
        cs->codec_id = riff_find_wave_codec_id(cs->codec_tag, cs->bits_per_sample);
        as->parse_mode = StreamParseMode::SplitFrames;
    } else {
        bytestream_skip(s, 16);
    }
    // 24 bytes are used up on either path: version 4, video tag 4, audio fields 4 * 4. Skipping
    // the other 488 lands on the next frame header.
    bytestream_skip(s, NUV_EXTENDED_SIZE - 24);
}

// Walks the frames before the first picture for the codec data frame and, in
// MythTV files, the extended header. Ends quietly at the end of the input.
int nuv_read_codec_data(Container *c, NuvDemuxerState *st, bool extended) {
    ByteStream *s = &c->byte_stream;
    NuvFrameHeader fh;
    // A header cut short ends the loop like a clean end of file, and opening still succeeds.
    while (bytestream_read_bytes(s, fh.bytes, NUV_FRAME_HEADER_SIZE) == NUV_FRAME_HEADER_SIZE) {
        const int length = fh.length();
        switch (fh.type()) {
            case 'A':
            case 'V':
                // Pictures or sound before any codec data: they are the first
                // packets, not something to pass over.
                bytestream_seek(s, -NUV_FRAME_HEADER_SIZE, SEEK_CUR);
                return 0;
            // Nothing is skipped for an 'R' frame: the next header follows directly, whatever its
            // length field says.
            case 'R': break;
            case 'X':
                // An 'X' frame of another size cannot have the layout nuv_read_extended expects,
                // so it is passed over by its own length.
                if (length != NUV_EXTENDED_SIZE) {
                    bytestream_skip(s, length);
                    break;
                }
                nuv_read_extended(c, st);
                return 0;
            case 'D':
                if (st->video_id >= 0 && fh.subtype() == 'R') {
                    CodecSession *cs = c->streams[st->video_id]->codec_session;
                    // A second 'D' frame replaces the data of the first. The size is cleared along
                    // with it, so a failed allocation does not leave a length without a buffer.
                    memory_free(cs->extra_data);
                    cs->extra_data_size = 0;
                    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(length + PACKET_PADDING_SIZE));
                    if (!cs->extra_data) return ResultCode::NoMemory;
                    // A cut file may deliver less than length. The size records what arrived, and
                    // the zeroed allocation keeps the padding behind it clean.
                    cs->extra_data_size = bytestream_read_bytes(s, cs->extra_data, length);
                    if (cs->extra_data_size < 0) cs->extra_data_size = 0;
                    // MythTV files go on to look for the extended header, while for plain files
                    // the codec data is all there is to find.
                    if (!extended) return 0;
                } else {
                    bytestream_skip(s, length);
                }
                break;
            default: bytestream_skip(s, length); break;
        }
        if (bytestream_is_at_end(s)) break;
    }
    return 0;
}

int nuv_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<NuvDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[NUV_FILE_HEADER_SIZE];
    if (bytestream_read_bytes(s, h, NUV_FILE_HEADER_SIZE) != NUV_FILE_HEADER_SIZE) {
        log_message(c, LogLevel::Error, "NuppelVideo file header cut short\n");
        return ResultCode::Invalid;
    }
    const bool extended = std::memcmp(h, MYTH_ID, 12) == 0;
    st->video_id = st->audio_id = -1;
    // The words at 56 and 60 are tested for non-zero alone, whatever their value: one stream of a
    // kind is added at most.
    if (load_le32(h + 56) != 0) {
        const int r = nuv_add_video(c, h);
        if (r < 0) return r;
        // Video is added before audio, so it is stream 0. Audio then becomes 1, or 0 in a file
        // without video.
        st->video_id = 0;
    }
    if (load_le32(h + 60) != 0) {
        st->audio_id = static_cast<int32_t>(c->stream_count);
        const int r = nuv_add_audio(c);
        if (r < 0) return r;
    }
    // Without video there is no place for codec data, and a plain file has no extended header, so
    // reading ahead would gain nothing.
    if (st->video_id < 0 && !extended) return 0;
    return nuv_read_codec_data(c, st, extended);
}

// Loops until a frame yields a packet or input ends. Frames of a kind the file header did not
// announce are logged and skipped by length, which keeps the reader aligned on frame headers.
int nuv_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<NuvDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        if (bytestream_is_at_end(s)) return ResultCode::Io;
        NuvFrameHeader fh;
        const int got = bytestream_read_bytes(s, fh.bytes, NUV_FRAME_HEADER_SIZE);
        if (got < 0) return got;
        if (got < NUV_FRAME_HEADER_SIZE) return ResultCode::Io;
        const int length = fh.length();
        switch (fh.type()) {
            case 'A': {
                if (st->audio_id < 0) {
                    log_message(c, LogLevel::Error, "NuppelVideo audio frame in a file without audio\n");
                    bytestream_skip(s, length);
                    continue;
                }
                const int r = packet_read_from_bytestream(s, packet, length);
                if (r < 0) return r;
                packet->pts = fh.timestamp();
                packet->stream_number = st->audio_id;
                return 0;
            }
            case 'V':
            // 'D' frames met here go out as video packets too, with their header in front telling
            // the decoder which kind it has.
            case 'D': {
                if (st->video_id < 0) {
                    log_message(c, LogLevel::Error, "NuppelVideo video frame in a file without video\n");
                    bytestream_skip(s, length);
                    continue;
                }
                // Taken after the header was read, so the packet's position is that of the
                // payload.
                const int64_t position = bytestream_tell(s);
                // A cut file gives what it holds; the decoder reads the header in front.
                int r = length > 0 ? packet_read_from_bytestream(s, packet, length) : 0;
                // An empty frame, or a read that gave nothing, still needs a payload to prepend
                // to: the result is a packet of just the 12 header bytes.
                if (r == 0) r = packet_alloc_payload(packet, 0);
                if (r < 0) return r;
                r = packet_prepend(packet, fh.bytes, NUV_FRAME_HEADER_SIZE);
                if (r < 0) return r;
                packet->byte_position = position;
                packet->pts = fh.timestamp();
                packet->stream_number = st->video_id;
                return 0;
            }
            // As in nuv_read_codec_data, no payload is skipped here.
            case 'R': continue;
            default:
                bytestream_skip(s, length);
                if (bytestream_is_at_end(s)) return ResultCode::Io;
                continue;
        }
    }
}

}  // namespace

// clang-format off
Demuxer nuv_demuxer = {
    "nuv", "NuppelVideo", sizeof(NuvDemuxerState), nuv_demuxer_probe, nuv_demuxer_open, nuv_demuxer_next_packet,
    nullptr, nullptr, nullptr, 0, "nuv", 0, nullptr, nullptr, nullptr,
};
// clang-format on
