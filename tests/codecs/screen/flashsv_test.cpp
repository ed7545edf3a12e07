// Flash Screen Video: packets written here from the format's description
// (block sizes 16 to 256, partial last blocks, unchanged blocks) decode to
// the pictures they were made from, with the default picture pool and with
// one that never gives old memory back; cut packets are refused; our
// encoder round-trips bit-exactly, full 64-wide last columns included.
#include <gtest/gtest.h>

#include <random>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "zlibscreen_helpers.h"

namespace {

using namespace zscreen;

// Writes packets of a screen that changes in some blocks: blocks whose
// pixels differ from what the decoder shows, and every block when asked.
struct FsvWriter {
    int w, h, bw, bh;
    Image shown;  // BGR24, what the decoder has
    FsvWriter(int w_, int h_, int bw_, int bh_) : w(w_), h(h_), bw(bw_), bh(bh_) {
        shown.width = w, shown.height = h, shown.layout = PixelLayout::Bgr24, shown.bytes_per_pixel = 3;
        shown.pixels.assign(size_t(w) * h * 3, 0);
    }
    Bytes packet(const Image &next, bool all) {
        Bytes out = {uint8_t((bw / 16 - 1) << 4 | w >> 8), uint8_t(w), uint8_t((bh / 16 - 1) << 4 | h >> 8),
                     uint8_t(h)};
        const int columns = (w + bw - 1) / bw, rows = (h + bh - 1) / bh;
        for (int row = 0; row < rows; row++)
            for (int column = 0; column < columns; column++) {
                const int x0 = column * bw, cw = std::min(bw, w - x0);
                const int ch = std::min(bh, h - row * bh);
                Bytes block;
                bool differs = false;
                for (int k = 0; k < ch; k++) {
                    const int y = h - 1 - (row * bh + k);
                    const uint8_t *a = next.row(y) + 3 * x0, *b = shown.row(y) + 3 * x0;
                    block.insert(block.end(), a, a + 3 * cw);
                    differs |= !std::equal(a, a + 3 * cw, b);
                }
                if (!differs && !all) {
                    out.insert(out.end(), {0, 0});
                    continue;
                }
                const Bytes z = zlib_compress(block, 9);
                out.push_back(uint8_t(z.size() >> 8)), out.push_back(uint8_t(z.size()));
                out.insert(out.end(), z.begin(), z.end());
            }
        shown = next;
        return out;
    }
};

DecodeOptions options(int w, int h, bool fresh = false) {
    DecodeOptions o;
    o.codec_id = CodecIdentifier::FlashScreenVideo, o.width = w, o.height = h, o.fresh_pool = fresh;
    return o;
}

// A picture that differs from the previous one in a few places only.
Image change_a_little(const Image &base, unsigned seed) {
    Image im = base;
    std::mt19937 rng(seed);
    for (int k = 0; k < 3; k++) {
        const int x = int(rng() % unsigned(im.width)), y = int(rng() % unsigned(im.height));
        for (int c = 0; c < 3; c++) im.row(y)[3 * x + c] ^= uint8_t(rng() | 1);
    }
    return im;
}

// Unchanged blocks came from the picture memory the pool happened to give
// back; with another pool they showed whatever that memory held.
TEST(FlashScreenDecoder, WrittenPacketsDecodeWithAnyPicturePool) {
    const int blocks[][2] = {{16, 16}, {64, 64}, {32, 48}, {256, 256}, {240, 16}};
    const int sizes[][2] = {{1, 1}, {100, 100}, {17, 300}, {257, 33}};
    for (auto &b : blocks)
        for (auto &sz : sizes)
            for (bool fresh : {false, true}) {
                const int w = sz[0], h = sz[1];
                SCOPED_TRACE(testing::Message() << "block " << b[0] << "x" << b[1] << " " << w << "x" << h
                                                << (fresh ? " fresh pool" : ""));
                FsvWriter wr(w, h, b[0], b[1]);
                std::vector<Bytes> packets;
                std::vector<Image> expected;
                Image im = make_image(PixelLayout::Bgr24, w, h, 1);
                for (unsigned i = 0; i < 5; i++) {
                    if (i) im = i == 3 ? make_image(PixelLayout::Bgr24, w, h, i) : change_a_little(im, i);
                    packets.push_back(wr.packet(im, i == 0));
                    expected.push_back(im);
                }
                const Decoded d = decode(options(w, h, fresh), packets);
                ASSERT_EQ(d.error, "");
                ASSERT_EQ(d.frames.size(), packets.size());
                EXPECT_EQ(d.layout, PixelLayout::Bgr24);
                for (size_t i = 0; i < packets.size(); i++) {
                    EXPECT_EQ(d.results[i], int(packets[i].size()));
                    EXPECT_EQ(compare(expected[i], d.frames[i]), "") << "packet " << i;
                }
            }
}

TEST(FlashScreenDecoder, SizeComesFromTheFirstPacketAndMustStay) {
    FsvWriter wr(100, 100, 64, 64);
    const Image im = make_image(PixelLayout::Bgr24, 100, 100, 2);
    const Bytes first = wr.packet(im, true);
    // A 100 x 100 picture in 64 x 64 blocks: 2 x 2 entries.
    Decoded d = decode(options(0, 0), {first, wr.packet(im, false)});
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(compare(im, d.frames[0]), "");
    EXPECT_EQ(compare(im, d.frames[1]), "");
    FsvWriter other(90, 100, 64, 64);
    d = decode(options(100, 100), {first, other.packet(make_image(PixelLayout::Bgr24, 90, 100, 2), true)});
    EXPECT_EQ(d.results, (std::vector<int>{int(first.size()), -1}));
}

TEST(FlashScreenDecoder, DamagedBlocksAreLoggedAndThePacketStillDecodes) {
    const int w = 70, h = 40;
    FsvWriter wr(w, h, 32, 32);
    Bytes p = wr.packet(make_image(PixelLayout::Bgr24, w, h, 3), true);
    p[4 + 2 + 2] ^= 0x55;  // inside the first block's zlib data
    const Decoded d = decode(options(w, h), {p});
    EXPECT_EQ(d.results, std::vector<int>{int(p.size())});
}

// Size words and block data were read past the packet's end.
TEST(FlashScreenDecoder, CutPacketsAreRefused) {
    const int w = 150, h = 90;
    FsvWriter wr(w, h, 64, 64);
    const Bytes p = wr.packet(make_image(PixelLayout::Bgr24, w, h, 4), true);
    for (size_t cut : {size_t(3), size_t(5), size_t(30), p.size() / 2, p.size() - 1}) {
        const Bytes q(p.begin(), p.begin() + long(cut));
        EXPECT_EQ(decode(options(w, h), {q}).results, std::vector<int>{-1}) << cut;
    }
    // The header alone: every entry is missing.
    EXPECT_EQ(decode(options(w, h), {Bytes(p.begin(), p.begin() + 4)}).results, std::vector<int>{-1});
}

// ------------------------------------------------------------ encoder

Stream encode_fsv(int w, int h, const std::vector<Image> &frames, int key_interval = 0,
                  std::vector<int> out_sizes = {}) {
    EncodeOptions o;
    o.name = "flashsv", o.layout = PixelLayout::Bgr24, o.width = w, o.height = h, o.key_interval = key_interval;
    o.out_sizes = out_sizes;
    return encode(o, frames);
}

void expect_round_trip(int w, int h, const std::vector<Image> &frames, const Stream &s) {
    ASSERT_EQ(s.error, "");
    ASSERT_FALSE(s.overran);
    std::vector<Bytes> good;
    std::vector<size_t> which;
    for (size_t i = 0; i < s.packets.size(); i++)
        if (s.results[i] > 0) good.push_back(s.packets[i]), which.push_back(i);
    for (bool fresh : {false, true}) {
        const Decoded d = decode(options(w, h, fresh), good);
        ASSERT_EQ(d.frames.size(), good.size());
        for (size_t k = 0; k < good.size(); k++)
            EXPECT_EQ(compare(frames[which[k]], d.frames[k]), "") << "frame " << which[k];
    }
}

// Widths and heights that are multiples of 64 had last columns and top
// rows 0 wide.
TEST(FlashScreenEncoder, RoundTripsBitExactlyOverSizes) {
    const int sizes[][2] = {{1, 1}, {17, 13}, {64, 64}, {128, 70}, {330, 190}, {640, 480}};
    for (auto &sz : sizes)
        for (Content content : {Content::Screen, Content::Natural}) {
            const int w = sz[0], h = sz[1];
            SCOPED_TRACE(testing::Message() << w << "x" << h << " content " << int(content));
            std::vector<Image> frames = {make_image(PixelLayout::Bgr24, w, h, 0, content)};
            for (unsigned i = 1; i < 5; i++)
                frames.push_back(i == 2 ? make_image(PixelLayout::Bgr24, w, h, i, content)
                                        : change_a_little(frames.back(), i));
            expect_round_trip(w, h, frames, encode_fsv(w, h, frames));
        }
}

TEST(FlashScreenEncoder, UnchangedBlocksAreSkippedAndKeyFramesForced) {
    const int w = 150, h = 100;  // 3 x 2 blocks
    const Image a = make_image(PixelLayout::Bgr24, w, h, 5);
    std::vector<Image> frames(12, a);
    const Stream s = encode_fsv(w, h, frames, 10);
    ASSERT_EQ(s.error, "");
    const Bytes header = {0x30, 150, 0x30, 100};
    EXPECT_EQ(Bytes(s.packets[0].begin(), s.packets[0].begin() + 4), header);
    EXPECT_EQ(s.key[0], 1);
    Bytes unchanged = header;
    unchanged.resize(4 + 6 * 2, 0);
    for (int i = 1; i < 12; i++) {
        if (i == 10) {
            EXPECT_EQ(s.key[i], 1);
            EXPECT_EQ(s.packets[i], s.packets[0]);
        } else {
            EXPECT_EQ(s.key[i], 0) << i;
            EXPECT_EQ(s.packets[i], unchanged) << i;
        }
    }
    expect_round_trip(w, h, frames, s);
}

TEST(FlashScreenEncoder, SizesAbove4095AreRefused) {
    EncodeOptions o;
    o.name = "flashsv", o.layout = PixelLayout::Bgr24, o.width = 4096, o.height = 8;
    EXPECT_EQ(encode(o, {}).error, "open failed");
    o.width = 4095;
    const Stream s = encode(o, {make_image(PixelLayout::Bgr24, 4095, 8, 1)});
    EXPECT_EQ(s.error, "");
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_GT(s.results[0], 0);
}

// Noise does not compress: its blocks took more than the room compress2 was
// given and more than the caller's buffer, and a failed block wrote an
// undefined length.
TEST(FlashScreenEncoder, IncompressibleFramesFailWithoutOverrunAndTheStreamGoesOn) {
    const int w = 130, h = 70;
    std::vector<Image> frames = {make_image(PixelLayout::Bgr24, w, h, 0)};
    frames.push_back(make_image(PixelLayout::Bgr24, w, h, 1, Content::Noise));
    frames.push_back(change_a_little(frames[0], 3));
    frames.push_back(make_image(PixelLayout::Bgr24, w, h, 4, Content::Noise));
    // Room for the raw picture and no more: the noise frame does not fit.
    const Stream s = encode_fsv(w, h, frames, 0, {0, w * h * 3, 0, 0});
    EXPECT_FALSE(s.overran);
    ASSERT_EQ(s.results.size(), 4u);
    EXPECT_EQ(s.results[1], -1);
    EXPECT_GT(s.results[3], w * h * 3);
    expect_round_trip(w, h, frames, s);
}

}  // namespace
