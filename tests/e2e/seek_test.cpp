// Where a start time lands: every source picture is flat grey at a level
// that gives its index, so the decoded output shows the first picture and
// any repeats. Reordered streams (B-pictures, B-pyramids) are the hard case:
// decoding has to begin at a key picture before the target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int WIDTH = 64, HEIGHT = 48, PICTURES = 50;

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

std::string counting_y4m() {
    const std::string path = work_path("seek_counting.y4m");
    std::string y4m = "YUV4MPEG2 W" + std::to_string(WIDTH) + " H" + std::to_string(HEIGHT) + " F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < PICTURES; i++) {
        y4m += "FRAME\n";
        y4m += std::string(size_t(WIDTH * HEIGHT), char(16 + 4 * i));
        y4m += std::string(size_t(WIDTH * HEIGHT / 2), char(128));
    }
    e2e::write_file(path, y4m);
    return path;
}

// x264enc with a B-pyramid into Matroska; empty without GStreamer's pieces.
std::string x264_matroska(int key_interval) {
    const std::string raw = work_path("seek_levels.yuv");
    std::string bytes;
    for (int i = 0; i < PICTURES; i++) {
        bytes.append(WIDTH * HEIGHT, char(16 + 4 * i));
        bytes.append(WIDTH * HEIGHT / 2, char(128));
    }
    e2e::write_file(raw, bytes);
    const std::string out = work_path("seek_x264_" + std::to_string(key_interval) + ".mkv");
    const e2e::RunResult r = run_bash(
        "gst-launch-1.0 -q filesrc location='" + raw + "' ! rawvideoparse width=" + std::to_string(WIDTH) +
        " height=" + std::to_string(HEIGHT) + " format=i420 framerate=25/1 ! x264enc bframes=3 b-pyramid=true key-int-max=" +
        std::to_string(key_interval) + " ! matroskamux ! filesink location='" + out + "'");
    return r.status == 0 ? out : std::string();
}

struct Case {
    const char *name;
    // How the file is made from the source: "copy" copies x264's stream,
    // otherwise the codec our encoder writes with B-pictures.
    const char *how;
    const char *extension;
    int key_interval;
    const char *start;  // empty for none
    int first;
};

void check(const Case &k) {
    SCOPED_TRACE(std::string(k.name) + " -ss " + k.start);
    const std::string file = work_path(std::string("seek_") + k.name + k.extension);
    std::vector<std::string> make;
    if (std::string(k.how) == "copy") {
        const std::string mkv = x264_matroska(k.key_interval);
        if (mkv.empty()) GTEST_SKIP() << "GStreamer with x264enc, rawvideoparse and matroskamux is needed";
        make = {"-i", mkv, "-vcodec", "copy", "-y", file};
    } else {
        make = {"-i", counting_y4m(), "-vcodec", k.how, "-bf", "2", "-g", std::to_string(k.key_interval),
                "-qscale", "2", "-y", file};
    }
    const e2e::RunResult made = run_converter(make);
    ASSERT_EQ(made.status, 0) << made.messages;
    std::vector<std::string> args;
    if (*k.start) args = {"-ss", k.start};
    args.insert(args.end(), {"-i", file});
    const e2e::Y4m y4m = e2e::decode_to_y4m(args, std::string("seek_out_") + k.name);
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    EXPECT_EQ(picture_indices(y4m), run_from(k.first));
}

TEST(Seek, StartTimeBeginsAtTheAskedPicture) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is needed";
    const Case cases[] = {
        {"ts_pyramid", "copy", ".ts", 250, "", 0},
        {"ts_pyramid_1", "copy", ".ts", 250, "1", 25},  // back to the only key picture, 0
        {"ts_pyramid_13", "copy", ".ts", 10, "1.3", 32},
    };
    for (const Case &k : cases) check(k);
}

// AVI stamps pictures with their decoding times, so with B-pictures a key
// picture is shown after the pictures decoded behind it: a seek must start
// early enough that none between the key picture and the target is lost.
// Every picture from the target on comes once, in order; which of the two
// pictures around the target comes first depends on the one-picture decoder
// delay that AVI timing carries.
TEST(Seek, AviWithBPicturesLosesNoPictureAfterTheStart) {
    struct AviCase {
        const char *codec;
        const char *start;
        int first;
    };
    const AviCase cases[] = {
        {"mpeg4", "1", 25}, {"mpeg4", "1.3", 32}, {"mpeg4", "0.5", 12},
        {"mpeg2video", "1", 25}, {"mpeg2video", "1.3", 32},
    };
    for (const AviCase &k : cases) {
        SCOPED_TRACE(std::string(k.codec) + " -ss " + k.start);
        const std::string file = work_path(std::string("seek_avi_") + k.codec + ".avi");
        const e2e::RunResult made = run_converter({"-i", counting_y4m(), "-vcodec", k.codec, "-bf", "2", "-g", "10",
                                                   "-qscale", "2", "-y", file});
        ASSERT_EQ(made.status, 0) << made.messages;
        const e2e::Y4m y4m =
            e2e::decode_to_y4m({"-ss", k.start, "-i", file}, std::string("seek_avi_out_") + k.codec + k.start);
        ASSERT_TRUE(y4m.error.empty()) << y4m.error;
        const std::vector<int> got = picture_indices(y4m);
        ASSERT_FALSE(got.empty());
        const int first = got.front() == k.first - 1 ? k.first - 1 : k.first;
        EXPECT_EQ(got, run_from(first));
    }
}

}  // namespace

namespace {

// Ogg pages end where their granule says: a seek that takes up reading after
// a page must pick one that ends before the target.
// Two channels that count the samples: the low and the high 16 bits of the
// index, so every sample of the output says where it came from.
std::string counting_raw(int samples) {
    std::string raw;
    for (int i = 0; i < samples; i++) {
        const uint16_t low = uint16_t(i & 0xFFFF), high = uint16_t(i >> 16);
        for (uint16_t v : {low, high}) {
            raw += char(v & 0xFF);
            raw += char(v >> 8);
        }
    }
    return raw;
}

struct AudioCase {
    const char *name;
    const char *make;  // shell command from counting.raw (44.1 kHz, 2 x s16le) to the file
    const char *start;
    int target;  // the sample asked for
};

TEST(Seek, AudioStartTimeBeginsAtTheAskedSample) {
    if (!have_program("flac")) GTEST_SKIP() << "flac is needed";
    constexpr int RATE = 44100, SAMPLES = 3 * RATE;
    const std::string dir = e2e::work_dir();
    ASSERT_TRUE(e2e::write_file(work_path("seek_counting.raw"), counting_raw(SAMPLES)));
    const AudioCase cases[] = {
        {"ogg_flac_1", "flac -s --ogg --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                       "--sample-rate=44100 -o seek_ogg_flac.oga seek_counting.raw", "1.0", RATE},
        {"ogg_flac_2", "flac -s --ogg --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                       "--sample-rate=44100 -o seek_ogg_flac.oga seek_counting.raw", "2.2", 97020},
    };
    for (const AudioCase &k : cases) {
        SCOPED_TRACE(std::string(k.name) + " -ss " + k.start);
        ASSERT_EQ(run_bash("cd '" + dir + "' && rm -f seek_ogg_flac.oga && " + k.make).status, 0);
        const std::string out = work_path(std::string("seek_") + k.name + ".raw");
        const e2e::RunResult r =
            run_converter({"-ss", k.start, "-i", work_path("seek_ogg_flac.oga"), "-f", "s16le", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string pcm = e2e::read_file(out);
        ASSERT_GE(pcm.size(), 4u);
        std::vector<long> index;
        for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
            auto u16 = [&](size_t at) { return long(uint8_t(pcm[at])) | long(uint8_t(pcm[at + 1])) << 8; };
            index.push_back(u16(i) | u16(i + 2) << 16);
        }
        // Sound is not cut to the sample: it starts with the packet that
        // holds the target or one before it, at most a second early.
        EXPECT_LE(index.front(), k.target);
        EXPECT_GT(index.front(), k.target - RATE);
        EXPECT_EQ(index.back(), SAMPLES - 1);
        EXPECT_EQ(long(index.size()), SAMPLES - index.front()) << "samples lost or repeated";
    }
}

}  // namespace
