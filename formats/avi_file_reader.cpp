// AVI read through the AVI-file interface instead of parsing the file: the
// input is opened by name and each stream is asked for its format and its
// samples. Streams are read in turn, one fixed chunk each (audio: the file's
// frame duration of samples; video: one frame), so the output is interleaved
// by construction.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/avi.h"
#include "formats/avi_file_interface.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int WAVE_FORMAT_SIZE = 18;
constexpr int BITMAP_INFO_SIZE = 44;

struct AviFileStream {
    AviStreamHandle *handle;
    AviStreamInfoA info;
    uint32_t read_position;  // next sample
    int32_t chunk_bytes;
    int32_t chunk_samples;
    int32_t container_stream;  // index of the stream made for it
};

struct AviFileState {
    AviFileHandle *file;
    AviFileStream *streams;  // one per stream made, in the container's numbering
    int32_t stream_count;
    int32_t next_stream;
    int32_t interface_open;
};

int avi_file_fail(Container *c, AviFileState *st, const char *what, int code) {
    log_message(c, LogLevel::Error, "AVI-file interface: %s failed (%d)\n", what, code);
    if (st->file) AVIFileRelease(st->file);
    st->file = nullptr;
    AVIFileExit();
    st->interface_open = 0;
    return -1;
}

// An audio stream: chunks of the file's frame duration of samples.
int avi_file_add_audio(Container *c, const AviFileInfoA &file_info, AviFileStream *fs, int number) {
    uint8_t w[WAVE_FORMAT_SIZE] = {};
    int size = WAVE_FORMAT_SIZE;
    if (AVIStreamReadFormat(fs->handle, 0, w, &size) != 0) return 1;
    ContainerStream *cst = container_add_stream(c, number);
    if (!cst) return ResultCode::NoMemory;
    CodecSession *cs = cst->codec_session;
    cs->media_type = MediaType::Audio;
    cs->block_align = load_le16(w + 12);
    cs->channels = load_le16(w + 2);
    cs->sample_rate = int(load_le32(w + 4));
    cs->bit_rate = int(uint64_t{load_le32(w + 8)} * 8 > INT32_MAX ? INT32_MAX : load_le32(w + 8) * 8);
    cs->bits_per_sample = load_le16(w + 14);
    cs->codec_tag = load_le16(w);
    cs->codec_id = riff_find_wave_codec_id(cs->codec_tag, cs->bits_per_sample);
    const uint64_t samples = file_info.rate ? uint64_t(cs->sample_rate) * file_info.scale / file_info.rate : 0;
    fs->chunk_samples = int32_t(samples > 1 << 24 ? 1 << 24 : samples);
    const uint64_t bytes = uint64_t(cs->bits_per_sample) * cs->channels * uint64_t(fs->chunk_samples) / 8;
    fs->chunk_bytes = int32_t(bytes > 1 << 26 ? 1 << 26 : bytes);
    // A chunk always moves on by at least one sample. Compressed sound states
    // no bits per sample: it is read in the interface's own samples, fixed
    // blocks where it has a sample size, else one stored chunk at a time.
    if (fs->chunk_samples < 1) fs->chunk_samples = 1;
    if (fs->chunk_bytes == 0) {
        if (fs->info.sample_size)
            fs->chunk_bytes = int32_t(uint64_t(fs->chunk_samples) * fs->info.sample_size > 1 << 26
                                          ? 1 << 26
                                          : uint64_t(fs->chunk_samples) * fs->info.sample_size);
        else
            fs->chunk_samples = 1;
    }
    fs->container_stream = cst->index;
    return 0;
}

int avi_file_add_video(Container *c, AviFileStream *fs, int number) {
    uint8_t b[BITMAP_INFO_SIZE] = {};
    int size = BITMAP_INFO_SIZE;
    if (AVIStreamReadFormat(fs->handle, 0, b, &size) != 0) return 1;
    ContainerStream *cst = container_add_stream(c, number);
    if (!cst) return ResultCode::NoMemory;
    CodecSession *cs = cst->codec_session;
    fs->chunk_bytes = int32_t(fs->info.sample_size);
    fs->chunk_samples = 1;
    cs->media_type = MediaType::Video;
    if (fs->info.scale) cst->base_frame_rate = Ratio{int32_t(fs->info.rate), int32_t(fs->info.scale)};
    cs->width = int32_t(load_le32(b + 4));
    cs->height = int32_t(load_le32(b + 8));
    cs->bits_per_sample = load_le16(b + 14);
    if (fs->info.scale) {
        const uint64_t rate = uint64_t(fs->info.sample_size) * fs->info.rate * 8 / fs->info.scale;
        cs->bit_rate = int(rate > INT32_MAX ? INT32_MAX : rate);
    }
    cs->codec_tag = load_le32(b + 16);
    cs->codec_id = codec_tag_find_id(riff_bitmap_codec_tags, cs->codec_tag);
    cst->duration = fs->info.length;
    fs->container_stream = cst->index;
    return 0;
}

int avi_file_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<AviFileState *>(c->format_state);
    AVIFileInit();
    st->interface_open = 1;
    int r = AVIFileOpenA(&st->file, c->file_name, 0x20, nullptr);
    if (r != 0) return avi_file_fail(c, st, "opening the file", r);
    AviFileInfoA file_info;
    r = AVIFileInfoA(st->file, &file_info, sizeof file_info);
    if (r != 0) return avi_file_fail(c, st, "reading the file information", r);
    if (file_info.streams > uint32_t(CONTAINER_MAX_STREAMS)) {
        log_message(c, LogLevel::Error, "AVI file with %u streams, more than %d\n", file_info.streams, CONTAINER_MAX_STREAMS);
        return avi_file_fail(c, st, "counting the streams", -1);
    }
    st->streams = static_cast<AviFileStream *>(memory_alloc_zeroed(sizeof(AviFileStream) * (file_info.streams + 1)));
    if (!st->streams) return avi_file_fail(c, st, "allocating the streams", ResultCode::NoMemory);
    for (uint32_t i = 0; i < file_info.streams; i++) {
        AviFileStream *fs = &st->streams[st->stream_count];
        std::memset(fs, 0, sizeof *fs);
        if (AVIFileGetStream(st->file, &fs->handle, 0, int(i)) != 0) continue;
        if (AVIStreamInfoA(fs->handle, &fs->info, sizeof fs->info) != 0) {
            AVIStreamRelease(fs->handle);
            continue;
        }
        int made = 1;
        if (fs->info.type == AVI_STREAM_TYPE_AUDIO) made = avi_file_add_audio(c, file_info, fs, int(i));
        else if (fs->info.type == AVI_STREAM_TYPE_VIDEO) made = avi_file_add_video(c, fs, int(i));
        if (made < 0) return avi_file_fail(c, st, "making a stream", made);
        if (made > 0) {
            AVIStreamRelease(fs->handle);
            continue;
        }
        ContainerStream *cst = c->streams[fs->container_stream];
        cst->codec_session->handler_tag = fs->info.handler;
        // Timestamps count the stream's own samples, so they take its own clock.
        if (fs->info.scale && fs->info.rate && fs->info.scale <= INT32_MAX && fs->info.rate <= INT32_MAX)
            container_stream_set_time_unit(cst, 64, int(fs->info.scale), int(fs->info.rate));
        else if (file_info.scale && file_info.rate && file_info.scale <= INT32_MAX && file_info.rate <= INT32_MAX)
            container_stream_set_time_unit(cst, 64, int(file_info.scale), int(file_info.rate));
        cst->first_timestamp = fs->info.start;
        st->stream_count++;
    }
    return 0;
}

int avi_file_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<AviFileState *>(c->format_state);
    if (st->stream_count == 0) return ResultCode::Io;
    // The stream in turn, unless it is finished or nobody wants it: then the
    // next one that has samples left. Dropped streams are read only when
    // every stream is dropped.
    bool all_dropped = true;
    for (int i = 0; i < st->stream_count; i++)
        if (c->streams[st->streams[i].container_stream]->discard_level < DiscardLevel::DropAll) all_dropped = false;
    int s = -1;
    for (int k = 0; k < st->stream_count && s < 0; k++) {
        const int i = (st->next_stream + k) % st->stream_count;
        const AviFileStream &f = st->streams[i];
        if (f.read_position < f.info.length && c->streams[f.container_stream]->discard_level < DiscardLevel::DropAll) s = i;
    }
    for (int k = 0; k < st->stream_count && s < 0 && all_dropped; k++) {
        const int i = (st->next_stream + k) % st->stream_count;
        if (st->streams[i].read_position < st->streams[i].info.length) s = i;
    }
    if (s < 0) return ResultCode::Io;
    AviFileStream *fs = &st->streams[s];
    // Frames of varying size are read at the size the interface gives for each.
    int bytes = fs->chunk_bytes;
    if (bytes <= 0) {
        if (AVIStreamRead(fs->handle, int(fs->read_position), fs->chunk_samples, nullptr, 0, &bytes, nullptr) != 0)
            bytes = 0;
    }
    if (packet_alloc_payload(packet, bytes) < 0) return ResultCode::Io;
    packet->stream_number = fs->container_stream;
    int got = 0;
    const int r = AVIStreamRead(fs->handle, int(fs->read_position), fs->chunk_samples, packet->payload, bytes, &got, nullptr);
    packet->pts = fs->read_position;
    packet->payload_size = got;
    fs->read_position += uint32_t(fs->chunk_samples);
    st->next_stream = (s + 1) % st->stream_count;
    if (r != 0) {
        packet_release(packet);
        return -1;
    }
    return 0;
}

int avi_file_demuxer_seek(Container *c, int, int64_t timestamp, int) {
    auto *st = static_cast<AviFileState *>(c->format_state);
    for (int i = 0; i < st->stream_count; i++) {
        const int64_t position = timestamp * st->streams[i].chunk_samples;
        st->streams[i].read_position = position < 0 ? 0 : position > UINT32_MAX ? UINT32_MAX : uint32_t(position);
    }
    return 0;
}

int avi_file_demuxer_close(Container *c) {
    auto *st = static_cast<AviFileState *>(c->format_state);
    for (int i = 0; i < st->stream_count; i++) AVIStreamRelease(st->streams[i].handle);
    memory_free(st->streams);
    st->streams = nullptr;
    st->stream_count = 0;
    if (st->file) AVIFileRelease(st->file);
    st->file = nullptr;
    if (st->interface_open) AVIFileExit();
    st->interface_open = 0;
    return 0;
}

// A failed open is not closed: what the open made goes here.
int avi_file_demuxer_open_checked(Container *c, const ContainerParameters *parameters) {
    const int r = avi_file_demuxer_open(c, parameters);
    if (r < 0) avi_file_demuxer_close(c);
    return r;
}

}  // namespace

// clang-format off
Demuxer avi_file_demuxer = {
    "avifile", "AVI through the AVI-file interface", sizeof(AviFileState), nullptr, avi_file_demuxer_open_checked,
    avi_file_demuxer_next_packet, avi_file_demuxer_close, avi_file_demuxer_seek, nullptr, FormatFlag::NoFile, nullptr, 0,
    nullptr, nullptr, nullptr,
};
// clang-format on
