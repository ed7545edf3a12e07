// Targa files made by ppmtotga and ImageMagick (and 15/16-bit files built
// here from the format's layout) decode to exactly the pixels ImageMagick and
// tgatoppm read; our files read back in both as exactly our input; damaged
// files fail or decode without reading outside the packet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "raster_helpers.h"
#include "support/test_files.h"

namespace {

using namespace still_test;
using test_support::have_program;
using test_support::read_file;
using test_support::run_bash;
using test_support::temp_path;

// ImageMagick is checked by its full path because the commands call it by that path.
bool have_tools() {
    for (const char *t : {"ppmtotga", "tgatoppm", "pamtopnm", "pamtopam", "ppmtopgm"})
        if (!have_program(t)) return false;
    return access("/usr/bin/convert", X_OK) == 0;
}

// Few colours (palette files need at most 256) or the full pattern.
std::vector<uint8_t> picture(int w, int h, int channels, bool few, int seed) {
    auto s = pattern(w, h, channels, seed);
    // Maps samples to 0, 85, 170 or 255. Three channels of four levels make at most 64 colours,
    // which fits a 256-entry map.
    if (few)
        for (auto &v : s) v = uint8_t((v / 64) * 85);
    return s;
}

// One file made by an outside tool and what its header and our decoder should say about it. The
// command runs in the temporary folder, reads in.pam and must leave out.tga there.
struct MadeCase {
    const char *name;
    int width, height, channels;
    bool few_colours;
    const char *command;  // in.pam -> out.tga
    int image_type;       // what the tool is known to write
    int layout;
    bool five_bit_map = false;
};

// Image types 1, 2 and 3 are raw colour-mapped, true-colour and grey; adding 8 gives the
// run-length form, so 9, 10 and 11. The type is checked for each file, so a tool that silently
// wrote another kind would fail the test instead of reducing what it covers.
const MadeCase kMade[] = {
    {"ppmtotga rgb rle 17x13", 17, 13, 3, false, "pamtopnm in.pam | ppmtotga -rgb > out.tga", 10,
     PixelLayout::Bgr24},
    {"ppmtotga rgb raw 33x7", 33, 7, 3, false, "pamtopnm in.pam | ppmtotga -rgb -norle > out.tga", 2,
     PixelLayout::Bgr24},
    {"ppmtotga mono rle 17x13", 17, 13, 1, false, "pamtopnm in.pam | ppmtotga -mono > out.tga", 11,
     PixelLayout::Gray8},
    {"ppmtotga mono raw 1x1", 1, 1, 1, false, "pamtopnm in.pam | ppmtotga -mono -norle > out.tga", 3,
     PixelLayout::Gray8},
    {"ppmtotga cmap rle 33x7", 33, 7, 3, true, "pamtopnm in.pam | ppmtotga -cmap > out.tga", 9,
     PixelLayout::Palette8},
    {"ppmtotga cmap raw 17x13", 17, 13, 3, true, "pamtopnm in.pam | ppmtotga -cmap -norle > out.tga", 1,
     PixelLayout::Palette8},
    {"ppmtotga cmap16 raw 17x13", 17, 13, 3, true, "pamtopnm in.pam | ppmtotga -cmap16 -norle > out.tga", 1,
     PixelLayout::Palette8, true},
    {"convert rgb rle 300x3", 300, 3, 3, false, "/usr/bin/convert in.pam -compress RLE tga:out.tga", 10,
     PixelLayout::Bgr24},
    {"convert rgba raw 17x13", 17, 13, 4, false, "/usr/bin/convert in.pam -compress None tga:out.tga", 2,
     PixelLayout::Argb32},
    {"convert rgba rle 33x7", 33, 7, 4, false, "/usr/bin/convert in.pam -compress RLE tga:out.tga", 10,
     PixelLayout::Argb32},
    {"convert grey rle 33x7", 33, 7, 1, false,
     "/usr/bin/convert in.pam -type Grayscale -compress RLE tga:out.tga", 11, PixelLayout::Gray8},
    {"convert palette rle 17x13", 17, 13, 3, true,
     "/usr/bin/convert in.pam -type Palette -compress RLE tga:out.tga", 9, PixelLayout::Palette8},
    {"convert top-left rgb raw 17x13", 17, 13, 3, false,
     "/usr/bin/convert in.pam -orient TopLeft -compress None tga:out.tga", 2, PixelLayout::Bgr24},
};

// Each case goes from samples to in.pam, through the tool to out.tga, and then through three
// readers: ImageMagick, tgatoppm and our decoder. The same file names are used again for every
// case, so the order of write, command and read matters.
TEST(TargaCodec, ToolFilesDecodeToTheToolsPixels) {
    if (!have_tools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
    // Bit 0x20 of header byte 17 says that the top row comes first. Both orders must turn up among
    // the tools' files, otherwise one branch of the row handling would go untested without notice.
    bool seen_top_first = false, seen_bottom_first = false;
    for (const MadeCase &c : kMade) {
        SCOPED_TRACE(c.name);
        const auto samples = picture(c.width, c.height, c.channels, c.few_colours, c.width);
        ASSERT_TRUE(write_pam(temp_path("in.pam"), c.width, c.height, c.channels, samples));
        auto made = run_bash(std::string("cd ") + test_support::temp_dir() + " && " + c.command);
        ASSERT_EQ(made.status, 0) << made.messages;
        const std::string path = temp_path("out.tga");
        const auto file = read_file(path);
        // The Targa header is 18 bytes long, so bytes 2 and 17 can be read after this.
        ASSERT_GE(file.size(), 18u);
        EXPECT_EQ(file[2], c.image_type);
        (file[17] & 0x20 ? seen_top_first : seen_bottom_first) = true;
        std::string error;
        const Rgba tools = magick_rgba(path, 8, &error);
        ASSERT_FALSE(tools.px.empty()) << error;
        const Decoded ours = decode(CodecIdentifier::Targa, file);
        ASSERT_TRUE(ours.got) << "result " << ours.result;
        EXPECT_EQ(ours.layout, c.layout);
        const Rgba netpbm = netpbm_rgba("tgatoppm", path, &error);
        ASSERT_FALSE(netpbm.px.empty()) << error;
        if (c.five_bit_map) {
            // Colour map entries of 5 bits a channel: tgatoppm keeps them
            // (maximum 31), ImageMagick widens them its own way; compare the
            // 5-bit values.
            for (size_t i = 0; i < ours.rgba.px.size(); i++) {
                if (i % 4 == 3) continue;
                // Shifting right by 3 gets back the 5-bit value from our 8-bit one. The
                // ImageMagick sample is scaled with rounding instead: 132 gives (132 x 31 + 127) /
                // 255 = 16. Every fourth byte is alpha, which takes no part in the comparison.
                ASSERT_EQ(ours.rgba.px[i] >> 3, netpbm.px[i]) << i;
                ASSERT_EQ((tools.px[i] * 31 + 127) / 255, netpbm.px[i]) << i;
            }
            continue;
        }
        EXPECT_TRUE(ours.rgba == tools) << first_difference(ours.rgba, tools);
        // tgatoppm writes a PPM, which has no alpha, so alpha can be compared with ImageMagick's
        // reading alone.
        EXPECT_TRUE(opaque(ours.rgba) == opaque(netpbm)) << first_difference(opaque(ours.rgba), opaque(netpbm));
        // ppmtotga keeps the picture; ImageMagick 6 writes it upside down
        // (both readers agree on its files), so only netpbm's are compared
        // with the input as well.
        if (std::string(c.command).rfind("pamtopnm", 0) == 0) {
            EXPECT_TRUE(ours.rgba == to_rgba(c.width, c.height, c.channels, samples))
                << first_difference(ours.rgba, to_rgba(c.width, c.height, c.channels, samples));
        }
    }
    EXPECT_TRUE(seen_top_first && seen_bottom_first);
}

// 15- and 16-bit files, raw and run-length coded, both origins, built from
// the format's layout: words x RRRRR GGGGG BBBBB, little-endian.
TEST(TargaCodec, SixteenBitFilesBuiltHereDecodeAsImageMagickReadsThem) {
    if (!have_tools()) GTEST_SKIP() << "ImageMagick missing";
    // 130 pixels is wider than the 128 that one packet can hold, and 1 x 1 gives a file with a
    // single one-pixel packet.
    struct Case {
        int width, height, bits;
        bool rle, top_first;
    } cases[] = {{17, 13, 16, false, false}, {33, 7, 15, true, true}, {1, 1, 16, true, false},
                 {130, 3, 16, true, true},   {17, 13, 15, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.bits) +
                     (c.rle ? " rle" : " raw") + (c.top_first ? " top" : " bottom"));
        std::mt19937 rng(uint32_t(c.width * 3 + c.bits));
        std::vector<uint16_t> words(size_t(c.width) * c.height);  // in picture order, top row first
        // Out of every 21 words the first 7 are equal and the next 14 are random, so both run and
        // literal packets occur. The top bit is kept clear because the check below masks it off in
        // the decoded words.
        for (size_t i = 0; i < words.size(); i++) words[i] = (i / 7) % 3 ? uint16_t(rng() & 0x7FFF) : 0x1234;
        // The first 12 header bytes: no identification field, no colour map, the image type, then
        // an empty map description and a zero origin. Width, height, depth and descriptor follow,
        // low byte first.
        std::vector<uint8_t> f = {0, 0, uint8_t(c.rle ? 10 : 2), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        f.insert(f.end(), {uint8_t(c.width), uint8_t(c.width >> 8), uint8_t(c.height), uint8_t(c.height >> 8),
                           uint8_t(c.bits), uint8_t(c.top_first ? 0x20 : 0)});
        // Runs here run on across rows: one packet sequence over the whole picture.
        std::vector<uint16_t> stored;
        for (int i = 0; i < c.height; i++) {
            // The file order of the rows: with 13 rows and a bottom origin, the first row stored
            // is picture row 12.
            const int y = c.top_first ? i : c.height - 1 - i;
            stored.insert(stored.end(), words.begin() + long(y) * c.width, words.begin() + long(y + 1) * c.width);
        }
        for (size_t i = 0; i < stored.size();) {
            size_t n = 1;
            if (c.rle) {
                while (i + n < stored.size() && n < 128 && stored[i + n] == stored[i]) n++;
                // A run packet has the top bit set and the length less one, followed by a single
                // word: 7 equal words give 0x86 and two bytes, and the longest run of 128 gives
                // 0xFF.
                if (n > 1) {
                    f.insert(f.end(), {uint8_t(0x80 | (n - 1)), uint8_t(stored[i]), uint8_t(stored[i] >> 8)});
                    i += n;
                    continue;
                }
                while (i + n < stored.size() && n < 128 && stored[i + n] != stored[i + n - 1]) n++;
                // A literal packet grows until a word equals the one before it, so it takes the
                // first word of the coming run along: A B B B is stored as the literals A B,
                // header 0x01, and then a run of two B.
                f.push_back(uint8_t(n - 1));
            } else {
                // A raw file has no packet headers, so all words are written in one go.
                n = stored.size();
            }
            for (size_t k = 0; k < n; k++) f.insert(f.end(), {uint8_t(stored[i + k]), uint8_t(stored[i + k] >> 8)});
            i += n;
        }
        const std::string path = temp_path("built.tga");
        ASSERT_TRUE(test_support::write_file(path, f));
        std::string error;
        const Rgba tools = magick_rgba(path, 8, &error);
        ASSERT_FALSE(tools.px.empty()) << error;
        const Decoded ours = decode(CodecIdentifier::Targa, f);
        ASSERT_TRUE(ours.got);
        // Both 15 and 16 bits per pixel are expected in this layout, two bytes for each pixel and
        // no line padding.
        ASSERT_EQ(ours.layout, PixelLayout::Rgb555);
        ASSERT_EQ(ours.plane0.size(), words.size() * 2);
        for (size_t i = 0; i < words.size(); i++) {
            // The top bit belongs to none of the three colour fields, so its value in the decoded
            // word is left out of the comparison.
            const uint16_t got = uint16_t(ours.plane0[2 * i] | ours.plane0[2 * i + 1] << 8) & 0x7FFF;
            ASSERT_EQ(got, words[i]) << "pixel " << i;
            // ImageMagick's 8-bit reading of each 5-bit field, scaled back.
            const int fields[3] = {(words[i] >> 10) & 31, (words[i] >> 5) & 31, words[i] & 31};
            for (int k = 0; k < 3; k++) ASSERT_EQ((tools.px[4 * i + k] * 31 + 127) / 255, fields[k]) << i;
        }
    }
}

// Encodes every layout at every size, once as noise and once flat, and reads the file back with
// our decoder and with the tools. 300 pixels is more than two full packets of 128, and 1 x 1 is
// the smallest picture.
TEST(TargaCodec, OurFilesReadBackInTheTools) {
    if (!have_tools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
    struct Case {
        int layout, bytes;
    } layouts[] = {{PixelLayout::Bgr24, 3}, {PixelLayout::Gray8, 1}, {PixelLayout::Argb32, 4},
                   {PixelLayout::Rgb555, 2}};
    const int sizes[][2] = {{17, 13}, {1, 1}, {33, 7}, {300, 2}};
    for (const Case &l : layouts)
        for (const auto &sz : sizes)
            for (bool flat : {false, true}) {
                const int w = sz[0], h = sz[1];
                SCOPED_TRACE("layout " + std::to_string(l.layout) + " " + std::to_string(w) + "x" +
                             std::to_string(h) + (flat ? " flat" : " noise"));
                std::mt19937 rng{uint32_t(w * h)};
                std::vector<uint8_t> packed(size_t(w) * h * l.bytes);
                // A flat picture repeats one pixel whose bytes differ, 40 41 42 for Bgr24, so that
                // swapped channels show. The loop after this clears the top bit of the second byte
                // of each Rgb555 word, which keeps the words to 15 bits.
                for (size_t i = 0; i < packed.size(); i++)
                    packed[i] = flat ? uint8_t(0x40 + i % l.bytes) : uint8_t(rng());
                if (l.layout == PixelLayout::Rgb555)
                    for (size_t i = 1; i < packed.size(); i += 2) packed[i] &= 0x7F;
                std::string error;
                const auto file = encode("targa", l.layout, w, h, packed, &error);
                ASSERT_FALSE(file.empty()) << error;
                // Noise is written raw, flat pictures (wider than a pixel) run-length coded.
                const int base = l.layout == PixelLayout::Gray8 ? 3 : 2;
                // One pixel has no run to gain from, so the type is left open there. Otherwise
                // grey gives 3 or 11 and the colour layouts 2 or 10.
                if (w * h > 1) {
                    EXPECT_EQ(file[2], flat ? base + 8 : base);
                }
                // 18 bytes of header and 26 of footer are the least a file with a footer can have.
                // The footer ends in the 17-character signature and a zero byte, and the range
                // from end - 18 to end - 1 leaves out that zero.
                ASSERT_GE(file.size(), 44u);
                EXPECT_EQ(std::string(file.end() - 18, file.end() - 1), "TRUEVISION-XFILE.");
                const std::string path = temp_path("ours.tga");
                ASSERT_TRUE(test_support::write_file(path, file));
                const Decoded back = decode(CodecIdentifier::Targa, file);
                EXPECT_TRUE(back.plane0 == packed);
                const Rgba tools = magick_rgba(path, 8, &error);
                ASSERT_FALSE(tools.px.empty()) << error;
                const Rgba netpbm = netpbm_rgba("tgatoppm", path, &error);
                if (l.layout == PixelLayout::Rgb555) {
                    // ImageMagick widens the 5-bit fields to 8 bits, so they are scaled back and
                    // compared with the fields of the input words instead of with our own widened
                    // bytes.
                    for (size_t i = 0; i < size_t(w) * h; i++) {
                        const int word = packed[2 * i] | packed[2 * i + 1] << 8;
                        const int fields[3] = {(word >> 10) & 31, (word >> 5) & 31, word & 31};
                        for (int k = 0; k < 3; k++) ASSERT_EQ((tools.px[4 * i + k] * 31 + 127) / 255, fields[k]);
                    }
                    continue;
                }
                EXPECT_TRUE(tools == back.rgba) << first_difference(tools, back.rgba);
                EXPECT_TRUE(opaque(netpbm) == opaque(back.rgba)) << first_difference(opaque(netpbm), opaque(back.rgba)) << error;
            }
}

TEST(TargaCodec, DamagedFilesFailOrDecodeInBounds) {
    std::string error;
    const auto samples = pattern(17, 13, 3, 2);
    std::vector<uint8_t> flat(17 * 13 * 3, 0x55);
    const auto rle = encode("targa", PixelLayout::Bgr24, 17, 13, flat, &error);
    const auto raw = encode("targa", PixelLayout::Bgr24, 17, 13, samples, &error);
    ASSERT_FALSE(rle.empty() || raw.empty()) << error;
    // The cases that cut or patch rle expect run-length packets after the header, so the encoder's
    // choice is confirmed first.
    ASSERT_EQ(rle[2], 10);
    // A colour-mapped header with n entries of entry_bits from first.
    auto mapped = [](int first, int n, int bits, int type, int bpp) {
        // A header for 4 x 2 pixels, top row first, with a map starting at entry first.
        std::vector<uint8_t> f = {0, 1, uint8_t(type), uint8_t(first), 0, uint8_t(n), 0, uint8_t(bits), 0, 0, 0, 0,
                                  4, 0, 2, 0, uint8_t(bpp), 0x20};
        // Entries of 15, 16 and 24 bits take 2, 2 and 3 bytes by this formula. The pixel bytes
        // added next are all 1.
        f.resize(f.size() + size_t(n) * ((bits + 1) / 8), 0x33);
        f.resize(f.size() + 4 * 2 * (bpp / 8), 0x01);
        return f;
    };
    // decodes tells whether a picture is expected. A map from 250 with 7 entries would end at 257,
    // past the 256 a palette holds, while one from 249 just fits. A cut in the header or map is
    // refused, but a cut in the pixel data still gives a picture: rle keeps 3 bytes after its
    // header. Patched sizes are low byte first, so 0x60 0xEA is 60000, 0xB8 0x0B is 3000 and 0x20
    // 0x4E is 20000.
    struct Damage {
        const char *name;
        std::vector<uint8_t> file;
        bool decodes;
    } damages[] = {
        {"map from 250 of 7", mapped(250, 7, 24, 1, 8), false},
        {"map from 249 of 7", mapped(249, 7, 24, 1, 8), true},
        {"true colour with a map", mapped(0, 20, 24, 2, 24), true},
        {"map of 12-bit entries", mapped(0, 4, 12, 1, 8), false},
        {"12 bits per pixel", mapped(0, 0, 0, 2, 12), false},
        {"type 32", mapped(0, 0, 0, 32, 24), false},
        {"header cut", std::vector<uint8_t>(rle.begin(), rle.begin() + 17), false},
        {"map cut", [&] { auto f = mapped(0, 200, 24, 1, 8); f.resize(100); return f; }(), false},
        {"run-length data cut", std::vector<uint8_t>(rle.begin(), rle.begin() + 21), true},
        {"raw data cut", std::vector<uint8_t>(raw.begin(), raw.begin() + 18 + 17 * 3 * 5 + 2), true},
        {"no image data", mapped(0, 0, 0, 0, 24), true},
        {"height 60000", [&] { auto f = rle; f[14] = 0x60, f[15] = 0xEA; return f; }(), false},
        {"height 3000", [&] { auto f = rle; f[14] = 0xB8, f[15] = 0x0B; return f; }(), true},
        {"no image data, 20000x20000", [&] { auto f = mapped(0, 0, 0, 0, 24); f[12] = 0x20, f[13] = 0x4E, f[14] = 0x20, f[15] = 0x4E; return f; }(), false},
        {"width 0", [&] { auto f = rle; f[12] = 0, f[13] = 0; return f; }(), false},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        const Decoded got = decode(CodecIdentifier::Targa, d.file);
        EXPECT_EQ(got.got, d.decodes) << "result " << got.result;
        // A refusal has to be an error result, not just a call that hands out no picture.
        if (!d.decodes) {
            EXPECT_LT(got.result, 0);
        }
    }
    // A run passing the last pixel is cut there and the picture handed out,
    // and a packet ending on the last pixel is whole.
    std::vector<uint8_t> over = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0x20, 0x84, 7, 0x81, 9};
    // The picture has 3 x 2 = 6 pixels. 0x84 repeats 7 five times and 0x81 asks for two 9s, of
    // which one still fits.
    const Decoded a = decode(CodecIdentifier::Targa, over);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.plane0, (std::vector<uint8_t>{7, 7, 7, 7, 7, 9}));
    std::vector<uint8_t> exact = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0, 0x01, 1, 2, 0x83, 5};
    // 0x01 brings the two literals 1 and 2, and 0x83 repeats 5 four times, which makes exactly 6
    // pixels. The run crosses from the first stored row, 1 2 5, into the second, 5 5 5.
    const Decoded b = decode(CodecIdentifier::Targa, exact);
    ASSERT_TRUE(b.got);
    EXPECT_EQ(b.plane0, (std::vector<uint8_t>{5, 5, 5, 1, 2, 5}));  // bottom row first in the file
}

}  // namespace
