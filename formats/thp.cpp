// Nintendo THP movies: a big-endian header, a component table (video, and
// optionally ADPCM sound), then frames that each give the next one's size.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

constexpr uint32_t THP_MAGIC = 0x00504854;  // "THP" and a zero byte, read little-endian
constexpr uint32_t THP_VERSION_11 = 0x11000;
constexpr int THP_MAX_COMPONENTS = 16;

// Shared by opening and packet reading: thp_demuxer_open fills the header fields and stream
// numbers, and thp_demuxer_next_packet then moves the frame position, the frame count and the
// pending sound size.
struct ThpDemuxerState {
    uint32_t version;
    uint32_t first_frame;
    uint32_t first_frame_size;
    uint32_t last_frame;
    uint32_t component_data;
    uint32_t frame_count;
    Ratio frame_rate;
    // Absolute offset of the frame to be read next. It and next_frame_size change together: the
    // size in hand belongs to the frame at this offset, and that frame's own first word gives the
    // size after it.
    int64_t next_frame;
    uint32_t next_frame_size;
    int32_t video_stream_index;
    int32_t audio_stream_index;
    uint32_t component_count;
    uint8_t components[THP_MAX_COMPONENTS];
    uint32_t frame;  // frames read
    int32_t has_audio;
    // Nonzero only between the two packets of a frame, when the picture is out and the stream
    // stands at the first byte of its sound.
    uint32_t audio_size;  // pending
};

int thp_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    return load_le32(probe->data) == THP_MAGIC ? 100 : 0;
}

uint32_t thp_word(ByteStream *s) { return bytestream_read_u32be(s); }

// Reads the video parameters at the current stream position, so the words taken here must match
// the component exactly; the next component's parameters follow at once. The version and frame
// rate must already be set.
int thp_add_video(Container *c, ThpDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    // One tick is one frame, so the rate goes in inverted: 30000/1001 frames per second becomes a
    // unit of 1001/30000 s.
    container_stream_set_time_unit(vs, 64, st->frame_rate.den, st->frame_rate.num);
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::ThpVideo;
    v->width = int(thp_word(s) & 0xFFFF);
    v->height = int(thp_word(s) & 0xFFFF);
    // Whole frames per second only; 30000/1001 is stored as 29.
    v->sample_rate = st->frame_rate.num / st->frame_rate.den;
    // This version has a third word after width and height. Left unread, it would be taken for the
    // sound's channel count.
    if (st->version == THP_VERSION_11) thp_word(s);
    return 0;
}

int thp_add_audio(Container *c, ThpDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::ThpAdpcm;
    const uint32_t channels = thp_word(s), rate = thp_word(s);
    if (channels == 0 || channels > 2 || rate == 0 || rate > 0x7FFFFFFF) {
        log_message(c, LogLevel::Error, "THP sound of %u channels at %u Hz\n", channels, rate);
        return ResultCode::Invalid;
    }
    a->channels = int(channels);
    a->sample_rate = int(rate);
    container_stream_set_time_unit(as, 64, 1, a->sample_rate);
    // Set only once the parameters have passed; from here on each frame head is read as four words
    // instead of three.
    st->has_audio = 1;
    return 0;
}

int thp_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<ThpDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    st->video_stream_index = st->audio_stream_index = -1;
    thp_word(s);  // magic
    st->version = thp_word(s);
    thp_word(s);  // largest buffer
    thp_word(s);  // most audio samples
    const uint32_t rate_bits = thp_word(s);
    float fps;
    // The word is already in host byte order, so copying its bits gives the float: 0x41F00000
    // becomes 30.0.
    std::memcpy(&fps, &rate_bits, 4);
    st->frame_count = thp_word(s);
    st->first_frame_size = thp_word(s);
    thp_word(s);  // data size
    st->component_data = thp_word(s);
    thp_word(s);  // offset table
    st->first_frame = thp_word(s);
    st->last_frame = thp_word(s);
    // One check after the last header word covers a header cut anywhere above.
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    // NaN fails no ordinary comparison, so it needs the isfinite test; the bounds then keep the
    // ratio positive for the divisions by it.
    if (!std::isfinite(fps) || fps <= 0 || fps > 1000) {
        log_message(c, LogLevel::Error, "THP frame rate is not usable\n");
        return ResultCode::Invalid;
    }
    st->frame_rate = ratio_from_double(fps, 0x7FFFFFFF);
    st->next_frame = st->first_frame;
    st->next_frame_size = st->first_frame_size;
    if (bytestream_seek(s, st->component_data, SEEK_SET) < 0) return ResultCode::Io;
    st->component_count = thp_word(s);
    // All sixteen type bytes are read whatever the count says, because the parameters of the first
    // component start behind them.
    if (bytestream_read_bytes(s, st->components, THP_MAX_COMPONENTS) != THP_MAX_COMPONENTS) return ResultCode::Io;
    const uint32_t count = st->component_count < THP_MAX_COMPONENTS ? st->component_count : THP_MAX_COMPONENTS;
    for (uint32_t i = 0; i < count; i++) {
        int r = 0;
        if (st->components[i] == 0) {
            // A second component of a kind already found ends the walk, keeping the first one's
            // stream.
            if (st->video_stream_index >= 0) break;
            r = thp_add_video(c, st);
        } else if (st->components[i] == 1) {
            if (st->audio_stream_index >= 0) break;
            r = thp_add_audio(c, st);
        }
        if (r < 0) return r;
    }
    if (st->video_stream_index < 0) {
        log_message(c, LogLevel::Error, "THP file without video\n");
        return ResultCode::Invalid;
    }
    return 0;
}

// The size is checked before the cast, as packet lengths are int and a larger value would turn
// negative.
int thp_read(ByteStream *s, Packet *packet, uint32_t size) {
    if (size > 0x7FFFFFFF) return ResultCode::Invalid;
    const int r = packet_read_exact(s, packet, int(size));
    if (r < 0) return ResultCode::Io;
    return 0;
}

// Gives a frame with sound in two calls, picture first, and counts it only after the sound; a
// frame without sound is counted with its picture.
int thp_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<ThpDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (st->audio_size) {
        const int r = thp_read(s, packet, st->audio_size);
        // Cleared and counted before the result is looked at, so a failed sound read is not
        // repeated and the next call turns to the next frame.
        st->audio_size = 0;
        st->frame++;
        if (r < 0) return r;
        packet->stream_number = st->audio_stream_index;
        return 0;
    }
    if (st->frame >= st->frame_count) return ResultCode::Io;
    if (bytestream_seek(s, st->next_frame, SEEK_SET) < 0) return ResultCode::Io;
    // A frame smaller than its own head would be read again and again.
    if (st->next_frame_size < (st->has_audio ? 16u : 12u)) st->frame_count = st->frame + 1;
    // Must come before the next word is read, which replaces the size: a frame at 64 of 1000 bytes
    // puts the next one at 1064.
    st->next_frame += st->next_frame_size;
    st->next_frame_size = thp_word(s);
    thp_word(s);  // previous frame size
    const uint32_t video_size = thp_word(s);
    if (st->has_audio) st->audio_size = thp_word(s);
    if (!st->audio_size) st->frame++;  // the frame is done once its picture is out
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    const int r = thp_read(s, packet, video_size);
    if (r < 0) {
        // After a failed picture the stream is not known to stand at the sound, so the pending
        // sound is dropped.
        st->audio_size = 0;
        return r;
    }
    packet->stream_number = st->video_stream_index;
    return 0;
}

}  // namespace

// clang-format off
Demuxer thp_demuxer = {
    "thp", "Nintendo THP", sizeof(ThpDemuxerState), thp_demuxer_probe, thp_demuxer_open, thp_demuxer_next_packet,
    nullptr, nullptr, nullptr, 0, "thp", 0, nullptr, nullptr, nullptr,
};
// clang-format on
