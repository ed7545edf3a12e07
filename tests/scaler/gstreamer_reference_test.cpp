// Our scaler against GStreamer's videoscale and videoconvert (an independent
// implementation): the same test pattern, scaled or converted by both, must
// agree to a peak signal-to-noise ratio well above visible differences.
// Skipped when gst-launch-1.0 is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scaler_test_helpers.h"
#include "support/test_files.h"

namespace {

using scaler_test::TestPicture;

bool have_gstreamer() { return test_support::have_program("gst-launch-1.0"); }

using test_support::temp_path;

bool run(const std::string &pipeline) {
    const std::string command = "gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The file's bytes; the file goes.
std::vector<uint8_t> take_file(const std::string &path) {
    std::vector<uint8_t> bytes = test_support::read_file(path);
    std::remove(path.c_str());
    return bytes;
}

// Fills a picture from tightly packed planes, as GStreamer writes them.
bool load(TestPicture &p, const std::vector<uint8_t> &bytes) {
    size_t at = 0;
    for (int plane = 0; plane < 4; plane++)
        for (int y = 0; y < p.rows[plane]; y++) {
            if (at + size_t(p.row_bytes[plane]) > bytes.size()) return false;
            std::memcpy(p.row(plane, y), bytes.data() + at, size_t(p.row_bytes[plane]));
            at += size_t(p.row_bytes[plane]);
        }
    return at == bytes.size();
}

double psnr(const TestPicture &a, const TestPicture &b) {
    double squares = 0;
    int64_t count = 0;
    for (int plane = 0; plane < 4; plane++)
        for (int y = 0; y < a.rows[plane]; y++)
            for (int x = 0; x < a.row_bytes[plane]; x++, count++) {
                const double d = double(a.row(plane, y)[x]) - b.row(plane, y)[x];
                squares += d * d;
            }
    if (squares == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(count) / squares);
}

const char *caps_format(int32_t layout) {
    switch (layout) {
    case PixelLayout::Planar420: return "I420";
    case PixelLayout::Rgb24: return "RGB";
    case PixelLayout::Planar444: return "Y444";
    default: return nullptr;
    }
}

// Caps of a raw picture; YUV ones name our matrix, range and chroma siting so
// that GStreamer converts nothing else (it takes BT.709 for HD sizes).
std::string caps(int32_t layout, int w, int h) {
    std::string text = std::string("video/x-raw,format=") + caps_format(layout) + ",width=" + std::to_string(w) +
                       ",height=" + std::to_string(h);
    if (layout != PixelLayout::Rgb24) text += ",colorimetry=bt601,chroma-site=mpeg2";
    return text;
}

struct Case {
    const char *pattern;
    int32_t source_layout;
    int sw, sh;
    int32_t destination_layout;
    int dw, dh;
    const char *gst_element;  // with its settings
    int64_t flags;
    double minimum_psnr;
};

// GStreamer's own results bound the agreement: its multi-tap scaler lifts a
// flat 235 to 239 on some rows at a 5:1 reduction, its RGB matrix is up to 6
// levels off the BT.601 values on saturated colours, and its direct I420 to
// RGB path repeats chroma instead of interpolating it (so chroma upsampling is
// compared through Y444 instead).
const Case cases[] = {
    {"smpte", PixelLayout::Planar420, 1280, 720, PixelLayout::Planar420, 176, 144, "videoscale method=catrom",
     ScalerFlag::Bicubic, 30},
    {"zone-plate", PixelLayout::Planar420, 1280, 720, PixelLayout::Planar420, 176, 144, "videoscale method=catrom",
     ScalerFlag::Bicubic, 35},
    {"ball", PixelLayout::Planar420, 1280, 720, PixelLayout::Planar420, 352, 288, "videoscale method=lanczos",
     ScalerFlag::Lanczos, 40},
    {"smpte", PixelLayout::Planar420, 176, 144, PixelLayout::Planar420, 704, 576, "videoscale method=bilinear2",
     ScalerFlag::Bilinear, 30},
    {"colors", PixelLayout::Planar420, 320, 240, PixelLayout::Planar444, 320, 240, "videoconvert dither=none",
     ScalerFlag::Bilinear, 50},
    {"smpte", PixelLayout::Planar420, 320, 240, PixelLayout::Planar444, 320, 240, "videoconvert dither=none",
     ScalerFlag::Bilinear, 33},
    {"smpte", PixelLayout::Planar444, 320, 240, PixelLayout::Rgb24, 320, 240, "videoconvert dither=none",
     ScalerFlag::Bicubic, 38},
    {"ball", PixelLayout::Rgb24, 320, 240, PixelLayout::Planar420, 320, 240, "videoconvert dither=none",
     ScalerFlag::Bilinear, 45},
};

TEST(GStreamerReference, ScalingAndConversionAgree) {
    if (!have_gstreamer()) GTEST_SKIP() << "gst-launch-1.0 not installed";
    for (const Case &c : cases) {
        const std::string src_path = temp_path("src.raw"), ref_path = temp_path("ref.raw");
        const std::string src_caps = caps(c.source_layout, c.sw, c.sh) + ",pixel-aspect-ratio=1/1";
        const std::string dst_caps = caps(c.destination_layout, c.dw, c.dh);
        const std::string source = std::string("videotestsrc num-buffers=1 pattern=") + c.pattern + " ! " + src_caps;
        ASSERT_TRUE(run(source + " ! filesink location=" + src_path));
        ASSERT_TRUE(run(source + " ! " + c.gst_element + " ! " + dst_caps + " ! filesink location=" + ref_path));

        TestPicture src(c.source_layout, c.sw, c.sh), ref(c.destination_layout, c.dw, c.dh),
            ours(c.destination_layout, c.dw, c.dh);
        ASSERT_TRUE(load(src, take_file(src_path))) << c.pattern;
        ASSERT_TRUE(load(ref, take_file(ref_path))) << c.pattern << " " << c.gst_element;
        ASSERT_TRUE(scaler_test::convert(src, ours, c.flags));
        const double value = psnr(ours, ref);
        EXPECT_GT(value, c.minimum_psnr) << c.pattern << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh
                                         << " " << c.gst_element;
        std::printf("%-10s %4dx%-4d %-4s -> %4dx%-4d %-4s %-26s PSNR %.2f dB\n", c.pattern, c.sw, c.sh,
                    caps_format(c.source_layout), c.dw, c.dh, caps_format(c.destination_layout), c.gst_element, value);
    }
}

}  // namespace
