// The Motion JPEG encoder through the codec layer: its pictures decode in
// djpeg (libjpeg-turbo, accurate integer transform) and GStreamer's jpegdec
// to what the encoder reconstructed, for both chroma layouts, full and
// limited range, sizes off the macroblock grid, coarse and fine quantisers
// and grainy pictures (long zero runs, levels at the last scan position,
// 0xFF bytes to stuff); and at the file size of cjpeg's pictures its quality
// stays within half a decibel of cjpeg's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/mjpeg_decoder.h"
#include "codecs/image/mjpeg_encoder.h"
#include "jpeg_encode_helpers.h"
#include "support/test_files.h"

namespace {

using jpeg_test::Yuv;
using test_support::ScratchDir;

bool have_tools() { return test_support::have_program("djpeg") && test_support::have_program("gst-launch-1.0"); }

void fixed_quantiser(CodecSession *s, int q) {
    s->flags |= CodecFlag::FixedQuality;
    s->fixed_quality = q * 118;
}

struct Case {
    const char *name;
    int32_t layout;
    int width, height, qscale, grain;
    bool bit_exact;
};

const Case cases[] = {
    {"full420_q2", PixelLayout::FullRange420, 176, 144, 2, 0, false},
    {"full420_fine_grain", PixelLayout::FullRange420, 64, 48, 1, 40, false},
    {"full420_coarse", PixelLayout::FullRange420, 96, 64, 31, 6, true},
    {"full422_q4", PixelLayout::FullRange422, 176, 144, 4, 3, false},
    {"full422_odd_size", PixelLayout::FullRange422, 101, 75, 3, 10, true},
    {"full420_odd_size", PixelLayout::FullRange420, 37, 23, 2, 20, false},
    {"limited420", PixelLayout::Planar420, 80, 48, 5, 4, false},
    {"limited422", PixelLayout::Planar422, 48, 80, 6, 4, true},
};

class MjpegEncoderDecodes : public ::testing::TestWithParam<Case> {};

// Every picture decodes in both decoders without a warning to the
// encoder's own reconstruction; the header carries the identification
// comment only without BitExact and the range comment only for limited-range
// layouts, as djpeg lists them.
TEST_P(MjpegEncoderDecodes, InDjpegAndJpegdecLikeOurReconstruction) {
    if (!have_tools()) GTEST_SKIP() << "djpeg or gst-launch-1.0 not installed";
    const Case &c = GetParam();
    const bool c422 = c.layout == PixelLayout::FullRange422 || c.layout == PixelLayout::Planar422;
    const bool limited = c.layout == PixelLayout::Planar420 || c.layout == PixelLayout::Planar422;
    std::vector<Yuv> pictures;
    for (int i = 0; i < 3; i++) pictures.push_back(jpeg_test::make_scene(c.width, c.height, c422, i, c.grain));
    const auto encoded = jpeg_test::encode_pictures(&mjpeg_encoder, c.layout, pictures, [&](CodecSession *s) {
        fixed_quantiser(s, c.qscale);
        if (limited) s->compliance_level = ComplianceLevel::Unofficial;
        if (c.bit_exact) s->flags |= CodecFlag::BitExact;
    });
    ASSERT_EQ(encoded.error, "");
    ASSERT_EQ(encoded.packets.size(), pictures.size());
    ASSERT_EQ(encoded.reconstructions.size(), pictures.size());

    ScratchDir dir("mjpeg_encoder");
    for (size_t i = 0; i < encoded.packets.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const std::string path = dir.file("p" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(test_support::write_file(path, encoded.packets[i]));
        const Yuv &ours = encoded.reconstructions[i];
        // Quality against the source: the reconstruction is a real coding.
        EXPECT_GT(jpeg_test::psnr(ours, pictures[i]), c.qscale <= 2 ? 36.0 : c.qscale <= 6 ? 30.0 : 22.0);

        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        std::string messages;
        ASSERT_TRUE(jpeg_test::djpeg_rgb(path, &rgb, &w, &h, &messages)) << messages;
        EXPECT_EQ(messages, "");
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        const double rgb_psnr = jpeg_test::psnr(rgb, jpeg_test::to_rgb(ours));
        EXPECT_GE(rgb_psnr, 45.0);

        // djpeg -grayscale hands out the luma samples without conversion.
        std::vector<uint8_t> grey;
        const auto r = test_support::run_bash("djpeg -dct int -grayscale -pnm " + path + " | tail -c " +
                                              std::to_string(c.width * c.height));
        ASSERT_EQ(r.status, 0) << r.messages;
        ASSERT_EQ(r.output.size(), size_t(c.width) * c.height);
        EXPECT_GE(jpeg_test::psnr(reinterpret_cast<const uint8_t *>(r.output.data()), ours.planes[0].data(),
                                  r.output.size()),
                  48.0);

        Yuv gst;
        std::string error;
        ASSERT_TRUE(jpeg_test::gstreamer_decode(path, c422, c.width, c.height, &gst, &error)) << error;
        EXPECT_GE(jpeg_test::psnr(gst.planes[0], ours.planes[0]), 45.0);
        if (!c422) {
            EXPECT_GE(jpeg_test::psnr(gst, ours), 45.0);
        }

        const auto verbose = test_support::run_bash("djpeg -verbose -verbose " + path + " 2>&1 >/dev/null");
        // djpeg counts a comment's bytes without the length field.
        EXPECT_EQ(verbose.output.find(std::string("Comment, length 12:\n") + mjpeg_identification_comment_text) !=
                      std::string::npos,
                  !c.bit_exact)
            << verbose.output;
        EXPECT_EQ(verbose.output.find(std::string("Comment, length 10:\n") + mjpeg_range_comment_text) !=
                      std::string::npos,
                  limited)
            << verbose.output;
        const std::string factors = c422 ? "Component 2: 1hx2v" : "Component 2: 1hx1v";
        EXPECT_NE(verbose.output.find(factors), std::string::npos) << verbose.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MjpegEncoderDecodes, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A limited-range layout opens only at the unofficial compliance level.
TEST(MjpegEncoder, LimitedRangeLayoutsNeedUnofficialCompliance) {
    std::vector<Yuv> pictures{jpeg_test::make_scene(32, 32, false, 0, 0)};
    const auto refused = jpeg_test::encode_pictures(&mjpeg_encoder, PixelLayout::Planar420, pictures,
                                                    [](CodecSession *s) { fixed_quantiser(s, 4); });
    EXPECT_EQ(refused.error, "open failed");
    const auto rgb = jpeg_test::encode_pictures(&mjpeg_encoder, PixelLayout::Argb32, pictures,
                                                [](CodecSession *s) { fixed_quantiser(s, 4); });
    EXPECT_EQ(rgb.error, "open failed");
}

// Stuffing: a 0x00 after every 0xFF, wherever the 0xFF bytes fall in the
// eight-byte words the count reads, against a byte-by-byte copy.
TEST(MjpegEncoder, StuffingInsertsZeroAfterEveryFf) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {0xFF},
        {0xFF, 0xFF},
        {0x12, 0xFF, 0xFF, 0x34},
        {0xFE, 0xFF, 0x7F, 0x80, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xEF, 0xFF},
        std::vector<uint8_t>(37, 0xFF),
    };
    std::vector<std::vector<uint8_t>> all = inputs;
    std::vector<uint8_t> mixed;
    for (int i = 0; i < 300; i++) mixed.push_back(uint8_t(i * 97 % 7 == 0 ? 0xFF : (i * 31) & 0xFE));
    all.push_back(mixed);
    for (const auto &in : all) {
        std::vector<uint8_t> expected;
        for (uint8_t b : in) {
            expected.push_back(b);
            if (b == 0xFF) expected.push_back(0);
        }
        const int64_t count = mjpeg_count_ff_bytes(in.data(), int64_t(in.size()));
        ASSERT_EQ(size_t(count), expected.size() - in.size());
        std::vector<uint8_t> area = in;
        area.resize(expected.size());
        mjpeg_stuff_in_place(area.data(), int64_t(in.size()), count);
        EXPECT_EQ(area, expected);
    }
}

// The encoder's own rate at cjpeg's file sizes: cjpeg codes an RGB picture
// at a quality; we code the same picture (converted to YCbCr 4:2:0 as cjpeg
// does) at every quantiser, and at cjpeg's size (between the two nearest
// quantisers) our PSNR against the RGB source after djpeg stays within
// 0.5 dB of cjpeg's.
TEST(MjpegEncoder, QualityAtCjpegFileSizeIsWithinHalfADecibel) {
    if (!test_support::have_program("cjpeg") || !test_support::have_program("djpeg"))
        GTEST_SKIP() << "cjpeg or djpeg not installed";
    const int w = 352, h = 288;
    const Yuv scene = jpeg_test::make_scene(w, h, false, 1, 4);
    const std::vector<uint8_t> source = jpeg_test::to_rgb(scene);
    ScratchDir dir("mjpeg_rate");
    const std::string ppm = dir.file("source.ppm");
    std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::string bytes = header + std::string(source.begin(), source.end());
    ASSERT_TRUE(test_support::write_file(ppm, bytes));
    const Yuv input = jpeg_test::from_rgb(source, w, h);

    struct Point {
        double size, quality;
    };
    auto decoded_psnr = [&](const std::string &path) {
        std::vector<uint8_t> rgb;
        int dw = 0, dh = 0;
        std::string messages;
        if (!jpeg_test::djpeg_rgb(path, &rgb, &dw, &dh, &messages, "-dct int")) return 0.0;
        return jpeg_test::psnr(rgb, source);
    };
    std::vector<Point> ours;
    for (int q = 1; q <= 31; q++) {
        const auto e = jpeg_test::encode_pictures(&mjpeg_encoder, PixelLayout::FullRange420, {input},
                                                  [&](CodecSession *s) {
                                                      fixed_quantiser(s, q);
                                                      s->flags |= CodecFlag::BitExact;
                                                  });
        ASSERT_EQ(e.error, "");
        const std::string path = dir.file("ours" + std::to_string(q) + ".jpg");
        ASSERT_TRUE(test_support::write_file(path, e.packets[0]));
        ours.push_back({double(e.packets[0].size()), decoded_psnr(path)});
    }
    for (int quality : {30, 50, 75, 90}) {
        SCOPED_TRACE("cjpeg quality " + std::to_string(quality));
        const std::string path = dir.file("cjpeg" + std::to_string(quality) + ".jpg");
        ASSERT_EQ(test_support::shell("cjpeg -dct int -sample 2x2 -quality " + std::to_string(quality) + " " + ppm +
                                      " > " + path),
                  0);
        const double size = double(test_support::read_file(path).size());
        const double theirs = decoded_psnr(path);
        // ours is ordered by falling size.
        bool found = false;
        for (size_t i = 0; i + 1 < ours.size(); i++) {
            if (ours[i].size >= size && ours[i + 1].size <= size) {
                const double f = (ours[i].size - size) / (ours[i].size - ours[i + 1].size);
                const double at = ours[i].quality + f * (ours[i + 1].quality - ours[i].quality);
                std::printf("cjpeg -quality %d: %.0f bytes, %.2f dB; ours at that size %.2f dB\n", quality, size,
                            theirs, at);
                EXPECT_GE(at, theirs - 0.5);
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "cjpeg's size " << size << " lies outside our quantisers' sizes " << ours.front().size
                           << ".." << ours.back().size;
    }
}

}  // namespace
