// YUV4MPEG2 conversions of the built converter: inputs made by GStreamer and
// mjpegtools; outputs read back by mjpegtools and by GStreamer (as raw
// planes, GStreamer having no YUV4MPEG2 reader here) and compared with what
// GStreamer's own elements make of the same input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;
using e2e::Y4m;

constexpr int FRAMES = 5;
// Our matrix, range and chroma siting, so that GStreamer converts nothing else.
constexpr const char *COLOUR = "colorimetry=bt601,chroma-site=mpeg2";

struct Source {
    const char *name;
    const char *command;  // writes the stream to the file named last
    const char *family;   // its chroma subsampling
};
const Source sources[] = {
    {"smpte_gstreamer",
     "gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=5 ! "
     "video/x-raw,format=I420,width=640,height=480,framerate=25/1 ! y4menc ! filesink location=",
     "420"},
    {"colorbars_mjpegtools", "y4mcolorbars -v 0 -n 5 -W 640 -H 480 >", "444"},
};

struct Variant {
    const char *name;
    std::vector<std::string> args;
    int width, height;
    const char *family;     // of the output; nullptr: the source's
    const char *reference;  // GStreamer's elements doing the same
    double min_psnr;        // against the reference; 99 asks for the same bytes
};
const Variant variants[] = {
    {"scaled", {"-s", "176x144"}, 176, 144, nullptr, "videoscale method=catrom", 30},
    {"cropped", {"-croptop", "16", "-cropbottom", "16"}, 640, 448, nullptr, "videocrop top=16 bottom=16", 99},
    {"padded", {"-padtop", "16", "-padbottom", "16"}, 640, 512, nullptr, "videobox top=-16 bottom=-16", 99},
    {"yuv420p", {"-pix_fmt", "yuv420p"}, 640, 480, "420", "videoconvert dither=none", 40},
    {"yuv422p", {"-pix_fmt", "yuv422p"}, 640, 480, "422", "videoconvert dither=none", 40},
    {"yuv444p", {"-pix_fmt", "yuv444p"}, 640, 480, "444", "videoconvert dither=none", 35},
};

void PrintTo(const Source &s, std::ostream *os) { *os << s.name; }
void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

bool has_family(const std::string &chroma, const std::string &family) { return chroma.rfind(family, 0) == 0; }

class E2eVideo : public ::testing::TestWithParam<std::tuple<Source, Variant>> {
protected:
    void SetUp() override {
        for (const char *tool : {"gst-launch-1.0", "yuvfps", "y4mtopnm", "y4mcolorbars"})
            if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
        const Source &source = std::get<0>(GetParam());
        input_ = work_path(std::string(source.name) + ".y4m");
        e2e::RunResult made = run_bash(std::string(source.command) + "'" + input_ + "'");
        ASSERT_EQ(made.status, 0) << made.messages;
        source_ = e2e::parse_y4m(e2e::read_file(input_));
        ASSERT_EQ(source_.error, "");
        ASSERT_EQ(source_.frames.size(), static_cast<size_t>(FRAMES));
        ASSERT_TRUE(has_family(source_.chroma, source.family)) << source_.header;
    }
    // The caps of tightly packed planes.
    static std::string caps(const std::string &chroma, int width, int height) {
        return std::string("video/x-raw,format=") + e2e::gstreamer_format(chroma) + ",width=" + std::to_string(width) +
               ",height=" + std::to_string(height) + "," + COLOUR;
    }
    // GStreamer reading bare planes of a stream's geometry from a file.
    static std::string raw_source(const std::string &path, const Y4m &y) {
        std::string format = e2e::gstreamer_format(y.chroma);
        for (char &c : format) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return "filesrc location='" + path + "' ! rawvideoparse width=" + std::to_string(y.width) +
               " height=" + std::to_string(y.height) + " format=" + format +
               " framerate=25/1 ! capssetter caps=video/x-raw," + COLOUR;
    }

    std::string input_;
    Y4m source_;
};

TEST_P(E2eVideo, OutputIsReadByMjpegtoolsAndGStreamerAndAgreesWithGStreamer) {
    const Source &source = std::get<0>(GetParam());
    const Variant &variant = std::get<1>(GetParam());
    const std::string tag = std::string(source.name) + "_" + variant.name;
    const std::string out = work_path(tag + ".y4m");
    std::vector<std::string> args = {"-i", input_};
    args.insert(args.end(), variant.args.begin(), variant.args.end());
    args.insert(args.end(), {"-y", out});
    e2e::RunResult run = run_converter(args);
    ASSERT_EQ(run.status, 0) << run.messages;

    const Y4m ours = e2e::parse_y4m(e2e::read_file(out));
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(ours.width, variant.width) << ours.header;
    EXPECT_EQ(ours.height, variant.height) << ours.header;
    const std::string family = variant.family ? variant.family : source.family;
    ASSERT_TRUE(has_family(ours.chroma, family)) << ours.header;
    EXPECT_EQ(ours.rate, source_.rate);
    ASSERT_EQ(ours.frames.size(), static_cast<size_t>(FRAMES));

    // mjpegtools: yuvfps reads header and frames and writes them again
    // unchanged; y4mtopnm turns 4:4:4 frames into pictures.
    const std::string copied = work_path(tag + "_yuvfps.y4m");
    e2e::RunResult fps = e2e::run({"yuvfps", "-r", ours.rate}, {out, copied});
    EXPECT_EQ(fps.status, 0) << fps.messages;
    EXPECT_EQ(fps.messages.find("ERROR"), std::string::npos) << fps.messages;
    size_t written = 0;
    for (size_t at = 0; (at = fps.messages.find("Writing source frame", at)) != std::string::npos; at++) written++;
    EXPECT_EQ(written, static_cast<size_t>(FRAMES)) << fps.messages;
    EXPECT_TRUE(e2e::read_file(copied) == e2e::read_file(out));
    if (family == "444") {
        e2e::RunResult pnm = e2e::run({"y4mtopnm"}, {out, "/dev/null"});
        EXPECT_EQ(pnm.status, 0) << pnm.messages;
        EXPECT_NE(pnm.messages.find("Processed " + std::to_string(FRAMES) + " frames"), std::string::npos)
            << pnm.messages;
    }

    // GStreamer reads the planes at the size and layout of our header and
    // writes them as YUV4MPEG2 again: the same pictures.
    const std::string planes = work_path(tag + ".raw"), rewrapped = work_path(tag + "_gst.y4m");
    e2e::write_file(planes, e2e::joined_frames(ours));
    e2e::RunResult gst =
        run_bash("gst-launch-1.0 -q " + raw_source(planes, ours) + " ! y4menc ! filesink location='" + rewrapped + "'");
    ASSERT_EQ(gst.status, 0) << gst.messages;
    const Y4m back = e2e::parse_y4m(e2e::read_file(rewrapped));
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.width, ours.width);
    EXPECT_EQ(back.height, ours.height);
    EXPECT_TRUE(back.frames == ours.frames) << back.frames.size() << " frames";

    // GStreamer's own elements on the same input.
    const std::string source_planes = work_path(tag + "_source.raw"), reference = work_path(tag + "_reference.raw");
    e2e::write_file(source_planes, e2e::joined_frames(source_));
    e2e::RunResult ref = run_bash("gst-launch-1.0 -q " + raw_source(source_planes, source_) + " ! " +
                                  variant.reference + " ! " + caps(ours.chroma, ours.width, ours.height) +
                                  " ! filesink location='" + reference + "'");
    ASSERT_EQ(ref.status, 0) << ref.messages;
    const std::string expected = e2e::read_file(reference), got = e2e::joined_frames(ours);
    ASSERT_EQ(expected.size(), got.size());
    const double value = e2e::psnr(got, expected);
    if (variant.min_psnr >= 99)
        EXPECT_TRUE(got == expected) << "PSNR " << value << " dB";
    else
        EXPECT_GT(value, variant.min_psnr);
    std::printf("%s: PSNR %.2f dB against GStreamer's %s\n", tag.c_str(), value, variant.reference);
}

INSTANTIATE_TEST_SUITE_P(Conversions, E2eVideo,
                         ::testing::Combine(::testing::ValuesIn(sources), ::testing::ValuesIn(variants)),
                         [](const ::testing::TestParamInfo<std::tuple<Source, Variant>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A rate the YUV4MPEG2 header states stands, however high: every picture is
// converted once and the output states the same rate (the rate guess of the
// stream discovery once showed 120 fps as 0.08 and wrote a single picture).
TEST(E2eVideoRates, HighFrameRatesOfTheHeaderAreKept) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    constexpr int PICTURES = 12;
    for (const char *rate : {"25/1", "110/1", "120/1", "240/1", "120000/1001"}) {
        SCOPED_TRACE(rate);
        std::string name = std::string("rate_") + rate;
        for (char &ch : name)
            if (ch == '/') ch = '_';
        const std::string in = work_path(name + ".y4m");
        ASSERT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(PICTURES) +
                           " pattern=ball ! video/x-raw,format=I420,width=32,height=16,framerate=" + rate +
                           " ! y4menc ! filesink location=" + in)
                      .status,
                  0);
        const Y4m source = e2e::parse_y4m(e2e::read_file(in));
        const Y4m out = e2e::decode_to_y4m({"-i", in}, name + "_out");
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.rate, source.rate);
        ASSERT_EQ(out.frames.size(), size_t(PICTURES));
        EXPECT_TRUE(out.frames == source.frames);
    }
}

// An input offset moves every picture later by that time. With frame-rate
// sync the time before the first picture is filled with it and each picture
// keeps its own place (picture k of the clip at offset + k frames); without
// sync the pictures go out once each, the first at the offset.
TEST(E2eVideoRates, InputOffsetPlacesEveryPictureAtItsTime) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    constexpr int PICTURES = 50;
    const std::string in = work_path("offset_source.y4m");
    ASSERT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(PICTURES) +
                       " pattern=snow ! video/x-raw,format=I420,width=32,height=16,framerate=25/1 ! y4menc ! "
                       "filesink location=" + in)
                  .status,
              0);
    struct Case {
        const char *offset;
        const char *sync;
        int first_frame;  // where the clip's first picture has its own place, in frames at 25/s
        size_t pictures;
    };
    const Case cases[] = {
        {"2", "1", 50, 100},
        {"0.52", "1", 13, 63},
        {"0", "1", 0, 50},
        {"2", "0", 50, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("-itsoffset ") + c.offset + " -vsync " + c.sync);
        const std::string out = work_path("offset.crc");
        const e2e::RunResult r = e2e::run_converter(
            {"-itsoffset", c.offset, "-i", in, "-vsync", c.sync, "-vcodec", "rawvideo", "-f", "framecrc", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::vector<e2e::FrameLine> lines = e2e::frame_lines(e2e::read_file(out));
        ASSERT_EQ(lines.size(), c.pictures);
        // 90 kHz ticks.
        const bool filled = std::string(c.sync) != "0";
        EXPECT_EQ(lines[0].dts, filled ? 0 : c.first_frame * 3600LL);
        const size_t own = filled ? size_t(c.first_frame) : 0;
        for (size_t i = 1; i <= own; i++) EXPECT_EQ(lines[i].checksum, lines[0].checksum) << "copy " << i;
        ASSERT_LT(own + 1, lines.size());
        EXPECT_NE(lines[own + 1].checksum, lines[own].checksum);
        EXPECT_EQ(lines[own + 1].dts, (c.first_frame + 1) * 3600LL);
        EXPECT_EQ(lines.back().dts, (c.first_frame + PICTURES - 1) * 3600LL);
    }
}

}  // namespace
