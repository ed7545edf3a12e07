// Where reordered H.264 (x264 B-pyramids, muxed by GStreamer) starts: every
// picture of the source is flat grey at a level that gives its index, so the
// decoded output shows which picture comes first and whether any repeats.
// AVI times count output slots, so its first picture is due at the file's
// start like Matroska's and MP4's, and a start time lands on the same picture
// in each, a bare stream's included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::work_path;

constexpr int WIDTH = 64, HEIGHT = 48, PICTURES = 50;

// Index of every decoded picture, from its mean luma; -1 for one that is not
// flat near a level of the source.
std::vector<int> picture_indices(const e2e::Y4m &y4m) {
    std::vector<int> out;
    for (const std::string &frame : y4m.frames) {
        long sum = 0;
        for (int i = 0; i < WIDTH * HEIGHT; i++) sum += static_cast<unsigned char>(frame[i]);
        const double level = double(sum) / (WIDTH * HEIGHT);
        const int index = int((level - 16) / 4 + 0.5);
        out.push_back(index >= 0 && index < PICTURES && std::abs(level - (16 + 4 * index)) < 1.5 ? index : -1);
    }
    return out;
}

std::vector<int> run_from(int first) {
    std::vector<int> v;
    for (int i = first; i < PICTURES; i++) v.push_back(i);
    return v;
}

// The source pictures as raw I420: picture i is flat at luma 16 + 4i.
std::string write_levels() {
    const std::string raw = work_path("levels.yuv");
    std::string bytes;
    for (int i = 0; i < PICTURES; i++) {
        bytes.append(WIDTH * HEIGHT, char(16 + 4 * i));
        bytes.append(WIDTH * HEIGHT / 2, char(128));
    }
    e2e::write_file(raw, bytes);
    return raw;
}

// The source pictures through x264enc with a B-pyramid into each
// muxer; empty when GStreamer lacks a piece.
std::string make_source(const std::string &muxer, int key_interval) {
    const std::string raw = write_levels();
    const std::string out =
        work_path((muxer.find('/') == std::string::npos ? muxer : "raw") + "_" + std::to_string(key_interval));
    const e2e::RunResult r = run_bash(
        "gst-launch-1.0 -q filesrc location='" + raw + "' ! rawvideoparse width=" + std::to_string(WIDTH) +
        " height=" + std::to_string(HEIGHT) +
        " format=i420 framerate=25/1 ! x264enc bframes=3 b-pyramid=true key-int-max=" + std::to_string(key_interval) +
        " ! " + muxer + " ! filesink location='" + out + "'");
    return r.status == 0 ? out : std::string();
}

struct Case {
    const char *muxer;  // or the caps of a bare stream
    int key_interval;
    const char *start;  // -ss before the input; empty for none
    int first;          // the picture the output starts with
};

void check(const Case &k) {
    SCOPED_TRACE(std::string(k.muxer) + " key interval " + std::to_string(k.key_interval) + " -ss " + k.start);
    const std::string source = make_source(k.muxer, k.key_interval);
    if (source.empty()) GTEST_SKIP() << "GStreamer with " << k.muxer << ", x264enc and rawvideoparse is needed";
    std::vector<std::string> args;
    if (*k.start) args = {"-ss", k.start};
    args.insert(args.end(), {"-i", source});
    const e2e::Y4m y4m = e2e::decode_to_y4m(args, "out");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    EXPECT_EQ(picture_indices(y4m), run_from(k.first));
}

TEST(StartTime, AviReorderedPicturesStartAtTheFileStart) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is needed";
    const Case cases[] = {
        {"avimux", 250, "", 0},      // each picture once, the first at the start
        {"avimux", 250, "1", 25},    // 1 s at 25 per second
        {"avimux", 250, "0.5", 12},  // the picture shown at 0.5 s
        {"avimux", 10, "1.3", 32},   // from the key picture 30, two dropped
    };
    for (const Case &k : cases) check(k);
}

// A bare H.264 stream has no index: the key pictures read make one.
TEST(StartTime, RawH264StartTimeIsSought) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is needed";
    const Case cases[] = {
        {"video/x-h264,stream-format=byte-stream", 250, "1", 25},
        {"video/x-h264,stream-format=byte-stream", 10, "1.3", 32},
    };
    for (const Case &k : cases) check(k);
}

// Smallest block time (ms) of each Matroska track, by track number, as
// mkvinfo lists them.
std::vector<long> first_block_times(const std::string &mkv) {
    const e2e::RunResult r = run_bash("mkvinfo -v '" + mkv + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    std::vector<long> first;
    size_t at = 0;
    while ((at = r.output.find("track number ", at)) != std::string::npos) {
        const size_t end = r.output.find('\n', at);
        const std::string line = r.output.substr(at, end - at);
        at = end;
        unsigned track = 0;
        int h = 0, m = 0;
        double s = 0;
        const size_t t = line.find("timestamp ");
        if (std::sscanf(line.c_str(), "track number %u", &track) != 1 || t == std::string::npos ||
            std::sscanf(line.c_str() + t + 10, "%d:%d:%lf", &h, &m, &s) != 3 || track > 8)
            continue;
        const long ms = long((h * 3600 + m * 60) * 1000 + s * 1000 + 0.5);
        if (first.size() <= track) first.resize(track + 1, -1);
        if (first[track] < 0 || ms < first[track]) first[track] = ms;
    }
    return first;
}

// The sound of an AVI starts with its first picture; a copy keeps them together.
TEST(StartTime, AviCopyKeepsThePicturesWithTheirSound) {
    if (!have_program("gst-launch-1.0") || !have_program("mkvinfo")) GTEST_SKIP() << "GStreamer and mkvinfo are needed";
    const std::string raw = write_levels(), avi = work_path("with_sound.avi");
    const e2e::RunResult made = run_bash(
        "gst-launch-1.0 -q filesrc location='" + raw + "' ! rawvideoparse width=" + std::to_string(WIDTH) +
        " height=" + std::to_string(HEIGHT) +
        " format=i420 framerate=25/1 ! x264enc bframes=3 b-pyramid=true ! avimux name=m ! filesink location='" + avi +
        "' audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=1,format=S16LE ! m.");
    if (made.status != 0) GTEST_SKIP() << "GStreamer with avimux, x264enc and rawvideoparse is needed";
    const std::string mkv = work_path("with_sound.mkv");
    const e2e::RunResult r = e2e::run_converter({"-i", avi, "-vcodec", "copy", "-acodec", "copy", "-y", mkv});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::vector<long> first = first_block_times(mkv);
    ASSERT_EQ(first.size(), 3u) << "two tracks expected";
    EXPECT_EQ(first[1], first[2]) << "the first picture and the first sound are apart";
}

// Containers with presentation times of their own were right already and
// must stay so.
TEST(StartTime, MatroskaAndMp4StartWhereTheirTimesSay) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is needed";
    const Case cases[] = {
        {"matroskamux", 250, "", 0},
        {"matroskamux", 10, "1", 25},
        {"qtmux", 250, "", 0},
        {"qtmux", 10, "1.3", 32},
    };
    for (const Case &k : cases) check(k);
}

}  // namespace
