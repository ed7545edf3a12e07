// TSCC: frames written here from the format's description (runs, literal
// runs with and without their pad byte, deltas across and up, line and
// picture ends) at every depth decode to the pictures they were made from,
// with the default picture pool and with one that never gives old memory
// back; damaged zlib data repeats the previous frame; codes that end part
// way through a pixel draw nothing from outside the frame's bytes.
#include <gtest/gtest.h>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "zlibscreen_helpers.h"

namespace {

using namespace zscreen;

int layout_of(int bits) {
    return bits == 8    ? PixelLayout::Palette8
           : bits == 16 ? PixelLayout::Rgb555
           : bits == 24 ? PixelLayout::Bgr24
                        : PixelLayout::Argb32;
}

// The code of `next` drawn over `shown`: unchanged spans skipped with
// deltas (rows of them with one upward delta), changed ones as runs or
// literal runs; rows from the bottom up.
Bytes rle_code(const Image &next, const Image &shown) {
    const int w = next.width, h = next.height, b = next.bytes_per_pixel;
    auto px = [&](const Image &im, int x, int y) { return im.row(y) + size_t(x) * b; };
    auto same = [&](int x, int y) { return std::equal(px(next, x, y), px(next, x, y) + b, px(shown, x, y)); };
    Bytes code;
    auto row_same = [&](int y) {
        for (int x = 0; x < w; x++)
            if (!same(x, y)) return false;
        return true;
    };
    for (int r = 0; r < h;) {
        // Unchanged rows: one delta straight up, or the end when none follow.
        int k = 0;
        while (r + k < h && k < 255 && row_same(h - 1 - (r + k))) k++;
        if (r + k == h) break;
        if (k) {
            code.insert(code.end(), {0, 2, 0, uint8_t(k)});
            r += k;
        }
        const int y = h - 1 - r;
        int x = 0;
        while (x < w) {
            if (same(x, y)) {
                int n = 0;
                while (x + n < w && n < 255 && same(x + n, y)) n++;
                code.insert(code.end(), {0, 2, uint8_t(n), 0});
                x += n;
                continue;
            }
            int run = 1;
            while (x + run < w && run < 255 && std::equal(px(next, x, y), px(next, x, y) + b, px(next, x + run, y)))
                run++;
            if (run >= 2) {
                code.push_back(uint8_t(run));
                code.insert(code.end(), px(next, x, y), px(next, x, y) + b);
                x += run;
                continue;
            }
            int n = 1;
            while (x + n < w && n < 255 && !same(x + n, y)) n++;
            if (n < 3) {
                code.push_back(1);
                code.insert(code.end(), px(next, x, y), px(next, x, y) + b);
                x += 1;
                continue;
            }
            code.insert(code.end(), {0, uint8_t(n)});
            code.insert(code.end(), px(next, x, y), px(next, x + n - 1, y) + b);
            if (b == 1 && (n & 1)) code.push_back(0xEE);
            x += n;
        }
        r++;
        if (r < h) code.insert(code.end(), {0, 0});
    }
    code.insert(code.end(), {0, 1});
    return code;
}

// A picture changed in a band of rows and a few pixels, so that unchanged
// rows, spans, runs and literals all occur.
Image changed(const Image &base, unsigned seed) {
    Image im = make_image(base.layout, base.width, base.height, seed);
    for (int y = 0; y < base.height; y++)
        if ((y / 3 + int(seed)) % 4 == 0)
            std::copy(base.row(y), base.row(y) + base.width * base.bytes_per_pixel, im.row(y));
    return im;
}

DecodeOptions options(int w, int h, int bits, bool fresh = false) {
    DecodeOptions o;
    o.codec_id = CodecIdentifier::Tscc, o.width = w, o.height = h, o.bits_per_sample = bits, o.fresh_pool = fresh;
    return o;
}

Image blank(int layout, int w, int h) {
    Image im;
    im.width = w, im.height = h, im.layout = layout, im.bytes_per_pixel = bytes_per_pixel(layout);
    im.pixels.assign(size_t(w) * h * im.bytes_per_pixel, 0);
    return im;
}

// Skipped pixels came from the picture memory the pool gave back; with
// another pool they showed whatever that memory held.
TEST(TsccDecoder, WrittenFramesOfEveryDepthDecodeWithAnyPicturePool) {
    const int sizes[][2] = {{1, 1}, {17, 13}, {300, 40}, {64, 48}};
    for (int bits : {8, 16, 24, 32})
        for (auto &sz : sizes)
            for (bool fresh : {false, true}) {
                const int w = sz[0], h = sz[1], layout = layout_of(bits);
                SCOPED_TRACE(testing::Message() << bits << " bits " << w << "x" << h << (fresh ? " fresh" : ""));
                Image shown = blank(layout, w, h);
                std::vector<Image> frames = {make_image(layout, w, h, 0)};
                for (unsigned i = 1; i < 5; i++) frames.push_back(changed(frames.back(), i));
                std::vector<Bytes> packets;
                for (const Image &f : frames) {
                    packets.push_back(zlib_compress(rle_code(f, shown)));
                    shown = f;
                }
                PaletteUpdate palette{};
                for (int k = 0; k < 256; k++) palette.palette[k] = uint32_t(k * 0x010203);
                DecodeOptions o = options(w, h, bits, fresh);
                o.palette = &palette;
                const Decoded d = decode(o, packets);
                ASSERT_EQ(d.error, "");
                ASSERT_EQ(d.frames.size(), frames.size());
                EXPECT_EQ(d.layout, layout);
                for (size_t i = 0; i < frames.size(); i++) {
                    EXPECT_EQ(d.results[i], int(packets[i].size()));
                    Image got = d.frames[i], want = frames[i];
                    got.palette.clear(), want.palette.clear();
                    EXPECT_EQ(compare(want, got), "") << "frame " << i;
                    if (bits == 8) {
                        EXPECT_EQ(d.frames[i].palette[5], 5 * 0x010203u);
                    }
                }
            }
}

TEST(TsccDecoder, CodesDoWhatTheDescriptionSays) {
    const int w = 8, h = 3;
    auto run = [&](int bits, std::vector<Bytes> codes) {
        std::vector<Bytes> packets;
        for (const Bytes &c : codes) packets.push_back(zlib_compress(c));
        return decode(options(w, h, bits), packets);
    };
    // 8 bits: a literal run of 3 and its pad byte, then a run of 2; the end
    // of the line; a delta of 5 right and one up; a run of 1.
    Decoded d = run(8, {{0, 3, 1, 2, 3, 0xEE, 2, 9, 0, 0, 0, 2, 5, 1, 1, 7, 0, 1}});
    ASSERT_EQ(d.frames.size(), 1u);
    Bytes want(size_t(w) * h, 0);
    const Bytes bottom = {1, 2, 3, 9, 9, 0, 0, 0};
    std::copy(bottom.begin(), bottom.end(), want.begin() + 2 * w);
    want[5] = 7;
    EXPECT_EQ(d.frames[0].pixels, want);
    // 24 bits: a literal run of 3 has no pad byte.
    d = run(24, {{0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 4, 4, 4, 0, 1}});
    ASSERT_EQ(d.frames.size(), 1u);
    const Bytes row24 = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    EXPECT_TRUE(std::equal(row24.begin(), row24.end(), d.frames[0].pixels.begin() + 2 * w * 3));
    // Only an end of picture: the previous frame again.
    d = run(8, {{4, 6, 0, 1}, {0, 1}});
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[1].pixels, d.frames[0].pixels);
    EXPECT_EQ(d.frames[0].pixels[2 * w + 3], 6);
}

TEST(TsccDecoder, DamagedZlibDataShowsThePreviousFrame) {
    const int w = 20, h = 10;
    const Image a = make_image(PixelLayout::Bgr24, w, h, 3);
    Bytes damaged = zlib_compress(rle_code(make_image(PixelLayout::Bgr24, w, h, 4), a));
    damaged[1] ^= 0x1F;  // the header check fails
    for (bool fresh : {false, true}) {
        const Decoded d =
            decode(options(w, h, 24, fresh), {zlib_compress(rle_code(a, blank(PixelLayout::Bgr24, w, h))), damaged});
        ASSERT_EQ(d.results.size(), 2u);
        EXPECT_EQ(d.results[1], int(damaged.size()));
        ASSERT_EQ(d.frames.size(), 2u);
        EXPECT_EQ(compare(a, d.frames[1]), "");
    }
}

TEST(TsccDecoder, APaletteChangeIsMarkedOnce) {
    PaletteUpdate palette{};
    palette.palette_changed = 1;
    palette.palette[1] = 0x123456;
    DecodeOptions o = options(4, 2, 8);
    o.palette = &palette;
    const Decoded d = decode(o, {zlib_compress({0, 1}), zlib_compress({0, 1})});
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.palette_changed, (std::vector<int>{1, 0}));
    EXPECT_EQ(d.frames[1].palette[1], 0x123456u);
    EXPECT_EQ(palette.palette_changed, 0);
}

// Pixels of a run or literal were read without looking at the end of the
// inflated bytes: what an earlier, longer frame left there was drawn.
TEST(TsccDecoder, CodesCutInsideAPixelDrawNothing) {
    const int w = 6, h = 2;
    const Bytes long_code = {0, 6, 9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4, 4, 4, 0, 1};
    // A run of 5 whose pixel is cut after one byte; a literal run cut too.
    for (const Bytes &cut : {Bytes{5, 1}, Bytes{0, 4, 1, 1, 1, 2}}) {
        const Decoded d = decode(options(w, h, 24), {zlib_compress(long_code), zlib_compress(cut)});
        ASSERT_EQ(d.frames.size(), 2u);
        EXPECT_EQ(d.frames[1].pixels, d.frames[0].pixels);
    }
}

TEST(TsccDecoder, UnknownDepthsAreRefused) {
    for (int bits : {0, 4, 15, 48}) EXPECT_EQ(decode(options(4, 4, bits), {}).error, "open failed") << bits;
}

}  // namespace
