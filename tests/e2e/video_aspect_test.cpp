// The shape of a picture's samples travels with H.264 streams: from the
// sequence parameter set when the container says nothing (raw streams, FLV),
// or from the container, into the probe line, the MP4 and Matroska outputs of
// a copy, a re-encode and the Y4M header of a decode.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

struct AspectSource {
    const char *name;
    const char *make;  // shell line writing the file named by $OUT
    const char *extension;
    const char *aspect;  // sample aspect the file states, "" for none
};

// 176x144 with samples of 16:11 shows 16:9.
constexpr const char *CAPS = "video/x-raw,width=176,height=144,framerate=25/1,format=I420";

const AspectSource SOURCES[] = {
    {"raw stream", "x264enc bframes=2 ! video/x-h264,stream-format=byte-stream ! filesink location=$OUT", "264",
     "16:11"},
    {"FLV", "x264enc bframes=2 ! flvmux ! filesink location=$OUT", "flv", "16:11"},
    {"MP4 by mp4mux", "x264enc bframes=2 ! mp4mux ! filesink location=$OUT", "mp4", "16:11"},
    {"Matroska by matroskamux", "x264enc ! matroskamux ! filesink location=$OUT", "mkv", "16:11"},
};

std::string probe_line(const std::string &file) {
    const e2e::RunResult r = run_converter({"-i", file});
    std::smatch m;
    static const std::regex video("Video: [^\\n]*");
    return std::regex_search(r.messages, m, video) ? m[0].str() : std::string();
}

// qtdemux's pixel-aspect-ratio of the video caps.
std::string gstreamer_aspect(const std::string &file) {
    const e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location=" + file + " ! qtdemux ! fakesink");
    std::smatch m;
    static const std::regex par("caps = video/[^\\n]*pixel-aspect-ratio=\\(fraction\\)([0-9]+/[0-9]+)");
    return std::regex_search(r.output, m, par) ? m[1].str() : std::string("none");
}

class VideoAspect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_program("gst-launch-1.0") || !e2e::have_program("mkvinfo"))
            GTEST_SKIP() << "GStreamer or mkvtoolnix is missing";
    }
};

TEST_F(VideoAspect, SampleAspectReachesProbeCopiesReencodesAndDecodes) {
    for (const AspectSource &k : SOURCES) {
        SCOPED_TRACE(k.name);
        const std::string stem = work_path(std::string("aspect_") + k.extension);
        const std::string in = stem + "." + k.extension;
        std::string make = std::string("gst-launch-1.0 -q videotestsrc num-buffers=20 pattern=ball ! ") + CAPS +
                           ",pixel-aspect-ratio=16/11 ! " + k.make;
        make = std::regex_replace(make, std::regex("\\$OUT"), in);
        ASSERT_EQ(run_bash(make).status, 0) << make;

        EXPECT_NE(probe_line(in).find("176x144 [PAR 16:11 DAR 16:9]"), std::string::npos) << probe_line(in);

        const std::string mp4 = stem + "_copy.mp4", mkv = stem + "_copy.mkv";
        ASSERT_EQ(run_converter({"-i", in, "-vcodec", "copy", "-y", mp4}).status, 0);
        ASSERT_EQ(run_converter({"-i", in, "-vcodec", "copy", "-y", mkv}).status, 0);
        EXPECT_EQ(gstreamer_aspect(mp4), "16/11");
        EXPECT_NE(probe_line(mp4).find("[PAR 16:11 DAR 16:9]"), std::string::npos) << probe_line(mp4);
        const std::string mkvinfo = run_bash("mkvinfo " + mkv).output;
        EXPECT_NE(mkvinfo.find("Display width: 256"), std::string::npos) << mkvinfo;
        EXPECT_NE(mkvinfo.find("Display height: 144"), std::string::npos) << mkvinfo;

        const std::string again = stem + "_x264.mp4";
        ASSERT_EQ(run_converter({"-i", in, "-vcodec", "libx264", "-y", again}).status, 0);
        EXPECT_EQ(gstreamer_aspect(again), "16/11");
        const std::string mediainfo = run_bash("mediainfo " + again).output;
        EXPECT_NE(mediainfo.find("16:9"), std::string::npos) << mediainfo;

        const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", in}, std::string("aspect_") + k.extension);
        EXPECT_NE(y4m.header.find(" A16:11"), std::string::npos) << y4m.header;
        EXPECT_EQ(y4m.frames.size(), 20u);
    }
}

// An MP4 file whose sample entry has no pixel aspect box (as many writers
// make them) takes the shape of the samples from the sequence parameter set
// of its configuration record: our copy with that box renamed to one that
// means nothing.
TEST_F(VideoAspect, Mp4WithoutPixelAspectBoxTakesTheParameterSets) {
    const std::string in = work_path("aspect_source.264"), mp4 = work_path("aspect_no_box.mp4");
    ASSERT_EQ(run_bash(std::string("gst-launch-1.0 -q videotestsrc num-buffers=10 ! ") + CAPS +
                       ",pixel-aspect-ratio=16/11 ! x264enc ! video/x-h264,stream-format=byte-stream ! "
                       "filesink location=" + in)
                  .status,
              0);
    ASSERT_EQ(run_converter({"-i", in, "-vcodec", "copy", "-y", mp4}).status, 0);
    std::string bytes = e2e::read_file(mp4);
    const size_t box = bytes.find("pasp");
    ASSERT_NE(box, std::string::npos);
    bytes.replace(box, 4, "free");
    ASSERT_TRUE(e2e::write_file(mp4, bytes));
    EXPECT_NE(probe_line(mp4).find("176x144 [PAR 16:11 DAR 16:9]"), std::string::npos) << probe_line(mp4);
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", mp4}, "aspect_no_box");
    EXPECT_NE(y4m.header.find(" A16:11"), std::string::npos) << y4m.header;
}

// A stream that states no aspect gets none invented: no pixel aspect box,
// which players read as square samples, and none in the probe line.
TEST_F(VideoAspect, StreamWithoutAspectStaysWithout) {
    const std::string y4m = work_path("square.y4m");
    ASSERT_EQ(run_bash(std::string("gst-launch-1.0 -q videotestsrc num-buffers=10 ! ") + CAPS +
                       " ! y4menc ! filesink location=" + y4m + " && sed -i '1s/ A1:1//' " + y4m)
                  .status,
              0);
    const std::string h264 = work_path("square.264"), mp4 = work_path("square.mp4");
    ASSERT_EQ(run_converter({"-i", y4m, "-vcodec", "libx264", "-f", "h264", "-y", h264}).status, 0);
    ASSERT_EQ(run_converter({"-i", h264, "-vcodec", "copy", "-y", mp4}).status, 0);
    EXPECT_EQ(probe_line(mp4).find("PAR"), std::string::npos) << probe_line(mp4);
    EXPECT_EQ(gstreamer_aspect(mp4), "1/1");
    EXPECT_EQ(run_bash("grep -c pasp " + mp4).output, "0\n");
}

}  // namespace
