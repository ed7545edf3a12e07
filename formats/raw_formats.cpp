// Building blocks of the raw formats: probes, header and packet readers,
// writers, and the raw elementary-stream descriptors.
#include "formats/raw_formats.h"

#include <climits>
#include <cstring>

#include "codec/ac3_parser.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_open.h"
#include "util/log.h"
#include "util/memory.h"

// ---------------------------------------------------------------- probes

namespace {

// Calls visit(code) for every start code: 0x100 | the byte after 00 00 01.
template <typename Visit>
void for_each_start_code(const ProbeBuffer *probe, Visit visit) {
    if (!probe->data) return;
    uint32_t code = 0xffffffff;
    for (int i = 0; i < probe->size; i++) {
        code = code << 8 | probe->data[i];
        if ((code & 0xffffff00) == 0x100) visit(code);
    }
}

}  // namespace

int raw_probe_mpeg_video(const ProbeBuffer *probe) {
    int sequences = 0, pictures = 0, slices = 0, packs = 0, pes = 0;
    for_each_start_code(probe, [&](uint32_t code) {
        if (code == 0x1B3)
            sequences++;
        else if (code == 0x100)
            pictures++;
        else if (code == 0x101)
            slices++;
        else if (code == 0x1BA)
            packs++;
        else if ((code >= 0x1C0 && code <= 0x1DF) || (code >= 0x1E0 && code <= 0x1EF))
            pes++;
    });
    if (sequences > 0 && pictures * 10 >= sequences * 9 && slices * 10 >= pictures * 9 && packs == 0 && pes == 0)
        return 51;
    return 0;
}

int raw_probe_mpeg4_video(const ProbeBuffer *probe) {
    int objects = 0, layers = 0, visual_objects = 0, vops = 0, reserved = 0;
    for_each_start_code(probe, [&](uint32_t code) {
        if (code <= 0x11F)
            objects++;
        else if (code <= 0x12F)
            layers++;
        else if (code == 0x1B5)
            visual_objects++;
        else if (code == 0x1B6)
            vops++;
        else if (code <= 0x1AF || (code >= 0x1B7 && code <= 0x1B9) || code >= 0x1C4)
            reserved++;
    });
    if (vops >= visual_objects && vops >= layers && objects >= layers && layers > 0 && reserved == 0) return 50;
    return 0;
}

int raw_probe_h263(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (!d || probe->size < 3) return 0;
    return d[0] == 0 && d[1] == 0 && (d[2] & 0xFC) == 0x80 ? 50 : 0;
}

int raw_probe_h261(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (!d || probe->size < 3) return 0;
    return d[0] == 0 && d[1] == 1 && d[2] <= 0x0F ? 50 : 0;
}

// A lone header or two turn up by chance in any kilobytes of other data
// (bare PCM, noise): only a chain of frames, or a short file that is whole
// frames, counts.
int raw_probe_ac3(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < AC3_HEADER_SIZE) return 0;
    const int end = probe->size - AC3_HEADER_SIZE < 4096 ? probe->size - AC3_HEADER_SIZE : 4096;
    int best = 0, first = 0;
    for (int start = 0; start < end; start++) {
        int frames = 0;
        // Each header read stays within the data: position < end <= size - 7.
        for (int position = start; position < end;) {
            Ac3Header header;
            if (ac3_header_parse(probe->data + position, &header) < 0 || header.frame_length == 0) break;
            frames++;
            position += header.frame_length;
        }
        if (start == 0) first = frames;
        if (frames > best) best = frames;
    }
    if (first > 2) return 75;
    if (best > 2) return 50;
    // The whole data, from its first byte to its last, in one or two frames.
    int64_t position = 0;
    int frames = 0;
    while (position + AC3_HEADER_SIZE <= probe->size) {
        Ac3Header header;
        if (ac3_header_parse(probe->data + position, &header) < 0 || header.frame_length == 0) break;
        frames++;
        position += header.frame_length;
    }
    return frames > 0 && position == probe->size ? 50 : 0;
}

// "fLaC" and a STREAMINFO block header of its fixed length. Without the
// marker (tags in front) the name still decides, as it would without a probe.
int raw_probe_flac(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (d && probe->size >= 8 && std::memcmp(d, "fLaC", 4) == 0 && (d[4] & 0x7F) == 0 && d[5] == 0 && d[6] == 0 &&
        d[7] == 34)
        return 100;
    return file_name_match_extension(probe->file_name, "flac") ? 50 : 0;
}

// ---------------------------------------------------------------- header readers

namespace {

ContainerStream *add_stream(Container *container, int media_type, int32_t codec_id) {
    ContainerStream *stream = container_add_stream(container, 0);
    if (!stream) return nullptr;
    stream->codec_session->media_type = media_type;
    stream->codec_session->codec_id = codec_id;
    return stream;
}

int open_parsed_audio(Container *container, int32_t codec_id) {
    ContainerStream *stream = add_stream(container, MediaType::Audio, codec_id);
    if (!stream) return ResultCode::NoMemory;
    stream->parse_mode = StreamParseMode::SplitFrames;
    return 0;
}

bool time_unit_usable(Ratio unit) { return unit.num > 0 && unit.den > 0; }

}  // namespace

int raw_open_aac_stream(Container *container, const ContainerParameters *) {
    return open_parsed_audio(container, CodecIdentifier::Aac);
}

int raw_open_dts_stream(Container *container, const ContainerParameters *) {
    return open_parsed_audio(container, CodecIdentifier::Dts);
}

int raw_open_flac_stream(Container *container, const ContainerParameters *) {
    return open_parsed_audio(container, CodecIdentifier::Flac);
}

int raw_open_ac3_stream(Container *container, const ContainerParameters *) {
    return open_parsed_audio(container, CodecIdentifier::Ac3);
}

int raw_open_other_audio_stream(Container *container, const ContainerParameters *) {
    return open_parsed_audio(container, CodecIdentifier::Shorten);
}

int raw_open_video_stream(Container *container, const ContainerParameters *parameters) {
    const int32_t codec_id = container->demuxer->raw_codec;
    Ratio unit = parameters ? parameters->time_unit : Ratio{0, 0};
    if (unit.num != 0 && !time_unit_usable(unit)) {
        log_message(container, LogLevel::Error, "unusable time unit %d/%d\n", unit.num, unit.den);
        return ResultCode::Invalid;
    }
    ContainerStream *stream = add_stream(container, MediaType::Video, codec_id);
    if (!stream) return ResultCode::NoMemory;
    stream->parse_mode = StreamParseMode::SplitFrames;
    if (unit.num != 0)
        container_stream_set_time_unit(stream, 64, unit.num, unit.den);
    else if (codec_id == CodecIdentifier::Mjpeg || codec_id == CodecIdentifier::Mpeg4Part2 ||
             codec_id == CodecIdentifier::H264)
        container_stream_set_time_unit(stream, 64, 1, 25);
    return 0;
}

int raw_open_stream_from_parameters(Container *container, const ContainerParameters *parameters) {
    static const ContainerParameters cleared{};
    if (!parameters) parameters = &cleared;
    const int32_t codec_id = container->demuxer->raw_codec;
    if (codec_id == CodecIdentifier::RawVideo) {
        const int32_t layout = parameters->pixel_layout == -1 ? 0 : parameters->pixel_layout;
        if (!time_unit_usable(parameters->time_unit)) {
            log_message(container, LogLevel::Error, "raw video needs a frame rate (time unit %d/%d)\n",
                        parameters->time_unit.num, parameters->time_unit.den);
            return ResultCode::Invalid;
        }
        // Every packet is one picture of this size; none can be read without it.
        if (parameters->width <= 0 || parameters->height <= 0 ||
            image_get_size(layout, parameters->width, parameters->height) <= 0) {
            log_message(container, LogLevel::Error, "raw video needs a picture size (%dx%d, layout %d)\n",
                        parameters->width, parameters->height, layout);
            return ResultCode::Invalid;
        }
        ContainerStream *stream = add_stream(container, MediaType::Video, codec_id);
        if (!stream) return ResultCode::NoMemory;
        container_stream_set_time_unit(stream, 64, parameters->time_unit.num, parameters->time_unit.den);
        stream->codec_session->width = parameters->width;
        stream->codec_session->height = parameters->height;
        stream->codec_session->pixel_layout = layout;
        return 0;
    }

    if (parameters->sample_rate <= 0 || parameters->channels <= 0) {
        log_message(container, LogLevel::Error, "raw audio needs a sample rate and channels (%d Hz, %d)\n",
                    parameters->sample_rate, parameters->channels);
        return ResultCode::Invalid;
    }
    // Packets hold whole sample blocks; one block must be allocatable.
    const int64_t block = int64_t{codec_id_get_sample_bits(codec_id)} * parameters->channels / 8;
    if (block > PCM_MAX_BLOCK_ALIGN) {
        log_message(container, LogLevel::Error, "%d channels are too many\n", parameters->channels);
        return ResultCode::Invalid;
    }
    ContainerStream *stream = add_stream(container, MediaType::Audio, codec_id);
    if (!stream) return ResultCode::NoMemory;
    stream->codec_session->sample_rate = parameters->sample_rate;
    stream->codec_session->channels = parameters->channels;
    container_stream_set_time_unit(stream, 64, 1, parameters->sample_rate);
    return 0;
}

// ---------------------------------------------------------------- packet readers

int raw_read_chunk(Container *container, Packet *packet) {
    int count = packet_read_from_bytestream(&container->byte_stream, packet, RAW_CHUNK_SIZE);
    if (count == ResultCode::NoMemory) return count;
    return count > 0 ? count : ResultCode::Io;
}

int raw_read_available(Container *container, Packet *packet) {
    if (packet_alloc_payload(packet, RAW_CHUNK_SIZE) < 0) return ResultCode::Io;
    packet->byte_position = bytestream_tell(&container->byte_stream);
    int count = bytestream_read_partial(&container->byte_stream, packet->payload, RAW_CHUNK_SIZE);
    if (count <= 0) {
        packet_release(packet);
        return ResultCode::Io;
    }
    packet->payload_size = count;
    memset(packet->payload + count, 0, PACKET_PADDING_SIZE);
    return count;
}

int raw_read_picture(Container *container, Packet *packet) {
    if (container->stream_count < 1) return -1;
    const CodecSession *session = container->streams[0]->codec_session;
    int size = image_get_size(session->pixel_layout, session->width, session->height);
    if (size <= 0) return -1;
    int count = packet_read_from_bytestream(&container->byte_stream, packet, size);
    if (count < size) {
        if (count > 0) packet_release(packet);
        return count == ResultCode::NoMemory ? count : ResultCode::Io;
    }
    return 0;
}

namespace {

// First allocation of a payload whose size the file states: the payload grows
// only as the bytes arrive, so a false size cannot claim memory the input
// does not back.
constexpr int STATED_PAYLOAD_FIRST_CHUNK = 1 << 16;

// Reads up to size bytes into a new payload. Count read (> 0), 0 at the end of
// the input, or ResultCode::NoMemory; a positive count leaves the payload
// owned by the packet.
int read_stated_payload(ByteStream *s, Packet *packet, int size) {
    if (size <= STATED_PAYLOAD_FIRST_CHUNK) return packet_read_from_bytestream(s, packet, size);
    int64_t position = bytestream_tell(s);
    int count = packet_read_from_bytestream(s, packet, STATED_PAYLOAD_FIRST_CHUNK);
    if (count < STATED_PAYLOAD_FIRST_CHUNK) return count;
    int capacity = STATED_PAYLOAD_FIRST_CHUNK;
    while (count < size) {
        int next = capacity > (size - capacity) ? size : capacity * 2;
        auto *grown =
            static_cast<uint8_t *>(memory_realloc(packet->payload, static_cast<size_t>(next) + PACKET_PADDING_SIZE));
        if (!grown) {
            packet_release(packet);
            return ResultCode::NoMemory;
        }
        packet->payload = grown;
        capacity = next;
        int n = bytestream_read_bytes(s, packet->payload + count, capacity - count);
        count += n;
        if (count < capacity) break;
    }
    packet->payload_size = count;
    packet->byte_position = position;
    memset(packet->payload + count, 0, PACKET_PADDING_SIZE);
    return count;
}

constexpr uint32_t tag_le(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

}  // namespace

int raw_read_tagged_jpeg(Container *container, Packet *packet) {
    ByteStream *s = &container->byte_stream;
    if (bytestream_read_u32le(s) != tag_le('M', 'J', 'P', 'G')) return ResultCode::Io;
    uint32_t size = bytestream_read_u32le(s);
    unsigned a = bytestream_read_u16le(s);
    unsigned b = bytestream_read_u16le(s);
    bytestream_skip(s, 10);
    unsigned c = bytestream_read_u16le(s);
    unsigned d = bytestream_read_u16le(s);
    bytestream_skip(s, 22);
    log_message(container, LogLevel::Debug, "frame: size %u, values %u %u %u %u\n", size, a, b, c, d);
    if (size == 0 || size > static_cast<uint32_t>(INT_MAX - PACKET_PADDING_SIZE)) {
        if (size != 0) log_message(container, LogLevel::Error, "frame size %u is too large\n", size);
        return ResultCode::Io;
    }
    int count = read_stated_payload(s, packet, static_cast<int>(size));
    if (count == ResultCode::NoMemory) return count;
    return count > 0 ? count : ResultCode::Io;
}

// ---------------------------------------------------------------- writers

int raw_write_payload(Container *container, Packet *packet) {
    bytestream_write_bytes(&container->byte_stream, packet->payload, packet->payload_size);
    bytestream_flush(&container->byte_stream);
    return 0;
}

int raw_write_fixed_header(Container *container) {
    bytestream_write_bytes(&container->byte_stream, RAW_FIXED_HEADER, sizeof RAW_FIXED_HEADER);
    bytestream_flush(&container->byte_stream);
    return 0;
}

int raw_write_header_with_extradata(Container *container) {
    if (container->stream_count < 1) return 0;
    const CodecSession *session = container->streams[0]->codec_session;
    if (session->extra_data && session->extra_data_size > 0) {
        bytestream_write_bytes(&container->byte_stream, RAW_EXTRA_DATA_HEADER, sizeof RAW_EXTRA_DATA_HEADER);
        bytestream_write_bytes(&container->byte_stream, session->extra_data, session->extra_data_size);
    }
    return 0;
}

int raw_do_nothing_a(Container *) { return 0; }
int raw_do_nothing_b(Container *) { return 0; }
int raw_do_nothing_c(Container *) { return 0; }

// ---------------------------------------------------------------- descriptors

namespace {

constexpr Demuxer parsed_demuxer(const char *name, const char *long_name, int (*probe)(const ProbeBuffer *),
                                 int (*read_header)(Container *, const ContainerParameters *),
                                 int (*read_packet)(Container *, Packet *), const char *extensions, int32_t raw_codec) {
    return Demuxer{name,    long_name, 0,          probe,     read_header, read_packet, raw_do_nothing_c, nullptr,
                   nullptr, 0,         extensions, raw_codec, nullptr,     nullptr,     nullptr};
}

constexpr Demuxer with_flags(Demuxer d, uint32_t flags) {
    d.flags |= flags;
    return d;
}

// Elementary streams keep no timestamps, so none are required of the packets.
constexpr Muxer payload_muxer(const char *name, const char *long_name, const char *mime_type, const char *extensions,
                              int32_t audio_codec, int32_t video_codec, int (*write_header)(Container *)) {
    return Muxer{name,
                 long_name,
                 mime_type,
                 extensions,
                 0,
                 audio_codec,
                 video_codec,
                 write_header,
                 raw_write_payload,
                 raw_do_nothing_b,
                 FormatFlag::NoTimestamps,
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr};
}

}  // namespace

Demuxer raw_ac3_demuxer =
    parsed_demuxer("ac3", "raw AC-3", raw_probe_ac3, raw_open_ac3_stream, raw_read_chunk, "ac3", CodecIdentifier::Ac3);
Muxer raw_ac3_muxer = payload_muxer("ac3", "raw AC-3", "audio/x-ac3", "ac3", CodecIdentifier::Ac3,
                                    CodecIdentifier::None, raw_do_nothing_a);

Demuxer raw_dts_demuxer =
    parsed_demuxer("dts", "raw DTS", nullptr, raw_open_dts_stream, raw_read_chunk, "dts", CodecIdentifier::Dts);
Muxer raw_dts_muxer = payload_muxer("dts", "raw DTS", "audio/x-dca", "dts", CodecIdentifier::Dts, CodecIdentifier::None,
                                    raw_do_nothing_a);

Demuxer raw_aac_demuxer =
    parsed_demuxer("aac", "ADTS AAC", nullptr, raw_open_aac_stream, raw_read_chunk, "aac", CodecIdentifier::Aac);

Demuxer raw_flac_demuxer = parsed_demuxer("flac", "raw FLAC", raw_probe_flac, raw_open_flac_stream, raw_read_chunk,
                                          "flac", CodecIdentifier::Flac);

Demuxer raw_shorten_demuxer = parsed_demuxer("shn", "raw Shorten", nullptr, raw_open_other_audio_stream, raw_read_chunk,
                                             "shn", CodecIdentifier::Shorten);

Demuxer raw_h261_demuxer = parsed_demuxer("h261", "raw H.261", raw_probe_h261, raw_open_video_stream, raw_read_chunk,
                                          "h261", CodecIdentifier::H261);
Muxer raw_h261_muxer = payload_muxer("h261", "raw H.261", "video/x-h261", "h261", CodecIdentifier::None,
                                     CodecIdentifier::H261, raw_do_nothing_a);

Demuxer raw_h263_demuxer = with_flags(parsed_demuxer("h263", "raw H.263", raw_probe_h263, raw_open_video_stream,
                                                     raw_read_chunk, "h263", CodecIdentifier::H263),
                                      FormatFlag::GenericIndex);
Muxer raw_h263_muxer = payload_muxer("h263", "raw H.263", "video/x-h263", "h263", CodecIdentifier::None,
                                     CodecIdentifier::H263, raw_do_nothing_a);

Demuxer raw_mpeg4_video_demuxer = parsed_demuxer("m4v", "raw MPEG-4 video", raw_probe_mpeg4_video,
                                                 raw_open_video_stream, raw_read_chunk, "m4v",
                                                 CodecIdentifier::Mpeg4Part2);
// Configuration headers kept as extra data open the stream, so that it decodes from its start.
Muxer raw_mpeg4_video_muxer = payload_muxer("m4v", "raw MPEG-4 video", nullptr, "m4v", CodecIdentifier::None,
                                            CodecIdentifier::Mpeg4Part2, raw_write_header_with_extradata);

Demuxer raw_h264_demuxer = parsed_demuxer("h264", "raw H.264", nullptr, raw_open_video_stream, raw_read_chunk,
                                          "h26l,h264,264", CodecIdentifier::H264);
Muxer raw_h264_muxer =
    payload_muxer("h264", "raw H.264", nullptr, "h264", CodecIdentifier::None, CodecIdentifier::H264, raw_do_nothing_a);

Demuxer raw_mpeg_video_demuxer = with_flags(parsed_demuxer("mpegvideo", "raw MPEG video", raw_probe_mpeg_video,
                                                           raw_open_video_stream, raw_read_chunk, nullptr,
                                                           CodecIdentifier::Mpeg1Video),
                                            FormatFlag::GenericIndex);
Muxer raw_mpeg1_video_muxer = payload_muxer("mpeg1video", "raw MPEG-1 video", "video/x-mpeg", "m1v",
                                            CodecIdentifier::None, CodecIdentifier::Mpeg1Video, raw_do_nothing_a);
Muxer raw_mpeg2_video_muxer = payload_muxer("mpeg2video", "raw MPEG-2 video", nullptr, "m2v", CodecIdentifier::None,
                                            CodecIdentifier::Mpeg2Video, raw_do_nothing_a);

Demuxer raw_mjpeg_demuxer = parsed_demuxer("mjpeg", "Motion JPEG", nullptr, raw_open_video_stream, raw_read_chunk,
                                           "mjpg,mjpeg", CodecIdentifier::Mjpeg);
Muxer raw_mjpeg_muxer = payload_muxer("mjpeg", "Motion JPEG", "video/x-mjpeg", "mjpg,mjpeg", CodecIdentifier::None,
                                      CodecIdentifier::Mjpeg, raw_do_nothing_a);

Demuxer raw_tagged_jpeg_demuxer = parsed_demuxer("ingenient", "tagged Motion JPEG", nullptr, raw_open_video_stream,
                                                 raw_read_tagged_jpeg, "cgi", CodecIdentifier::Mjpeg);

Demuxer raw_video_demuxer = parsed_demuxer("rawvideo", "raw video", nullptr, raw_open_stream_from_parameters,
                                           raw_read_picture, "yuv,cif,qcif,rgb", CodecIdentifier::RawVideo);
Muxer raw_video_muxer = payload_muxer("rawvideo", "raw video", nullptr, "yuv,rgb", CodecIdentifier::None,
                                      CodecIdentifier::RawVideo, raw_do_nothing_a);
