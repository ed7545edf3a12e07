// Timing of whole runs: which source pictures come out, how many and when,
// for start times, frame-rate changes, animation delays and input offsets,
// and the colour of the padding. The sources tell their pictures apart: the
// YUV4MPEG2 clip is written here with a luma that counts its pictures, the
// animation is ImageMagick's with one grey per frame, the sound is sox's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace {

constexpr int kWidth = 64, kHeight = 48, kPictures = 50;  // two seconds at 25 a second

int counted_luma(int i) { return 16 + 4 * i; }

// kPictures pictures whose luma counts them.
std::string counting_clip() {
    std::string y4m = "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) +
                      " F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < kPictures; i++) {
        y4m += "FRAME\n";
        y4m += std::string(size_t(kWidth * kHeight), char(counted_luma(i)));
        y4m += std::string(size_t(kWidth * kHeight / 2), char(128));
    }
    return y4m;
}

struct Sources {
    std::string y4m, gif, wav, error;
};

const Sources &sources() {
    static const Sources s = [] {
        Sources k;
        k.y4m = e2e::work_path("counting.y4m");
        e2e::write_file(k.y4m, counting_clip());
        // Four frames of a tenth of a second, each a lighter grey.
        if (e2e::run_bash("test -x /usr/bin/convert").status == 0) {
            k.gif = e2e::work_path("greys.gif");
            if (e2e::run_bash("/usr/bin/convert -size 64x48 -delay 10 xc:'gray(20)' xc:'gray(60)' xc:'gray(100)' "
                              "xc:'gray(140)' " +
                              k.gif)
                    .status != 0)
                k.error = "ImageMagick made no animation";
        }
        if (e2e::have_program("sox")) {
            k.wav = e2e::work_path("tone.wav");
            if (e2e::run_bash("sox -n -r 44100 -c 1 -b 16 " + k.wav + " synth 3 sine 440").status != 0)
                k.error = "sox made no sound";
        }
        return k;
    }();
    return s;
}

struct Row {
    const char *name;
    std::vector<std::string> args;  // "Y4M", "GIF", "WAV" name the sources, "OUT_WAV" a sound output
    // The source picture of the first output picture may be any of these;
    // the later ones follow from it by step.
    std::vector<int> firsts;
    int (*step)(int k);  // source picture k output pictures after the first, counted from it
    int pictures;        // -1: every picture from the first to the end
    int output_height = kHeight;
    int pad_luma = -1, pad_chroma = -1;           // of the first row, when padded at the top
    double sound_start = -1, sound_seconds = -1;  // of OUT_WAV: first sound, length
    bool full_range = false;                      // the output's luma spans 0..255
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

int same(int k) { return k; }
int every_second(int k) { return 2 * k; }
int each_twice(int k) { return k / 2; }
int tenth(int k) { return k / 10; }

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        // Each frame from the start of its own tenth of a second, the last one included.
        {"gif_delays_at_100_a_second", {"-i", "GIF", "-r", "100"}, {0}, tenth, 40},
        // A recording time cuts a frame short.
        {"gif_cut_at_0_15", {"-i", "GIF", "-r", "100", "-t", "0.15"}, {0}, tenth, 15},
        // A start time before the input lands on the picture of that time.
        {"start_0_2", {"-ss", "0.2", "-i", "Y4M"}, {5}, same, -1},
        {"start_1", {"-ss", "1", "-i", "Y4M"}, {25}, same, -1},
        {"start_1_5", {"-ss", "1.5", "-i", "Y4M"}, {37, 38}, same, -1},
        // Other frame rates keep the two seconds.
        {"rate_12_5", {"-i", "Y4M", "-r", "12.5"}, {0}, every_second, 25},
        {"rate_50", {"-i", "Y4M", "-r", "50"}, {0}, each_twice, 100},
        // The offset belongs to the sound, which starts half a second late; the pictures stay.
        {"offset_before_the_sound",
         {"-itsoffset", "0.5", "-i", "WAV", "-i", "Y4M", "-y", "OUT_WAV"},
         {0},
         same,
         kPictures,
         kHeight,
         -1,
         -1,
         0.5,
         3.5},
        // Asked colours in the studio range of yuv420p.
        {"pad_black", {"-i", "Y4M", "-padtop", "8", "-padcolor", "000000"}, {0}, same, kPictures, kHeight + 8, 16, 128},
        {"pad_white",
         {"-i", "Y4M", "-padtop", "8", "-padcolor", "FFFFFF"},
         {0},
         same,
         kPictures,
         kHeight + 8,
         235,
         128},
        // Full-range pictures are padded with their own black.
        {"pad_default_full_range",
         {"-i", "Y4M", "-padtop", "8", "-pix_fmt", "yuvj420p"},
         {0},
         same,
         kPictures,
         kHeight + 8,
         0,
         128,
         -1,
         -1,
         true},
    };
    return table;
}

class E2eTiming : public ::testing::TestWithParam<Row> {};

TEST_P(E2eTiming, PicturesCountsAndTimes) {
    const Row &row = GetParam();
    const Sources &s = sources();
    ASSERT_TRUE(s.error.empty()) << s.error;
    const bool gif = std::count(row.args.begin(), row.args.end(), "GIF") > 0;
    const bool sound = std::count(row.args.begin(), row.args.end(), "WAV") > 0;
    if (gif && s.gif.empty()) GTEST_SKIP() << "ImageMagick is not installed";
    if (sound && s.wav.empty()) GTEST_SKIP() << "sox is not installed";

    const std::string out_wav = e2e::work_path(std::string(row.name) + ".wav");
    std::vector<std::string> args;
    for (const std::string &a : row.args)
        args.push_back(a == "Y4M" ? s.y4m : a == "GIF" ? s.gif : a == "WAV" ? s.wav : a == "OUT_WAV" ? out_wav : a);
    const e2e::Y4m y4m = e2e::decode_to_y4m(args, row.name);
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_FALSE(y4m.frames.empty());
    ASSERT_EQ(y4m.height, row.output_height);

    // The source picture each output picture shows, from the luma of its
    // last row (below any padding): the clip counts in fours (in the studio
    // range; scaled in the full range); the
    // animation's greys are numbered by their rank among those shown.
    const size_t last_row = size_t(kWidth) * size_t(row.output_height - 1);
    std::vector<int> lumas;
    for (const std::string &f : y4m.frames) lumas.push_back(static_cast<unsigned char>(f[last_row]));
    std::map<int, int> rank;
    for (int l : lumas) rank[l] = 0;
    int n = 0;
    for (auto &r : rank) r.second = n++;
    std::vector<int> shown;
    for (int l : lumas)
        shown.push_back(gif ? rank[l] : row.full_range ? int(std::lround(l * 219.0 / 255.0 / 4)) : (l - 16 + 2) / 4);

    const int first = shown[0];
    ASSERT_TRUE(std::find(row.firsts.begin(), row.firsts.end(), first) != row.firsts.end())
        << "the first picture shows source picture " << first;
    const int pictures = row.pictures >= 0 ? row.pictures : kPictures - first;
    ASSERT_EQ(int(shown.size()), pictures);
    for (int k = 0; k < pictures; k++) EXPECT_EQ(shown[size_t(k)], first + row.step(k)) << "output picture " << k;

    if (row.pad_luma >= 0) {
        const std::string &f = y4m.frames[0];
        EXPECT_EQ(static_cast<unsigned char>(f[0]), row.pad_luma);
        const size_t luma_size = size_t(kWidth) * size_t(row.output_height);
        EXPECT_EQ(static_cast<unsigned char>(f[luma_size]), row.pad_chroma);
        EXPECT_EQ(static_cast<unsigned char>(f[luma_size + luma_size / 4]), row.pad_chroma);
    }

    if (row.sound_seconds > 0) {
        e2e::SoxInfo info;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(out_wav, info, error)) << error;
        ASSERT_EQ(info.rate, 44100);
        EXPECT_NEAR(double(info.samples) / info.rate, row.sound_seconds, 0.03);
        const std::vector<int16_t> samples = e2e::as_s16(e2e::sox_raw(out_wav, 16));
        size_t loud = 0;
        while (loud < samples.size() && std::abs(samples[loud]) < 1000) loud++;
        EXPECT_NEAR(double(loud) / info.rate, row.sound_start, 0.002);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eTiming, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
