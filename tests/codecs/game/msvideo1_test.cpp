// Microsoft Video 1 streams made by a writer that codes target pictures
// block by block (skips, fills, two and eight colours, in both modes) decode
// back to those pictures exactly; cut and damaged streams stop at their end.
#include <gtest/gtest.h>

#include "game_container_helpers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "util/memory.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One picture of 8-bit indices or 15-bit colours, top row first.
struct Image {
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;
    // Coordinates are not checked, so callers must stay inside width and height.
    uint16_t &at(int x, int y) { return pixels[size_t(y) * width + x]; }
    uint16_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// ------------------------------------------------------------ writer

enum Kind { Skip, Fill, Two, Eight };

void put16(Bytes &out, unsigned v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Codes one picture, each block with the kind chosen for it; a Skip block
// must equal the previous picture there. Block rows go bottom up, each
// block's pixel k is (k mod 4) of row k / 4 counted from its bottom.
Bytes write_picture(const Image &img, const std::vector<Kind> &kinds, bool eight_bit) {
    // Division drops partial blocks at the right and bottom: a 30x18 picture has 7x4 blocks, and
    // the pixels beyond 28x16 are not coded.
    const int bw = img.width / 4, bh = img.height / 4;
    Bytes out;
    int run = 0;
    // Writes the pending skips as code words 0x8400 + n, low byte first. The count has ten bits,
    // so longer runs are split: 1300 blocks become 1023 (FF 87) and 277 (15 85). With no run
    // pending it writes nothing.
    auto flush_skip = [&] {
        while (run > 0) {
            const int n = run > 1023 ? 1023 : run;
            out.push_back(uint8_t(n & 0xFF));
            out.push_back(uint8_t(0x84 + (n >> 8)));
            run -= n;
        }
    };
    int index = 0;
    for (int by = bh - 1; by >= 0; by--) {
        for (int bx = 0; bx < bw; bx++, index++) {
            // Kinds are listed in coding order, bottom block row first, so make_picture has to
            // walk the blocks in the same order.
            const Kind kind = kinds[size_t(index)];
            if (kind == Skip) {
                run++;
                continue;
            }
            // Pending skips must go out before this block's code, or the decoder would draw the
            // block too early.
            flush_skip();
            uint16_t px[16];
            // Turns the block upside down: pixel 0 is its bottom left and pixel 15 its top right.
            for (int k = 0; k < 16; k++) px[k] = img.at(bx * 4 + (k & 3), by * 4 + 3 - (k >> 2));
            if (kind == Fill) {
                if (eight_bit) {
                    out.push_back(uint8_t(px[0]));
                    // A high byte of 0x88 lies above the skip range 0x84 to 0x87 and below 0x90,
                    // where eight-colour blocks start.
                    out.push_back(0x88);
                } else {
                    // The colour must not have the form 0x04xx to 0x07xx, since with the top bit
                    // set it would read as a skip; make_picture draws such fill colours again.
                    put16(out, 0x8000u | px[0]);
                }
            } else if (kind == Two) {
                // Pixel 15 must take the second colour: the code word stays below 0x8000.
                const uint16_t c1 = px[15];
                // Starting with both colours equal covers a block of one colour: the search finds
                // no other, the flags stay 0 and every pixel takes the second colour.
                uint16_t c0 = c1;
                for (uint16_t p : px)
                    if (p != c1) c0 = p;
                unsigned flags = 0;
                for (int k = 0; k < 16; k++)
                    if (px[k] == c0 && c0 != c1) flags |= 1u << k;
                put16(out, flags);
                if (eight_bit) {
                    out.push_back(uint8_t(c0));
                    out.push_back(uint8_t(c1));
                } else {
                    // In the 16-bit mode the first colour's clear top bit is what tells this block
                    // from an eight-colour one, so colours must stay within 15 bits.
                    put16(out, c0);
                    put16(out, c1);
                }
            } else {
                // Quarter q (0 bottom-left, 1 bottom-right, 2 top-left, 3
                // top-right) draws from c[2q] (flag 1) and c[2q + 1].
                uint16_t c[8];
                unsigned flags = 0;
                unsigned quarter_bits[4] = {};
                // Collects the flag bits belonging to each quarter: 0x0033, 0x00CC, 0x3300 and
                // 0xCC00 for quarters 0 to 3.
                for (int k = 0; k < 16; k++) quarter_bits[((k >> 2) & 2) + ((k & 3) >> 1)] |= 1u << k;
                for (int q = 0; q < 4; q++) {
                    const int x0 = (q & 1) * 2, y0 = (q >> 1) * 2;
                    // Both colours start as the quarter's first pixel, so a quarter of a single
                    // colour still has a defined second entry.
                    c[2 * q] = c[2 * q + 1] = px[y0 * 4 + x0];
                    for (int k = 0; k < 16; k++) {
                        if (!(quarter_bits[q] >> k & 1)) continue;
                        if (px[k] == c[2 * q])
                            flags |= 1u << k;
                        else
                            c[2 * q + 1] = px[k];
                    }
                }
                // Exchanging a quarter's two colours and inverting its flags leaves the picture as
                // it was, which gives freedom to change the code word's top bits.
                auto swap_quarter = [&](int q) {
                    std::swap(c[2 * q], c[2 * q + 1]);
                    flags ^= quarter_bits[q];
                };
                // The code word's top byte tells the kinds apart: below 0x80 in
                // the 16-bit mode, 0x90 or more in the 8-bit one.
                if (eight_bit != bool(flags & 0x8000)) swap_quarter(3);
                // With bit 15 already set, a top byte below 0x90 has bits 12 to 14 clear. Swapping
                // quarter 2 flips bits 8, 9, 12 and 13, so 0x88 becomes 0xBB; bit 15 is untouched,
                // which is why quarter 3 goes first.
                if (eight_bit && (flags >> 8) < 0x90) swap_quarter(2);
                if (!eight_bit) c[0] |= 0x8000;  // announces eight colours
                put16(out, flags);
                for (int i = 0; i < 8; i++) {
                    if (eight_bit)
                        out.push_back(uint8_t(c[i]));
                    else
                        put16(out, c[i]);
                }
            }
        }
    }
    // Skips at the end of the picture have no later block to flush them.
    flush_skip();
    return out;
}

// A next picture: each block of the kind given, its pixels drawn to suit it.
Image make_picture(const Image *previous, int width, int height, const std::vector<Kind> &kinds, bool eight_bit,
                   std::mt19937 &rng) {
    Image img{width, height, std::vector<uint16_t>(size_t(width) * height, 0)};
    // Skip blocks are left untouched below, so they keep the previous picture's pixels as
    // write_picture requires.
    if (previous) img = *previous;
    auto colour = [&] { return uint16_t(eight_bit ? rng() & 0xFF : rng() & 0x7FFF); };
    const int bw = width / 4, bh = height / 4;
    int index = 0;
    for (int by = bh - 1; by >= 0; by--) {
        for (int bx = 0; bx < bw; bx++, index++) {
            const Kind kind = kinds[size_t(index)];
            if (kind == Skip) continue;
            uint16_t set[8];
            for (uint16_t &v : set) v = colour();
            // Only fills need this, because there the colour is itself the code word; in the other
            // kinds it follows the flags. For example 0x0421 would be written as 0x8421, a skip of
            // 33 blocks.
            if (!eight_bit && kind == Fill)
                while ((set[0] & 0x7C00) == 0x0400) set[0] = colour();  // code words 0x84xx..0x87xx skip
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    uint16_t v = set[0];
                    if (kind == Two) v = set[rng() & 1];
                    // Picks one of two colours reserved for the pixel's 2x2 quarter: the lower
                    // half adds 4, the right half adds 2, and the random bit chooses within the
                    // pair.
                    if (kind == Eight) v = set[((y & 2) << 1) + (x & 2) + (rng() & 1)];
                    img.at(bx * 4 + x, by * 4 + y) = v;
                }
        }
    }
    // Pixels outside the block grid are never drawn; keep them equal to the
    // previous picture's (or 0 in the first) so that comparisons skip them.
    return img;
}

// ------------------------------------------------------------ decoding

struct Session {
    CodecSession *s = nullptr;
    PaletteUpdate palette{};
    int result = 0;
    Session(int width, int height, bool with_palette) {
        // Registration has to come before the decoder lookup further down.
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Video);
        s->media_type = MediaType::Video;
        s->codec_id = CodecIdentifier::MsVideo1;
        s->width = width;
        s->height = height;
        if (with_palette) {
            for (int i = 0; i < 256; i++) palette.palette[i] = uint32_t(i) * 0x030507u;
            palette.palette_changed = 1;
            // The codec session points into this object, so a Session must stay where it was built
            // while it is in use.
            s->palette_control = &palette;
        }
        const Codec *codec = codec_registry_find_decoder(CodecIdentifier::MsVideo1);
        EXPECT_NE(codec, nullptr);
        // A failed lookup is reported as -1, which lets a test stop at its check of the result
        // before it decodes anything.
        result = codec ? codec_session_open(s, codec) : -1;
    }
    ~Session() {
        // Closing works on the session's memory, so it has to come before the memory is released.
        codec_session_close(s);
        memory_free(s);
    }
    // Decodes one packet that sits in front of bytes that are no part of it.
    Picture decode(const Bytes &packet, int *got) {
        Bytes buffer = packet;
        // The decoder is told the packet's real size; reading beyond it would pick up 0xFF bytes
        // and could show as wrong pixels.
        buffer.resize(packet.size() + 64, 0xFF);
        Picture picture{};
        *got = 0;
        result = codec_session_decode_video(s, &picture, got, buffer.data(), int(packet.size()));
        return picture;
    }
};

// The block-grid pixels of a decoded picture.
Image read_picture(const Picture &p, int width, int height, bool eight_bit) {
    Image img{width, height, std::vector<uint16_t>(size_t(width) * height, 0)};
    for (int y = 0; y < height / 4 * 4; y++)
        for (int x = 0; x < width / 4 * 4; x++) {
            const uint8_t *row = p.planes[0] + ptrdiff_t(y) * p.line_sizes[0];
            // The top bit is dropped because the decoder can leave the code word's flag in the
            // pixel, as 0x9234 for colour 0x1234.
            img.at(x, y) = eight_bit ? row[x] : uint16_t(reinterpret_cast<const uint16_t *>(row)[x] & 0x7FFF);
        }
    return img;
}

// Clears the pixels outside the whole 4x4 blocks, matching the zeros read_picture leaves there, so
// that two images can be compared in one step.
Image grid_only(const Image &img) {
    Image out = img;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            if (y >= img.height / 4 * 4 || x >= img.width / 4 * 4) out.at(x, y) = 0;
    return out;
}

std::vector<Kind> random_kinds(int count, bool first, std::mt19937 &rng) {
    // Despite the braces this makes count elements: a size_t does not convert to Kind, so the list
    // constructor does not apply.
    std::vector<Kind> kinds{size_t(count), Skip};
    for (Kind &k : kinds) {
        const unsigned r = rng() % 8;
        // The first picture has nothing to repeat, so it gets no skips. Later ones skip for r = 0
        // to 2, and r = 3 to 7 give Fill, Two, Eight, Fill, Two.
        k = first ? Kind(1 + r % 3) : r < 3 ? Skip : Kind(1 + r % 3);
    }
    return kinds;
}

// ------------------------------------------------------------ through a container

using game_test::through_container;

struct SizeCase {
    int width, height;
    bool eight_bit;
};

class MsVideo1Stream : public testing::TestWithParam<SizeCase> {};

TEST_P(MsVideo1Stream, EveryBlockKindDecodesToTheWrittenPictures) {
    const SizeCase c = GetParam();
    // The seed comes from the case's own values, so a failing size produces the same pictures on
    // the next run.
    std::mt19937 rng(unsigned(c.width * 131 + c.height * 7 + c.eight_bit));
    Session session(c.width, c.height, c.eight_bit);
    ASSERT_EQ(session.result, 0);
    EXPECT_EQ(session.s->pixel_layout, c.eight_bit ? PixelLayout::Palette8 : PixelLayout::Rgb555);
    const int blocks = (c.width / 4) * (c.height / 4);
    Image previous;
    for (int n = 0; n < 5; n++) {
        std::vector<Kind> kinds = random_kinds(blocks, n == 0, rng);
        if (n == 3) std::fill(kinds.begin(), kinds.end(), Skip);  // one long skip run
        const Image img = make_picture(n ? &previous : nullptr, c.width, c.height, kinds, c.eight_bit, rng);
        int got = 0;
        const Picture p = session.decode(write_picture(img, kinds, c.eight_bit), &got);
        ASSERT_GT(got, 0);
        // The decoder must report the whole packet as consumed. Writing the picture again gives
        // the same bytes, since the writer uses no random numbers.
        ASSERT_EQ(session.result, int(write_picture(img, kinds, c.eight_bit).size()));
        const Image decoded = read_picture(p, c.width, c.height, c.eight_bit);
        ASSERT_EQ(decoded.pixels, grid_only(img).pixels) << "picture " << n;
        if (c.eight_bit) {
            // The session raises the palette flag once, so only the first picture may report a
            // change, while the entries must still be there in later ones.
            EXPECT_EQ(p.palette_has_changed, n == 0 ? 1 : 0);
            EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[9], 9u * 0x030507u);
        }
        previous = img;
    }
}

// 30x18 leaves partial blocks at both edges, 4x4 is a single block, and 1300x16 has 1300 blocks,
// more than one skip code can cover.
INSTANTIATE_TEST_SUITE_P(Sizes, MsVideo1Stream,
                         testing::Values(SizeCase{64, 48, false}, SizeCase{64, 48, true}, SizeCase{30, 18, false},
                                         SizeCase{30, 18, true}, SizeCase{4, 4, true}, SizeCase{1300, 16, false}));

TEST(MsVideo1, CodeWordsOfTheFormat) {
    Session session(8, 4, false);
    ASSERT_EQ(session.result, 0);
    int got = 0;
    // Two fills: left block 0x1234 | 0x8000, right block 0x0421 | 0x8000
    // would be a skip; use 0x0C21 instead.
    Picture p = session.decode({0x34, 0x92, 0x21, 0x8C}, &got);
    ASSERT_GT(got, 0);
    // The picture is captured by reference, so after the second decode the same helper reads the
    // new picture.
    auto px = [&](int x, int y) {
        return reinterpret_cast<const uint16_t *>(p.planes[0] + ptrdiff_t(y) * p.line_sizes[0])[x];
    };
    EXPECT_EQ(px(0, 0), 0x9234);
    EXPECT_EQ(px(7, 3), 0x8C21);
    // 0x01 0x84 skips exactly the first block; a zero code word is a
    // two-colour block whose every pixel takes the second colour.
    p = session.decode({0x01, 0x84, 0x00, 0x00, 0x11, 0x11, 0x55, 0x05}, &got);
    EXPECT_EQ(px(0, 0), 0x9234);
    EXPECT_EQ(px(3, 3), 0x9234);
    // The colours are 0x1111 and 0x0555, low byte first; zero flags select the second everywhere.
    EXPECT_EQ(px(4, 0), 0x0555);
    EXPECT_EQ(px(7, 3), 0x0555);
}

TEST(MsVideo1, StreamsCutShortKeepTheRestAndReadNothingPastTheirEnd) {
    for (bool eight_bit : {false, true}) {
        Session session(16, 8, eight_bit);
        ASSERT_EQ(session.result, 0);
        std::mt19937 rng(5);
        const int blocks = 8;
        std::vector<Kind> kinds(blocks, Fill);
        const Image first = make_picture(nullptr, 16, 8, kinds, eight_bit, rng);
        int got = 0;
        session.decode(write_picture(first, kinds, eight_bit), &got);
        ASSERT_GT(got, 0);
        for (Kind kind : {Two, Eight}) {
            std::fill(kinds.begin(), kinds.end(), kind);
            const Image second = make_picture(&first, 16, 8, kinds, eight_bit, rng);
            const Bytes whole = write_picture(second, kinds, eight_bit);
            // All eight blocks have the same kind and therefore the same size: 4 or 10 bytes in
            // the 8-bit mode, 6 or 18 in the 16-bit one.
            const size_t block_bytes = whole.size() / 8;
            for (size_t cut = 1; cut < whole.size(); cut++) {
                // A fresh session holding the first picture each time.
                Session again(16, 8, eight_bit);
                // The kinds vector now holds the second picture's kind, so the fill list for the
                // first picture is built anew.
                again.decode(write_picture(first, std::vector<Kind>(blocks, Fill), eight_bit), &got);
                const Picture p = again.decode(Bytes(whole.begin(), whole.begin() + long(cut)), &got);
                ASSERT_GT(got, 0);
                ASSERT_EQ(again.result, int(cut));
                // Whole blocks before the cut are drawn; the rest keep the first picture.
                const size_t drawn = cut / block_bytes;
                const Image decoded = read_picture(p, 16, 8, eight_bit);
                size_t index = 0;
                // Goes through the blocks in coding order, bottom row first, so that index counts
                // them as the stream does.
                for (int by = 1; by >= 0; by--)
                    for (int bx = 0; bx < 4; bx++, index++) {
                        const Image &want = index < drawn ? second : first;
                        for (int y = 0; y < 4; y++)
                            for (int x = 0; x < 4; x++)
                                ASSERT_EQ(decoded.at(bx * 4 + x, by * 4 + y), want.at(bx * 4 + x, by * 4 + y))
                                    << "cut " << cut << " block " << index;
                    }
            }
        }
    }
}

TEST(MsVideo1, PaletteWithdrawnByTheContainerKeepsTheLastOne) {
    Session session(8, 8, true);
    ASSERT_EQ(session.result, 0);
    int got = 0;
    // Each code word 0x8007 fills one of the four blocks with index 7; the high byte 0x80 is a
    // fill just as the writer's 0x88 is.
    session.decode({0x07, 0x80, 0x07, 0x80, 0x07, 0x80, 0x07, 0x80}, &got);
    ASSERT_GT(got, 0);
    session.s->palette_control = nullptr;
    // A skip of zero blocks: nothing is drawn, so both the pixels and the palette must come from
    // the earlier packet.
    const Picture p = session.decode({0x00, 0x84}, &got);
    ASSERT_GT(got, 0);
    EXPECT_EQ(p.planes[0][0], 7);
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[7], 7u * 0x030507u);
    EXPECT_EQ(p.palette_has_changed, 0);
}

}  // namespace

namespace {

TEST(MsVideo1, DecodesThroughAvi) {
    for (bool eight_bit : {false, true}) {
        const int w = 30, h = 18;
        std::mt19937 rng(11);
        std::vector<Bytes> packets;
        std::vector<Image> images;
        for (int n = 0; n < 4; n++) {
            const std::vector<Kind> kinds = random_kinds((w / 4) * (h / 4), n == 0, rng);
            // The new picture is complete before push_back may move the vector's storage, so
            // pointing at the last element is valid here.
            images.push_back(make_picture(n ? &images.back() : nullptr, w, h, kinds, eight_bit, rng));
            packets.push_back(write_picture(images.back(), kinds, eight_bit));
        }
        // The stream format's colour table: blue, green, red, unused.
        Bytes palette;
        // The table stays empty in the 16-bit mode, whose pixels hold their colours directly.
        for (uint32_t i = 0; eight_bit && i < 256; i++) {
            const uint32_t c = i * 0x030507u;
            palette.insert(palette.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
        }
        through_container(eight_bit ? "msvc8.avi" : "msvc16.avi", CodecIdentifier::MsVideo1, w, h, eight_bit ? 8 : 16,
                          palette, packets, [&](const CodecSession *s, const Picture &p, size_t i) {
                              EXPECT_EQ(s->pixel_layout, eight_bit ? PixelLayout::Palette8 : PixelLayout::Rgb555);
                              EXPECT_EQ(read_picture(p, w, h, eight_bit).pixels, grid_only(images[i]).pixels) << i;
                              if (eight_bit) {
                                  EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[9], 9u * 0x030507u);
                                  EXPECT_EQ(p.palette_has_changed, i == 0 ? 1 : 0);
                              }
                          });
    }
}

}  // namespace
