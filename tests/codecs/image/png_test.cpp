// PNG files made by netpbm and ImageMagick decode to exactly the pixels
// ImageMagick reports; our files decode in those tools to exactly our input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "e2e/e2e_helpers.h"
#include "still_image_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::work_path;

// The two table-driven tests skip without these tools; the chunk and small-buffer tests below need
// none of them.
bool tools_present() { return have_program("pnmtopng") && have_program("pngcheck") && have_program("pngtopam"); }

// The command runs inside the source folder and prints the PNG to standard output, which the test
// redirects to a file named after the case. The last three fields are the header values that file
// must show.
struct DecodeCase {
    const char *name;
    int width, height;
    const char *command;  // writes out.png in the source folder
    int depth, colour_type, interlace;
};

// Widths 17 and 33 are off the byte grid, so rows below 8 bits per pixel end in a partly used
// byte: 17 one-bit pixels take 3 bytes. The tiny Adam7 pictures leave passes empty: 1x1 fills only
// the first of seven, and 3x2 fills passes 1, 4, 6 and 7.
const DecodeCase decode_cases[] = {
    {"rgb", 17, 13, "pnmtopng -force rgb.ppm", 8, 2, 0},
    {"rgb_sub", 33, 7, "pnmtopng -force -sub rgb.ppm", 8, 2, 0},
    {"rgb_up", 17, 13, "pnmtopng -force -up rgb.ppm", 8, 2, 0},
    {"rgb_avg", 33, 7, "pnmtopng -force -avg rgb.ppm", 8, 2, 0},
    {"rgb_paeth_adam7", 17, 13, "pnmtopng -force -paeth -interlace rgb.ppm", 8, 2, 1},
    {"rgb_1x1", 1, 1, "pnmtopng -force rgb.ppm", 8, 2, 0},
    {"rgb_adam7_1x1", 1, 1, "pnmtopng -force -interlace rgb.ppm", 8, 2, 1},
    {"rgb_adam7_3x2", 3, 2, "pnmtopng -force -interlace rgb.ppm", 8, 2, 1},
    {"rgba", 17, 13, "pnmtopng -force -alpha=alpha.pgm rgb.ppm", 8, 6, 0},
    {"rgba_adam7", 33, 7, "pnmtopng -force -paeth -interlace -alpha=alpha.pgm rgb.ppm", 8, 6, 1},
    {"rgba_magick_adam7", 17, 13, "/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite "
                                  "-interlace PNG -define png:color-type=6 png:-", 8, 6, 1},
    {"grey1", 17, 13, "pnmtopng grey1.pgm", 1, 0, 0},
    {"grey1_adam7", 33, 7, "pnmtopng -interlace grey1.pgm", 1, 0, 1},
    {"grey2", 17, 13, "pnmtopng grey2.pgm", 2, 0, 0},
    {"grey2_adam7", 17, 13, "pnmtopng -interlace grey2.pgm", 2, 0, 1},
    {"grey4", 33, 7, "pnmtopng -paeth grey4.pgm", 4, 0, 0},
    {"grey8", 17, 13, "pnmtopng -paeth grey8.pgm", 8, 0, 0},
    {"grey8_adam7", 17, 13, "pnmtopng -avg -interlace grey8.pgm", 8, 0, 1},
    {"grey16", 17, 13, "pnmtopng -paeth grey16.pgm", 16, 0, 0},
    {"grey16_adam7", 33, 7, "pnmtopng -sub -interlace grey16.pgm", 16, 0, 1},
    {"grey_alpha", 17, 13, "pnmtopng -force -alpha=alpha.pgm grey8.pgm", 8, 4, 0},
    {"palette1", 17, 13, "pnmtopng colours2.ppm", 1, 3, 0},
    {"palette2", 33, 7, "pnmtopng colours4.ppm", 2, 3, 0},
    {"palette2_adam7", 17, 13, "pnmtopng -interlace colours4.ppm", 2, 3, 1},
    {"palette4", 17, 13, "pnmtopng colours16.ppm", 4, 3, 0},
    {"palette4_trns", 17, 13, "pnmtopng -alpha=alpha3.pgm colours4.ppm", 4, 3, 0},
    {"palette8", 17, 13, "pnmtopng colours200.ppm", 8, 3, 0},
    {"palette8_trns_adam7", 33, 7, "pnmtopng -interlace -alpha=alpha3.pgm colours200.ppm", 8, 3, 1},
    {"palette2_magick", 33, 7, "/usr/bin/convert colours4.ppm -define png:bit-depth=2 png8:-",
     2, 3, 0},
};

class PngDecode : public ::testing::TestWithParam<DecodeCase> {};

// Builds the fixture with an outside tool, confirms its header, then compares our decoding with
// another program's reading of the same file.
TEST_P(PngDecode, MatchesImageMagick) {
    if (!tools_present()) GTEST_SKIP() << "netpbm or pngcheck missing";
    const DecodeCase &c = GetParam();
    const std::string dir = still_image::make_sources(c.width, c.height);
    const std::string png = dir + "/" + c.name + ".png";
    const auto made = run_bash("cd " + dir + " && " + c.command + " > " + png);
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::vector<uint8_t> file = still_image::slurp(png);
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together. IHDR's
    // data begins at offset 16 with width and height, which puts bit depth at 24, colour type at
    // 25 and interlace at 28. The size check keeps those reads in range.
    ASSERT_GT(file.size(), 33u);
    // The fixture is the kind the case names.
    ASSERT_EQ(file[24], c.depth);
    ASSERT_EQ(file[25], c.colour_type);
    ASSERT_EQ(file[28], c.interlace);

    const still_image::Image ours = still_image::decode(CodecIdentifier::Png, file);
    ASSERT_TRUE(ours.ok) << "decode result " << ours.result;
    // The decoder must report the whole file as consumed, not just the part up to the last pixel.
    EXPECT_EQ(ours.result, (int)file.size());
    EXPECT_EQ(ours.width, c.width);
    EXPECT_EQ(ours.height, c.height);
    // The RGBA comparison works on 8 bits per channel and would miss errors in the low byte of
    // 16-bit samples, so those take the other branch.
    if (c.depth != 16) {
        const std::vector<uint8_t> want = still_image::magick_rgba(png);
        // Stops here when ImageMagick returned too little, before a misleading pixel position is
        // printed. In the message below, a difference at byte 10 is pixel 2, channel 2 (blue).
        ASSERT_EQ(want.size(), (size_t)c.width * c.height * 4);
        const long at = still_image::first_difference(ours.rgba, want);
        EXPECT_EQ(at, -1) << "first difference at pixel " << at / 4 << " channel " << at % 4;
    } else {
        // Every bit of the samples: netpbm's own reading, big-endian.
        ASSERT_EQ(ours.layout, PixelLayout::Gray16Be);
        // tail drops the text header by keeping only the samples: 17 * 13 * 2 = 442 bytes for the
        // smaller grey case.
        const auto raw = run_bash("pngtopam " + png + " | tail -c " + std::to_string(c.width * c.height * 2));
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(still_image::first_difference(ours.raw, std::vector<uint8_t>(raw.output.begin(), raw.output.end())),
                  -1);
    }
    // Holds for 1, 2 and 4-bit palettes too: they must come out as Palette8, not in a packed
    // layout or converted to RGB.
    if (c.colour_type == 3) {
        EXPECT_EQ(ours.layout, PixelLayout::Palette8);
    }
}

// The case name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, PngDecode, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One picture to encode. palette_alpha matters only for Palette8; the other layouts ignore it.
struct EncodeCase {
    const char *name;
    int layout;
    int width, height;
    bool adam7;
    int palette_alpha;  // alpha of palette entry 1 (Palette8)
};

const EncodeCase encode_cases[] = {
    {"rgb", PixelLayout::Rgb24, 17, 13, false, 255},
    {"rgb_adam7", PixelLayout::Rgb24, 33, 7, true, 255},
    {"rgb_adam7_1x1", PixelLayout::Rgb24, 1, 1, true, 255},
    {"rgba", PixelLayout::Argb32, 17, 13, false, 255},
    {"rgba_adam7", PixelLayout::Argb32, 17, 13, true, 255},
    {"grey", PixelLayout::Gray8, 33, 7, false, 255},
    {"grey16_adam7", PixelLayout::Gray16Be, 17, 13, true, 255},
    {"mono", PixelLayout::MonoZeroBlack, 17, 13, false, 255},
    {"mono_adam7", PixelLayout::MonoZeroBlack, 33, 7, true, 255},
    {"palette", PixelLayout::Palette8, 17, 13, false, 255},
    {"palette_alpha_adam7", PixelLayout::Palette8, 17, 13, true, 128},
    {"large", PixelLayout::Rgb24, 130, 90, false, 255},  // several IDAT chunks
};

// Derives every layout from the same RGB pattern, with rows packed without padding. The loop fills
// the layouts that use whole bytes per pixel; MonoZeroBlack and the palette itself are added after
// it.
still_image::Source make_source(const EncodeCase &c) {
    still_image::Source s;
    s.width = c.width;
    s.height = c.height;
    s.layout = c.layout;
    const std::vector<uint8_t> rgb = still_image::pattern_rgb(c.width, c.height, 3);
    for (int i = 0; i < c.width * c.height; i++) {
        const uint8_t *p = &rgb[3 * (size_t)i];
        switch (c.layout) {
        case PixelLayout::Rgb24: s.plane.insert(s.plane.end(), p, p + 3); break;
        case PixelLayout::Argb32: {
            // Alpha is red XOR blue, so it varies with the pixels and a lost or misplaced alpha
            // channel shows up.
            const uint32_t w = uint32_t(p[0] ^ p[2]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            s.plane.resize(s.plane.size() + 4);
            // The address is taken after the resize, which may move the buffer. The word is stored
            // in machine byte order, as Argb32 expects.
            std::memcpy(&s.plane[s.plane.size() - 4], &w, 4);
            break;
        }
        case PixelLayout::Gray8:
        // The pattern's green byte serves directly as the grey value or the palette index.
        case PixelLayout::Palette8: s.plane.push_back(p[1]); break;
        case PixelLayout::Gray16Be:
            s.plane.push_back(p[0]);
            s.plane.push_back(p[1]);
            break;
        default: break;
        }
    }
    if (c.layout == PixelLayout::MonoZeroBlack) {
        // Rows are rounded up to whole bytes: width 17 takes 3, width 33 takes 5. Each bit is the
        // lowest bit of the pattern's red byte, leftmost pixel on top: x = 10 sets 0x20 in byte 1.
        const int row = (c.width + 7) / 8;
        s.plane.assign((size_t)row * c.height, 0);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                if (rgb[3 * ((size_t)y * c.width + x)] & 1) s.plane[(size_t)y * row + x / 8] |= uint8_t(0x80 >> (x & 7));
    }
    if (c.layout == PixelLayout::Palette8) {
        // The multiplier is odd, so the 256 products stay distinct in 24 bits and a wrong index
        // shows as a wrong colour. Entry 3, for example, is 0xFF03090F.
        for (uint32_t i = 0; i < 256; i++) s.palette.push_back(0xFF000000u | (i * 0x10305u & 0xFFFFFFu));
        // With palette_alpha 128 this entry becomes 0x80123456. Entry 2 below is transparent in
        // both palette cases, so each has at least one entry that is not opaque.
        s.palette[1] = uint32_t(c.palette_alpha) << 24 | 0x123456u;
        s.palette[2] = 0x00ABCDEFu;  // fully transparent
    }
    return s;
}

class PngEncode : public ::testing::TestWithParam<EncodeCase> {};

// Checks each file three ways: pngcheck for its structure, an outside reader for its pixels, and
// our own decoder for the round trip.
TEST_P(PngEncode, ToolsReadOurInput) {
    if (!tools_present()) GTEST_SKIP() << "netpbm or pngcheck missing";
    const EncodeCase &c = GetParam();
    const still_image::Source src = make_source(c);
    std::string error;
    const std::vector<uint8_t> file =
        still_image::encode("png", src, c.adam7 ? CodecFlag::InterlacedDct : 0u, &error);
    ASSERT_FALSE(file.empty()) << error;
    const std::string path = work_path(std::string("ours_") + c.name + ".png");
    ASSERT_TRUE(e2e::write_file(path, std::string(file.begin(), file.end())));
    const auto check = run_bash("pngcheck -v " + path);
    EXPECT_EQ(check.status, 0) << check.output;
    // Warnings count as failures too, whatever exit status pngcheck gives them.
    EXPECT_EQ(check.output.find("WARN"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("No errors detected"), std::string::npos) << check.output;

    std::vector<uint8_t> want = still_image::rgba_of(src);
    // As in the decoding test, 16-bit samples are compared in full through pngtopam, because an
    // 8-bit view would hide their low bytes.
    if (c.layout == PixelLayout::Gray16Be) {
        const auto raw = run_bash("pngtopam " + path + " | tail -c " + std::to_string(src.plane.size()));
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(still_image::first_difference(src.plane, std::vector<uint8_t>(raw.output.begin(), raw.output.end())),
                  -1);
    } else {
        const long at = still_image::first_difference(still_image::magick_rgba(path), want);
        EXPECT_EQ(at, -1) << "first difference at pixel " << at / 4 << " channel " << at % 4;
    }
    // And our decoder gives the picture back in its layout.
    const still_image::Image back = still_image::decode(CodecIdentifier::Png, file);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.layout, c.layout);
    EXPECT_EQ(still_image::first_difference(back.rgba, want), -1);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngEncode, ::testing::ValuesIn(encode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Walks the chunks of a picture with 130 * 90 * 3 = 35100 bytes of pixels and collects the length
// of each IDAT.
TEST(PngEncode, ImageDataSplitsIntoChunksOf4096Bytes) {
    const EncodeCase c{"chunks", PixelLayout::Rgb24, 130, 90, false, 255};
    std::string error;
    const std::vector<uint8_t> file = still_image::encode("png", make_source(c), 0, &error);
    ASSERT_FALSE(file.empty()) << error;
    std::vector<uint32_t> idat;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data (length, type,
    // checksum), so IHDR with 13 data bytes moves pos from 8 to 33. The condition keeps the length
    // and type reads inside the file.
    for (size_t pos = 8; pos + 12 <= file.size();) {
        const uint32_t length = uint32_t(file[pos]) << 24 | file[pos + 1] << 16 | file[pos + 2] << 8 | file[pos + 3];
        if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) idat.push_back(length);
        pos += 12 + length;
    }
    // With a single chunk the loop below would check nothing. Only the last chunk may be shorter
    // than 4096.
    ASSERT_GE(idat.size(), 2u);
    for (size_t i = 0; i + 1 < idat.size(); i++) EXPECT_EQ(idat[i], 4096u);
    EXPECT_LE(idat.back(), 4096u);
}

// Encodes the same picture twice, first with ample room to learn its real size, then into a buffer
// known to be too small for it.
TEST(PngEncode, TooSmallOutputFailsInsteadOfATruncatedFile) {
    const EncodeCase c{"small", PixelLayout::Rgb24, 130, 90, false, 255};
    std::string error;
    const std::vector<uint8_t> whole = still_image::encode("png", make_source(c), 0, &error);
    ASSERT_FALSE(whole.empty()) << error;
    // The codec layer asks for at least its minimum; the picture needs more.
    ASSERT_GT(whole.size(), 16384u + 100);
    // The last argument caps the output at 16384 bytes. The encoder has to report failure, which
    // the helper turns into an empty vector; a partial file would be returned as data and fail the
    // test.
    const std::vector<uint8_t> cut = still_image::encode("png", make_source(c), 0, &error, 16384);
    EXPECT_TRUE(cut.empty());
}

}  // namespace
