// Stream copy of video between containers, one table of cases: a source made
// by independent tools (GStreamer's x264enc, flvmux, avimux and lamemp3enc,
// xvidcore, tstools' es2ts, mjpegtools' mpeg2enc and mplex), copied into
// another container by the converter, and the result read by an independent reader
// (GStreamer's qtdemux, avidemux and matroskademux, mkvmerge, mediainfo,
// xvidcore) that must find every picture of the source with its bytes, the
// source's presentation times in order and the stream's picture size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "codecs/blockvideo/xvid_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int FRAMES = 50;
constexpr int WIDTH = 160, HEIGHT = 120;

// One buffer of a GStreamer pad: its bytes and times in nanoseconds (-1 none).
struct Buffer {
    std::string bytes;
    int64_t pts = -1, dts = -1, duration = -1;
};

int64_t clock_ns(const std::string &t) {
    if (t == "none" || t == "99:99:99.999999999") return -1;
    int h = 0, m = 0;
    long long s = 0, ns = 0;
    if (std::sscanf(t.c_str(), "%d:%d:%lld.%lld", &h, &m, &s, &ns) != 4) return -1;
    return ((int64_t(h) * 60 + m) * 60 + s) * 1000000000 + ns;
}

// What a demuxer gives on one pad: every buffer, in order, with its times
// (fakesink's log) and bytes (multifilesink's files), and the pad's caps.
struct PadView {
    std::vector<Buffer> buffers;
    std::string caps;
};

PadView pad_view(const std::string &file, const std::string &demuxer, const std::string &pad, const std::string &name) {
    PadView v;
    const std::string dir = work_path("pads_" + name);
    const e2e::RunResult timed = run_bash("gst-launch-1.0 -v filesrc location='" + file + "' ! " + demuxer +
                                          " name=d d." + pad + " ! fakesink silent=false 2>&1");
    EXPECT_EQ(timed.status, 0) << name << ": " << timed.output;
    const std::regex line("\\(([0-9]+) bytes, dts: ([^,]+), pts: ([^,]+), duration: ([^,]+),");
    for (std::sregex_iterator it(timed.output.begin(), timed.output.end(), line), end; it != end; ++it) {
        Buffer b;
        b.pts = clock_ns((*it)[3].str());
        b.dts = clock_ns((*it)[2].str());
        b.duration = clock_ns((*it)[4].str());
        b.bytes.resize(std::strtoul((*it)[1].str().c_str(), nullptr, 10));
        v.buffers.push_back(b);
    }
    const std::regex caps("fakesink0\\.GstPad:sink: caps = ([^\\n]*)");
    std::smatch m;
    if (std::regex_search(timed.output, m, caps)) v.caps = m[1].str();
    const e2e::RunResult stored = run_bash("rm -rf '" + dir + "' && mkdir -p '" + dir +
                                           "' && gst-launch-1.0 -q filesrc location='" + file + "' ! " + demuxer +
                                           " name=d d." + pad + " ! multifilesink location='" + dir + "/%05d'");
    EXPECT_EQ(stored.status, 0) << name << ": " << stored.messages;
    for (size_t i = 0; i < v.buffers.size(); i++) {
        char n[32];
        std::snprintf(n, sizeof n, "/%05zu", i);
        const std::string bytes = read_file(dir + n);
        EXPECT_EQ(bytes.size(), v.buffers[i].bytes.size()) << name << " buffer " << i;
        v.buffers[i].bytes = bytes;
    }
    return v;
}

// The codec_data of caps as bytes.
std::string codec_data(const std::string &caps) {
    const std::regex field("codec_data=\\(buffer\\)([0-9a-f]+)");
    std::smatch m;
    if (!std::regex_search(caps, m, field)) return {};
    std::string out;
    const std::string hex = m[1].str();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string mediainfo(const std::string &file, const std::string &inform) {
    const e2e::RunResult r = run_bash("mediainfo --Inform='" + inform + "' '" + file + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Presentation times from the stream's first, in decoding order.
std::vector<int64_t> from_first(const std::vector<Buffer> &buffers) {
    std::vector<int64_t> out;
    for (const Buffer &b : buffers) out.push_back(b.pts < 0 || buffers[0].pts < 0 ? -1 : b.pts - buffers[0].pts);
    return out;
}

// ---- sources ----

enum class Source { FlvH264Mp3, AviMpeg4, RawH264Pyramid, TransportStreamH264WithoutTimes, ProgramStreamMpeg2 };

struct Made {
    std::string file;
    std::string error;
    // What the source holds, as independent tools see it.
    std::vector<Buffer> video;   // the source's pictures in decoding order (bytes when the demuxer gives them)
    std::vector<int64_t> times;  // presentation times from the first, decoding order
    std::vector<Buffer> audio;   // MP3 frames, when there are
    std::vector<std::vector<uint8_t>> mpeg4_packets;  // the xvidcore packets, one a picture
};

const std::string SCALED = "video/x-raw,width=160,height=120,framerate=25/1";

const Made &source(Source kind);

Made make_source(Source kind) {
    Made s;
    const std::string d = work_path("copy_video_sources");
    run_bash("mkdir -p '" + d + "'");
    e2e::RunResult r;
    switch (kind) {
    case Source::FlvH264Mp3: {
        // videotestsrc's own layout, so x264enc codes 4:4:4: no decoder here
        // tells the picture size, only the sequence parameter set.
        s.file = d + "/h264_mp3.flv";
        r = run_bash("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(FRAMES) + " ! " + SCALED +
                     " ! x264enc ! flvmux name=m ! filesink location='" + s.file +
                     "' audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! "
                     "mpegaudioparse ! m.");
        if (r.status != 0) break;
        s.video = pad_view(s.file, "flvdemux", "video", "src_flv_video").buffers;
        s.audio = pad_view(s.file, "flvdemux", "audio", "src_flv_audio").buffers;
        s.times = from_first(s.video);
        return s;
    }
    case Source::AviMpeg4: {
        // xvidcore's pictures, one file each, muxed by avimux as DivX 4,
        // which it names DIVX; no configuration but the key frames' headers.
        XvidSettings settings;
        settings.width = WIDTH;
        settings.height = HEIGHT;
        settings.frames = FRAMES;
        settings.key_interval = 25;
        XvidStream stream;
        if (!xvid_encode(settings, &stream, &s.error)) return s;
        s.mpeg4_packets = stream.packets;
        for (size_t i = 0; i < stream.packets.size(); i++) {
            char n[32];
            std::snprintf(n, sizeof n, "/vop%03zu.m4v", i);
            e2e::write_file(d + n, std::string(stream.packets[i].begin(), stream.packets[i].end()));
        }
        s.file = d + "/mpeg4_divx.avi";
        r = run_bash("gst-launch-1.0 -q multifilesrc location='" + d +
                     "/vop%03d.m4v' index=0 stop-index=" + std::to_string(stream.packets.size() - 1) +
                     " caps=video/x-divx,divxversion=4,width=160,height=120,framerate=25/1 ! avimux ! "
                     "filesink location='" +
                     s.file + "' 2>/dev/null");
        if (r.status != 0) break;
        if (read_file(s.file).find("DIVX") == std::string::npos) {
            s.error = "avimux did not name the stream DIVX";
            return s;
        }
        s.video = pad_view(s.file, "avidemux", "video_0", "src_avi_video").buffers;
        for (int i = 0; i < FRAMES; i++) s.times.push_back(int64_t(i) * 40000000);
        return s;
    }
    case Source::RawH264Pyramid: {
        // x264enc's own times of each picture, taken beside the byte stream.
        s.file = d + "/pyramid.264";
        r = run_bash("gst-launch-1.0 -v videotestsrc num-buffers=" + std::to_string(FRAMES) +
                     " ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! x264enc bframes=3 "
                     "b-pyramid=true ! video/x-h264,stream-format=byte-stream ! tee name=t ! queue ! "
                     "filesink location='" +
                     s.file + "' t. ! queue ! fakesink silent=false 2>&1");
        if (r.status != 0) break;
        const std::regex line("\\(([0-9]+) bytes, dts: ([^,]+), pts: ([^,]+), duration: ([^,]+),");
        for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it) {
            Buffer b;
            b.pts = clock_ns((*it)[3].str());
            b.bytes.resize(std::strtoul((*it)[1].str().c_str(), nullptr, 10));
            s.video.push_back(b);
        }
        s.times = from_first(s.video);
        return s;
    }
    case Source::TransportStreamH264WithoutTimes: {
        // tstools' es2ts packs the byte stream as it is, without PES times.
        s = source(Source::RawH264Pyramid);
        if (!s.error.empty()) return s;
        const std::string raw = s.file;
        s.file = d + "/pyramid_untimed.ts";
        r = run_bash("es2ts -q -h264 '" + raw + "' '" + s.file + "'");
        if (r.status != 0) break;
        return s;
    }
    case Source::ProgramStreamMpeg2: {
        s.file = d + "/mpeg2.mpg";
        r = run_bash("cd '" + d + "' && gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(FRAMES) +
                     " ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! y4menc ! filesink "
                     "location=ps.y4m && sed -i '1s/ C420[a-z]* / C420jpeg /' ps.y4m && mpeg2enc -v 0 -f 3 -b 900 "
                     "-o ps.m2v < ps.y4m && mplex -v 0 -f 3 -o mpeg2.mpg ps.m2v");
        if (r.status != 0) break;
        return s;  // B-pictures: only the order shown is known
    }
    }
    s.error = r.output + r.messages;
    return s;
}

const Made &source(Source kind) {
    static std::map<Source, Made> made;
    auto found = made.find(kind);
    if (found == made.end()) found = made.emplace(kind, make_source(kind)).first;
    return found->second;
}

// ---- the cases ----

enum class Reader { Qtdemux, Avidemux, Matroskademux };

struct CopyCase {
    const char *name;
    Source source;
    const char *extension;
    Reader reader;
};

constexpr CopyCase CASES[] = {
    {"flv_h264_mp3_to_mp4", Source::FlvH264Mp3, "mp4", Reader::Qtdemux},
    {"flv_h264_mp3_to_mkv", Source::FlvH264Mp3, "mkv", Reader::Matroskademux},
    {"flv_h264_mp3_to_avi", Source::FlvH264Mp3, "avi", Reader::Avidemux},
    {"avi_mpeg4_divx_to_mp4", Source::AviMpeg4, "mp4", Reader::Qtdemux},
    {"raw_h264_b_pyramid_to_mp4", Source::RawH264Pyramid, "mp4", Reader::Qtdemux},
    {"transport_stream_h264_without_times_to_mp4", Source::TransportStreamH264WithoutTimes, "mp4", Reader::Qtdemux},
    {"program_stream_mpeg2_to_mp4", Source::ProgramStreamMpeg2, "mp4", Reader::Qtdemux},
    {"program_stream_mpeg2_to_mkv", Source::ProgramStreamMpeg2, "mkv", Reader::Matroskademux},
};

const char *demuxer(Reader r) {
    switch (r) {
    case Reader::Qtdemux: return "qtdemux";
    case Reader::Avidemux: return "avidemux";
    case Reader::Matroskademux: return "matroskademux";
    }
    return "";
}

class CopyVideo : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyVideo, TheIndependentReaderFindsEveryPictureInTime) {
    for (const char *tool : {"gst-launch-1.0", "mediainfo", "mkvmerge", "mpeg2enc", "mplex", "es2ts"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is missing";
    const CopyCase &k = GetParam();
    const Made &src = source(k.source);
    ASSERT_TRUE(src.error.empty()) << src.error;
    const bool audio = !src.audio.empty();
    const std::string out = work_path(std::string(k.name) + "." + k.extension);
    std::vector<std::string> args = {"-i", src.file, "-vcodec", "copy"};
    if (audio)
        args.insert(args.end(), {"-acodec", "copy"});
    else
        args.push_back("-an");
    args.insert(args.end(), {"-y", out});
    const e2e::RunResult run = run_converter(args);
    ASSERT_EQ(run.status, 0) << run.messages;

    // The picture size, from the file's own header.
    EXPECT_EQ(mediainfo(out, "Video;%Width%x%Height%"), "160x120");
    if (std::string(k.extension) == "mkv") {
        const e2e::RunResult id = run_bash("mkvmerge -J '" + out + "'");
        ASSERT_EQ(id.status, 0) << id.output;
        EXPECT_NE(id.output.find("\"pixel_dimensions\": \"160x120\""), std::string::npos) << id.output;
    }
    // As many pictures and as long as the source, by mediainfo's count.
    EXPECT_EQ(mediainfo(out, "Video;%FrameCount% %Duration%"), std::to_string(FRAMES) + " 2000");

    const std::string video_pad = "video_0";
    const PadView video = pad_view(out, demuxer(k.reader), video_pad, std::string(k.name) + "_video");
    ASSERT_EQ(video.buffers.size(), size_t(FRAMES)) << video.caps;
    // Every picture with the source's bytes (AVI holds H.264 in start-code
    // form; MP4 holds MPEG-4's headers in its configuration).
    if (!src.video.empty() && !src.video[0].bytes.empty() && std::string(k.extension) != "avi" &&
        k.source != Source::RawH264Pyramid && k.source != Source::TransportStreamH264WithoutTimes &&
        k.source != Source::AviMpeg4) {
        for (int i = 0; i < FRAMES; i++) EXPECT_EQ(video.buffers[i].bytes, src.video[i].bytes) << "picture " << i;
    }
    // The source's presentation times, in decoding order; pictures shown
    // one after another, 40 ms apart, and decoded in order.
    if (k.reader != Reader::Avidemux) {
        const std::vector<int64_t> times = from_first(video.buffers);
        for (size_t i = 0; i < src.times.size(); i++)
            EXPECT_NEAR(double(times[i]), double(src.times[i]), 1e6) << "picture " << i << " in decoding order";
        std::vector<int64_t> shown = times;
        std::sort(shown.begin(), shown.end());
        for (int i = 0; i < FRAMES; i++) EXPECT_NEAR(double(shown[i] - shown[0]), 40e6 * i, 1e6) << "shown " << i;
        for (int i = 1; i < FRAMES && k.reader == Reader::Qtdemux; i++)
            EXPECT_GT(video.buffers[i].dts, video.buffers[i - 1].dts) << "decoding time " << i;
    }

    if (k.source == Source::AviMpeg4) {
        // The MPEG-4 sample entry, with the key frame's headers as its
        // configuration: xvidcore decodes every picture from them and the samples.
        EXPECT_NE(video.caps.find("video/mpeg"), std::string::npos) << video.caps;
        EXPECT_NE(video.caps.find("mpegversion=(int)4"), std::string::npos) << video.caps;
        const std::string config = codec_data(video.caps);
        ASSERT_FALSE(config.empty()) << "no decoder configuration: " << video.caps;
        const std::vector<uint8_t> &key = src.mpeg4_packets.at(0);
        EXPECT_EQ(config, std::string(key.begin(), key.begin() + long(std::min(config.size(), key.size()))))
            << "the configuration is not the key frame's headers";
        EXPECT_NE(config.find(std::string("\0\0\1\x20", 4)), std::string::npos) << "no video object layer";
        std::vector<std::vector<uint8_t>> packets = {std::vector<uint8_t>(config.begin(), config.end())};
        for (const Buffer &b : video.buffers) packets.emplace_back(b.bytes.begin(), b.bytes.end());
        std::vector<PlanarFrame> pictures, reference;
        std::string error;
        ASSERT_TRUE(xvid_decode(packets, &pictures, &error)) << error;
        ASSERT_TRUE(xvid_decode(src.mpeg4_packets, &reference, &error)) << error;
        ASSERT_EQ(pictures.size(), size_t(FRAMES));
        ASSERT_EQ(reference.size(), size_t(FRAMES));
        for (int i = 0; i < FRAMES; i++) EXPECT_EQ(planar_psnr(pictures[i], reference[i]), 99) << "picture " << i;
    }

    if (audio && k.reader != Reader::Avidemux) {
        // Every MP3 frame, each lasting its 1152 samples.
        const PadView sound = pad_view(out, demuxer(k.reader), "audio_0", std::string(k.name) + "_audio");
        ASSERT_EQ(sound.buffers.size(), src.audio.size());
        for (size_t i = 0; i < src.audio.size(); i++) {
            EXPECT_EQ(sound.buffers[i].bytes, src.audio[i].bytes) << "MP3 frame " << i;
            if (k.reader == Reader::Qtdemux) {
                EXPECT_NEAR(double(sound.buffers[i].duration), 1152e9 / 44100, 2) << "MP3 frame " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyVideo, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

}  // namespace
