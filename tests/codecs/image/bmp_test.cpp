// BMP files made by netpbm and ImageMagick decode to exactly the pixels
// ImageMagick reports; our files read back in both as exactly our input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "e2e/e2e_helpers.h"
#include "still_image_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::work_path;

uint32_t le32(const std::vector<uint8_t> &f, size_t at) {
    // The top byte is widened first, since shifting a value of 128 or more by 24 would not fit an
    // int.
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24;
}

// The same picture stored top-down: negative height, rows in the other order.
std::vector<uint8_t> top_down(const std::vector<uint8_t> &f) {
    std::vector<uint8_t> out = f;
    // These offsets belong to the info header of 40 bytes or more, not to the 12-byte OS/2 one,
    // and the height read here must be positive.
    const int32_t h = int32_t(le32(f, 22));
    const uint32_t offset = le32(f, 10), width = le32(f, 18), bpp = f[28];
    // Rows are padded to 4 bytes: 33 pixels of 24 bits are 99 bytes and take 100.
    const size_t row = ((width * bpp + 31) / 32) * 4;
    for (int32_t y = 0; y < h; y++)
        std::memcpy(&out[offset + y * row], &f[offset + (h - 1 - y) * row], row);
    // Two's complement, low byte first: height 7 is stored as F9 FF FF FF.
    const uint32_t negative = uint32_t(-h);
    for (int i = 0; i < 4; i++) out[22 + i] = uint8_t(negative >> (8 * i));
    return out;
}

struct DecodeCase {
    // Also the test's name suffix and its file name, so it may hold only letters, digits and
    // underscores.
    const char *name;
    int width, height;
    const char *command;  // writes the BMP file to standard output in the source folder
    int bits;
    // The layout our decoder must report, which can differ from the stored depth: 1 and 4 bits
    // come out as Palette8, 32 bits as Bgr24.
    int layout;
    bool flip;            // store it top-down before decoding
    bool as_compression0;  // 16-bit 5:5:5 masks replaced by compression 0
};

// Widths 17 and 33 leave a partly used last byte at 1 and 4 bits and need row padding at 8, 16 and
// 24.
const DecodeCase decode_cases[] = {
    {"bpp1", 17, 13, "ppmtobmp -bpp 1 colours2.ppm", 1, PixelLayout::Palette8, false, false},
    {"bpp4", 33, 7, "ppmtobmp -bpp 4 colours16.ppm", 4, PixelLayout::Palette8, false, false},
    {"bpp8", 17, 13, "ppmtobmp -bpp 8 colours200.ppm", 8, PixelLayout::Palette8, false, false},
    {"bpp8_os2", 17, 13, "ppmtobmp -os2 -bpp 8 colours200.ppm", 8, PixelLayout::Palette8, false, false},
    {"bpp24", 17, 13, "ppmtobmp -bpp 24 rgb.ppm", 24, PixelLayout::Bgr24, false, false},
    {"bpp24_1x1", 1, 1, "ppmtobmp -bpp 24 rgb.ppm", 24, PixelLayout::Bgr24, false, false},
    {"bpp24_top_down", 33, 7, "ppmtobmp -bpp 24 rgb.ppm", 24, PixelLayout::Bgr24, true, false},
    {"bpp8_top_down", 17, 13, "ppmtobmp -bpp 8 colours200.ppm", 8, PixelLayout::Palette8, true, false},
    {"bpp24_magick", 33, 7, "/usr/bin/convert rgb.ppm bmp3:-", 24, PixelLayout::Bgr24, false, false},
    {"bpp32_masks", 17, 13, "/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite bmp:-", 32,
     PixelLayout::Bgr24, false, false},
    {"bpp32_masks_top_down", 17, 13, "/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite bmp:-", 32,
     PixelLayout::Bgr24, true, false},
    {"bpp16_565", 17, 13, "/usr/bin/convert rgb.ppm -define bmp:subtype=RGB565 bmp:-", 16, PixelLayout::Rgb565,
     false, false},
    {"bpp16_555", 33, 7, "/usr/bin/convert rgb.ppm -define bmp:subtype=RGB555 bmp:-", 16, PixelLayout::Rgb555,
     false, false},
    {"bpp16_plain", 17, 13, "/usr/bin/convert rgb.ppm -define bmp:subtype=RGB555 bmp:-", 16, PixelLayout::Rgb555,
     false, true},
};

class BmpDecode : public ::testing::TestWithParam<DecodeCase> {};

// The tool's file is checked, altered if the case asks for it, and written out again, so that our
// decoder and ImageMagick read the same bytes.
TEST_P(BmpDecode, MatchesImageMagick) {
    if (!have_program("ppmtobmp")) GTEST_SKIP() << "netpbm missing";
    const DecodeCase &c = GetParam();
    const std::string dir = still_image::make_sources(c.width, c.height);
    const std::string made_path = dir + "/" + c.name + ".made.bmp";
    const auto made = run_bash("cd " + dir + " && " + c.command + " > " + made_path);
    ASSERT_EQ(made.status, 0) << made.messages;
    std::vector<uint8_t> file = still_image::slurp(made_path);
    // 54 bytes are the file header of 14 and an info header of 40; the check also keeps the fixed
    // header reads below within the file.
    ASSERT_GT(file.size(), 54u);
    // The bit count sits at 24 after a 12-byte header and at 28 after the longer ones.
    ASSERT_EQ(file[le32(file, 14) == 12 ? 24 : 28], c.bits);  // the fixture is what the case names
    if (c.flip) file = top_down(file);
    if (c.as_compression0) {
        // 3 means that channel masks follow the header. As the field is known to be 3, clearing
        // its low byte makes it 0, under which 16-bit samples are 5:5:5 by definition, so the
        // pixels keep their meaning.
        ASSERT_EQ(le32(file, 30), 3u);
        file[30] = 0;
    }
    const std::string path = dir + "/" + c.name + ".bmp";
    ASSERT_TRUE(e2e::write_file(path, std::string(file.begin(), file.end())));

    const still_image::Image ours = still_image::decode(CodecIdentifier::Bmp, file);
    ASSERT_TRUE(ours.ok) << "decode result " << ours.result;
    EXPECT_EQ(ours.width, c.width);
    EXPECT_EQ(ours.height, c.height);
    EXPECT_EQ(ours.layout, c.layout);
    std::vector<uint8_t> want = still_image::magick_rgba(path);
    ASSERT_EQ(want.size(), (size_t)c.width * c.height * 4);
    std::vector<uint8_t> got = ours.rgba;
    if (c.bits == 32)
        for (size_t i = 3; i < want.size(); i += 4) want[i] = 255;  // the alpha bytes are not kept
    if (c.bits == 16) {
        // The samples are 5 or 6 bits wide: compare them at that width.
        for (size_t i = 0; i < want.size(); i++) {
            // Channel 1 is green, the one that has 6 bits in 5:6:5.
            const int bits = (i % 4 == 1 && c.layout == PixelLayout::Rgb565) ? 6 : 5;
            const int max = (1 << bits) - 1;
            if (i % 4 == 3) continue;
            // Decoders may widen a sample differently: 5-bit 3 becomes 24 by repeating bits and 25
            // by rounding. Scaled back with rounding, both give 3. Alpha is skipped above and
            // still compared at 8 bits.
            want[i] = uint8_t((want[i] * max + 127) / 255);
            got[i] = uint8_t((got[i] * max + 127) / 255);
        }
    }
    // The index counts RGBA bytes, so 6 is pixel 1, channel 2 (blue).
    const long at = still_image::first_difference(got, want);
    EXPECT_EQ(at, -1) << "first difference at pixel " << at / 4 << " channel " << at % 4;
}

INSTANTIATE_TEST_SUITE_P(Files, BmpDecode, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class BmpEncode : public ::testing::TestWithParam<std::pair<int, int>> {};

// Writes one picture with our encoder and has two independent readers return it, so a mistake
// shared by our encoder and decoder cannot hide.
TEST_P(BmpEncode, ToolsReadOurInput) {
    if (!have_program("bmptopnm")) GTEST_SKIP() << "netpbm missing";
    const auto [w, h] = GetParam();
    still_image::Source src;
    src.width = w;
    src.height = h;
    src.layout = PixelLayout::Bgr24;
    src.plane = still_image::pattern_rgb(w, h, 11);
    std::string error;
    const std::vector<uint8_t> file = still_image::encode("bmp", src, 0, &error);
    ASSERT_FALSE(file.empty()) << error;
    // Headers of 54 bytes, no palette, then padded rows: 17x13 gives 54 + 52 * 13 = 730.
    EXPECT_EQ(file.size(), 54 + (size_t)((3 * w + 3) & ~3) * h);
    const std::string path = work_path("ours_" + std::to_string(w) + "x" + std::to_string(h) + ".bmp");
    ASSERT_TRUE(e2e::write_file(path, std::string(file.begin(), file.end())));
    const std::vector<uint8_t> want = still_image::rgba_of(src);
    EXPECT_EQ(still_image::first_difference(still_image::magick_rgba(path), want), -1);
    // netpbm reads the same R, G, B.
    const auto ppm = run_bash("bmptopnm " + path + " | tail -c " + std::to_string(3 * w * h));
    ASSERT_EQ(ppm.status, 0) << ppm.messages;
    std::vector<uint8_t> rgb;
    // The tail above keeps just the samples and drops the PPM text header, so alpha is removed
    // here to match its 3 bytes per pixel.
    for (size_t i = 0; i < want.size(); i += 4) rgb.insert(rgb.end(), &want[i], &want[i] + 3);
    EXPECT_EQ(still_image::first_difference(std::vector<uint8_t>(ppm.output.begin(), ppm.output.end()), rgb), -1);
}

// Widths 17, 1 and 33 need one byte of row padding and width 2 needs two.
INSTANTIATE_TEST_SUITE_P(Sizes, BmpEncode,
                         ::testing::Values(std::pair{17, 13}, std::pair{1, 1}, std::pair{33, 7}, std::pair{2, 2}));

}  // namespace
