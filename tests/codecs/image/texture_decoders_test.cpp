// PTX pictures, QuickDraw palette pictures and TXD textures built here from
// their published layouts decode to the pixels they hold: QuickDraw pictures
// and the S3TC blocks of TXD textures (also wrapped as DDS files) as
// ImageMagick reads them, and S3TC against the block formulas.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "codecs/image/run_length.h"
#include "raster_helpers.h"
#include "support/test_files.h"

namespace {

using namespace still_test;
using test_support::temp_path;
using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first: le(b, 0x31545844, 4) pushes 44 58 54 31,
// the letters DXT1. n may be at most 4, since v has 32 bits.
void le(Bytes &b, uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}
// Same as le but most significant byte first, the order QuickDraw data uses: be(b, 0x0098, 2)
// pushes 00 98.
void be(Bytes &b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
// Tests that need ImageMagick as a second opinion ask this first, so a machine without it still
// runs the checks against the generated data.
bool have_magick() { return access("/usr/bin/convert", X_OK) == 0; }

// ------------------------------------------------------------------ PTX

Bytes ptx_file(int header, int width, int height, int bits, const std::vector<uint16_t> &words) {
    // The first word gives the offset of the pixels; width, height and bits follow at 8, 10 and
    // 12. header must be at least 14, because the last resize would otherwise cut those fields
    // off.
    Bytes f;
    le(f, uint32_t(header), 2);
    f.resize(8, 0);
    le(f, uint32_t(width), 2);
    le(f, uint32_t(height), 2);
    le(f, uint32_t(bits), 2);
    // Pads up to the pixel offset, so the words land exactly where the first field says they do.
    f.resize(size_t(header), 0);
    for (uint16_t w : words) le(f, w, 2);
    return f;
}

// Builds pictures whose pixel offset varies (44 or 40) and checks that the plane holds the words
// found there. The refused cases change one thing each: the bit depth, a missing last byte, a zero
// width or an offset outside the file.
TEST(PtxDecoder, PixelsComeFromTheHeaderOffset) {
    struct Case {
        int header, width, height, bits, cut;
        bool decodes;
    } cases[] = {{44, 17, 13, 16, 0, true}, {40, 33, 7, 16, 0, true}, {44, 1, 1, 17, 0, true},
                 {44, 17, 13, 24, 0, false}, {44, 17, 13, 8, 0, false}, {44, 17, 13, 16, 1, false},
                 {44, 0, 13, 16, 0, false}, {10, 3, 3, 16, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.header) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " bits " + std::to_string(c.bits));
        // Seeding from the width gives the same pixels on each run, so a failure can be repeated.
        std::mt19937 rng{uint32_t(c.width)};
        std::vector<uint16_t> words(size_t(c.width) * c.height);
        // Five bits per channel use 15 bits, so the top bit is kept clear.
        for (auto &w : words) w = uint16_t(rng() & 0x7FFF);
        // A case with a header under 14 still needs room for the fields, so it is built with 14
        // and its offset is patched on the next line.
        Bytes f = ptx_file(c.header < 14 ? 14 : c.header, c.width, c.height, c.bits, words);
        // For header 10 the offset byte becomes 210, while the file has 14 + 3 * 3 * 2 = 32 bytes.
        if (c.header < 14) f[0] = uint8_t(c.header + 200);  // offset past the pixels
        f.resize(f.size() - size_t(c.cut));
        const Decoded d = decode(CodecIdentifier::Ptx, f);
        ASSERT_EQ(d.got, c.decodes) << d.result;
        if (!c.decodes) continue;
        // The decoder reports the whole packet as consumed, header included.
        EXPECT_EQ(d.result, int(f.size()));
        EXPECT_EQ(d.layout, PixelLayout::Rgb555);
        // The expected plane is the words in little-endian order with no padding between rows.
        Bytes want;
        for (uint16_t w : words) le(want, w, 2);
        EXPECT_EQ(d.plane0, want);
    }
}

// ------------------------------------------------------------ QuickDraw

struct Pict {
    Bytes packet;          // without the file's 512-byte header
    Bytes indices;         // width x height
    // Entries from the picture's colour count upward stay 0.
    uint32_t palette[256];  // 0xAARRGGBB
};

// A version 2 picture of one PackBitsRect opcode with an 8-bit pixel map
// and colours entries, in the layout of Apple's Inside Macintosh: Imaging
// with QuickDraw (appendix A). Row byte counts take one byte up to 250 row
// bytes; rows under 8 bytes are not packed.
Pict make_pict(int width, int height, int colours, int seed) {
    // Value-initialised, so palette slots that get no colour are 0 and not leftover memory.
    Pict p{};
    std::mt19937 rng{uint32_t(seed)};
    // Rows are rounded up to an even number of bytes: width 17 gives 18, width 300 stays 300.
    const int row_bytes = (width + 1) & ~1;
    Bytes &b = p.packet;
    be(b, 0, 2);
    // Rectangles are written top, left, bottom, right; the 4-byte zero covers top and left
    // together.
    be(b, 0, 4), be(b, uint32_t(height), 2), be(b, uint32_t(width), 2);  // frame
    be(b, 0x0011, 2), be(b, 0x02FF, 2);
    be(b, 0x0C00, 2), be(b, 0xFFFE, 2), be(b, 0, 2), be(b, 0x00480000, 4), be(b, 0x00480000, 4);
    be(b, 0, 4), be(b, uint32_t(height), 2), be(b, uint32_t(width), 2), be(b, 0, 4);
    // The 10 counts its own two bytes plus the 8 of the rectangle behind it.
    be(b, 0x0001, 2), be(b, 10, 2), be(b, 0, 4), be(b, uint32_t(height), 2), be(b, uint32_t(width), 2);
    // The damage test patches bytes at fixed offsets, so the sizes here and at 108 are checked to
    // catch a field of the wrong width early.
    EXPECT_EQ(b.size(), 52u);
    be(b, 0x0098, 2);
    // The set top bit marks a pixel map; the remaining bits carry the row byte count.
    be(b, 0x8000u | uint32_t(row_bytes), 2);
    be(b, 0, 4), be(b, uint32_t(height), 2), be(b, uint32_t(width), 2);
    be(b, 0, 2), be(b, 0, 2), be(b, 0, 4), be(b, 0x00480000, 4), be(b, 0x00480000, 4);
    be(b, 0, 2), be(b, 8, 2), be(b, 1, 2), be(b, 8, 2), be(b, 0, 4), be(b, 0, 4), be(b, 0, 4);
    // The table stores its entry count less one. This word sits at offsets 106 and 107, which the
    // damage test overwrites.
    be(b, 0, 4), be(b, 0, 2), be(b, uint32_t(colours - 1), 2);
    EXPECT_EQ(b.size(), 108u);
    for (int i = 0; i < colours; i++) {
        // Each colour is drawn in its own declarator, so the order r, g, blue is fixed and a seed
        // gives the same palette everywhere.
        const uint8_t r = uint8_t(rng()), g = uint8_t(rng()), bl = uint8_t(rng());
        // Components are 16 bits wide. Multiplying by 257 repeats the byte in both halves (0xAB
        // becomes 0xABAB), so taking the high byte gives the original back.
        be(b, uint32_t(i), 2), be(b, r * 257u, 2), be(b, g * 257u, 2), be(b, bl * 257u, 2);
        p.palette[i] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | bl;
    }
    // Source and destination rectangles are equal, so the picture is not scaled. With the mode
    // word they take 18 bytes, which puts the first row at 108 + 8 * colours + 18.
    be(b, 0, 4), be(b, uint32_t(height), 2), be(b, uint32_t(width), 2);
    be(b, 0, 4), be(b, uint32_t(height), 2), be(b, uint32_t(width), 2);
    be(b, 0, 2);  // source copy
    for (int y = 0; y < height; y++) {
        // With an odd width the last byte is padding; it goes into the packed row but not into
        // p.indices.
        Bytes row(size_t(row_bytes), 0);
        for (int x = 0; x < width; x++) {
            // Runs and noise, so both kinds of PackBits runs occur.
            const int v = (x / 6 + y) % 2 ? int(rng() % colours) : (y * 3) % colours;
            row[size_t(x)] = uint8_t(v);
            p.indices.push_back(uint8_t(v));
        }
        // Widths 5 and 1 come here with 6 and 2 row bytes: the raw row is stored with no count
        // before it.
        if (row_bytes < 8) {
            b.insert(b.end(), row.begin(), row.end());
            continue;
        }
        // PackBits grows noise by about one byte in 128, so twice the row is ample.
        Bytes coded(size_t(row_bytes) * 2 + 4);
        const int n = rle_encode_row(RleScheme::PackBits, coded.data(), int(coded.size()), row.data(), 1, row_bytes);
        EXPECT_GT(n, 0);
        // The count before a packed row takes two bytes once row bytes pass 250, as with width
        // 300, and one byte otherwise.
        if (row_bytes > 250) be(b, uint32_t(n), 2);
        else b.push_back(uint8_t(n));
        b.insert(b.end(), coded.begin(), coded.begin() + n);
    }
    // Opcodes start on even offsets, so an odd total of packed bytes gets a filler before the
    // closing opcode.
    if (b.size() & 1) b.push_back(0);
    be(b, 0x00FF, 2);
    return p;
}

// Looks each index up in the palette and spreads the 0xAARRGGBB word into R, G, B with alpha fixed
// at 255, the form in which decoded and ImageMagick pictures are compared.
Rgba pict_rgba(const Pict &p, int width, int height) {
    Rgba r{width, height, {}};
    for (uint8_t i : p.indices) {
        const uint32_t w = p.palette[i];
        r.px.insert(r.px.end(), {uint16_t((w >> 16) & 255), uint16_t((w >> 8) & 255), uint16_t(w & 255), 255});
    }
    return r;
}

// Checks the decoder twice: against the indices and palette that make_pict generated, then against
// ImageMagick where it is installed. The widths cover one-byte counts, two-byte counts and
// unpacked rows.
TEST(QdrawDecoder, PalettePicturesDecodeAsImageMagickReadsThem) {
    struct Case {
        int width, height, colours;
    } cases[] = {{17, 13, 200}, {300, 3, 256}, {5, 4, 3}, {1, 1, 1}, {33, 7, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Pict p = make_pict(c.width, c.height, c.colours, c.width + c.colours);
        // The decoder gets the packet without the 512-byte file header, and the size separately,
        // as a container would supply it.
        const Decoded d = decode(CodecIdentifier::QuickDraw, p.packet, c.width, c.height);
        ASSERT_TRUE(d.got) << d.result;
        EXPECT_EQ(d.layout, PixelLayout::Palette8);
        EXPECT_EQ(d.plane0, p.indices);
        EXPECT_TRUE(d.rgba == pict_rgba(p, c.width, c.height)) << first_difference(d.rgba, pict_rgba(p, c.width, c.height));
        if (!have_magick()) continue;
        // ImageMagick reads a file, so the 512 header bytes the packet lacks are put back as
        // zeros.
        Bytes file(512, 0);
        file.insert(file.end(), p.packet.begin(), p.packet.end());
        const std::string path = temp_path("p.pict");
        ASSERT_TRUE(test_support::write_file(path, file));
        std::string error;
        const Rgba tools = magick_rgba(path, 8, &error);
        ASSERT_FALSE(tools.px.empty()) << error;
        EXPECT_TRUE(d.rgba == tools) << first_difference(d.rgba, tools);
    }
}

// Damage to the header or colour table refuses the picture, while damage to the rows still gives
// one. The offsets rely on 40 colours: the table runs from 108 to 428 and the rows start at 446.
TEST(QdrawDecoder, DamagedPicturesStayInBounds) {
    const Pict p = make_pict(17, 13, 40, 1);
    struct Damage {
        const char *name;
        Bytes packet;
        bool decodes;
    } damages[] = {
        {"257 colours", [&] { Bytes b = p.packet; b[106] = 1, b[107] = 0; return b; }(), false},
        {"colour table cut", Bytes(p.packet.begin(), p.packet.begin() + 200), false},
        {"rows cut", Bytes(p.packet.begin(), p.packet.end() - 40), true},
        {"header cut", Bytes(p.packet.begin(), p.packet.begin() + 100), false},
        {"colour index 300", [&] { Bytes b = p.packet; b[108] = 1, b[109] = 44; return b; }(), true},
        {"row counts of 255", [&] {
             // Keeps everything up to the first row, then gives 13 row counts of 255 with no row
             // data behind them, so each count asks for more than the packet has left.
             Bytes b(p.packet.begin(), p.packet.begin() + 108 + 40 * 8 + 18);
             for (int i = 0; i < 13; i++) b.push_back(255);
             return b;
         }(), true},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        const Decoded got = decode(CodecIdentifier::QuickDraw, d.packet, 17, 13);
        EXPECT_EQ(got.got, d.decodes) << got.result;
    }
    // A row with byte count 0 is left as it was: the rows after it still decode.
    Bytes zero = p.packet;
    // The table's 40 entries of 8 bytes end at 428 and 18 bytes of rectangles and mode follow,
    // which gives 446.
    const size_t first_row = 108 + 40 * 8 + 18;
    // Row bytes are 18, below the 250 limit, so the count is this single byte.
    const int n = zero[first_row];
    // Removes the n packed bytes but keeps the count byte, which then becomes 0; the second row's
    // count follows it directly.
    zero.erase(zero.begin() + long(first_row) + 1, zero.begin() + long(first_row) + 1 + n);
    zero[first_row] = 0;
    const Decoded d = decode(CodecIdentifier::QuickDraw, zero, 17, 13);
    ASSERT_TRUE(d.got);
    // Skips the first 17 pixels, the row without data, and compares the other 12 rows.
    EXPECT_TRUE(Bytes(d.plane0.begin() + 17, d.plane0.end()) == Bytes(p.indices.begin() + 17, p.indices.end()));
    // No size from the container: the decoder does not open; a size far
    // beyond what the packet can fill is refused before a picture is taken.
    EXPECT_FALSE(decode(CodecIdentifier::QuickDraw, p.packet).got);
    // 400 million pixels are out of proportion to a packet of this size.
    EXPECT_FALSE(decode(CodecIdentifier::QuickDraw, p.packet, 20000, 20000).got);
    // A size with a hundred times the pixels of the 17x13 frame still passes, so the refusal above
    // must not become too strict.
    EXPECT_TRUE(decode(CodecIdentifier::QuickDraw, p.packet, 170, 130).got);
}

// ------------------------------------------------------------- S3TC, TXD

constexpr uint32_t kDxt1 = 0x31545844, kDxt3 = 0x33545844;

// Blocks with both DXT1 modes (first endpoint larger or not), all indices.
Bytes s3tc_blocks(int width, int height, bool dxt3, int seed) {
    // Fills whole 4x4 blocks with seeded random endpoints and indices. The same bytes go into both
    // a DDS file and a TXD texture, so the two readers see identical input.
    std::mt19937 rng{uint32_t(seed)};
    Bytes b;
    // Partly covered blocks count in full: 17x13 needs 5 * 4 = 20 blocks, and 1x1 needs one.
    const int blocks = ((width + 3) / 4) * ((height + 3) / 4);
    for (int i = 0; i < blocks; i++) {
        // A DXT3 block has 8 bytes of alpha ahead of its colour half, 16 bytes in total against 8
        // for DXT1.
        if (dxt3) le(b, rng(), 4), le(b, rng(), 4);
        uint16_t c0 = uint16_t(rng()), c1 = uint16_t(rng());
        if (i % 3 == 1) std::swap(c0, c1);
        // Equal endpoints are unlikely by chance, so blocks 5, 12, 19 and so on force them; they
        // belong to the mode with a transparent fourth entry.
        if (i % 7 == 5) c1 = c0;
        le(b, c0, 2), le(b, c1, 2), le(b, rng(), 4);
    }
    return b;
}

// Wraps blocks in the smallest DDS header that names their format by its four-letter code: 4 magic
// bytes and a 124-byte header, 128 together.
Bytes dds_file(int width, int height, uint32_t fourcc, const Bytes &blocks) {
    Bytes f = {'D', 'D', 'S', ' '};
    le(f, 124, 4), le(f, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, 4), le(f, uint32_t(height), 4), le(f, uint32_t(width), 4);
    le(f, uint32_t(blocks.size()), 4), le(f, 0, 4), le(f, 1, 4);
    for (int i = 0; i < 11; i++) le(f, 0, 4);
    // The pixel format part counts itself: eight 4-byte fields make the 32 written first.
    le(f, 32, 4), le(f, 0x4, 4), le(f, fourcc, 4);
    for (int i = 0; i < 5; i++) le(f, 0, 4);
    le(f, 0x1000, 4);
    for (int i = 0; i < 4; i++) le(f, 0, 4);
    EXPECT_EQ(f.size(), 128u);
    f.insert(f.end(), blocks.begin(), blocks.end());
    return f;
}

// A Direct3D texture structure: platform, format at 76, size, depth, levels
// and flag from 80, the palette of 8-bit textures, then each level behind
// its size.
Bytes txd_texture(uint32_t platform, uint32_t format, int width, int height, int depth, int levels, int flag,
                  const Bytes *palette, const std::vector<Bytes> &level_data) {
    // The fixed part is 88 bytes. Pixels therefore start at 92 behind their size field, or at 1116
    // when a 1024-byte palette comes between; the expected results of the texture test are built
    // on these two numbers.
    Bytes f;
    le(f, platform, 4);
    f.resize(76, 0);
    le(f, format, 4), le(f, uint32_t(width), 2), le(f, uint32_t(height), 2);
    // Depth lands at offset 84, which the texture test reads back to recognise 32-bit cases.
    f.push_back(uint8_t(depth)), f.push_back(uint8_t(levels)), f.push_back(0), f.push_back(uint8_t(flag));
    if (palette) f.insert(f.end(), palette->begin(), palette->end());
    for (const Bytes &l : level_data) {
        le(f, uint32_t(l.size()), 4);
        f.insert(f.end(), l.begin(), l.end());
    }
    return f;
}

// Decodes single blocks whose colours were worked out by hand, so it needs no other program. The
// equal pair 0x8410 also shows how 5 and 6 bits widen: 16 becomes 16 * 8 + 4 = 0x84, and 32
// becomes 32 * 4 + 2 = 0x82.
TEST(S3tc, BlockFormulasOnKnownEndpoints) {
    // Red 0xF800 and blue 0x001F: thirds at 170/85 (2*255/3, 255/3 truncated);
    // reversed, the midpoint 127 and transparent black for index 3.
    struct Case {
        uint16_t c0, c1;
        uint32_t colours[4];
    } cases[] = {
        {0xF800, 0x001F, {0xFFFF0000, 0xFF0000FF, 0xFFAA0055, 0xFF5500AA}},
        {0x001F, 0xF800, {0xFF0000FF, 0xFFFF0000, 0xFF7F007F, 0x00000000}},
        {0x07E0, 0x0000, {0xFF00FF00, 0xFF000000, 0xFF00AA00, 0xFF005500}},
        {0x8410, 0x8410, {0xFF848284, 0xFF848284, 0xFF848284, 0x00000000}},
    };
    for (const Case &c : cases) {
        // Indices 0,1,2,3 along the first row, repeated.
        Bytes block;
        // 0xE4 is 11 10 01 00 in binary; read from the low end it gives indices 0, 1, 2, 3, and
        // each of the four bytes is one row.
        le(block, c.c0, 2), le(block, c.c1, 2), le(block, 0xE4E4E4E4, 4);
        const Decoded d = decode(CodecIdentifier::TxdTexture,
                                 txd_texture(9, kDxt1, 4, 4, 16, 1, 0, nullptr, {block}));
        ASSERT_TRUE(d.got);
        for (int i = 0; i < 16; i++) {
            uint32_t word;
            // memcpy takes the pixel as one 0xAARRGGBB word without asking for an aligned address.
            std::memcpy(&word, &d.plane0[size_t(4 * i)], 4);
            EXPECT_EQ(word, c.colours[i % 4]) << std::hex << c.c0 << " " << c.c1 << " pixel " << i;
        }
    }
    // DXT3 keeps the four-colour mode whatever the endpoints and takes alpha
    // from its 4-bit values times 17.
    Bytes block;
    // The low nibble belongs to the first pixel: pixel 0 gets 8 * 17 = 136, pixel 7 gets 255 and
    // pixel 8 gets 0.
    le(block, 0xFEDCBA98, 4), le(block, 0x76543210, 4);
    le(block, 0x001F, 2), le(block, 0xF800, 2), le(block, 0xE4E4E4E4, 4);
    const Decoded d = decode(CodecIdentifier::TxdTexture, txd_texture(8, kDxt3, 4, 4, 16, 1, 0, nullptr, {block}));
    ASSERT_TRUE(d.got);
    // The endpoints are blue then red, an order that gives DXT1 its transparent entry; here
    // indices 2 and 3 must still be the two thirds.
    const uint32_t rgb[4] = {0x0000FF, 0xFF0000, 0x5500AA, 0xAA0055};
    for (int i = 0; i < 16; i++) {
        uint32_t word;
        std::memcpy(&word, &d.plane0[size_t(4 * i)], 4);
        const uint32_t alpha = ((i < 8 ? 0xFEDCBA98u >> (4 * i) : 0x76543210u >> (4 * (i - 8))) & 15) * 17;
        EXPECT_EQ(word, alpha << 24 | rgb[i % 4]) << "pixel " << i;
    }
}

// Compares random blocks over sizes that are not multiples of 4, where blocks at the right and
// bottom edges are cut to the picture.
TEST(S3tc, TexturesDecodeAsImageMagickReadsTheSameBlocks) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick missing";
    const int sizes[][2] = {{4, 4}, {17, 13}, {1, 1}, {33, 7}, {8, 2}};
    for (bool dxt3 : {false, true})
        for (const auto &sz : sizes) {
            const int w = sz[0], h = sz[1];
            SCOPED_TRACE(std::string(dxt3 ? "DXT3 " : "DXT1 ") + std::to_string(w) + "x" + std::to_string(h));
            const Bytes blocks = s3tc_blocks(w, h, dxt3, w * 5 + h);
            const std::string path = temp_path("t.dds");
            ASSERT_TRUE(test_support::write_file(path, dds_file(w, h, dxt3 ? kDxt3 : kDxt1, blocks)));
            std::string error;
            const Rgba tools = magick_rgba(path, 8, &error);
            ASSERT_FALSE(tools.px.empty()) << error;
            const Decoded d =
                decode(CodecIdentifier::TxdTexture,
                       txd_texture(8, dxt3 ? kDxt3 : kDxt1, w, h, 16, 1, 0, nullptr, {blocks}));
            ASSERT_TRUE(d.got) << d.result;
            EXPECT_EQ(d.layout, PixelLayout::Argb32);
            // ImageMagick gives transparent pixels of DXT1 colour 0 black too.
            EXPECT_TRUE(d.rgba == tools) << first_difference(d.rgba, tools);
        }
}

// Checks how many bytes each kind of texture consumes, further levels included, and which
// combinations of platform, format, depth and flag are refused. Block pixels are left to the S3tc
// tests; palette and 32-bit pixels are compared here.
TEST(TxdDecoder, TextureKindsAndTheirRefusals) {
    std::mt19937 rng(7);
    Bytes palette(1024);
    for (auto &v : palette) v = uint8_t(rng());
    const int w = 17, h = 13;
    Bytes indices(size_t(w) * h), words(size_t(w) * h * 4);
    for (auto &v : indices) v = uint8_t(rng());
    for (auto &v : words) v = uint8_t(rng());
    const Bytes dxt1 = s3tc_blocks(w, h, false, 3);
    // A further level costs 12 bytes, its 4-byte size and these 8. When the last one is cut by a
    // byte, the result ends at the data that is there, 11 bytes on.
    const Bytes mip = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *name;
        Bytes texture;
        int result;  // bytes consumed; -1 refused
    } cases[] = {
        {"palette", txd_texture(8, 0, w, h, 8, 1, 0, &palette, {indices}), 1116 + w * h},
        {"palette, 3 levels", txd_texture(9, 0, w, h, 8, 3, 0, &palette, {indices, mip, mip}),
         1116 + w * h + 2 * 12},
        {"A8R8G8B8", txd_texture(8, 21, w, h, 32, 1, 0, nullptr, {words}), 92 + w * h * 4},
        {"X8R8G8B8", txd_texture(9, 22, w, h, 32, 1, 0, nullptr, {words}), 92 + w * h * 4},
        {"DXT1 by flag", txd_texture(9, 0, w, h, 16, 1, 1, nullptr, {dxt1}), 92 + int(dxt1.size())},
        {"DXT1, 2 levels", txd_texture(9, kDxt1, w, h, 16, 2, 0, nullptr, {dxt1, mip}), 92 + int(dxt1.size()) + 12},
        {"DXT1, a level past the end",
         [&] { Bytes t = txd_texture(9, kDxt1, w, h, 16, 2, 0, nullptr, {dxt1, mip}); t.resize(t.size() - 1); return t; }(),
         92 + int(dxt1.size()) + 11},
        {"format 0 without flag", txd_texture(9, 0, w, h, 16, 1, 0, nullptr, {dxt1}), -1},
        {"16-bit format 21", txd_texture(9, 21, w, h, 16, 1, 0, nullptr, {dxt1}), -1},
        {"32-bit DXT1", txd_texture(9, kDxt1, w, h, 32, 1, 0, nullptr, {words}), -1},
        {"platform 5", txd_texture(5, 21, w, h, 32, 1, 0, nullptr, {words}), -1},
        {"24 bits", txd_texture(9, 21, w, h, 24, 1, 0, nullptr, {words}), -1},
        {"DXT1 cut", [&] { Bytes t = txd_texture(9, kDxt1, w, h, 16, 1, 0, nullptr, {dxt1}); t.resize(t.size() - 1); return t; }(), -1},
        {"palette cut", [&] { Bytes t = txd_texture(8, 0, w, h, 8, 1, 0, &palette, {indices}); t.resize(600); return t; }(), -1},
        {"header cut", Bytes(80, 8), -1},
        {"width 0", txd_texture(9, 21, 0, h, 32, 1, 0, nullptr, {words}), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(CodecIdentifier::TxdTexture, c.texture);
        // Any negative result counts as a refusal; the exact error code is not checked.
        EXPECT_EQ(d.result < 0 ? -1 : d.result, c.result);
        if (c.result < 0 || !d.got) continue;
        if (d.layout == PixelLayout::Palette8) {
            EXPECT_EQ(d.plane0, indices);
            for (size_t i = 0; i < indices.size(); i++) {
                // Palette entries lie in R, G, B, A order and their alpha is kept as it is.
                const uint8_t *e = &palette[size_t(indices[i]) * 4];
                ASSERT_EQ(d.rgba.px[4 * i], e[0]);
                ASSERT_EQ(d.rgba.px[4 * i + 1], e[1]);
                ASSERT_EQ(d.rgba.px[4 * i + 2], e[2]);
                ASSERT_EQ(d.rgba.px[4 * i + 3], e[3]);
            }
        } else if (c.texture[84] == 32) {
            EXPECT_EQ(d.plane0, words);  // B, G, R and the fourth byte, whatever it holds
        }
    }
}

}  // namespace
