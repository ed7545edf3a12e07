// YUV4MPEG2 from the command line: files of GStreamer's y4menc, which pads
// every row to four bytes (and 4:2:0 to an even count of luma rows), read
// picture by picture as GStreamer's own raw buffers hold them, from a file
// and a pipe; a file that is neither refused with the reason; and the
// interlacing letter of written files following the decoded field order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/h264/x264_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int PICTURES = 4;

struct PaddedCase {
    const char *name;
    const char *format;  // GStreamer's
    int width, height;
    int chroma_shift_x, chroma_shift_y;
    int chroma_stride_rounding;  // GStreamer rounds the chroma stride from the width rounded to this
};

const PaddedCase padded_cases[] = {
    {"i420_33x17", "I420", 33, 17, 1, 1, 2},
    {"i420_34x18", "I420", 34, 18, 1, 1, 2},
    {"i420_17x33", "I420", 17, 33, 1, 1, 2},
    {"y42b_35x9", "Y42B", 35, 9, 1, 0, 8},
    {"y444_21x7", "Y444", 21, 7, 0, 0, 1},
};

int round_up(int v, int n) { return (v + n - 1) / n * n; }

// GStreamer's raw buffers cut to the planes' own widths and heights.
std::vector<std::string> unpadded_pictures(const std::string &raw, const PaddedCase &c) {
    const int cw = (c.width + (1 << c.chroma_shift_x) - 1) >> c.chroma_shift_x;
    const int ch = (c.height + (1 << c.chroma_shift_y) - 1) >> c.chroma_shift_y;
    const int luma_stride = round_up(c.width, 4);
    const int chroma_stride = round_up(round_up(c.width, c.chroma_stride_rounding) >> c.chroma_shift_x, 4);
    const int luma_rows = c.chroma_shift_y ? round_up(c.height, 2) : c.height;
    const int chroma_rows = c.chroma_shift_y ? luma_rows / 2 : c.height;
    const size_t buffer = size_t(luma_stride) * luma_rows + 2 * size_t(chroma_stride) * chroma_rows;
    std::vector<std::string> out;
    for (size_t at = 0; at + buffer <= raw.size(); at += buffer) {
        std::string picture;
        for (int y = 0; y < c.height; y++) picture += raw.substr(at + size_t(y) * luma_stride, size_t(c.width));
        for (int k = 0; k < 2; k++) {
            const size_t plane = at + size_t(luma_stride) * luma_rows + size_t(k) * chroma_stride * chroma_rows;
            for (int y = 0; y < ch; y++) picture += raw.substr(plane + size_t(y) * chroma_stride, size_t(cw));
        }
        out.push_back(picture);
    }
    return out;
}

class PaddedY4m : public ::testing::TestWithParam<PaddedCase> {};

TEST_P(PaddedY4m, GstreamersPicturesAreReadEachOnce) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const PaddedCase &c = GetParam();
    const std::string base = work_path(c.name);
    const std::string caps = std::string("video/x-raw,format=") + c.format + ",width=" + std::to_string(c.width) +
                             ",height=" + std::to_string(c.height) + ",framerate=25/1";
    const e2e::RunResult made =
        run_bash("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(PICTURES) + " pattern=ball ! " + caps +
                 " ! tee name=t ! queue ! y4menc ! filesink location='" + base + ".y4m' t. ! queue ! filesink "
                 "location='" + base + ".raw'");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::vector<std::string> expected = unpadded_pictures(read_file(base + ".raw"), c);
    ASSERT_EQ(int(expected.size()), PICTURES);

    const e2e::Y4m from_file = e2e::decode_to_y4m({"-i", base + ".y4m"}, std::string(c.name) + "-out");
    ASSERT_TRUE(from_file.error.empty()) << from_file.error;
    EXPECT_EQ(from_file.width, c.width);
    EXPECT_EQ(from_file.height, c.height);
    EXPECT_TRUE(from_file.frames == expected) << from_file.frames.size() << " pictures";

    const std::string piped = base + "-pipe.y4m";
    const e2e::RunResult run =
        run_bash("cat '" + base + ".y4m' | '" MEDIACONV_BINARY "' -f yuv4mpeg -i - -y '" + piped + "'");
    EXPECT_EQ(run.status, 0) << run.messages;
    EXPECT_TRUE(e2e::parse_y4m(read_file(piped)).frames == expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PaddedY4m, ::testing::ValuesIn(padded_cases),
                         [](const ::testing::TestParamInfo<PaddedCase> &info) { return std::string(info.param.name); });

// Pictures of neither size (here two bytes short of GStreamer's padded
// size each) are refused with the reason, not read as one picture.
TEST(PaddedY4mRefusal, PicturesOfNeitherSizeAreRefused) {
    std::string y4m = "YUV4MPEG2 W33 H17 F25:1 Ip C420jpeg\n";
    for (int k = 0; k < 3; k++) y4m += "FRAME\n" + std::string(1006, char(16 + 40 * k));
    const std::string in = work_path("neither.y4m");
    ASSERT_TRUE(e2e::write_file(in, y4m));
    const e2e::RunResult r = run_converter({"-i", in, "-y", work_path("neither-out.y4m")});
    EXPECT_NE(r.messages.find("neither"), std::string::npos) << r.messages;
    EXPECT_EQ(e2e::parse_y4m(read_file(work_path("neither-out.y4m"))).frames.size(), 0u);
}

// The interlacing letter of YUV4MPEG2 output by the decoded field order.
std::string interlacing_letter(const std::string &y4m_path) {
    const std::string header = e2e::parse_y4m(read_file(y4m_path)).header;
    const size_t at = header.find(" I");
    return at == std::string::npos ? std::string() : header.substr(at + 2, 1);
}

TEST(Y4mInterlacing, OutputStatesTheDecodedFieldOrder) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string source = work_path("fields-source.y4m");
    const e2e::RunResult made =
        run_bash("gst-launch-1.0 -q videotestsrc num-buffers=6 pattern=ball ! "
                 "video/x-raw,format=I420,width=352,height=288,framerate=25/1 ! y4menc ! filesink location='" +
                 source + "'");
    ASSERT_EQ(made.status, 0) << made.messages;
    struct Coded {
        std::string name, file, letter;
    };
    std::vector<Coded> coded;
    // MPEG-2 of mpeg2enc, which takes the field order from its input's header.
    if (have_program("mpeg2enc")) {
        for (const char *order : {"t", "b"}) {
            const std::string file = work_path(std::string("mpeg2enc-") + order + ".m2v");
            const e2e::RunResult r = run_bash("sed '1s/ Ip / I" + std::string(order) + " /; 1s/ C420 / C420jpeg /' '" +
                                              source + "' | mpeg2enc -v 0 -I 1 -f 8 -b 4000 -o '" + file + "'");
            ASSERT_EQ(r.status, 0) << r.messages;
            coded.push_back({std::string("mpeg2enc-") + order, file, order});
        }
    }
    // MPEG-2 of our own encoder with field coding, top field first.
    const std::string ours = work_path("ours-interlaced.m2v");
    ASSERT_EQ(run_converter({"-i", source, "-vcodec", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-b",
                             "4000k", "-y", ours})
                  .status,
              0);
    coded.push_back({"ours-interlaced", ours, "t"});
    // H.264 MBAFF from libx264, both field orders, and progressive frames.
    for (int order : {1, 2, 0}) {
        X264Settings s;
        s.width = 64;
        s.height = 64;
        s.frames = 4;
        s.profile = "high";
        s.interlaced = order;
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        const std::string name = std::string("x264-") + (order == 1 ? "tff" : order == 2 ? "bff" : "progressive");
        const std::string file = work_path(name + ".264");
        ASSERT_TRUE(e2e::write_file(file, std::string(stream.elementary.begin(), stream.elementary.end())));
        coded.push_back({name, file, order == 1 ? "t" : order == 2 ? "b" : "p"});
    }
    for (const Coded &c : coded) {
        const std::string out = work_path(c.name + ".y4m");
        const e2e::RunResult r = run_converter({"-i", c.file, "-y", out});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.messages;
        EXPECT_EQ(interlacing_letter(out), c.letter) << c.name;
        // Deinterlaced pictures are progressive.
        const std::string flat = work_path(c.name + "-deinterlaced.y4m");
        ASSERT_EQ(run_converter({"-i", c.file, "-deinterlace", "-y", flat}).status, 0) << c.name;
        EXPECT_EQ(interlacing_letter(flat), "p") << c.name;
    }
}

}  // namespace
