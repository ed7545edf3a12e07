// JPEG pictures and RGB: cjpeg's files converted with `-pix_fmt rgb24` give
// what djpeg -dct int gives (full-range YCbCr, chroma centred between the
// luma it covers), in every sampling cjpeg makes and at odd sizes; and RGB
// pictures written as JPEG by us come back from djpeg as close to cjpeg's
// own JPEG of them as the two encoders' quantisers allow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Smooth colour gradients, with sharp-edged saturated blocks over them when
// sharp: the edges show where chroma is sited, the gradients how it is ranged.
std::string test_ppm(int w, int h, bool sharp) {
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double rgb[3] = {128 + 100 * std::sin(x / 11.0), 128 + 90 * std::cos(y / 9.0 + x / 23.0),
                             128 + 110 * std::sin((x + y) / 17.0)};
            if (sharp && ((x / 13) + (y / 11)) % 4 == 1) rgb[0] = 250, rgb[1] = 20, rgb[2] = 40;
            if (sharp && ((x / 7) * 3 + (y / 19)) % 5 == 2) rgb[0] = 10, rgb[1] = 60, rgb[2] = 240;
            for (double v : rgb) ppm += char(v < 0 ? 0 : v > 255 ? 255 : int(v));
        }
    return ppm;
}

// The samples of a binary PNM (three header lines).
std::string pnm_samples(const std::string &pnm) {
    size_t p = 0;
    for (int lines = 0; lines < 3 && p != std::string::npos; lines++) p = pnm.find('\n', p) + 1;
    return p == std::string::npos ? std::string() : pnm.substr(p);
}

struct DecodeCase {
    const char *name;
    const char *sample;  // cjpeg -sample, and further options
    int width, height;
    const char *flags;  // -sws_flags, or empty for the default
    bool sharp;
    double minimum_psnr;
};

// djpeg upsamples chroma linearly ("fancy" upsampling), as our bilinear
// filter does: sharp edges agree within about 53 dB (within 27 to 30 dB with
// chroma placed on the first luma column). Our default bicubic filter
// overshoots at sharp chroma edges, so it is held to smooth pictures.
const DecodeCase decode_cases[] = {
    {"s2x2", "2x2", 160, 96, "bilinear", true, 50},
    {"s2x1", "2x1", 160, 96, "bilinear", true, 50},
    {"s1x1", "1x1", 160, 96, "bilinear", true, 55},
    {"s2x2_odd", "2x2", 227, 149, "bilinear", true, 50},
    {"s2x1_odd", "2x1", 33, 17, "bilinear", true, 50},
    {"s2x2_odd_small", "2x2", 17, 33, "bilinear", true, 50},
    {"s2x2_bicubic", "2x2", 160, 96, "", false, 48},
    {"s2x1_bicubic_odd", "2x1", 99, 61, "", false, 48},
    {"s1x1_bicubic_odd", "1x1", 99, 61, "", true, 55},
    {"s2x2_progressive_odd", "2x2 -progressive", 99, 61, "bilinear", true, 50},
    {"s2x1_progressive_restart", "2x1 -progressive -restart 1", 160, 96, "bilinear", true, 50},
};

class JpegToRgb : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(JpegToRgb, MatchesDjpeg) {
    for (const char *tool : {"cjpeg", "djpeg"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const DecodeCase &c = GetParam();
    const std::string base = work_path(std::string("to_rgb_") + c.name);
    ASSERT_TRUE(e2e::write_file(base + ".ppm", test_ppm(c.width, c.height, c.sharp)));
    const auto made = run_bash(std::string("cjpeg -quality 90 -sample ") + c.sample + " -outfile " + base + ".jpg " +
                               base + ".ppm && djpeg -dct int -ppm -outfile " + base + ".ref " + base + ".jpg");
    ASSERT_EQ(made.status, 0) << made.messages;
    std::vector<std::string> args = {"-i", base + ".jpg", "-pix_fmt", "rgb24", "-f", "rawvideo"};
    if (*c.flags) args.insert(args.end(), {"-sws_flags", c.flags});
    args.insert(args.end(), {"-y", base + ".rgb"});
    const auto r = run_converter(args);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string want = pnm_samples(e2e::read_file(base + ".ref"));
    const std::string got = e2e::read_file(base + ".rgb");
    ASSERT_EQ(want.size(), size_t(c.width) * c.height * 3);
    ASSERT_EQ(got.size(), want.size());
    const double value = e2e::psnr(got, want);
    std::printf("[ PSNR ] %-18s %.2f dB\n", c.name, value);
    EXPECT_GE(value, c.minimum_psnr);
}

INSTANTIATE_TEST_SUITE_P(Table, JpegToRgb, ::testing::ValuesIn(decode_cases),
                         [](const ::testing::TestParamInfo<DecodeCase> &i) { return std::string(i.param.name); });

struct EncodeCase {
    const char *name;
    const char *pix_fmt;  // ours
    const char *sample;   // cjpeg's
    int width, height;
};

const EncodeCase encode_cases[] = {
    {"j420", "yuvj420p", "2x2", 160, 96},
    {"j422", "yuvj422p", "2x1", 160, 96},
    {"j420_odd", "yuvj420p", "2x2", 99, 61},
    {"j422_odd", "yuvj422p", "2x1", 33, 17},
};

class RgbToJpeg : public ::testing::TestWithParam<EncodeCase> {};

// Our JPEG of a smooth RGB picture at the finest quantiser, decoded by
// djpeg, against cjpeg's at quality 100 (all quantisers 1) with the same
// sampling: ours lies 3.5 to 4 dB further from the picture, as cjpeg's does
// at quality 95; with chroma subsampled around the first luma column of each
// pair (djpeg centres it) 7 to 9 dB.
TEST_P(RgbToJpeg, DjpegDecodesItAsCloseAsCjpegsOwn) {
    for (const char *tool : {"cjpeg", "djpeg"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const EncodeCase &c = GetParam();
    const std::string base = work_path(std::string("from_rgb_") + c.name);
    const std::string picture = test_ppm(c.width, c.height, false);
    ASSERT_TRUE(e2e::write_file(base + ".ppm", picture));
    const auto r = run_converter({"-i", base + ".ppm", "-vcodec", "mjpeg", "-qscale", "1", "-pix_fmt", c.pix_fmt, "-f",
                                  "image2", "-y", base + ".jpg"});
    ASSERT_EQ(r.status, 0) << r.messages;
    const auto d = run_bash("djpeg -dct int -ppm -outfile " + base + ".ours " + base +
                            ".jpg && cjpeg -quality 100 -sample " + c.sample + " -outfile " + base + ".c.jpg " + base +
                            ".ppm && djpeg -dct int -ppm -outfile " + base + ".theirs " + base + ".c.jpg");
    ASSERT_EQ(d.status, 0) << d.messages;
    EXPECT_EQ(d.messages, "");
    const std::string source = pnm_samples(picture), ours = pnm_samples(e2e::read_file(base + ".ours")),
                      theirs = pnm_samples(e2e::read_file(base + ".theirs"));
    ASSERT_EQ(ours.size(), source.size());
    ASSERT_EQ(theirs.size(), source.size());
    const double value = e2e::psnr(ours, source), bound = e2e::psnr(theirs, source);
    std::printf("[ PSNR ] %-18s ours %.2f dB, cjpeg's %.2f dB\n", c.name, value, bound);
    EXPECT_GE(value, bound - 5.0);
}

INSTANTIATE_TEST_SUITE_P(Table, RgbToJpeg, ::testing::ValuesIn(encode_cases),
                         [](const ::testing::TestParamInfo<EncodeCase> &i) { return std::string(i.param.name); });

}  // namespace
