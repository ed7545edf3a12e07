// Building blocks of the raw formats: probes, header and packet readers,
// writers, and the raw elementary-stream descriptors.
#include "formats/raw_formats.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "codec/ac3_parser.h"
#include "codec/dts_header.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/image.h"
#include "codec/image_internal.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/chunk_read.h"
#include "container/input_open.h"
#include "formats/mpeg_video_sequence.h"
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

// A raw VC-1 stream opens with an advanced-profile sequence header (profile
// bits 11) and has an entry point and a frame start code soon after.
int raw_probe_vc1(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (!d || probe->size < 8) return 0;
    if (d[0] || d[1] || d[2] != 1 || d[3] != 0x0F || (d[4] >> 6) != 3) return 0;
    bool entry = false;
    for (int i = 4; i + 3 < probe->size; i++) {
        if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
        const int code = d[i + 3];
        if (code == 0x0E) entry = true;
        if (code == 0x0D) return entry ? 50 : 0;
        if (code < 0x0A || (code > 0x0F && code < 0x1B) || code > 0x1F) return 0;
        i += 3;
    }
    return entry ? 25 : 0;
}

int raw_probe_h261(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (!d || probe->size < 3) return 0;
    return d[0] == 0 && d[1] == 1 && d[2] <= 0x0F ? 50 : 0;
}

// A raw AVS video stream opens with its sequence header (after at most a few
// bytes of stuffing) and holds only AVS video start codes: MPEG-1/2 video has
// no 0x1B0 code, system streams carry codes of 0x1B9 and up, and MPEG-4
// video (whose object sequences also open with 0x1B0) has object and layer
// codes before its first picture.
int raw_probe_cavs(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (!d || probe->size < 8) return 0;
    int first = -1, pictures = 0, sequences = 0;
    for (int i = 0; i + 3 < probe->size; i++) {
        if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
        const int code = d[i + 3];
        if (first < 0) {
            if (i > 4 || code != 0xB0) return 0;
            first = code;
        }
        if (code > 0xB7) return 0;
        // Slices only follow a picture start; MPEG-4 video's object and
        // layer codes (0x100-0x12F) come before its first picture.
        if (code <= 0xAF && pictures == 0) return 0;
        if (code == 0xB0) sequences++;
        if (code == 0xB3 || code == 0xB6) pictures++;
        i += 3;
    }
    if (sequences == 0) return 0;
    return pictures > 0 ? 51 : 25;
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

// ---------------------------------------------------------------- content probes of the raw streams
//
// These streams have no signature of their own, only a syntax, so each probe
// stays below the containers' signatures and below a name's extension (50):
// a container, or a name that says otherwise, wins where the two could agree.
// The streams' own extensions still give 50.

namespace {

// A content score of a raw stream, or the extension's when that is higher.
int content_or_extension(const ProbeBuffer *probe, int content, const char *extensions) {
    int by_name = file_name_match_extension(probe->file_name, extensions) ? 50 : 0;
    return content > by_name ? content : by_name;
}

constexpr int H264_NAL_SLICE = 1, H264_NAL_IDR = 5, H264_NAL_SEI = 6, H264_NAL_SPS = 7, H264_NAL_PPS = 8;

bool h264_profile_known(uint8_t profile) {
    static constexpr uint8_t known[] = {44, 66, 77, 83, 86, 88, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};
    for (uint8_t p : known)
        if (p == profile) return true;
    return false;
}

// The units' headers must all be legal: MPEG-1/2/4 start codes (sequence,
// picture, VOP, pack and PES codes) have the forbidden bit set or name type
// 0, so those streams fail on their first code.
int h264_content_score(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    if (!d || probe->size < 8) return 0;
    // Leading zero bytes, then the first start code.
    int first = 0;
    while (first < probe->size && d[first] == 0) first++;
    if (first < 2 || first >= probe->size || d[first] != 1) return 0;
    bool sps = false, pps = false, slice = false;
    uint32_t code = 0xffffffff;
    for (int i = 0; i + 1 < probe->size; i++) {
        code = code << 8 | d[i];
        if ((code & 0xffffff) != 1) continue;
        const uint8_t header = d[i + 1];
        const int type = header & 0x1F, ref_idc = header >> 5 & 3;
        if (header & 0x80) return 0;
        switch (type) {
        case H264_NAL_SPS:
            if (ref_idc == 0) return 0;
            if (i + 2 < probe->size && !h264_profile_known(d[i + 2])) return 0;
            sps = true;
            break;
        case H264_NAL_PPS:
            if (ref_idc == 0 || !sps) return 0;
            pps = true;
            break;
        case H264_NAL_IDR:
            if (ref_idc == 0) return 0;
            [[fallthrough]];
        case H264_NAL_SLICE:
        case 2:
        case 3:
        case 4:
            // A slice before its parameter sets is no stream this reader starts.
            if (!pps) return 0;
            slice = true;
            break;
        case H264_NAL_SEI:
        case 9:   // access unit delimiter
        case 10:  // end of sequence
        case 11:  // end of stream
        case 12:  // filler
            if (ref_idc != 0) return 0;
            break;
        case 13:  // parameter set extensions, prefix units, subset sets, auxiliary and extension slices
        case 14:
        case 15:
        case 19:
        case 20: break;
        default:  // 0 and the reserved and unspecified types
            return 0;
        }
    }
    return sps && pps && slice ? 45 : 0;
}

// A frame header as the audio probes chain them.
struct ProbedFrame {
    uint32_t fixed;  // the fields every frame of one stream repeats
    int length;      // bytes to the next frame
};

// Frames that follow one another from start, each read by read(header,
// &frame) from header_size bytes and of the same stream as the first;
// *whole when the last of them ends exactly at the end of the data.
template <typename Read>
int frame_chain(const ProbeBuffer *probe, int start, int header_size, Read read, bool *whole) {
    int frames = 0;
    int64_t position = start;
    uint32_t fixed = 0;
    while (position + header_size <= probe->size) {
        ProbedFrame frame;
        if (!read(probe->data + position, &frame)) break;
        if (frames > 0 && frame.fixed != fixed) break;
        fixed = frame.fixed;
        frames++;
        position += frame.length;
    }
    *whole = frames > 0 && position == probe->size;
    return frames;
}

// ADTS: 12 sync bits, layer 0; a sampling-rate index below 13 and a frame
// length that covers the header (and its CRC).
bool adts_header_read(const uint8_t *h, ProbedFrame *out) {
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
    const int rate_index = h[2] >> 2 & 0xF;
    if (rate_index >= 13) return false;
    const int length = (h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5;
    const int header_size = (h[1] & 1) ? 7 : 9;
    if (length < header_size) return false;
    out->fixed = uint32_t(h[1]) << 16 | uint32_t(h[2] & 0xFD) << 8 | (h[3] & 0xC0);
    out->length = length;
    return true;
}

int adts_chain(const ProbeBuffer *probe, int start, bool *whole) {
    return frame_chain(probe, start, 7, adts_header_read, whole);
}

constexpr int ADTS_PROBE_FRAMES = 4;
constexpr int ADTS_PROBE_SEARCH = 4096;

int adts_content_score(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 7) return 0;
    bool whole = false;
    int frames = adts_chain(probe, 0, &whole);
    if (frames >= ADTS_PROBE_FRAMES || (whole && frames >= 2)) return 45;
    // A stream cut anywhere: a longer run must start within the first bytes.
    const int end = probe->size - 7 < ADTS_PROBE_SEARCH ? probe->size - 7 : ADTS_PROBE_SEARCH;
    for (int start = 1; start < end; start++) {
        if (probe->data[start] != 0xFF) continue;
        if (adts_chain(probe, start, &whole) >= 2 * ADTS_PROBE_FRAMES) return 30;
    }
    return 0;
}

// DTS core frame headers, 16-bit words big- or little-endian: sync word, at
// least 6 blocks, a frame size of 96 bytes or more, a defined sampling rate.
// Frame size, channel arrangement and sampling rate stay the same.
bool dts_header_read(const uint8_t *p, bool little_endian, ProbedFrame *out) {
    uint8_t h[10];
    for (int i = 0; i < 10; i += 2) {
        h[i] = little_endian ? p[i + 1] : p[i];
        h[i + 1] = little_endian ? p[i] : p[i + 1];
    }
    if (h[0] != 0x7F || h[1] != 0xFE || h[2] != 0x80 || h[3] != 0x01) return false;
    const int blocks = ((h[4] & 1) << 6 | h[5] >> 2) + 1;
    const int frame_size = ((h[5] & 3) << 12 | h[6] << 4 | h[7] >> 4) + 1;
    const int channel_arrangement = (h[7] & 0xF) << 2 | h[8] >> 6;
    const int rate_code = h[8] >> 2 & 0xF;
    static constexpr bool rate_defined[16] = {false, true,  true,  true, false, false, true,  true,
                                              true,  false, false, true, true,  true,  false, false};
    if (blocks < 6 || frame_size < 96 || !rate_defined[rate_code]) return false;
    out->fixed = uint32_t(frame_size) << 16 | uint32_t(channel_arrangement) << 4 | uint32_t(rate_code);
    out->length = frame_size;
    return true;
}

int dts_chain(const ProbeBuffer *probe, int start, bool little_endian, bool *whole) {
    return frame_chain(
        probe, start, 10,
        [little_endian](const uint8_t *h, ProbedFrame *f) { return dts_header_read(h, little_endian, f); }, whole);
}

// 14-bit words in 16-bit containers (the form of DTS on CDs), either byte order.
bool dts_14bit_header_read(const uint8_t *p, ProbedFrame *out) {
    if (!((p[0] == 0x1F && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0x1F))) return false;
    int channels = 0, rate = 0, bit_rate = 0, samples = 0;
    const int length = dts_parser_sync(p, &channels, &rate, &bit_rate, &samples);
    if (length <= 0) return false;
    out->fixed = uint32_t(length) << 16 ^ uint32_t(channels) << 12 ^ uint32_t(rate);
    out->length = length;
    return true;
}

int dts_14bit_chain(const ProbeBuffer *probe, int start, bool *whole) {
    return frame_chain(probe, start, DTS_HEADER_SIZE, dts_14bit_header_read, whole);
}

constexpr int DTS_PROBE_FRAMES = 3;
constexpr int DTS_PROBE_SEARCH = 4096;

int dts_content_score(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 10) return 0;
    int best = 0;
    for (const bool little_endian : {false, true}) {
        bool whole = false;
        int frames = dts_chain(probe, 0, little_endian, &whole);
        if (frames >= DTS_PROBE_FRAMES || (whole && frames >= 2)) return 45;
        const int end = probe->size - 10 < DTS_PROBE_SEARCH ? probe->size - 10 : DTS_PROBE_SEARCH;
        for (int start = 1; start < end && best == 0; start++) {
            if (probe->data[start] != (little_endian ? 0xFE : 0x7F)) continue;
            if (dts_chain(probe, start, little_endian, &whole) >= DTS_PROBE_FRAMES) best = 30;
        }
    }
    if (best == 0 && probe->size >= DTS_HEADER_SIZE) {
        bool whole = false;
        int frames = dts_14bit_chain(probe, 0, &whole);
        if (frames >= DTS_PROBE_FRAMES || (whole && frames >= 2)) return 45;
        const int end = probe->size - DTS_HEADER_SIZE < DTS_PROBE_SEARCH ? probe->size - DTS_HEADER_SIZE : DTS_PROBE_SEARCH;
        for (int start = 1; start < end && best == 0; start++)
            if (dts_14bit_chain(probe, start, &whole) >= DTS_PROBE_FRAMES) best = 30;
    }
    return best;
}

// Walks one JPEG picture from its SOI at start: every marker must be one a
// picture holds, every segment length must fit, a frame header must come
// before the first scan, and the picture must end in EOI. The position after
// the EOI, JPEG_CUT when the data ends inside the picture, or JPEG_INVALID.
constexpr int64_t JPEG_INVALID = -1, JPEG_CUT = -2;

int64_t jpeg_picture_end(const uint8_t *d, int64_t size, int64_t start) {
    if (start + 2 > size) return JPEG_CUT;
    if (d[start] != 0xFF || d[start + 1] != 0xD8) return JPEG_INVALID;
    int64_t p = start + 2;
    bool frame = false, scan = false;
    for (;;) {
        if (p >= size) return JPEG_CUT;
        if (d[p] != 0xFF) return JPEG_INVALID;
        while (p < size && d[p] == 0xFF) p++;  // fill bytes
        if (p >= size) return JPEG_CUT;
        const uint8_t marker = d[p++];
        if (marker == 0xD9) return frame && scan ? p : JPEG_INVALID;
        if (marker == 0xD8 || marker == 0x00 || (marker >= 0x02 && marker <= 0xBF) ||
            (marker >= 0xD0 && marker <= 0xD7))
            return JPEG_INVALID;
        if (marker == 0x01) continue;
        if (p + 2 > size) return JPEG_CUT;
        const int length = d[p] << 8 | d[p + 1];
        if (length < 2) return JPEG_INVALID;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) frame = true;
        p += length;
        if (marker != 0xDA) continue;
        if (!frame) return JPEG_INVALID;
        scan = true;
        // Entropy-coded data: FF is followed by a stuffed 00 or a restart marker.
        while (p + 1 < size && !(d[p] == 0xFF && d[p + 1] != 0x00 && (d[p + 1] < 0xD0 || d[p + 1] > 0xD7))) p++;
        if (p + 1 >= size) return JPEG_CUT;
    }
}

// One whole picture is a JPEG file, which the image readers take by its
// name; a second picture right behind it, whole or cut by the end of the
// data, makes a Motion JPEG stream.
int mjpeg_content_score(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    const int64_t first = jpeg_picture_end(probe->data, probe->size, 0);
    if (first < 0 || first + 4 > probe->size) return 0;
    return jpeg_picture_end(probe->data, probe->size, first) != JPEG_INVALID ? 45 : 0;
}

}  // namespace

int raw_probe_h264(const ProbeBuffer *probe) {
    return content_or_extension(probe, h264_content_score(probe), raw_h264_demuxer.extensions);
}

int raw_probe_adts(const ProbeBuffer *probe) {
    return content_or_extension(probe, adts_content_score(probe), raw_aac_demuxer.extensions);
}

int raw_probe_dts(const ProbeBuffer *probe) {
    return content_or_extension(probe, dts_content_score(probe), raw_dts_demuxer.extensions);
}

int raw_probe_mjpeg(const ProbeBuffer *probe) {
    return content_or_extension(probe, mjpeg_content_score(probe), raw_mjpeg_demuxer.extensions);
}

// "ajkg" and a format version the reader knows.
int raw_probe_shorten(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    int content = d && probe->size >= 5 && std::memcmp(d, "ajkg", 4) == 0 && d[4] >= 1 && d[4] <= 3 ? 80 : 0;
    return content_or_extension(probe, content, raw_shorten_demuxer.extensions);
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
             codec_id == CodecIdentifier::H264 || codec_id == CodecIdentifier::Vc1)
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
    int count = container_read_chunk(container, packet, RAW_CHUNK_SIZE);
    if (count == ResultCode::NoMemory) return count;
    return count > 0 ? count : ResultCode::Io;
}

// MPEG-1/2 video keeps its first sequence header for decoders that enter later.
static int raw_read_mpeg_video_chunk(Container *container, Packet *packet) {
    const int count = raw_read_chunk(container, packet);
    if (count <= 0 || container->stream_count < 1) return count;
    if (mpeg_video_keep_sequence_header(container->streams[0], packet->payload, packet->payload_size) < 0) {
        packet_release(packet);
        return ResultCode::NoMemory;
    }
    return count;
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

// Raw video of a picture record goes out row by row from the decoder's
// planes, without packing it first.
int raw_write_video(Container *container, Packet *packet) {
    if (!(packet->flags & PacketFlag::PictureRecord)) return raw_write_payload(container, packet);
    if (!packet->payload || packet->payload_size < static_cast<int>(sizeof(ImagePlanes)) || packet->stream_number < 0 ||
        packet->stream_number >= static_cast<int>(container->stream_count)) {
        log_message(container, LogLevel::Error, "raw video output was handed a damaged picture record\n");
        return ResultCode::Io;
    }
    ImagePlanes picture;
    std::memcpy(&picture, packet->payload, sizeof picture);
    const CodecSession *cs = container->streams[packet->stream_number]->codec_session;
    ByteStream *s = &container->byte_stream;
    for (int i = 0; i < image_plane_count(cs->pixel_layout); i++) {
        int64_t bytes, rows;
        if (!image_plane_extent(cs->pixel_layout, i, cs->width, cs->height, &bytes, &rows)) continue;
        if (!picture.planes[i] || bytes > INT32_MAX || rows > INT32_MAX) {
            log_message(container, LogLevel::Error, "raw video output was handed a picture without its planes\n");
            return ResultCode::Io;
        }
        bytestream_write_rows(s, picture.planes[i], picture.line_sizes[i], static_cast<int>(bytes),
                              static_cast<int>(rows));
    }
    bytestream_flush(s);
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

// A payload muxer that also takes raw-video picture records.
constexpr Muxer picture_rows_muxer(Muxer m) {
    m.write_packet = raw_write_video;
    m.flags |= FormatFlag::PictureRows;
    return m;
}

}  // namespace

Demuxer raw_ac3_demuxer =
    parsed_demuxer("ac3", "raw AC-3", raw_probe_ac3, raw_open_ac3_stream, raw_read_chunk, "ac3", CodecIdentifier::Ac3);
Muxer raw_ac3_muxer = payload_muxer("ac3", "raw AC-3", "audio/x-ac3", "ac3", CodecIdentifier::Ac3,
                                    CodecIdentifier::None, raw_do_nothing_a);

Demuxer raw_dts_demuxer =
    parsed_demuxer("dts", "raw DTS", raw_probe_dts, raw_open_dts_stream, raw_read_chunk, "dts", CodecIdentifier::Dts);
Muxer raw_dts_muxer = payload_muxer("dts", "raw DTS", "audio/x-dca", "dts", CodecIdentifier::Dts, CodecIdentifier::None,
                                    raw_do_nothing_a);

Demuxer raw_aac_demuxer =
    parsed_demuxer("aac", "ADTS AAC", raw_probe_adts, raw_open_aac_stream, raw_read_chunk, "aac", CodecIdentifier::Aac);

Demuxer raw_shorten_demuxer = parsed_demuxer("shn", "raw Shorten", raw_probe_shorten, raw_open_other_audio_stream,
                                             raw_read_chunk, "shn", CodecIdentifier::Shorten);

Demuxer raw_cavs_demuxer = parsed_demuxer("cavs", "raw Chinese AVS video (GB/T 20090.2)", raw_probe_cavs,
                                          raw_open_video_stream, raw_read_chunk, "cavs", CodecIdentifier::AvsVideo);
Demuxer raw_vc1_demuxer = parsed_demuxer("vc1", "raw VC-1 (SMPTE 421M advanced profile)", raw_probe_vc1,
                                         raw_open_video_stream, raw_read_chunk, "vc1", CodecIdentifier::Vc1);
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

// A stream without an index of its own: the key pictures read make one, so
// that a start time can be sought.
Demuxer raw_h264_demuxer = with_flags(parsed_demuxer("h264", "raw H.264", raw_probe_h264, raw_open_video_stream,
                                                     raw_read_chunk, "h26l,h264,264", CodecIdentifier::H264),
                                      FormatFlag::GenericIndex);
Muxer raw_h264_muxer =
    payload_muxer("h264", "raw H.264", nullptr, "h264,264", CodecIdentifier::None, CodecIdentifier::H264, raw_do_nothing_a);

Demuxer raw_mpeg_video_demuxer =
    with_flags(parsed_demuxer("mpegvideo", "raw MPEG video", raw_probe_mpeg_video, raw_open_video_stream,
                              raw_read_mpeg_video_chunk, nullptr, CodecIdentifier::Mpeg1Video),
               FormatFlag::GenericIndex);
Muxer raw_mpeg1_video_muxer = payload_muxer("mpeg1video", "raw MPEG-1 video", "video/x-mpeg", "m1v",
                                            CodecIdentifier::None, CodecIdentifier::Mpeg1Video, raw_do_nothing_a);
Muxer raw_mpeg2_video_muxer = payload_muxer("mpeg2video", "raw MPEG-2 video", nullptr, "m2v", CodecIdentifier::None,
                                            CodecIdentifier::Mpeg2Video, raw_do_nothing_a);

Demuxer raw_mjpeg_demuxer = parsed_demuxer("mjpeg", "Motion JPEG", raw_probe_mjpeg, raw_open_video_stream,
                                           raw_read_chunk, "mjpg,mjpeg", CodecIdentifier::Mjpeg);
Muxer raw_mjpeg_muxer = payload_muxer("mjpeg", "Motion JPEG", "video/x-mjpeg", "mjpg,mjpeg", CodecIdentifier::None,
                                      CodecIdentifier::Mjpeg, raw_do_nothing_a);

Demuxer raw_tagged_jpeg_demuxer = parsed_demuxer("ingenient", "tagged Motion JPEG", nullptr, raw_open_video_stream,
                                                 raw_read_tagged_jpeg, "cgi", CodecIdentifier::Mjpeg);

Demuxer raw_video_demuxer = parsed_demuxer("rawvideo", "raw video", nullptr, raw_open_stream_from_parameters,
                                           raw_read_picture, "yuv,cif,qcif,rgb", CodecIdentifier::RawVideo);
Muxer raw_video_muxer = picture_rows_muxer(payload_muxer("rawvideo", "raw video", nullptr, "yuv,rgb",
                                                         CodecIdentifier::None, CodecIdentifier::RawVideo,
                                                         raw_do_nothing_a));
