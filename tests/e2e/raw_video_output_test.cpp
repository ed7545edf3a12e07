// Raw video files (-f rawvideo) of decoded pictures: the bytes are the
// pictures' planes packed row after row, as GStreamer's YUV4MPEG2 writer
// packs the same pictures; outputs that carry coded packets keep them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int FRAMES = 6;
constexpr int WIDTH = 320, HEIGHT = 240;

// A moving test picture of the given GStreamer format, as YUV4MPEG2.
std::string make_source(const char *format) {
    const std::string path = work_path(std::string("raw_source_") + format + ".y4m");
    const e2e::RunResult made =
        run_bash("gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=" + std::to_string(FRAMES) +
                 " ! video/x-raw,format=" + format + ",width=" + std::to_string(WIDTH) +
                 ",height=" + std::to_string(HEIGHT) + ",framerate=25/1 ! y4menc ! filesink location='" + path + "'");
    EXPECT_EQ(made.status, 0) << made.messages;
    return path;
}

struct Case {
    const char *name;
    const char *format;  // of the GStreamer source
    std::vector<std::string> args;
    int frames;     // expected in the output
    int crop_top;   // rows cropped off the top (4:2:0: half as many chroma rows)
    bool to_pipe;   // written to standard output
};

const Case cases[] = {
    {"planar420", "I420", {}, FRAMES, 0, false},
    {"planar422", "Y42B", {}, FRAMES, 0, false},
    {"threads", "I420", {"-threads", "4"}, FRAMES, 0, false},
    {"cropped", "I420", {"-croptop", "16"}, FRAMES, 16, false},
    {"few_frames", "Y42B", {"-vframes", "3"}, 3, 0, false},
    {"pipe", "I420", {}, FRAMES, 0, true},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RawVideoOutput : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    }
};

TEST_P(RawVideoOutput, BytesAreThePackedPlanesOfEveryPicture) {
    const Case &c = GetParam();
    const std::string input = make_source(c.format);
    const e2e::Y4m source = e2e::parse_y4m(e2e::read_file(input));
    ASSERT_EQ(source.error, "");
    ASSERT_EQ(source.frames.size(), static_cast<size_t>(FRAMES));
    // The frames' planes, less the cropped rows of each.
    std::string expected;
    const size_t chroma = WIDTH / 2 * (source.chroma.rfind("422", 0) == 0 ? HEIGHT : HEIGHT / 2);
    for (int i = 0; i < c.frames; i++) {
        const std::string &f = source.frames[i];
        ASSERT_EQ(f.size(), size_t{WIDTH} * HEIGHT + 2 * chroma);
        expected += f.substr(size_t{WIDTH} * c.crop_top, size_t{WIDTH} * (HEIGHT - c.crop_top));
        for (int plane = 0; plane < 2; plane++)
            expected += f.substr(size_t{WIDTH} * HEIGHT + plane * chroma + size_t{WIDTH / 2} * (c.crop_top / 2),
                                 chroma - size_t{WIDTH / 2} * (c.crop_top / 2));
    }

    const std::string out = work_path(std::string("raw_") + c.name + ".yuv");
    std::vector<std::string> args = {"-i", input};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult run;
    if (c.to_pipe) {
        std::string command = std::string("'") + MEDIACONV_BINARY + "' -i '" + input + "' -f rawvideo - > '" + out + "'";
        run = run_bash(command);
    } else {
        args.insert(args.end(), {"-f", "rawvideo", "-y", out});
        run = run_converter(args);
    }
    ASSERT_EQ(run.status, 0) << run.messages;
    const std::string ours = e2e::read_file(out);
    ASSERT_EQ(ours.size(), expected.size());
    EXPECT_TRUE(ours == expected);
    if (!c.to_pipe) {
        // The closing report counts the pictures' bytes as video.
        char counted[64];
        std::snprintf(counted, sizeof counted, "video:%.0fkB", double(expected.size()) / 1024.0);
        EXPECT_NE(run.messages.find(counted), std::string::npos) << run.messages;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RawVideoOutput, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A raw video file of an encoder's packets, or of copied packets, holds
// those packets, not pictures.
TEST(RawVideoOutputPackets, CodedAndCopiedStreamsKeepTheirPackets) {
    if (!e2e::have_program("gst-launch-1.0") || !e2e::have_program("mpeg2enc"))
        GTEST_SKIP() << "gst-launch-1.0 or mpeg2enc is not installed";
    const std::string input = make_source("I420");
    const std::string m2v = work_path("raw_packets.m2v");
    // mpeg2enc asks for the chroma siting in the header.
    const e2e::RunResult made = run_bash("{ echo 'YUV4MPEG2 W" + std::to_string(WIDTH) + " H" + std::to_string(HEIGHT) +
                                         " F25:1 Ip A1:1 C420jpeg'; tail -n +2 '" + input + "'; } | mpeg2enc -v 0 -f 3 -b 3000 -o '" +
                                         m2v + "'");
    ASSERT_EQ(made.status, 0) << made.messages;

    const std::string copied = work_path("raw_packets_copy.raw");
    e2e::RunResult run = run_converter({"-i", m2v, "-vcodec", "copy", "-f", "rawvideo", "-y", copied});
    ASSERT_EQ(run.status, 0) << run.messages;
    EXPECT_TRUE(e2e::read_file(copied) == e2e::read_file(m2v));

    const std::string coded = work_path("raw_packets_mpeg4.raw");
    run = run_converter({"-i", input, "-vcodec", "mpeg4", "-f", "rawvideo", "-y", coded});
    ASSERT_EQ(run.status, 0) << run.messages;
    const std::string bytes = e2e::read_file(coded);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\0\0\1", 3));
    EXPECT_LT(bytes.size(), static_cast<size_t>(FRAMES) * WIDTH * HEIGHT / 4);
    // It decodes again to every picture.
    const std::string back = work_path("raw_packets_back.y4m");
    run = run_converter({"-f", "m4v", "-i", coded, "-y", back});
    ASSERT_EQ(run.status, 0) << run.messages;
    const e2e::Y4m decoded = e2e::parse_y4m(e2e::read_file(back));
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.frames.size(), static_cast<size_t>(FRAMES));
}

// An odd size (chroma rows and columns rounded up) and pictures the scaler
// made, against the YUV4MPEG2 writer's rows of the same pictures; the test's
// own YUV4MPEG2 input, its pictures pseudo-random.
TEST(RawVideoOutputRows, OddSizesAndScaledPicturesGoOutAsTheirRows) {
    const int w = 33, h = 17;
    std::string y4m = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C420jpeg\n";
    std::string expected;
    uint32_t seed = 11;
    for (int k = 0; k < 3; k++) {
        std::string picture(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2), '\0');
        for (char &c : picture) {
            seed = seed * 1664525u + 1013904223u;
            c = static_cast<char>(seed >> 24);
        }
        expected += picture;
        y4m += "FRAME\n" + picture;
    }
    const std::string input = work_path("rows_in.y4m"), out = work_path("rows_out.yuv");
    e2e::write_file(input, y4m);
    e2e::RunResult run = run_converter({"-y", "-i", input, "-f", "rawvideo", out});
    ASSERT_EQ(run.status, 0) << run.messages;
    EXPECT_TRUE(e2e::read_file(out) == expected);

    const std::string scaled = work_path("rows_scaled.yuv"), rows = work_path("rows_scaled.y4m");
    run = run_converter({"-y", "-i", input, "-pix_fmt", "yuv444p", "-s", "20x14", "-f", "rawvideo", scaled});
    ASSERT_EQ(run.status, 0) << run.messages;
    run = run_converter({"-y", "-i", input, "-pix_fmt", "yuv444p", "-s", "20x14", rows});
    ASSERT_EQ(run.status, 0) << run.messages;
    const e2e::Y4m parsed = e2e::parse_y4m(e2e::read_file(rows));
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.frames.size(), 3u);
    std::string pictures;
    for (const std::string &f : parsed.frames) {
        EXPECT_EQ(f.size(), size_t{3 * 20 * 14});
        pictures += f;
    }
    EXPECT_TRUE(e2e::read_file(scaled) == pictures);
}

}  // namespace
