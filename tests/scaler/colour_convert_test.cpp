// Colour and layout conversions at equal sizes: BT.601 values worked out from
// the matrix definition, range maps, packed words built by hand, and round
// trips between layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "scaler_test_helpers.h"

namespace {

using scaler_test::TestPicture;

struct Rgb {
    int r, g, b;
};
// Member order follows plane order, which lets the tests copy the fields into an array indexed by
// plane.
struct Yuv {
    int y, u, v;
};

// Fills the picture with one colour, so that averaging or filtering of neighbouring pixels cannot
// change the expected result. Components must lie in 0 to 255, since the cast would wrap them.
TestPicture rgb24_constant(int w, int h, Rgb c) {
    TestPicture p(PixelLayout::Rgb24, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            p.row(0, y)[3 * x] = uint8_t(c.r);
            p.row(0, y)[3 * x + 1] = uint8_t(c.g);
            p.row(0, y)[3 * x + 2] = uint8_t(c.b);
        }
    return p;
}

// Works for layouts with three planes of one byte per sample. Each plane's own row count and row
// length are used, so subsampled chroma planes are filled to their real size.
TestPicture planar_constant(int32_t layout, int w, int h, Yuv c) {
    TestPicture p(layout, w, h);
    const int values[3] = {c.y, c.u, c.v};
    for (int k = 0; k < 3; k++)
        for (int y = 0; y < p.rows[k]; y++) std::memset(p.row(k, y), values[k], size_t(p.row_bytes[k]));
    return p;
}

// Y, U, V = 16 + 219/255 Y', 128 + 224/255 Pb, 128 + 224/255 Pr (studio) or
// Y', 128 + Pb, 128 + Pr (full), Y' = 0.299 R + 0.587 G + 0.114 B, rounded.
struct KnownColour {
    const char *name;
    Rgb rgb;
    // For red, Y' is 0.299 * 255 = 76.2, which gives 76 in full range and 16 + 76.2 * 219 / 255 =
    // 81 in studio range. Its Pr is 127.5, giving 240 in studio range, while full range reaches
    // 255.5 and is held at 255.
    Yuv studio, full;
} const known_colours[] = {
    {"black", {0, 0, 0}, {16, 128, 128}, {0, 128, 128}},
    {"white", {255, 255, 255}, {235, 128, 128}, {255, 128, 128}},
    {"red", {255, 0, 0}, {81, 90, 240}, {76, 85, 255}},
    {"green", {0, 255, 0}, {145, 54, 34}, {150, 44, 21}},
    {"blue", {0, 0, 255}, {41, 240, 110}, {29, 255, 107}},
    {"grey", {128, 128, 128}, {126, 128, 128}, {128, 128, 128}},
    {"brown", {200, 100, 50}, {123, 91, 175}, {124, 86, 182}},
};

TEST(ColourConvert, RgbToYuvGivesTheBt601Values) {
    for (const KnownColour &k : known_colours) {
        // The 4:2:0 layouts can share the 4:4:4 expectations because averaging equal chroma
        // samples gives the same sample.
        for (int32_t layout :
             {PixelLayout::Planar444, PixelLayout::Planar420, PixelLayout::FullRange444, PixelLayout::FullRange420}) {
            const bool full = layout == PixelLayout::FullRange444 || layout == PixelLayout::FullRange420;
            const Yuv want = full ? k.full : k.studio;
            TestPicture src = rgb24_constant(6, 4, k.rgb), dst(layout, 6, 4);
            // The bicubic flag must make no difference here: the sizes are equal and the picture
            // is constant, so exact equality is required below.
            ASSERT_TRUE(scaler_test::convert(src, dst, ScalerFlag::Bicubic));
            const int values[3] = {want.y, want.u, want.v};
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < dst.rows[p]; y++)
                    for (int x = 0; x < dst.row_bytes[p]; x++)
                        ASSERT_EQ(dst.row(p, y)[x], values[p]) << k.name << " layout " << layout << " plane " << p;
        }
    }
}

// Starts from the rounded table values, so the original colour can only be recovered to within one
// step. Studio brown {123, 91, 175} shows why: the inverse matrix gives about 100.9 for green,
// which rounds to 101 where the table has 100.
TEST(ColourConvert, YuvToRgbGivesBackTheColour) {
    for (const KnownColour &k : known_colours) {
        for (int32_t layout : {PixelLayout::Planar444, PixelLayout::Planar420, PixelLayout::FullRange422}) {
            const bool full = layout == PixelLayout::FullRange422;
            TestPicture src = planar_constant(layout, 6, 4, full ? k.full : k.studio), dst(PixelLayout::Rgb24, 6, 4);
            ASSERT_TRUE(scaler_test::convert(src, dst, ScalerFlag::Bicubic));
            const int want[3] = {k.rgb.r, k.rgb.g, k.rgb.b};
            // One counter walks all 24 pixels: x / 6 is the row and x % 6 the column.
            for (int x = 0; x < 6 * 4; x++) {
                const uint8_t *px = dst.row(0, x / 6) + 3 * (x % 6);
                for (int c = 0; c < 3; c++)
                    ASSERT_LE(std::abs(px[c] - want[c]), 1) << k.name << " layout " << layout << " component " << c;
            }
        }
    }
    // Studio black and white are exact.
    TestPicture black = planar_constant(PixelLayout::Planar444, 2, 2, {16, 128, 128}), out(PixelLayout::Rgb24, 2, 2);
    ASSERT_TRUE(scaler_test::convert(black, out, 0));
    // The OR of the three bytes is 0 only if each of them is 0.
    EXPECT_EQ(out.row(0, 0)[0] | out.row(0, 0)[1] | out.row(0, 0)[2], 0);
    TestPicture white = planar_constant(PixelLayout::Planar444, 2, 2, {235, 128, 128});
    ASSERT_TRUE(scaler_test::convert(white, out, 0));
    // The AND is 255 only if all three bytes are 255. Bytes 3 to 5 of row 1 are the last pixel of
    // the 2x2 picture, so the check does not rest on the first pixel alone.
    EXPECT_EQ(out.row(0, 1)[3] & out.row(0, 1)[4] & out.row(0, 1)[5], 255);
}

// Steep steps that wrap at 256: in plane 0, x = 6 gives 222 and x = 7 gives 259, stored as 3.
// Neighbouring values therefore differ strongly, and a result taken from the wrong position stands
// out.
uint8_t gradient(int plane, int x, int y) {
    (void)plane;
    return uint8_t((x * 37 + y * 11 + plane * 80) & 255);
}

TEST(ColourConvert, Yuv444ThroughRgb24RoundTrips) {
    // In-gamut YUV: made from an RGB gradient.
    TestPicture rgb(PixelLayout::Rgb24, 64, 32), yuv(PixelLayout::Planar444, 64, 32),
        back_rgb(PixelLayout::Rgb24, 64, 32), back(PixelLayout::Planar444, 64, 32);
    // A YUV triple outside the RGB cube would be clipped on the way to rgb24 and could not come
    // back, which is why the YUV picture is derived instead of being filled directly.
    rgb.fill(gradient);
    ASSERT_TRUE(scaler_test::convert(rgb, yuv, 0));
    ASSERT_TRUE(scaler_test::convert(yuv, back_rgb, 0));
    ASSERT_TRUE(scaler_test::convert(back_rgb, back, 0));
    // Two round trips are read from the one chain: yuv against back covers YUV to RGB to YUV, and
    // rgb against back_rgb covers RGB to YUV to RGB.
    int worst = 0;
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 64; x++) worst = std::max(worst, std::abs(yuv.row(p, y)[x] - back.row(p, y)[x]));
    EXPECT_LE(worst, 1);
    worst = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64 * 3; x++) worst = std::max(worst, std::abs(rgb.row(0, y)[x] - back_rgb.row(0, y)[x]));
    // The bound is wider than for YUV because one studio chroma step moves blue by 1.772 * 255 /
    // 224, about 2. Half a step lost in U and half a step lost in Y add up to about 1.6, which can
    // round to 2.
    EXPECT_LE(worst, 2);
}

TEST(ColourConvert, StudioAndFullRangeMaps) {
    struct Case {
        int32_t from, to;
        // Luma scales by 255 / 219 from 16 and chroma by 255 / 224 around 128, with the inverse
        // for the other direction. In the first case U = 17 becomes 128 - 111 * 255 / 224 = 1.6,
        // stored as 2, and V = 240 becomes 255.5, held at 255. The gray8 cases show that grey is
        // full range: studio 235 turns into 255, while full-range 77 stays 77.
        Yuv in, out;
    } cases[] = {
        {PixelLayout::Planar444, PixelLayout::FullRange444, {16, 17, 240}, {0, 2, 255}},
        {PixelLayout::Planar444, PixelLayout::FullRange444, {235, 128, 128}, {255, 128, 128}},
        {PixelLayout::Planar444, PixelLayout::FullRange444, {126, 100, 200}, {128, 96, 210}},
        {PixelLayout::FullRange444, PixelLayout::Planar444, {0, 0, 255}, {16, 16, 240}},
        {PixelLayout::FullRange444, PixelLayout::Planar444, {255, 128, 128}, {235, 128, 128}},
        {PixelLayout::Planar420, PixelLayout::Gray8, {16, 0, 0}, {0, 0, 0}},
        {PixelLayout::Planar420, PixelLayout::Gray8, {235, 0, 0}, {255, 0, 0}},
        {PixelLayout::FullRange420, PixelLayout::Gray8, {77, 0, 0}, {77, 0, 0}},
    };
    for (const Case &c : cases) {
        TestPicture src = planar_constant(c.from, 4, 4, c.in), dst(c.to, 4, 4);
        ASSERT_TRUE(scaler_test::convert(src, dst, 0));
        const int want[3] = {c.out.y, c.out.u, c.out.v};
        // Looping over the destination's planes keeps the placeholder chroma of the grey cases out
        // of the comparison.
        for (int p = 0; p < image_plane_count(c.to); p++)
            EXPECT_EQ(dst.row(p, 1)[1], want[p]) << c.from << " -> " << c.to << " plane " << p;
    }
    // Every studio luma level survives a trip through full range.
    TestPicture ramp(PixelLayout::Planar444, 220, 1), full(PixelLayout::FullRange444, 220, 1),
        back(PixelLayout::Planar444, 220, 1);
    // Luma runs through the 220 studio levels 16 to 235. Chroma is spread over 16 to 238: the last
    // column has 16 + 219 * 224 / 220 = 238 in integer arithmetic.
    for (int x = 0; x < 220; x++)
        ramp.row(0, 0)[x] = uint8_t(16 + x), ramp.row(1, 0)[x] = ramp.row(2, 0)[x] = uint8_t(16 + x * 224 / 220);
    ASSERT_TRUE(scaler_test::convert(ramp, full, 0));
    ASSERT_TRUE(scaler_test::convert(full, back, 0));
    // Luma must return exactly: going to full range stretches the scale, so neighbouring levels
    // stay apart and rounding on the way back finds the original. Chroma is allowed one step.
    EXPECT_TRUE(std::memcmp(ramp.row(0, 0), back.row(0, 0), 220) == 0);
    for (int x = 0; x < 220; x++) EXPECT_LE(std::abs(ramp.row(1, 0)[x] - back.row(1, 0)[x]), 1);
}

TEST(ColourConvert, GreyLayouts) {
    TestPicture grey(PixelLayout::Gray8, 256, 1), rgb(PixelLayout::Rgb24, 256, 1), yuv(PixelLayout::Planar420, 256, 1),
        g16(PixelLayout::Gray16Native, 256, 1), g16be(PixelLayout::Gray16Be, 256, 1), back(PixelLayout::Gray8, 256, 1);
    for (int x = 0; x < 256; x++) grey.row(0, 0)[x] = uint8_t(x);
    ASSERT_TRUE(scaler_test::convert(grey, rgb, 0));
    for (int x = 0; x < 256; x++)
        ASSERT_TRUE(rgb.row(0, 0)[3 * x] == x && rgb.row(0, 0)[3 * x + 1] == x && rgb.row(0, 0)[3 * x + 2] == x) << x;
    ASSERT_TRUE(scaler_test::convert(grey, yuv, 0));
    // Grey is full range and planar 4:2:0 is studio range, so 128 maps to 16 + 128 * 219 / 255 =
    // 125.9, stored as 126, and the ends map to 16 and 235.
    EXPECT_EQ(yuv.row(0, 0)[0], 16);
    EXPECT_EQ(yuv.row(0, 0)[128], 126);
    EXPECT_EQ(yuv.row(0, 0)[255], 235);
    // A row of 256 pixels has 128 chroma samples in 4:2:0, all neutral for grey input.
    for (int x = 0; x < 128; x++) ASSERT_TRUE(yuv.row(1, 0)[x] == 128 && yuv.row(2, 0)[x] == 128);
    // gray to gray16 is v * 257; gray16 back to gray is exact; big-endian the same bytes swapped.
    ASSERT_TRUE(scaler_test::convert(grey, g16, 0));
    ASSERT_TRUE(scaler_test::convert(grey, g16be, 0));
    // Multiplying by 257 puts the same byte in both halves, for example 0x12 becomes 0x1212. This
    // loop therefore cannot tell the two byte orders apart; the swap check at the end of the test
    // uses samples whose bytes differ.
    for (int x = 0; x < 256; x++) {
        uint16_t v;
        std::memcpy(&v, g16.row(0, 0) + 2 * x, 2);
        ASSERT_EQ(v, x * 257);
        ASSERT_EQ(g16be.row(0, 0)[2 * x], x);
        ASSERT_EQ(g16be.row(0, 0)[2 * x + 1], x);
    }
    ASSERT_TRUE(scaler_test::convert(g16, back, 0));
    EXPECT_TRUE(std::memcmp(back.row(0, 0), grey.row(0, 0), 256) == 0);
    // gray16 between byte orders at one size is a byte swap, all 16 bits kept.
    TestPicture any16(PixelLayout::Gray16Native, 7, 2), swapped(PixelLayout::Gray16Be, 7, 2);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 14; x++) any16.row(0, y)[x] = uint8_t(x * 19 + y);
    ASSERT_TRUE(scaler_test::convert(any16, swapped, 0));
    // x ^ 1 picks the other byte of the same 16-bit sample, pairing 0 with 1 and 12 with 13. The
    // expectation holds on a little-endian host, where native and big-endian order differ.
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 14; x++) ASSERT_EQ(swapped.row(0, y)[x], any16.row(0, y)[x ^ 1]);
}

struct WordCase {
    int32_t layout;
    int bytes;  // per pixel
    Rgb colour;
    // Expected pixel as a number, with layouts narrower than 32 bits in the low bits. Narrow
    // layouts are given only components of 0 and 255, which survive the loss of bits and can be
    // compared exactly after reading back; small values such as {1, 2, 3} appear only with 8 bits
    // per component.
    uint32_t word;
};

// Words of one pixel of each RGB layout, written out from the layout's
// definition (native order).
const WordCase word_cases[] = {
    {PixelLayout::Argb32, 4, {255, 0, 0}, 0xFFFF0000u},
    {PixelLayout::Argb32, 4, {1, 2, 3}, 0xFF010203u},
    {PixelLayout::Rgba32Bytes, 4, {1, 2, 3}, 0xFF030201u},
    {PixelLayout::Argb32Shifted, 4, {1, 2, 3}, 0x010203FFu},
    {PixelLayout::Rgba32BytesShifted, 4, {1, 2, 3}, 0x030201FFu},
    {PixelLayout::Rgb565, 2, {255, 0, 0}, 0xF800},
    {PixelLayout::Rgb565, 2, {0, 255, 0}, 0x07E0},
    {PixelLayout::Rgb565, 2, {0, 0, 255}, 0x001F},
    {PixelLayout::Rgb555, 2, {255, 0, 0}, 0x7C00},
    {PixelLayout::Rgb555, 2, {0, 255, 0}, 0x03E0},
    {PixelLayout::Bgr565, 2, {255, 0, 0}, 0x001F},
    {PixelLayout::Bgr565, 2, {0, 0, 255}, 0xF800},
    {PixelLayout::Bgr555, 2, {0, 0, 255}, 0x7C00},
    {PixelLayout::Rgb8, 1, {255, 0, 0}, 0xE0},
    {PixelLayout::Rgb8, 1, {0, 255, 0}, 0x1C},
    {PixelLayout::Rgb8, 1, {0, 0, 255}, 0x03},
    {PixelLayout::Bgr8, 1, {255, 0, 0}, 0x07},
    {PixelLayout::Bgr8, 1, {0, 255, 0}, 0x38},
    {PixelLayout::Bgr8, 1, {0, 0, 255}, 0xC0},
    {PixelLayout::Rgb4Bytes, 1, {255, 0, 0}, 0x08},
    {PixelLayout::Rgb4Bytes, 1, {0, 255, 0}, 0x06},
    {PixelLayout::Bgr4Bytes, 1, {255, 0, 0}, 0x01},
    {PixelLayout::Bgr4Bytes, 1, {0, 0, 255}, 0x08},
};

TEST(ColourConvert, PackedRgbWords) {
    for (const WordCase &c : word_cases) {
        TestPicture src = rgb24_constant(3, 2, c.colour), dst(c.layout, 3, 2), back(PixelLayout::Rgb24, 3, 2);
        ASSERT_TRUE(scaler_test::convert(src, dst, 0));
        // Cleared first because the copy below may fill only one or two of the four bytes. On a
        // little-endian host those are the low bytes, as the table expects.
        uint32_t word = 0;
        // Takes the third pixel of the second row, the last one of an odd width, so a loop that
        // handles pixels in pairs or stops early would show.
        std::memcpy(&word, dst.row(0, 1) + 2 * c.bytes, size_t(c.bytes));
        EXPECT_EQ(word, c.word) << "layout " << c.layout;
        // and read back
        ASSERT_TRUE(scaler_test::convert(dst, back, 0));
        // Bytes 6 to 8 are the same third pixel in rgb24.
        EXPECT_EQ(back.row(0, 1)[6], c.colour.r) << "layout " << c.layout;
        EXPECT_EQ(back.row(0, 1)[7], c.colour.g) << "layout " << c.layout;
        EXPECT_EQ(back.row(0, 1)[8], c.colour.b) << "layout " << c.layout;
    }
    // Two pixels per byte, the first in the high nibble: red then blue.
    TestPicture two(PixelLayout::Rgb24, 3, 1);
    // The pixels are red, blue and green, an odd number so that the last byte is only half used.
    const uint8_t px[9] = {255, 0, 0, 0, 0, 255, 0, 255, 0};
    std::memcpy(two.row(0, 0), px, 9);
    TestPicture rgb4(PixelLayout::Rgb4, 3, 1), bgr4(PixelLayout::Bgr4, 3, 1);
    ASSERT_TRUE(scaler_test::convert(two, rgb4, 0));
    ASSERT_TRUE(scaler_test::convert(two, bgr4, 0));
    // In rgb4 red is 8 and blue is 1, packed as 0x81. Green is 6 and sits alone in the high nibble
    // of the next byte, whose unused low nibble must be 0, giving 0x60. In bgr4 red and blue trade
    // values, so the first byte is 0x18.
    EXPECT_EQ(rgb4.row(0, 0)[0], 0x81);
    EXPECT_EQ(rgb4.row(0, 0)[1], 0x60);
    EXPECT_EQ(bgr4.row(0, 0)[0], 0x18);
    EXPECT_EQ(bgr4.row(0, 0)[1], 0x60);
}

// Every value of a narrow RGB or mono layout survives a trip through rgb24.
TEST(ColourConvert, NarrowLayoutsRoundTripEveryValue) {
    struct Case {
        int32_t layout;
        // Sizes are chosen so that the buffer holds each value at least once: 256 * 256 words for
        // 16 bits, 512 pixels at two per byte or 2048 pixels at eight per byte for 256 byte
        // values.
        int w, h;
        // For the 555 layouts 32768 keeps the top bit clear, and for the one-byte 4-bit layouts 16
        // keeps the high nibble clear. Those bits carry no colour, so they could not come back
        // from rgb24.
        int modulus;  // of the running count written into each byte or 16-bit word
    } cases[] = {
        {PixelLayout::Rgb565, 256, 256, 65536},     {PixelLayout::Bgr565, 256, 256, 65536},
        {PixelLayout::Rgb555, 256, 128, 32768},     {PixelLayout::Bgr555, 256, 128, 32768},
        {PixelLayout::Rgb8, 256, 1, 256},           {PixelLayout::Bgr8, 256, 1, 256},
        {PixelLayout::Rgb4Bytes, 16, 1, 16},        {PixelLayout::Bgr4Bytes, 16, 1, 16},
        {PixelLayout::Rgb4, 512, 1, 256},           {PixelLayout::Bgr4, 512, 1, 256},
        {PixelLayout::MonoZeroBlack, 2048, 1, 256}, {PixelLayout::MonoZeroWhite, 2048, 1, 256},
    };
    for (const Case &c : cases) {
        TestPicture src(c.layout, c.w, c.h), mid(PixelLayout::Rgb24, c.w, c.h), back(c.layout, c.w, c.h);
        // A modulus above 256 marks the layouts stored as 16-bit words, which are filled two bytes
        // at a time.
        const bool words = c.modulus > 256;
        // The count runs on across rows instead of restarting, which is how 256 columns reach all
        // 65536 words.
        int count = 0;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < src.row_bytes[0]; x += words ? 2 : 1, count++) {
                const uint16_t v = uint16_t(count % c.modulus);
                if (words)
                    std::memcpy(src.row(0, y) + x, &v, 2);
                else
                    src.row(0, y)[x] = uint8_t(v);
            }
        // Guards the table itself: a size too small for its modulus would otherwise pass with some
        // values never tried.
        ASSERT_GE(count, c.modulus);
        ASSERT_TRUE(scaler_test::convert(src, mid, 0));
        ASSERT_TRUE(scaler_test::convert(mid, back, 0));
        // Comparing the narrow pictures, not the rgb24 one, proves that each value expands to a
        // colour which reduces to that value again.
        EXPECT_TRUE(back.same_pixels(src)) << "layout " << c.layout;
    }
}

TEST(ColourConvert, MonoLayouts) {
    TestPicture grey(PixelLayout::Gray8, 10, 1), monow(PixelLayout::MonoZeroWhite, 10, 1),
        monob(PixelLayout::MonoZeroBlack, 10, 1);
    // 127 and 128 sit on either side of the black and white threshold, and ten pixels leave the
    // second byte partly filled.
    const uint8_t values[10] = {0, 255, 127, 128, 255, 255, 0, 0, 200, 10};
    std::memcpy(grey.row(0, 0), values, 10);
    ASSERT_TRUE(scaler_test::convert(grey, monow, 0));
    ASSERT_TRUE(scaler_test::convert(grey, monob, 0));
    // white: 0 1 0 1 1 1 0 0 | 1 0
    EXPECT_EQ(monob.row(0, 0)[0], 0x5C);
    // Pixels fill a byte from its most significant bit, so the last two, white and black, give
    // binary 10 followed by six zero padding bits.
    EXPECT_EQ(monob.row(0, 0)[1], 0x80);
    EXPECT_EQ(monow.row(0, 0)[0], 0xA3);
    // Only pixel bits are inverted between the two mono layouts. The padding stays 0 in both, so
    // the second byte is 0x40 and not 0x7F.
    EXPECT_EQ(monow.row(0, 0)[1], 0x40);
}

TEST(ColourConvert, PackedAndSemiPlanarYuvBytes) {
    // 4:2:2 planes into the packed layouts: Y 10 20 30, U 40 50, V 60 70.
    TestPicture planar(PixelLayout::Planar422, 3, 1);
    // An odd width of 3 still has two chroma samples per row, the second pair belonging to the
    // last pixel alone.
    const uint8_t y[3] = {10, 20, 30}, u[2] = {40, 50}, v[2] = {60, 70};
    std::memcpy(planar.row(0, 0), y, 3);
    std::memcpy(planar.row(1, 0), u, 2);
    std::memcpy(planar.row(2, 0), v, 2);
    TestPicture yuyv(PixelLayout::PackedYuyv422, 3, 1), uyvy(PixelLayout::PackedUyvy422, 3, 1);
    ASSERT_TRUE(scaler_test::convert(planar, yuyv, 0));
    ASSERT_TRUE(scaler_test::convert(planar, uyvy, 0));
    // Each pair of pixels takes four bytes, but a row of three pixels has only six, so it ends
    // after the second U and the V of 70 has no place.
    const uint8_t want_yuyv[6] = {10, 40, 20, 60, 30, 50}, want_uyvy[6] = {40, 10, 60, 20, 50, 30};
    EXPECT_EQ(std::memcmp(yuyv.row(0, 0), want_yuyv, 6), 0);
    EXPECT_EQ(std::memcmp(uyvy.row(0, 0), want_uyvy, 6), 0);
    // Back: the last V is not stored and repeats the one before.
    TestPicture back(PixelLayout::Planar422, 3, 1);
    ASSERT_TRUE(scaler_test::convert(yuyv, back, 0));
    EXPECT_EQ(std::memcmp(back.row(0, 0), y, 3), 0);
    EXPECT_EQ(std::memcmp(back.row(1, 0), u, 2), 0);
    EXPECT_EQ(back.row(2, 0)[0], 60);
    EXPECT_EQ(back.row(2, 0)[1], 60);

    TestPicture p411(PixelLayout::Planar411, 4, 1), packed411(PixelLayout::PackedUyyvyy411, 4, 1);
    const uint8_t y4[4] = {1, 2, 3, 4};
    std::memcpy(p411.row(0, 0), y4, 4);
    p411.row(1, 0)[0] = 5;
    p411.row(2, 0)[0] = 6;
    ASSERT_TRUE(scaler_test::convert(p411, packed411, 0));
    // Four luma samples share one U and one V, stored in the order U Y Y V Y Y.
    const uint8_t want411[6] = {5, 1, 2, 6, 3, 4};
    EXPECT_EQ(std::memcmp(packed411.row(0, 0), want411, 6), 0);

    TestPicture p420(PixelLayout::Planar420, 4, 2), nv12(PixelLayout::SemiPlanarNv12, 4, 2),
        nv21(PixelLayout::SemiPlanarNv21, 4, 2);
    // Gives each plane its own range: the first chroma row holds 50 and 53 in U, and 100 and 103
    // in V, so a mix-up of planes or positions changes the bytes.
    p420.fill([](int plane, int x, int yy) -> uint8_t { return uint8_t(plane * 50 + x * 3 + yy); });
    ASSERT_TRUE(scaler_test::convert(p420, nv12, 0));
    ASSERT_TRUE(scaler_test::convert(p420, nv21, 0));
    // Both layouts interleave chroma in their second plane; nv12 puts U first and nv21 puts V
    // first.
    const uint8_t want_nv12[4] = {50, 100, 53, 103}, want_nv21[4] = {100, 50, 103, 53};
    EXPECT_EQ(std::memcmp(nv12.row(1, 0), want_nv12, 4), 0);
    EXPECT_EQ(std::memcmp(nv21.row(1, 0), want_nv21, 4), 0);
}

// Ignores the position arguments, which are there to fit the fill callback. Nothing in these tests
// seeds std::rand, so they do not vary the data on purpose.
uint8_t random_byte(int, int, int) { return uint8_t(std::rand()); }

// Layouts of the same subsampling and range exchange samples unchanged.
TEST(ColourConvert, SameSubsamplingLayoutsRoundTripExactly) {
    struct Case {
        // The picture is filled and compared in layout a, so b has to be able to hold all the
        // samples of a. Alpha in the argb32 case is the exception, dealt with below.
        int32_t a, b;
    } cases[] = {
        {PixelLayout::Planar422, PixelLayout::PackedYuyv422},   {PixelLayout::Planar422, PixelLayout::PackedUyvy422},
        {PixelLayout::Planar411, PixelLayout::PackedUyyvyy411}, {PixelLayout::Planar420, PixelLayout::SemiPlanarNv12},
        {PixelLayout::Planar420, PixelLayout::SemiPlanarNv21},  {PixelLayout::Rgb24, PixelLayout::Bgr24},
        {PixelLayout::Rgb24, PixelLayout::Rgba32Bytes},         {PixelLayout::Rgb24, PixelLayout::Argb32Shifted},
        {PixelLayout::Rgb24, PixelLayout::Rgba32BytesShifted},  {PixelLayout::Argb32, PixelLayout::Rgb24},
    };
    for (const Case &c : cases) {
        // Both widths are multiples of 4, so 4:2:2 and 4:1:1 rows end on a complete group and no
        // chroma sample is dropped, unlike the three-pixel row of the previous test.
        for (int w : {16, 12}) {
            TestPicture a(c.a, w, 6), b(c.b, w, 6), back(c.a, w, 6);
            a.fill(random_byte);
            // Converting back from rgb24 yields opaque pixels, so the random alpha has to be 255
            // beforehand for the comparison to hold. Byte 3 is alpha on a little-endian host.
            if (c.a == PixelLayout::Argb32)  // alpha is not kept by rgb24
                for (int y = 0; y < 6; y++)
                    for (int x = 0; x < w; x++) a.row(0, y)[4 * x + 3] = 255;
            ASSERT_TRUE(scaler_test::convert(a, b, ScalerFlag::Bicubic));
            ASSERT_TRUE(scaler_test::convert(b, back, ScalerFlag::Bicubic));
            EXPECT_TRUE(back.same_pixels(a)) << c.a << " <-> " << c.b << " width " << w;
        }
    }
}

TEST(ColourConvert, PaletteAndAlpha) {
    TestPicture pal(PixelLayout::Palette8, 4, 2), rgb(PixelLayout::Rgb24, 4, 2), argb(PixelLayout::Argb32, 4, 2);
    for (int i = 0; i < 256; i++) {
        // Each channel follows a different formula so that swapped channels are noticed. Entry 100
        // has alpha 100, red 155, green 50 and blue 100 ^ 0x55 = 49, which makes the word
        // 0x649B3231.
        const uint32_t word = uint32_t(i) << 24 | uint32_t(255 - i) << 16 | uint32_t(i / 2) << 8 | uint32_t(i ^ 0x55);
        // The second plane of a palette picture holds 256 entries of four bytes, and the pixel
        // bytes in the first plane index into it.
        std::memcpy(pal.planes[1] + 4 * i, &word, 4);
    }
    // Includes both ends of the palette; the first four indices form row 0 and the other four row
    // 1.
    const uint8_t index[8] = {0, 1, 2, 3, 100, 200, 254, 255};
    std::memcpy(pal.row(0, 0), index, 4);
    std::memcpy(pal.row(0, 1), index + 4, 4);
    ASSERT_TRUE(scaler_test::convert(pal, rgb, 0));
    ASSERT_TRUE(scaler_test::convert(pal, argb, 0));
    for (int k = 0; k < 8; k++) {
        const int i = index[k];
        const uint8_t *p = rgb.row(0, k / 4) + 3 * (k % 4);
        EXPECT_EQ(p[0], 255 - i);
        EXPECT_EQ(p[1], i / 2);
        EXPECT_EQ(p[2], i ^ 0x55);
        uint32_t word;
        std::memcpy(&word, argb.row(0, k / 4) + 4 * (k % 4), 4);
        // The palette's alpha must reach argb32 unchanged, whereas rgb24 above carries only the
        // three colours.
        EXPECT_EQ(word, uint32_t(i) << 24 | uint32_t(255 - i) << 16 | uint32_t(i / 2) << 8 | uint32_t(i ^ 0x55));
    }
    // Alpha of a resized rgba32 picture is filtered like a colour; layouts
    // without alpha give opaque pixels.
    TestPicture see_through(PixelLayout::Argb32, 9, 9), smaller(PixelLayout::Argb32, 4, 5);
    for (int y = 0; y < 9; y++)
        for (int x = 0; x < 9; x++) {
            // Since the filter weights must sum to one, a constant picture has to keep its exact
            // value when resized. Lanczos also has negative weights, so an error in scaling or
            // clamping any channel, alpha included, would show.
            const uint32_t word = 77u << 24 | 0x102030u;
            std::memcpy(see_through.row(0, y) + 4 * x, &word, 4);
        }
    ASSERT_TRUE(scaler_test::convert(see_through, smaller, ScalerFlag::Lanczos));
    uint32_t word;
    // Byte offset 8 in row 3 is the third of four pixels, away from the picture's edges.
    std::memcpy(&word, smaller.row(0, 3) + 8, 4);
    EXPECT_EQ(word, 77u << 24 | 0x102030u);
    TestPicture yuv = planar_constant(PixelLayout::Planar420, 4, 4, {16, 128, 128}), opaque(PixelLayout::Argb32, 4, 4);
    ASSERT_TRUE(scaler_test::convert(yuv, opaque, 0));
    std::memcpy(&word, opaque.row(0, 2) + 4, 4);
    // Studio black becomes RGB 0, and the source has no alpha, so the top byte must be filled with
    // 0xFF.
    EXPECT_EQ(word, 0xFF000000u);
}

}  // namespace
