// mediaconv writes a feed from an AVI made by GStreamer and reads it back
// into AVI: mkvmerge finds every video frame of the source, byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

// Gives one "size N, adler 0x..." string per video frame, by remuxing the AVI to Matroska at mkv
// and listing its frames with mkvinfo. Timestamps are left out of the match, so two files compare
// equal when their frame contents and order agree, even if their times differ. If mkvmerge fails
// the list is empty, which is why callers check the length of the source's list.
std::vector<std::string> video_frames(const std::string &avi, const std::string &mkv) {
    if (e2e::run({"mkvmerge", "-q", "-o", mkv, avi}).status != 0) return {};
    std::istringstream in(e2e::run({"mkvinfo", "-s", mkv}).output);
    std::vector<std::string> out;
    std::string line;
    const std::regex re("track 1, .*(size [0-9]+, adler 0x[0-9a-f]+)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re)) out.push_back(m[1]);
    return out;
}

TEST(E2eFeed, VideoFramesSurviveAFeed) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "gst-launch-1.0"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = e2e::work_path("feed");
    // JPEG pictures are each complete in themselves, and 40 of them at 25 per second make 1.6
    // seconds.
    const e2e::RunResult made =
        e2e::run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                      "' && gst-launch-1.0 -q videotestsrc num-buffers=40 ! "
                      "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! avimux ! filesink location=v.avi");
    ASSERT_EQ(made.status, 0) << made.messages;
    // Both directions copy the video stream without decoding, so a changed checksum later comes
    // from the packaging and not from a codec.
    const e2e::RunResult to_feed =
        e2e::run_converter({"-y", "-i", dir + "/v.avi", "-vcodec", "copy", "-an", dir + "/f.qrx"});
    ASSERT_EQ(to_feed.status, 0) << to_feed.messages;
    const std::string feed = e2e::read_file(dir + "/f.qrx");
    // More than 4096 bytes and a multiple of 4096 means at least two whole blocks, 8192 bytes or
    // more.
    ASSERT_GT(feed.size(), 4096u);
    EXPECT_EQ(feed.substr(0, 4), "QRX1");
    EXPECT_EQ(feed.size() % 4096, 0u);
    const e2e::RunResult back = e2e::run_converter({"-y", "-i", dir + "/f.qrx", "-vcodec", "copy", dir + "/y.avi"});
    ASSERT_EQ(back.status, 0) << back.messages;
    const std::vector<std::string> want = video_frames(dir + "/v.avi", dir + "/v.mkv"),
                                   got = video_frames(dir + "/y.avi", dir + "/y.mkv");
    // Two failed listings would both be empty and compare equal; the count rules that out before
    // the comparison.
    ASSERT_EQ(want.size(), 40u);
    EXPECT_EQ(got, want);
}

// A start time on a feed: from a pipe it is read on to, not searched for;
// from a file and from a pipe the copy starts at the frame of that time.
TEST(E2eFeed, StartTimeDropsTheFramesBeforeIt) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "gst-launch-1.0"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    // A directory of its own keeps these files apart from those of the other feed test, which use
    // the same names.
    const std::string dir = e2e::work_path("feed_pipe");
    const e2e::RunResult made =
        e2e::run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                      "' && gst-launch-1.0 -q videotestsrc num-buffers=40 ! "
                      "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! avimux ! filesink location=v.avi");
    ASSERT_EQ(made.status, 0) << made.messages;
    ASSERT_EQ(e2e::run_converter({"-y", "-i", dir + "/v.avi", "-vcodec", "copy", "-an", dir + "/f.qrx"}).status, 0);
    e2e::RunOptions limited;
    // A converter that waits on the pipe for good would hang the whole test run; the limit turns
    // that into a failure, reported by the timed_out check.
    limited.time_limit = 30;
    // cat makes the input a real pipe, which cannot be seeked, where a plain redirect would hand
    // over a seekable file. The binary's path is joined to the neighbouring literals, so the macro
    // has to expand to a string literal.
    const e2e::RunResult r = e2e::run_bash(
        "cat '" + dir + "/f.qrx' | '" MEDIACONV_BINARY "' -y -ss 0.8 -i - -vcodec copy '" + dir + "/y.avi'", limited);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.messages;
    // The same start time on the file itself, where seeking is possible, has to give the same
    // frames as the pipe.
    const e2e::RunResult f =
        e2e::run_converter({"-y", "-ss", "0.8", "-i", dir + "/f.qrx", "-vcodec", "copy", dir + "/z.avi"});
    ASSERT_EQ(f.status, 0) << f.messages;
    const std::vector<std::string> source = video_frames(dir + "/v.avi", dir + "/v.mkv");
    // Must hold before the next line, which steps 20 elements into the vector.
    ASSERT_EQ(source.size(), 40u);
    // 0.8 seconds at 25 frames per second is 20 frames, so the copy should hold frames 20 to 39 of
    // the source, counted from 0.
    const std::vector<std::string> want(source.begin() + 20, source.end());
    EXPECT_EQ(video_frames(dir + "/y.avi", dir + "/y.mkv"), want) << "pipe";
    EXPECT_EQ(video_frames(dir + "/z.avi", dir + "/z.mkv"), want) << "file";
}

}  // namespace
