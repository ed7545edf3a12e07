// Target presets: the settings, codecs and muxing values of video CD, super
// video CD, DVD and DV outputs for the PAL, NTSC and film norms.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "frontend/command_line.h"
#include "frontend/option_handlers.h"
#include "frontend/settings.h"

namespace {

enum Norm { Pal = 0, Ntsc = 1, Film = 2 };

// Frame rate of each norm.
const char *const NORM_RATES[3] = {"25", "30000/1001", "24000/1001"};

struct PresetCodec {
    const char *name;
    int32_t id;  // used when no codec of that name is registered: the output set-up reports it then
};

const PresetCodec MPEG1_VIDEO = {"mpeg1video", CodecIdentifier::Mpeg1Video};
const PresetCodec MPEG2_VIDEO = {"mpeg2video", CodecIdentifier::Mpeg2Video};
const PresetCodec MP2_AUDIO = {"mp2", CodecIdentifier::Mp2};
const PresetCodec AC3_AUDIO = {"ac3", CodecIdentifier::Ac3};

int32_t preset_codec(const PresetCodec &codec, int media_type) {
    for (const Codec *c = codec_registry_head(); c; c = c->next)
        if (c->media_type == media_type && c->name && std::strcmp(c->name, codec.name) == 0) return c->id;
    return codec.id;
}

void apply(const char *name, const char *value) {
    if (converter_apply_generic_option(name, value) < 0)
        converter_fail("target preset: option %s=%s was refused\n", name, value);
}

void set_size(const char *pal_size, const char *other_size, int norm) {
    // The sizes are fixed and even; converter_set_frame_size reports a failure.
    converter_set_frame_size(norm == Pal ? pal_size : other_size);
}

// Norm from the frame rate given so far, else from the inputs' video streams;
// -1 when neither tells.
int deduce_norm() {
    if (converter_frame_rate.den > 0) {
        long rate = std::lround(1000.0 * converter_frame_rate.num / converter_frame_rate.den);
        if (rate == 25000) return Pal;
        if (rate == 29970 || rate == 23976) return Ntsc;
    }
    for (int i = 0; i < converter_input_file_count; i++) {
        const Container *file = converter_input_files[i];
        if (!file) continue;
        for (uint32_t j = 0; j < file->stream_count && j < CONTAINER_MAX_STREAMS; j++) {
            const ContainerStream *stream = file->streams[j];
            const CodecSession *session = stream ? stream->codec_session : nullptr;
            if (!session || session->media_type != MediaType::Video || session->time_base.num <= 0) continue;
            int64_t rate = int64_t{session->time_base.den} * 1000 / session->time_base.num;
            if (rate == 25000) return Pal;
            if (rate == 29970 || rate == 23976) return Ntsc;
        }
    }
    return -1;
}

}  // namespace

void converter_apply_target_preset(const char *text) {
    int norm = -1;
    if (std::strncmp(text, "pal-", 4) == 0) {
        norm = Pal;
        text += 4;
    } else if (std::strncmp(text, "ntsc-", 5) == 0) {
        norm = Ntsc;
        text += 5;
    } else if (std::strncmp(text, "film-", 5) == 0) {
        norm = Film;
        text += 5;
    } else {
        norm = deduce_norm();
        if (norm < 0) {
            std::fputs("The norm (PAL, NTSC or film) of the target could not be found.\n", stderr);
            std::fputs("Give it as a prefix: pal-vcd, ntsc-dvd, film-svcd ...\n", stderr);
            std::fputs("or set the frame rate with -r, or name an input, before -target.\n", stderr);
            converter_exit(1);
        }
        if (converter_verbosity) std::fprintf(stderr, "target norm: %s\n", norm == Pal ? "pal" : "ntsc");
    }
    char rate_of_norm[16];
    std::snprintf(rate_of_norm, sizeof rate_of_norm, "%s", NORM_RATES[norm]);
    const char *gop = norm == Pal ? "15" : "18";

    if (std::strcmp(text, "vcd") == 0) {
        converter_video_codec = preset_codec(MPEG1_VIDEO, MediaType::Video);
        converter_audio_codec = preset_codec(MP2_AUDIO, MediaType::Audio);
        converter_set_container_format("vcd");
        set_size("352x288", "352x240", norm);
        converter_set_frame_rate(rate_of_norm);
        apply("g", gop);
        apply("bf", "2");  // groups of I, P and two B-pictures, as players expect
        apply("b", "1150000");
        apply("maxrate", "1150000");
        apply("minrate", "1150000");
        apply("bufsize", "327680");  // 40 KiB of decoder buffer, in bits
        apply("ab", "224000");
        converter_audio_sample_rate = 44100;
        converter_audio_channels = 2;
        apply("packetsize", "2324");  // a mode 2 form 2 sector's payload
        apply("muxrate", "1411200");  // 75 sectors of 2352 bytes a second
        // Two video frames' worth of buffer ahead of the first decode.
        converter_preload = 0.44f;
    } else if (std::strcmp(text, "svcd") == 0) {
        converter_video_codec = preset_codec(MPEG2_VIDEO, MediaType::Video);
        converter_audio_codec = preset_codec(MP2_AUDIO, MediaType::Audio);
        converter_set_container_format("svcd");
        set_size("480x576", "480x480", norm);
        converter_set_frame_rate(rate_of_norm);
        apply("g", gop);
        apply("bf", "2");  // groups of I, P and two B-pictures, as players expect
        apply("b", "2040000");
        apply("maxrate", "2516000");
        apply("minrate", "0");
        apply("bufsize", "1835008");  // 224 KiB, in bits
        // The scan-offset extension the players expect.
        char scan_offset[32];
        std::snprintf(scan_offset, sizeof scan_offset, "+%u", unsigned{CodecFlag::SvcdScanOffset});
        apply("flags", scan_offset);
        apply("ab", "224000");
        converter_audio_sample_rate = 44100;
        apply("packetsize", "2324");
    } else if (std::strcmp(text, "dvd") == 0) {
        converter_video_codec = preset_codec(MPEG2_VIDEO, MediaType::Video);
        converter_audio_codec = preset_codec(AC3_AUDIO, MediaType::Audio);
        converter_set_container_format("dvd");
        set_size("720x576", "720x480", norm);
        converter_set_frame_rate(rate_of_norm);
        apply("g", gop);
        apply("bf", "2");  // groups of I, P and two B-pictures, as players expect
        apply("b", "6000000");
        apply("maxrate", "9000000");
        apply("minrate", "0");
        apply("bufsize", "1835008");   // 224 KiB, in bits
        apply("packetsize", "2048");   // one sector, one pack
        apply("muxrate", "10080000");  // 1,260,000 bytes a second
        apply("ab", "448000");
        converter_audio_sample_rate = 48000;
    } else if (std::strncmp(text, "dv", 2) == 0) {
        converter_set_container_format("dv");
        set_size("720x576", "720x480", norm);
        const char *layout = std::strncmp(text, "dv50", 4) == 0 ? "yuv422p" : norm == Pal ? "yuv420p" : "yuv411p";
        converter_set_pixel_layout(layout);
        converter_set_frame_rate(rate_of_norm);
        converter_audio_channels = 2;
        converter_audio_sample_rate = 48000;
    } else {
        char b[256];
        converter_fail("unknown target '%s' (vcd, svcd, dvd, dv or dv50, optionally after pal-, ntsc- or film-)\n",
                       converter_escape(b, sizeof b, text));
    }
}
