// QuickTime Animation streams written here from the format's description
// (every depth, every code, line ranges over the previous picture), and
// the encoder's frames read back by the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "rle_session_helpers.h"
#include "util/byte_order.h"

namespace {

using rle_test::Bytes;
using rle_test::Decoder;
using rle_test::Encoder;

// Output bytes of one unit of a depth, and its stream bytes.
int unit_out(int depth) { return depth == 4 || depth == 36 ? 8 : depth == 16 ? 2 : depth == 24 ? 3 : 4; }
// Indexed depths pack several pixels into a four-byte unit: 8 pixels at depths 4 and 36, 4 pixels
// at 8 and 40. At 16, 24 and 32 bits a unit is one pixel.
int unit_in(int depth) { return depth == 16 ? 2 : depth == 24 ? 3 : 4; }
int pixel_bytes(int depth) { return depth == 16 ? 2 : depth == 24 ? 3 : depth == 32 ? 4 : 1; }

// A frame being written, with the picture a decoder must show after it.
class QtRleWriter {
  public:
    // The picture is borrowed, not copied. A new writer over the same buffer starts from what
    // earlier frames drew, and that is what skipped units must still show.
    QtRleWriter(int depth, int width, int height, Bytes *picture)
        : depth_(depth), row_bytes_(width * pixel_bytes(depth)), picture_(picture) {
        (void)height;
    }
    // Four bytes are reserved for the size that finish() fills in. A ranged frame has header 8,
    // then first line, 0, line count and 0 as 16-bit values.
    void start(bool range, int first = 0, int count = 0) {
        data_.assign(4, 0);
        put16(range ? 8 : 0);
        if (range) {
            put16(first), put16(0), put16(count), put16(0);
        }
        row_ = first;
    }
    // The first skip byte of a line counts from 1: 1 is column 0, and 3 at depth 16 is byte 4 of
    // the row. It sets x_ outright, where skip() moves it.
    void line(int skip_byte) {
        data_.push_back(uint8_t(skip_byte));
        x_ = (skip_byte - 1) * unit_out(depth_);
    }
    // Code 0 announces a skip inside the line, biased by one like the first: byte 4 at depth 24
    // moves 3 units, or 9 output bytes.
    void skip(int byte) {
        data_.push_back(0);
        data_.push_back(uint8_t(byte));
        x_ += (byte - 1) * unit_out(depth_);
    }
    // The code is the unit count as a positive signed byte, so n must stay within 1 to 127, and
    // the bytes given must form whole units.
    void literal(const Bytes &units) {
        const int n = int(units.size()) / unit_in(depth_);
        data_.push_back(uint8_t(n));
        data_.insert(data_.end(), units.begin(), units.end());
        for (int i = 0; i < n; i++) put_unit(&units[size_t(i) * unit_in(depth_)]);
    }
    // The code is the count negated: 2 becomes 0xFE and 128 becomes 0x80. A count of 1 would
    // become 0xFF, the end-of-line code, so n must be 2 to 128.
    void repeat(const Bytes &unit, int n) {
        data_.push_back(uint8_t(-n));
        data_.insert(data_.end(), unit.begin(), unit.end());
        for (int i = 0; i < n; i++) put_unit(unit.data());
    }
    void end_line() {
        data_.push_back(0xFF);
        row_++;
    }
    // The size counts its own four bytes, so this must come after the last line has been written.
    Bytes finish() {
        store_be32(data_.data(), uint32_t(data_.size()));
        return data_;
    }

  private:
    void put16(int v) {
        data_.push_back(uint8_t(v >> 8));
        data_.push_back(uint8_t(v));
    }
    // What the unit shows: indices, native 16-bit words, RGB bytes or
    // native 0xAARRGGBB words.
    void put_unit(const uint8_t *unit) {
        uint8_t u[8] = {}, out[8];
        std::memcpy(u, unit, size_t(unit_in(depth_)));
        switch (depth_) {
        case 4:
        case 36:
            // The high nibble is the left pixel: 0x12 shows index 1, then index 2.
            for (int i = 0; i < 4; i++) out[2 * i] = u[i] >> 4, out[2 * i + 1] = u[i] & 15;
            break;
        case 16: {
            // Stream words are big-endian. Going through a native integer gives the host byte
            // order that the decoded picture is compared in.
            const uint16_t v = uint16_t(u[0] << 8 | u[1]);
            std::memcpy(out, &v, 2);
            break;
        }
        case 32: {
            const uint32_t v = uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
            std::memcpy(out, &v, 4);
            break;
        }
        default: std::memcpy(out, u, size_t(unit_in(depth_)));
        }
        // Clipping is per byte, and x_ advances over clipped bytes too, so later codes still land
        // in the right column. row_ is not checked: callers must keep it inside the picture.
        for (int i = 0; i < unit_out(depth_); i++, x_++)
            if (x_ >= 0 && x_ < row_bytes_) (*picture_)[size_t(row_) * row_bytes_ + x_] = out[i];
    }
    int depth_, row_bytes_;
    Bytes *picture_;
    Bytes data_;
    // x_ is a byte offset into the output row, not a count of pixels or units.
    int row_ = 0, x_ = 0;
};

// Random lines of every code, kept inside the row.
void random_lines(QtRleWriter &w, std::mt19937 &rng, int depth, int units_per_row, int lines) {
    auto unit = [&] {
        Bytes u(size_t(unit_in(depth)));
        for (auto &b : u) b = uint8_t(rng());
        // Keeps the spare top bit of a 555 word clear, so the expected picture does not depend on
        // how that bit is treated.
        if (depth == 16) u[0] &= 0x7F;
        return u;
    };
    for (int l = 0; l < lines; l++) {
        // Starts 0 to 2 units in. From here x counts units, while the writer tracks bytes.
        int x = int(rng() % 3);
        w.line(x + 1);
        while (x < units_per_row) {
            const int left = units_per_row - x;
            const int kind = int(rng() % 3);
            // Bounded by what is left of the row, so no code crosses its end.
            const int n = 1 + int(rng() % std::min(left, 9));
            if (kind == 0) {
                w.skip(n + 1);
                x += n;
            } else if (kind == 1) {
                Bytes units;
                for (int i = 0; i < n; i++) {
                    Bytes u = unit();
                    units.insert(units.end(), u.begin(), u.end());
                }
                w.literal(units);
                x += n;
            } else if (n >= 2) {
                // A repeat drawn with n of 1 writes nothing and the loop draws again, since that
                // count has no repeat code. With one unit left, a skip or a literal has to finish
                // the row.
                w.repeat(unit(), n);
                x += n;
            }
        }
        w.end_line();
    }
}

// A stream depth and the pixel layout the decoder must report for it.
struct DepthCase {
    int depth, layout;
};

class QtRleDepth : public ::testing::TestWithParam<DepthCase> {};

// One decoder and one expected picture serve all five frames, so an error in an early frame would
// also show in the later ones that skip over it.
TEST_P(QtRleDepth, StreamsOfEveryCodeDrawTheExpectedPictures) {
    const int depth = GetParam().depth;
    const int w = 48, h = 7;
    // The width of 48 divides evenly at each depth: 6 units at depths 4 and 36, 12 at 8 and 40, 48
    // at the others.
    const int units_per_row = w * pixel_bytes(depth) / unit_out(depth);
    PaletteUpdate palette{};
    for (int i = 0; i < 256; i++) palette.palette[i] = 0xFF000000u | uint32_t(i * 0x010203);
    palette.palette_changed = 1;
    Decoder d("qtrle", w, h, depth, &palette);
    ASSERT_TRUE(d.opened());
    Bytes expected(size_t(w) * pixel_bytes(depth) * h, 0);
    std::mt19937 rng(depth);
    {
        QtRleWriter wr(depth, w, h, &expected);
        wr.start(false);
        // Every line coded, so the whole fresh picture is known.
        for (int l = 0; l < h; l++) {
            wr.line(1);
            Bytes units;
            // Masking to 7 bits also keeps the top bit of 16-bit words clear. A row has at most 48
            // units, so one literal code covers it.
            for (int i = 0; i < units_per_row * unit_in(depth); i++) units.push_back(uint8_t(rng() & 0x7F));
            wr.literal(units);
            wr.end_line();
        }
        const rle_test::Frame f = d.decode(wr.finish());
        ASSERT_TRUE(f.got);
        EXPECT_EQ(f.layout, GetParam().layout);
        EXPECT_EQ(f.planes[0], expected);
        if (f.layout == PixelLayout::Palette8) {
            EXPECT_EQ(std::memcmp(f.palette.data(), palette.palette, 1024), 0);
            // The decoder must clear the caller's flag once it has taken the palette.
            EXPECT_EQ(palette.palette_changed, 0);
        }
    }
    for (int round = 0; round < 4; round++) {
        QtRleWriter wr(depth, w, h, &expected);
        // first + count never exceeds h: with first at 5, count is 1 or 2.
        const int first = int(rng() % h), count = 1 + int(rng() % (h - first));
        if (round == 0)
            wr.start(false);
        else
            wr.start(true, first, count);
        random_lines(wr, rng, depth, units_per_row, round == 0 ? h : count);
        const rle_test::Frame f = d.decode(wr.finish());
        ASSERT_TRUE(f.got);
        EXPECT_EQ(f.planes[0], expected) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, QtRleDepth,
                         ::testing::Values(DepthCase{4, PixelLayout::Palette8}, DepthCase{8, PixelLayout::Palette8},
                                           DepthCase{16, PixelLayout::Rgb555}, DepthCase{24, PixelLayout::Rgb24},
                                           DepthCase{32, PixelLayout::Argb32}, DepthCase{36, PixelLayout::Palette8},
                                           DepthCase{40, PixelLayout::Palette8}),
                         [](const auto &info) { return "depth" + std::to_string(info.param.depth); });

// Covers the longest repeat, whose code 0x80 is the lowest signed byte value, -128.
TEST(QtRleDecoder, RepeatOf128PixelsAt32Bits) {
    const int w = 130, h = 1;
    Decoder d("qtrle", w, h, 32);
    Bytes expected(size_t(w) * 4 * h, 0);
    QtRleWriter wr(32, w, h, &expected);
    wr.start(false);
    wr.line(1);
    wr.repeat({0, 0, 0, 0}, 128);
    // Two more pixels complete the row: 128 + 2 = 130.
    wr.literal({0, 0, 0, 0, 0, 0, 0, 0});
    wr.end_line();
    ASSERT_TRUE(d.decode(wr.finish()).got);
    QtRleWriter wr2(32, w, h, &expected);
    wr2.start(false);
    // Skip byte 2 starts at pixel 1, so the repeat covers pixels 1 to 128 and leaves 0 and 129
    // from the first frame.
    wr2.line(2);
    wr2.repeat({0x80, 1, 2, 3}, 128);
    wr2.end_line();
    const rle_test::Frame f = d.decode(wr2.finish());
    EXPECT_EQ(f.planes[0], expected);
    uint32_t last;
    std::memcpy(&last, f.planes[0].data() + 128 * 4, 4);
    EXPECT_EQ(last, 0x80010203u);
}

// Each bad packet runs on the same decoder after a good frame, so the picture must survive them
// one after another.
TEST(QtRleDecoder, ShortFramesAndDamageKeepWhatWasDrawn) {
    const int w = 8, h = 2;
    Decoder d("qtrle", w, h, 24);
    Bytes expected(size_t(w) * 3 * h, 0);
    QtRleWriter wr(24, w, h, &expected);
    wr.start(false);
    for (int l = 0; l < h; l++) {
        wr.line(1);
        wr.repeat({uint8_t(10 + l), 20, 30}, w);
        wr.end_line();
    }
    ASSERT_EQ(d.decode(wr.finish()).planes[0], expected);
    // Seven bytes: nothing changes.
    EXPECT_EQ(d.decode({0, 0, 0, 7, 0, 0, 0}).planes[0], expected);
    // A first skip byte of 0 puts line 0 before the picture: the literal there ends the frame.
    EXPECT_EQ(d.decode({0, 0, 0, 14, 0, 0, 0, 1, 1, 9, 9, 9, 0xFF, 0}).planes[0], expected);
    // A repeat past the picture's last byte, a literal cut by the packet end, a
    // line range far below the picture: all end without drawing outside.
    const Bytes damaged[] = {
        {0, 0, 0, 0, 0, 8, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x80, 1, 2, 3, 0xFF},
        {0, 0, 0, 0, 0, 0, 1, 5, 1, 2},
        {0, 0, 0, 0, 0, 8, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0xFE, 1, 2, 3, 0xFF},
        {0, 0, 0, 0, 0, 0, 1, 0, 0},
    };
    // The first repeat wants 384 bytes where its row has 24, and must be dropped whole rather than
    // drawn up to the edge. The literal wants 15 bytes and finds 2. The last packet skips with
    // byte 0, which is one unit backwards from column 0.
    for (const Bytes &b : damaged) {
        const rle_test::Frame f = d.decode(b);
        EXPECT_TRUE(f.got);
        EXPECT_EQ(f.planes[0], expected);
    }
}

TEST(QtRleDecoder, PalettedDepthsDecodeWithoutAContainerPalette) {
    Decoder d("qtrle", 8, 1, 8, nullptr);
    ASSERT_TRUE(d.opened());
    // The size field is 0 here and the picture must still come out. Code 2 is two units of four
    // indices, filling the 8 pixels.
    const rle_test::Frame f = d.decode({0, 0, 0, 0, 0, 0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0});
    ASSERT_TRUE(f.got);
    EXPECT_EQ(f.planes[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(f.palette, std::vector<uint32_t>(256, 0));
}

TEST(QtRleDecoder, DepthsWithoutAWalkerAreRefused) {
    // Refusal has to come at open, before a packet is seen. 0 is also what the Decoder helper
    // passes when no depth is given.
    for (int bits : {0, 1, 2, 33, 34, 41, 12})
        EXPECT_FALSE(Decoder("qtrle", 8, 8, bits).opened()) << bits;
}

// ---------------------------------------------------------------- encoder

Bytes picture_sequence_frame(int w, int h, int index) {
    // Flat areas, runs, noise and a moving block: every code gets used.
    Bytes rgb = rle_test::noise(size_t(w) * h * 3, uint32_t(index / 3 + 1));
    // The noise seed changes every third frame: 0 to 2 share one background, 3 to 5 the next.
    // Within such a group just the block moves, which leaves long unchanged spans to skip.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = rgb.data() + (size_t(y) * w + x) * 3;
            if (x < w / 2) p[0] = p[1] = p[2] = uint8_t(y * 7);
            if (x % 5 == 0 && x > w / 2) p[1] = 0;
            // The block moves 3 right and 2 down per frame. The modulus is one more than the size,
            // so it can also sit wholly outside the picture.
            const int bx = (index * 3) % (w + 1), by = (index * 2) % (h + 1);
            if (x >= bx && x < bx + 4 && y >= by && y < by + 3) p[0] = 0xFF, p[1] = uint8_t(index), p[2] = 1;
        }
    return rgb;
}

TEST(QtRleEncoder, RoundTripsBitExactlyOverSizesAndFrameKinds) {
    // Widths from 255 up exceed the 127-unit literal and the 128-unit repeat, so long spans must
    // be split.
    const int sizes[][2] = {{1, 1}, {17, 13}, {330, 190}, {640, 480}, {2, 1}, {255, 3}, {300, 2}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Encoder e("qtrle", w, h, PixelLayout::Rgb24, 4);
        ASSERT_TRUE(e.opened());
        // The depth is read from the encoder's session after it has opened, so the encoder must be
        // set up first.
        Decoder d("qtrle", w, h, e.session()->bits_per_sample);
        ASSERT_TRUE(d.opened());
        for (int i = 0; i < 7; i++) {
            const Bytes rgb = picture_sequence_frame(w, h, i);
            Bytes packet;
            ASSERT_GT(e.encode(rgb, &packet), 0);
            EXPECT_EQ(load_be32(packet.data()), packet.size());
            const rle_test::Frame f = d.decode(packet);
            ASSERT_TRUE(f.got);
            // Stops at the first mismatch, because later frames may build on this one.
            ASSERT_EQ(f.planes[0], rgb) << "frame " << i;
        }
    }
}

TEST(QtRleEncoder, CodesTheSmallCasesAsTheFormatDescribes) {
    {
        Encoder e("qtrle", 1, 1, PixelLayout::Rgb24);
        Bytes out;
        ASSERT_GT(e.encode({1, 2, 3}, &out), 0);
        EXPECT_EQ(out, (Bytes{0, 0, 0, 13, 0, 0, 1, 1, 1, 2, 3, 0xFF, 0}));
    }
    {
        // 300 identical pixels: repeats of 128, 128 and 44.
        Encoder e("qtrle", 300, 1, PixelLayout::Rgb24);
        Bytes rgb(900), out;
        for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 9, rgb[i + 1] = 8, rgb[i + 2] = 7;
        ASSERT_GT(e.encode(rgb, &out), 0);
        // 21 bytes: 4 + 2 + 1, three repeats of 4, then the end code and the closing zero.
        const Bytes want = {0, 0, 0, 21, 0, 0, 1, 0x80, 9, 8, 7, 0x80, 9, 8, 7, uint8_t(-44), 9, 8, 7, 0xFF, 0};
        EXPECT_EQ(out, want);
    }
    {
        // The long key interval keeps the second and third pictures from being key frames.
        Encoder e("qtrle", 16, 20, PixelLayout::Rgb24, 100);
        Bytes rgb = rle_test::noise(16 * 20 * 3, 5), out;
        ASSERT_GT(e.encode(rgb, &out), 0);
        // The same picture again: size 7, header 0, one zero byte.
        ASSERT_GT(e.encode(rgb, &out), 0);
        EXPECT_EQ(out, (Bytes{0, 0, 0, 7, 0, 0, 0}));
        // Flips one bit in pixel 1 of rows 10 to 12; a row is 16 * 3 = 48 bytes.
        for (int y = 10; y <= 12; y++) rgb[size_t(y) * 48 + 5] ^= 0x40;
        ASSERT_GT(e.encode(rgb, &out), 0);
        ASSERT_GE(out.size(), 14u);
        EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 14), (Bytes{0, 8, 0, 10, 0, 0, 0, 3, 0, 0}));
    }
}

// A key frame of noise is all literals: per line the skip byte, a code byte
// per 127 pixels, the pixels and the end code.
TEST(QtRleEncoder, RefusesRoomBelowWhatANoiseKeyFrameNeeds) {
    const int w = 640, h = 480;
    const Bytes rgb = rle_test::noise(size_t(w) * h * 3, 77);
    Encoder e("qtrle", w, h, PixelLayout::Rgb24);
    Bytes out;
    bool guard_ok = false;
    // 640 pixels need 6 code bytes, so a line takes 1 + 6 + 1920 + 1 = 1928 bytes. 480 lines make
    // 925440, and the size, header and closing zero add 7.
    ASSERT_EQ(e.encode(rgb, &out, 0, &guard_ok), 925447);
    // A fresh encoder, so that the same picture is again its first frame and needs the full size.
    Encoder tight("qtrle", w, h, PixelLayout::Rgb24);
    const int r = tight.encode(rgb, &out, 925446, &guard_ok);
    EXPECT_TRUE(guard_ok) << "the encoder wrote past its room";
    EXPECT_EQ(r, -1);
}

}  // namespace
