// GIF files made in the run by ImageMagick and giflib's gifbuild (global and
// local colour tables, interlace, transparency, image rectangles, odd sizes)
// decode to exactly the pixels ImageMagick reads; our encoder's files read
// back in ImageMagick and gif2rgb as our palette picture; damaged files never
// lead the decoder outside what it holds, and the encoder refuses a buffer too
// small for its file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/pixel_layout.h"
#include "codecs/image/palette_image_helpers.h"
#include "support/test_files.h"

namespace {

using namespace palette_image_test;
using test_support::ScratchDir;

// ImageMagick is checked at the fixed path because the tests run it by that path; giflib's tools
// are looked up by name.
bool have_tools() {
    return access("/usr/bin/convert", X_OK) == 0 && test_support::have_program("gifbuild") &&
           test_support::have_program("gif2rgb");
}

class GifFiles : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the tests below need no check of
    // their own.
    void SetUp() override {
        if (!have_tools()) GTEST_SKIP() << "ImageMagick or giflib's tools missing";
    }
    // googletest builds a new fixture for each test, so tests do not share files; within a test
    // the same names are overwritten from round to round.
    ScratchDir dir{"gif_test"};
};

// Compares with ImageMagick's reading: transparent pixels only by their
// alpha.
void expect_magick_pixels(const std::string &path, const Decoded &d, int w, int h, const std::string &what) {
    // A failed ASSERT leaves just this helper, not the test that called it, so a loop in the
    // caller goes on to its next case. Layout and size are checked first because the pixel loop
    // indexes both pictures alike.
    ASSERT_TRUE(d.got) << what << ": result " << d.result;
    ASSERT_EQ(d.layout, PixelLayout::Palette8) << what;
    ASSERT_EQ(d.width, w) << what;
    ASSERT_EQ(d.height, h) << what;
    const std::vector<uint8_t> want = magick_rgba(path);
    ASSERT_EQ(want.size(), size_t(w) * h * 4) << what;
    int bad = 0, first = -1;
    for (size_t p = 0; p < want.size() / 4; p++) {
        const uint8_t *a = &want[4 * p], *b = &d.rgba[4 * p];
        // A fully transparent pixel has no visible colour, and the two readers may fill in
        // different ones, so its colour bytes are left out of the comparison.
        const bool same = a[3] == 0 ? b[3] == 0 : memcmp(a, b, 4) == 0;
        // The count is raised after it is tested, so first keeps the position of the first
        // mismatch while bad goes on counting the rest.
        if (!same && !bad++) first = int(p);
    }
    EXPECT_EQ(bad, 0) << what << ": first wrong pixel " << first;
}

// gifbuild text of one image: its colour table global or local, interlaced
// or not, a transparent index or none, inside a larger screen or filling it.
struct Built {
    const char *name;
    int colours;  // table size, a power of two
    bool local;
    bool interlaced;
    int transparent;  // -1 none
    int left, top;    // image position on a screen this much larger
};

// The colours come from seed and the pixels from seed + 1, so the same arguments give the same
// text. SYMBOLS has 62 characters, one for each table entry, which limits colours to 32 as a power
// of two.
std::string gifbuild_text(const Built &b, int w, int h, uint32_t seed) {
    static const char SYMBOLS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::vector<uint8_t> rgb = pattern_bytes(size_t(b.colours) * 3, seed);
    std::string map;
    for (int i = 0; i < b.colours; i++)
        map += "\trgb " + std::to_string(rgb[3 * i]) + " " + std::to_string(rgb[3 * i + 1]) + " " +
               std::to_string(rgb[3 * i + 2]) + " is " + SYMBOLS[i] + "\n";
    // The screen is the image plus its offset, so an 11x9 image at 5,3 gets a 16x12 screen and
    // touches its right and bottom edges.
    std::string t = "screen width " + std::to_string(w + b.left) + "\nscreen height " + std::to_string(h + b.top) +
                    "\nscreen colors " + std::to_string(b.colours) + "\nscreen background 0\npixel aspect byte 0\n\n";
    // The same map text is used either here for the screen or further down for the image, so a
    // local-table file has no global table to fall back on.
    if (!b.local) t += "screen map\n" + map + "end\n\n";
    // A graphics control block applies to the image that follows it, so it has to be written
    // before the image.
    t += "graphics control\n\tdisposal mode 0\n\tuser input flag off\n\tdelay 0\n\ttransparent index " +
         std::to_string(b.transparent) + "\nend\n\n";
    t += "image # 1\nimage left " + std::to_string(b.left) + "\nimage top " + std::to_string(b.top) + "\n";
    if (b.interlaced) t += "image interlaced\n";
    if (b.local) t += "image map\n" + map + "end\n";
    t += "image bits " + std::to_string(w) + " by " + std::to_string(h) + "\n";
    const std::vector<uint8_t> pixels = pattern_bytes(size_t(w) * h, seed + 1);
    for (int y = 0; y < h; y++) {
        // The remainder keeps each pixel inside the colour table: byte 200 with 16 colours becomes
        // index 8 and is written as the symbol 8.
        for (int x = 0; x < w; x++) t += SYMBOLS[pixels[size_t(y) * w + x] % b.colours];
        t += "\n";
    }
    return t;
}

TEST_F(GifFiles, GifbuildFilesDecodeToImageMagicksPixels) {
    // The transparent cases take in the first and the last index of a table (0 of 2, 31 of 32) as
    // well as one in the middle.
    const Built built[] = {
        {"global", 16, false, false, -1, 0, 0},     {"local", 32, true, false, -1, 0, 0},
        {"interlaced", 8, false, true, -1, 0, 0},   {"local-interlaced", 4, true, true, -1, 0, 0},
        {"transparent", 16, false, false, 5, 0, 0}, {"two-colours", 2, false, false, -1, 0, 0},
        {"transparent-0", 2, true, true, 0, 0, 0},  {"32 colours", 32, false, true, 31, 0, 0},
    };
    // The small heights matter for interlacing, whose passes start at rows 0, 4, 2 and 1: a height
    // of 3 leaves the second pass empty, and a height of 1 leaves the first pass alone.
    const int sizes[][2] = {{17, 13}, {1, 1}, {33, 7}, {3, 8}, {5, 3}, {2, 9}};
    for (const Built &b : built)
        for (const auto &size : sizes) {
            const std::string what = std::string(b.name) + " " + std::to_string(size[0]) + "x" +
                                     std::to_string(size[1]);
            const std::string text = dir.file("b.txt"), gif = dir.file("b.gif");
            ASSERT_TRUE(test_support::write_file(text, gifbuild_text(b, size[0], size[1], size[0] * 7 + 1)));
            std::string messages;
            ASSERT_TRUE(sh("gifbuild " + text + " > " + gif, &messages)) << what << ": " << messages;
            const std::vector<uint8_t> file = test_support::read_file(gif);
            const Decoded d = decode("gif", file);
            expect_magick_pixels(gif, d, size[0], size[1], what);
            // The decoder consumes the file up to the trailer.
            EXPECT_EQ(d.result, int(file.size()) - 1) << what;
        }
}

TEST_F(GifFiles, ImageMagickFilesDecodeToItsPixels) {
    struct Case {
        const char *name, *options;
    };
    const Case cases[] = {
        {"40 colours", "-colors 40"},
        {"interlaced", "-colors 100 -interlace GIF"},
        {"two colours", "-colors 2"},
        {"transparent", "-colors 30 -transparent-color black -fuzz 30% -transparent 'rgb(40,40,160)'"},
        {"many colours", "-colors 256"},
    };
    const int sizes[][2] = {{17, 13}, {1, 1}, {33, 7}, {300, 200}};
    for (const auto &size : sizes)
        for (const Case &c : cases) {
            const std::string what = std::string(c.name) + " " + std::to_string(size[0]) + "x" +
                                     std::to_string(size[1]);
            const std::string gif = dir.file("m.gif");
            std::string messages;
            // The fixed seed makes the plasma picture repeatable, so a failure can be reproduced
            // from the case name and size.
            ASSERT_TRUE(sh("/usr/bin/convert -size " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                               " -seed 3 plasma:fractal " + c.options + " " + gif,
                           &messages))
                << what << ": " << messages;
            expect_magick_pixels(gif, decode("gif", test_support::read_file(gif)), size[0], size[1], what);
        }
}

// Rectangles smaller than the screen: the image's pixels land at its place.
TEST_F(GifFiles, ImagesInsideALargerScreenLandInPlace) {
    // Interlacing and a local table are combined with the offset, so rows must be reordered
    // relative to the image's top and not the screen's.
    const Built b{"offset", 16, true, true, -1, 5, 3};
    const std::string text = dir.file("o.txt"), gif = dir.file("o.gif"), whole = dir.file("w.gif");
    ASSERT_TRUE(test_support::write_file(text, gifbuild_text(b, 11, 9, 4)));
    ASSERT_TRUE(sh("gifbuild " + text + " > " + gif));
    const Decoded d = decode("gif", test_support::read_file(gif));
    ASSERT_TRUE(d.got);
    ASSERT_EQ(d.width, 16);
    ASSERT_EQ(d.height, 12);
    // ImageMagick's reading of the rectangle alone.
    ASSERT_TRUE(sh("/usr/bin/convert " + gif + " -crop 11x9+5+3 +repage " + whole));
    // The reference is cropped to the image because the decoders may differ in what they show on
    // the uncovered part of the screen, which this test leaves open.
    const std::vector<uint8_t> want = magick_rgba(whole);
    ASSERT_EQ(want.size(), 11u * 9 * 4);
    // Rows of the small picture are found in the large one by its own width: row 0 starts at pixel
    // 3 * 16 + 5 = 53, byte 212.
    for (int y = 0; y < 9; y++)
        EXPECT_TRUE(std::equal(want.begin() + y * 11 * 4, want.begin() + (y + 1) * 11 * 4,
                               d.rgba.begin() + ((y + 3) * 16 + 5) * 4))
            << "row " << y;
}

// Makes an opaque picture that may use all 256 palette entries, the same one for the same
// arguments.
Source palette_source(int w, int h, uint32_t seed) {
    Source s;
    s.width = w;
    s.height = h;
    s.layout = PixelLayout::Palette8;
    // Rows are 5 bytes longer than the picture is wide, and the padding holds pattern bytes too,
    // so an encoder that stepped by the width would produce visibly wrong pixels.
    s.line_sizes[0] = w + 5;
    s.planes[0] = pattern_bytes(size_t(s.line_sizes[0]) * h, seed);
    const std::vector<uint8_t> colours = pattern_bytes(768, seed + 1);
    // Entries are packed as alpha, red, green, blue from the top byte down: the colour bytes 10,
    // 20, 30 give 0xFF0A141E.
    for (int i = 0; i < 256; i++)
        s.palette[i] = 0xFF000000u | colours[3 * i] << 16 | colours[3 * i + 1] << 8 | colours[3 * i + 2];
    return s;
}

// Looks the pixels up as a reader of the file should see them, leaving out the row padding.
// ImageMagick's reading has four bytes per pixel and is compared with alpha; gif2rgb's has three
// and is compared without.
std::vector<uint8_t> palette_rgb(const Source &s, bool alpha) {
    std::vector<uint8_t> out;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            const uint32_t c = s.palette[s.planes[0][size_t(y) * s.line_sizes[0] + x]];
            out.insert(out.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
            if (alpha) out.push_back(255);
        }
    return out;
}

TEST_F(GifFiles, OurFilesReadBackAsOurPalettePicture) {
    const int sizes[][2] = {{17, 13}, {1, 1}, {33, 7}, {10, 10}, {20, 10}, {300, 200}, {1, 101}};
    for (const auto &size : sizes) {
        const std::string what = std::to_string(size[0]) + "x" + std::to_string(size[1]);
        const Source source = palette_source(size[0], size[1], size[0] + 3 * size[1]);
        std::string error;
        const std::vector<uint8_t> file = encode("gif", source, 0, &error);
        ASSERT_FALSE(file.empty()) << what << ": " << error;
        const std::string path = dir.file("ours.gif");
        ASSERT_TRUE(test_support::write_file(path, file));
        EXPECT_TRUE(magick_rgba(path) == palette_rgb(source, true)) << what << ": ImageMagick reads other pixels";
        // With -1 gif2rgb writes a single file of interleaved RGB, which is the order palette_rgb
        // produces.
        ASSERT_TRUE(sh("cd " + dir.path() + " && gif2rgb -1 -o ours.rgb ours.gif")) << what;
        const std::vector<uint8_t> rgb = test_support::read_file(dir.file("ours.rgb"));
        EXPECT_TRUE(rgb == palette_rgb(source, false)) << what << ": gif2rgb reads other pixels";
        const Decoded d = decode("gif", file);
        ASSERT_TRUE(d.got) << what;
        // Indices are compared as well as colours, because two palette entries may happen to share
        // a colour and hide a wrong index. The rows are gathered without their padding.
        std::vector<uint8_t> indices;
        for (int y = 0; y < size[1]; y++)
            indices.insert(indices.end(), source.planes[0].begin() + size_t(y) * source.line_sizes[0],
                           source.planes[0].begin() + size_t(y) * source.line_sizes[0] + size[0]);
        EXPECT_TRUE(d.indices == indices) << what << ": our decoder reads other indices";
    }
}

// A plain TEST rather than one of the fixture's, because it runs no outside tool and need not be
// skipped when they are missing.
TEST(GifEncoder, TooSmallOutputIsRefusedWithoutWritingPastIt) {
    const Source source = palette_source(33, 7, 2);
    std::string error;
    // The file made with ample room gives the exact size that the limits below are measured from.
    const std::vector<uint8_t> whole = encode("gif", source, 0, &error);
    ASSERT_FALSE(whole.empty()) << error;
    // The helper's output buffer is exactly this large: the sanitizer build
    // sees any write past it.
    for (int room : {1, 13, 500, 794, 800, int(whole.size()) - 2, int(whole.size()) - 1})
        EXPECT_TRUE(encode("gif", source, 0, &error, room).empty()) << room;
    // The boundary is tested from both sides: one byte less is refused above, while the exact size
    // succeeds with the same bytes, so the encoder may not ask for spare room.
    EXPECT_EQ(encode("gif", source, 0, &error, int(whole.size())), whole);
}

// Truncations and overwritten bytes of tool-made files, and LZW data of
// codes that cannot occur: the decoder stays inside the packet and picture.
TEST_F(GifFiles, DamagedFilesStayInBounds) {
    const std::string files[] = {"-colors 40", "-colors 200 -interlace GIF", "-colors 2"};
    // Counts the damaged files that still gave a picture, over all files and kinds of damage.
    int decoded = 0;
    for (const std::string &options : files) {
        const std::string gif = dir.file("d.gif");
        ASSERT_TRUE(sh("/usr/bin/convert -size 40x30 -seed 3 plasma:fractal " + options + " " + gif));
        const std::vector<uint8_t> whole = test_support::read_file(gif);
        // The step grows with the position: each length up to 32 is tried, starting with an empty
        // packet, then every second one, and around 320 every eleventh. This covers the headers
        // densely without decoding the whole file once per byte.
        for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 32)
            decoded += decode("gif", std::vector<uint8_t>(whole.begin(), whole.begin() + cut)).got;
        // The generator starts from the same value for each file, so the damage is the same in
        // each run.
        uint32_t x = 99;
        for (int round = 0; round < 500; round++) {
            std::vector<uint8_t> f = whole;
            // Between 1 and 5 bytes are overwritten, and the damage starts again from the intact
            // file in each round.
            for (int k = 0; k < 1 + round % 5; k++) {
                x = x * 1103515245u + 12345u;
                // Position and value are taken from the higher bits, since the low bits of such a
                // generator repeat after short periods.
                f[(x >> 8) % f.size()] = static_cast<uint8_t>(x >> 24);
            }
            decoded += decode("gif", f).got;
        }
        // Image data replaced by noise: codes beyond the table, clear and end
        // codes anywhere, sub-block lengths past the end.
        for (int round = 0; round < 50; round++) {
            std::vector<uint8_t> f = whole;
            const std::vector<uint8_t> noise = pattern_bytes(f.size(), round);
            // The noise begins halfway through the file and one byte later in each round, so the
            // header stays intact and the change falls at different points of the data.
            const size_t start = f.size() / 2 + round;
            for (size_t i = start; i < f.size(); i++) f[i] = noise[i];
            decoded += decode("gif", f).got;
        }
    }
    // Without this the test would also pass if the decoder refused everything and its pixel code
    // were not reached.
    EXPECT_GT(decoded, 0);
}

}  // namespace
