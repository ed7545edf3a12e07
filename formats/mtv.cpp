// MTV player files ("AMV"): a 512-byte header, then segments of MP3 audio
// subsegments followed by one raw 16-bit picture.
#include <cstdio>
#include <cstring>
#include <utility>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr int MTV_HEADER = 512;
// Bytes skipped before the MP3 data of each audio subsegment.
constexpr int MTV_AUDIO_SKIP = 12;
constexpr int MTV_AUDIO_DATA = 500;

struct MtvDemuxerState {
    uint32_t file_size;
    uint32_t segments;
    uint32_t audio_id;
    uint32_t audio_bit_rate;
    uint32_t colour_format;
    uint8_t bits_per_pixel;
    uint16_t width, height;
    // Bytes in one picture as the header states them, and the size next_packet reads for it.
    uint16_t image_size;
    int32_t frame_rate;
    uint16_t audio_subsegments;
    // Number, counted from 1, of the next audio subsegment in the current segment. Once it exceeds
    // audio_subsegments the picture is due.
    uint32_t audio_packet_count;
};

int mtv_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 3) return 0;
    return std::memcmp(probe->data, "AMV", 3) == 0 ? 100 : 0;
}

// Fills the state from the header's fixed offsets, then adds video as stream 0 and audio as stream
// 1. next_packet writes these numbers as constants, so the order of the two must stay.
int mtv_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<MtvDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[64];
    if (bytestream_read_bytes(s, h, 64) != 64) return ResultCode::Io;
    st->file_size = load_le32(h + 3);
    st->segments = load_le32(h + 7);
    // A three-byte field read with a four-byte load; the mask drops byte 46, which belongs to the
    // bit rate. The colour format below shares its load with h[51] in the same way.
    st->audio_id = load_le32(h + 43) & 0xFFFFFF;
    st->audio_bit_rate = load_le16(h + 46);
    st->colour_format = load_le32(h + 48) & 0xFFFFFF;
    st->bits_per_pixel = h[51];
    st->width = load_le16(h + 52);
    st->height = load_le16(h + 54);
    st->image_size = load_le16(h + 56);
    st->audio_subsegments = load_le16(h + 62);
    // Without subsegments or a bit rate there is no frame rate to time pictures by.
    if (st->audio_subsegments == 0 || st->audio_bit_rate / 4 / st->audio_subsegments == 0 || st->width == 0 ||
        st->height == 0) {
        log_message(c, LogLevel::Error, "MTV header without a frame rate or picture size\n");
        return ResultCode::Invalid;
    }
    // Integer division throughout: a header value of 128 with 2 subsegments gives 128 / 4 / 2 = 16
    // pictures a second. The check above has ruled out a zero result, which would be a useless
    // time unit.
    st->frame_rate = int32_t(st->audio_bit_rate / 4 / st->audio_subsegments);
    st->audio_packet_count = 1;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 64, 1, st->frame_rate);
    CodecSession *v = vs->codec_session;
    const uint8_t tag[4] = {'R', 'G', 'B', st->bits_per_pixel};
    // Loaded little-endian, so 'R' is the lowest byte: 16 bits per pixel gives 0x10424752.
    v->codec_tag = load_le32(tag);
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::RawVideo;
    v->width = st->width;
    v->height = st->height;
    v->bits_per_sample = st->bits_per_pixel;
    v->sample_rate = st->frame_rate;
    ContainerStream *as = container_add_stream(c, 1);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 64, 1, 44100);
    // The 500-byte pieces are cut without regard to MP3 frame limits, so the frames must be split
    // out of the stream afterwards.
    as->parse_mode = StreamParseMode::SplitFrames;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::Mp3;
    a->bit_rate = int(st->audio_bit_rate);
    // Only 64 bytes of the header were read; the first segment starts after all 512.
    if (bytestream_seek(s, MTV_HEADER, SEEK_SET) != MTV_HEADER) return ResultCode::Io;
    return 0;
}

int mtv_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<MtvDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // With 2 subsegments the counter goes 1, 2, 3: two audio packets, then the picture, which sets
    // it back to 1.
    const bool audio = st->audio_packet_count <= st->audio_subsegments;
    if (audio) bytestream_skip(s, MTV_AUDIO_SKIP);
    const int size = audio ? MTV_AUDIO_DATA : st->image_size;
    const int r = packet_read_exact(s, packet, size);
    if (r < 0) return r;
    if (audio) {
        packet->stream_number = 1;
        st->audio_packet_count++;
        return 0;
    }
    // The file stores big-endian 16-bit pixels.
    for (int i = 0; i + 1 < size; i += 2) std::swap(packet->payload[i], packet->payload[i + 1]);
    packet->stream_number = 0;
    st->audio_packet_count = 1;
    return 0;
}

}  // namespace

// clang-format off
Demuxer mtv_demuxer = {
    "mtv", "MTV player", sizeof(MtvDemuxerState), mtv_demuxer_probe, mtv_demuxer_open, mtv_demuxer_next_packet,
    nullptr, nullptr, nullptr, 0, "mtv", 0, nullptr, nullptr, nullptr,
};
// clang-format on
