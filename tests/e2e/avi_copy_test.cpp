// Stream copy of AVI files made by GStreamer's avimux: every chunk of every
// stream reaches the output unchanged, and GStreamer's avidemux and
// mediainfo count the same frames in the output as in the input. Raw BGR
// files of every row padding decode to GStreamer's own pictures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

uint32_t le32(const std::string &f, size_t at) {
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 | uint32_t(uint8_t(f[at + 2])) << 16 |
           uint32_t(uint8_t(f[at + 3])) << 24;
}

// Our own walk of the RIFF lists: the stream chunks of every movi list, per
// stream number, in file order.
void walk(const std::string &f, size_t at, size_t end, bool in_movi, std::map<int, std::vector<std::string>> &out) {
    while (at + 8 <= end) {
        const std::string tag = f.substr(at, 4);
        const uint32_t size = le32(f, at + 4);
        if (tag == "RIFF" || tag == "LIST") {
            const std::string type = f.substr(at + 8, 4);
            walk(f, at + 12, std::min<size_t>(end, at + 8 + size), in_movi || type == "movi" || type == "AVIX", out);
        } else if (in_movi && std::isdigit(uint8_t(tag[0])) && std::isdigit(uint8_t(tag[1])) && tag.substr(2) != "ix") {
            out[(tag[0] - '0') * 10 + (tag[1] - '0')].push_back(f.substr(at + 8, size));
        }
        at += 8 + size + (size & 1);
    }
}

std::map<int, std::vector<std::string>> chunks_of(const std::string &path) {
    std::map<int, std::vector<std::string>> out;
    const std::string f = e2e::read_file(path);
    walk(f, 0, f.size(), false, out);
    return out;
}

// Buffers GStreamer's avidemux gives out on one of its pads.
int gstreamer_buffers(const std::string &path, const std::string &pad) {
    const e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location=" + path + " ! avidemux name=d d." + pad +
                                      " ! fakesink silent=false 2>&1 | grep -c 'last-message = chain'");
    return std::atoi(r.output.c_str());
}

struct Case {
    const char *name;
    const char *pipeline;  // ends in a filesink location=
    bool audio;
};

class AviCopy : public testing::TestWithParam<Case> {};

TEST_P(AviCopy, EveryChunkIsCarriedUnchanged) {
    if (!e2e::have_program("gst-launch-1.0") || !e2e::have_program("mediainfo"))
        GTEST_SKIP() << "GStreamer or mediainfo is not installed";
    const Case &k = GetParam();
    const std::string in = work_path(std::string(k.name) + ".avi");
    const std::string out = work_path(std::string(k.name) + "_copy.avi");
    ASSERT_EQ(run_bash(std::string("gst-launch-1.0 -q ") + k.pipeline + in).status, 0);

    std::vector<std::string> args = {"-i", in, "-vcodec", "copy"};
    if (k.audio) args.insert(args.end(), {"-acodec", "copy"});
    args.insert(args.end(), {"-y", out});
    const e2e::RunResult r = run_converter(args);
    ASSERT_EQ(r.status, 0) << r.messages;

    const auto before = chunks_of(in);
    const auto after = chunks_of(out);
    ASSERT_EQ(before.size(), k.audio ? 2u : 1u);
    for (const auto &[stream, list] : before) {
        ASSERT_TRUE(after.count(stream)) << "stream " << stream;
        ASSERT_EQ(after.at(stream).size(), list.size()) << "stream " << stream;
        for (size_t i = 0; i < list.size(); i++)
            EXPECT_TRUE(after.at(stream)[i] == list[i]) << "stream " << stream << " chunk " << i;
    }

    EXPECT_EQ(gstreamer_buffers(out, "video_0"), int(before.at(0).size()));
    if (k.audio) {
        EXPECT_EQ(gstreamer_buffers(out, "audio_0"), int(before.at(1).size()));
    }
    const e2e::RunResult info = e2e::run({"mediainfo", "--Inform=Video;%FrameCount%", out});
    EXPECT_EQ(std::atoi(info.output.c_str()), int(before.at(0).size())) << info.output;
}

INSTANTIATE_TEST_SUITE_P(
    Avimux, AviCopy,
    testing::Values(
        // lamemp3enc's VBR frames in a stream avimux declares with a byte rate.
        Case{"h264_vbr_mp3",
             "videotestsrc num-buffers=50 ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc ! mux. "
             "audiotestsrc num-buffers=90 wave=ticks ! audio/x-raw,rate=44100,channels=2 ! "
             "lamemp3enc target=quality quality=2 ! mux. avimux name=mux ! filesink location=",
             true},
        Case{"h264_cbr_mp3",
             "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc ! mux. "
             "audiotestsrc num-buffers=50 ! audio/x-raw,rate=32000,channels=1 ! "
             "lamemp3enc target=bitrate bitrate=64 cbr=true ! mux. avimux name=mux ! filesink location=",
             true},
        Case{"mjpeg",
             "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,width=160,height=120,framerate=25/1 ! "
             "jpegenc ! avimux ! filesink location=",
             false},
        Case{"i420",
             "videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! "
             "avimux ! filesink location=",
             false}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Uncompressed BGR rows are padded to 32-bit words in AVI; at widths that
// are not a multiple of 4 the padding must not shift the rows.
TEST(AviRawRgb, DecodesToGStreamersPicturesAtEveryRowPadding) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    constexpr int HEIGHT = 16, FRAMES = 3;
    for (int width : {16, 17, 18, 19}) {
        SCOPED_TRACE(width);
        const std::string name = work_path("avi_bgr" + std::to_string(width));
        const std::string caps = "video/x-raw,format=BGR,width=" + std::to_string(width) +
                                 ",height=" + std::to_string(HEIGHT) + ",framerate=25/1";
        ASSERT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(FRAMES) +
                           " pattern=smpte ! " + caps + " ! avimux ! filesink location=" + name + ".avi")
                      .status,
                  0);
        // GStreamer's pictures, each row padded to 4 bytes as its BGR layout is.
        ASSERT_EQ(run_bash("gst-launch-1.0 -q filesrc location=" + name + ".avi ! avidemux ! videoconvert ! " + caps +
                           " ! filesink location=" + name + "_gst.bgr")
                      .status,
                  0);
        const e2e::RunResult r =
            run_converter({"-i", name + ".avi", "-f", "rawvideo", "-pix_fmt", "bgr24", "-y", name + "_ours.bgr"});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string gst = e2e::read_file(name + "_gst.bgr");
        const size_t row = size_t(width) * 3, stride = (row + 3) & ~size_t{3};
        ASSERT_EQ(gst.size(), stride * HEIGHT * FRAMES);
        std::string want;
        for (size_t at = 0; at < gst.size(); at += stride) want += gst.substr(at, row);
        const std::string ours = e2e::read_file(name + "_ours.bgr");
        ASSERT_EQ(ours.size(), want.size());
        EXPECT_TRUE(ours == want);
    }
}

}  // namespace
