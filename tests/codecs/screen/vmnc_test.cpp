// VMware screen packets written here from the format's description, with a
// model of the screen and the cursor: raw and hextile rectangles of every
// tile kind, cursor shapes and moves, pixel formats of both byte orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "codec/media_enums.h"
#include "rle_session_helpers.h"
#include "util/byte_order.h"

namespace {

using rle_test::Bytes;
using rle_test::Decoder;

// The screen and cursor a decoder must show, and the packet being written.
class VmncModel {
  public:
    // Each pixel takes one 32-bit word whatever the depth. The screen starts as zeros and changes
    // only through set, so it builds up over successive packets.
    VmncModel(int w, int h, int bpp) : w_(w), h_(h), bpp_(bpp), screen_(size_t(w) * h, 0) {}

    // Reserves the four bytes that open a packet: two zeros and the rectangle count, which finish
    // fills in. Screen, cursor and byte order are kept, as a decoder keeps them from packet to
    // packet.
    void begin() {
        packet_.assign(4, 0);
        count_ = 0;
    }
    Bytes finish() {
        store_be16(packet_.data() + 2, uint32_t(count_));
        return packet_;
    }
    // Each put appends the pixel's bytes and returns its value for set, so packet and model cannot
    // drift apart. Pixels go out row by row.
    void raw(int x, int y, int w, int h, std::mt19937 &rng) {
        header(x, y, w, h, 0);
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) set(x + c, y + r, put(random_pixel(rng)));
    }
    // Tiles of every kind, chosen at random; sub-rectangles inside their tiles.
    void hextile(int x, int y, int w, int h, std::mt19937 &rng) {
        header(x, y, w, h, 5);
        // Both colours carry over from tile to tile within one rectangle and restart at 0 for the
        // next. A first tile of kind 1 therefore paints 0.
        uint32_t bg = 0, fg = 0;
        for (int ty = 0; ty < h; ty += 16)
            for (int tx = 0; tx < w; tx += 16) {
                // Tiles are counted from the rectangle's corner, and the last column and row are
                // cut short: a width of 37 gives tiles of 16, 16 and 5.
                const int tw = std::min(16, w - tx), th = std::min(16, h - ty);
                const int kind = int(rng() % 5);
                if (kind == 0) {
                    // A raw tile leaves bg and fg alone, so a later tile of kind 1 repeats the
                    // background from before it.
                    packet_.push_back(1);
                    for (int r = 0; r < th; r++)
                        for (int c = 0; c < tw; c++) set(x + tx + c, y + ty + r, put(random_pixel(rng)));
                    continue;
                }
                int flags = 0;
                if (kind != 1) flags |= 2;          // kind 1 keeps the last background
                if (kind == 3) flags |= 4 | 8;      // foreground sub-rectangles
                if (kind == 4) flags |= 8 | 16;     // coloured sub-rectangles
                packet_.push_back(uint8_t(flags));
                // The bytes after the flags have a fixed order: background, foreground, count,
                // then the sub-rectangles. The random draws follow that order too.
                if (flags & 2) bg = put(random_pixel(rng));
                if (flags & 4) fg = put(random_pixel(rng));
                for (int r = 0; r < th; r++)
                    for (int c = 0; c < tw; c++) set(x + tx + c, y + ty + r, bg);
                if (!(flags & 8)) continue;
                // A count of 0 is possible and is still written, because flag 8 announces the
                // count byte.
                const int n = int(rng() % 6);
                packet_.push_back(uint8_t(n));
                for (int i = 0; i < n; i++) {
                    const uint32_t colour = flags & 16 ? put(random_pixel(rng)) : fg;
                    // The size is drawn from what is left of the tile after the position: with tw
                    // 5 and sx 3, sw is 1 or 2.
                    const int sx = int(rng() % tw), sy = int(rng() % th);
                    const int sw = 1 + int(rng() % (tw - sx)), sh = 1 + int(rng() % (th - sy));
                    // Position and size take one byte each, x or width in the high four bits.
                    // Sizes are stored less one so that 16 fits as 15.
                    packet_.push_back(uint8_t(sx << 4 | sy));
                    packet_.push_back(uint8_t((sw - 1) << 4 | (sh - 1)));
                    // Painted in stream order, since a later sub-rectangle covers an earlier one
                    // where they overlap.
                    for (int r = 0; r < sh; r++)
                        for (int c = 0; c < sw; c++) set(x + tx + sx + c, y + ty + sy + r, colour);
                }
            }
    }
    void cursor_shape(int hx, int hy, int w, int h, std::mt19937 &rng) {
        header(hx, hy, w, h, fourcc_be("WMVd"));
        packet_.push_back(0), packet_.push_back(0);
        cw_ = w, ch_ = h;
        // One coordinate outside resets both: 9, 1 on a 3x2 cursor becomes 0, 0. A coordinate
        // equal to the width or height is kept.
        hx_ = hx > w || hy > h ? 0 : hx;
        hy_ = hx > w || hy > h ? 0 : hy;
        mask_.clear(), image_.clear();
        // The whole mask precedes the whole image. An all-ones mask pixel keeps the screen's bits
        // for the XOR in shown, a zero one drops them.
        for (int i = 0; i < w * h; i++) mask_.push_back(put(rng() % 2 ? all_ones() : 0));
        for (int i = 0; i < w * h; i++) image_.push_back(put(random_pixel(rng)));
        has_cursor_ = true;
    }
    void cursor_at(int x, int y) {
        header(x, y, 0, 0, fourcc_be("WMVf"));
        // Stores the cursor's top-left corner, using the hot spot of the current shape. A later
        // shape with another hot spot does not shift it until the next move. The corner may be
        // negative: 0, 0 with hot spot 2, 3 gives -2, -3.
        cx_ = x - hx_, cy_ = y - hy_;
    }
    void pixel_format(int big_endian) {
        header(0, 0, w_, h_, fourcc_be("WMVi"));
        Bytes rec(16, 0);
        rec[0] = uint8_t(bpp_ * 8);
        rec[2] = uint8_t(big_endian);
        packet_.insert(packet_.end(), rec.begin(), rec.end());
        // From here on put writes in this order, so the record must come before the pixels it
        // governs. The order stays in force for later packets.
        big_endian_ = big_endian;
    }
    // Writes a record with a payload of the given length and changes nothing in the model, so a
    // decoder that draws from it, or misjudges its length, fails the comparison. The code must be
    // four characters and a terminator, as the cast restores the array type that fourcc_be takes.
    void skipped(const char *code, int bytes) {
        header(1, 2, 3, 4, fourcc_be(*reinterpret_cast<const char(*)[5]>(code)));
        for (int i = 0; i < bytes; i++) packet_.push_back(uint8_t(0xA0 + i));
    }
    // Both headers are counted, but the model does not set the 0xEE pixel. Nothing meant to be
    // drawn may follow in the same packet.
    void unknown_then_raw(std::mt19937 &rng) {
        header(0, 0, 1, 1, 77);
        // A raw rectangle after it must not be drawn.
        header(0, 0, 1, 1, 0);
        Bytes dummy(size_t(bpp_), 0xEE);
        packet_.insert(packet_.end(), dummy.begin(), dummy.end());
        (void)rng;
    }
    Bytes &packet() { return packet_; }

    // What the decoder shows: the screen with the cursor drawn.
    Bytes shown() const {
        // The cursor is drawn on a copy, so moving it later uncovers the screen beneath.
        std::vector<uint32_t> out = screen_;
        if (has_cursor_)
            for (int r = 0; r < ch_; r++)
                for (int c = 0; c < cw_; c++) {
                    const int64_t x = cx_ + c, y = cy_ + r;
                    // Clips the cursor pixel by pixel. A 5x4 cursor at -2, -3 shows only its last
                    // row, from column 2 on.
                    if (x < 0 || y < 0 || x >= w_ || y >= h_) continue;
                    uint32_t &p = out[size_t(y) * w_ + size_t(x)];
                    // With screen 5 and image 9, a zero mask gives 9 and an all-ones mask gives 5
                    // ^ 9 = 12.
                    p = (p & mask_[size_t(r) * cw_ + c]) ^ image_[size_t(r) * cw_ + c];
                }
        Bytes bytes;
        for (uint32_t v : out) {
            uint8_t b[4];
            std::memcpy(b, &v, 4);  // native words of bpp bytes
            bytes.insert(bytes.end(), b, b + bpp_);
        }
        return bytes;
    }

  private:
    // Writes the 12 bytes that open each rectangle, all big-endian whatever the pixel order, and
    // counts the rectangle for finish.
    void header(int x, int y, int w, int h, uint32_t encoding) {
        uint8_t b[12];
        store_be16(b, uint32_t(x)), store_be16(b + 2, uint32_t(y));
        store_be16(b + 4, uint32_t(w)), store_be16(b + 6, uint32_t(h));
        store_be32(b + 8, encoding);
        packet_.insert(packet_.end(), b, b + 12);
        count_++;
    }
    // Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. Two
    // bytes give 0xFFFF.
    uint32_t all_ones() const { return bpp_ == 4 ? 0xFFFFFFFFu : (1u << (8 * bpp_)) - 1; }
    uint32_t random_pixel(std::mt19937 &rng) const { return uint32_t(rng()) & all_ones(); }
    // Writes a pixel in the stream's byte order; returns its value.
    uint32_t put(uint32_t v) {
        // 0x1234 in two bytes goes out as 12 34 when big-endian and 34 12 otherwise.
        for (int i = 0; i < bpp_; i++) {
            const int shift = big_endian_ ? 8 * (bpp_ - 1 - i) : 8 * i;
            packet_.push_back(uint8_t(v >> shift));
        }
        return v;
    }
    // Does no bounds check: callers must keep their rectangles on the screen.
    void set(int x, int y, uint32_t v) { screen_[size_t(y) * w_ + x] = v; }

    int w_, h_, bpp_;
    std::vector<uint32_t> screen_;
    Bytes packet_;
    int count_ = 0;
    int big_endian_ = 0;
    bool has_cursor_ = false;
    int cw_ = 0, ch_ = 0, hx_ = 0, hy_ = 0;
    int64_t cx_ = 0, cy_ = 0;
    std::vector<uint32_t> mask_, image_;
};

struct Case {
    int bits, big_endian;
};

class VmncDepth : public ::testing::TestWithParam<Case> {};

// One decoder and one model run through the whole sequence for a size, so an error in kept state
// also shows in later steps.
TEST_P(VmncDepth, PacketsOfEveryRecordShowTheModelScreen) {
    const int bpp = GetParam().bits / 8;
    for (const auto &size : {std::pair{37, 29}, std::pair{1, 1}, std::pair{330, 190}, std::pair{64, 48}}) {
        const int w = size.first, h = size.second;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // A fixed seed makes failures repeatable. It leaves out the byte order, so both orders of
        // a depth draw the same pictures.
        std::mt19937 rng(unsigned(w + bpp));
        Decoder d("vmnc", w, h, GetParam().bits);
        ASSERT_TRUE(d.opened());
        VmncModel m(w, h, bpp);
        // Closes the current packet, decodes it and compares the result with the model, so it must
        // come after the packet's last record.
        auto check = [&](int step, int type) {
            const rle_test::Frame f = d.decode(m.finish());
            ASSERT_TRUE(f.got) << "step " << step;
            ASSERT_EQ(f.picture_type, type) << "step " << step;
            ASSERT_EQ(f.planes[0], m.shown()) << "step " << step;
        };
        m.begin();
        // The format record goes first, because the raw pixels after it are already in the new
        // byte order. The raw rectangle then covers the whole screen.
        m.pixel_format(GetParam().big_endian);
        m.raw(0, 0, w, h, rng);
        check(0, PictureType::Intra);
        for (int step = 1; step < 12; step++) {
            m.begin();
            // Draws the corner first and the size from what remains, so the rectangle is never
            // empty and never leaves the screen. On 1x1 it is always the single pixel.
            auto rect = [&](int *x, int *y, int *rw, int *rh) {
                *x = int(rng() % w), *y = int(rng() % h);
                *rw = 1 + int(rng() % (w - *x)), *rh = 1 + int(rng() % (h - *y));
            };
            int x, y, rw, rh;
            rect(&x, &y, &rw, &rh);
            m.hextile(x, y, rw, rh, rng);
            if (step == 1) m.cursor_shape(2, 3, 5, 4, rng);
            if (step == 6) m.cursor_shape(9, 1, 3, 2, rng);  // hot spot outside: taken as 0, 0
            // Cursor moves: inside, off the left and top, off the right and bottom.
            const int moves[][2] = {{w / 2, h / 2}, {0, 0}, {w - 1, h - 1}, {1, 2}};
            if (step % 2) m.cursor_at(moves[step % 4][0], moves[step % 4][1]);
            rect(&x, &y, &rw, &rh);
            m.raw(x, y, rw, rh, rng);
            if (step == 4) m.skipped("WMVe", 2), m.skipped("WMVg", 10), m.skipped("WMVh", 4), m.skipped("WMVj", 2);
            // Must stay the last record of the packet, since the decoder is expected to draw
            // nothing after the unknown encoding.
            if (step == 5) m.unknown_then_raw(rng);
            check(step, PictureType::Predicted);
        }
        // No rectangles: the same screen.
        m.begin();
        check(99, PictureType::Predicted);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, VmncDepth,
                         ::testing::Values(Case{8, 0}, Case{16, 0}, Case{16, 1}, Case{32, 0}, Case{32, 1}),
                         [](const auto &info) {
                             return std::to_string(info.param.bits) + (info.param.big_endian ? "be" : "le");
                         });

Bytes rect_header(int x, int y, int w, int h, uint32_t encoding) {
    Bytes b(12);
    store_be16(b.data(), uint32_t(x)), store_be16(b.data() + 2, uint32_t(y));
    store_be16(b.data() + 4, uint32_t(w)), store_be16(b.data() + 6, uint32_t(h));
    store_be32(b.data() + 8, encoding);
    return b;
}

// The count is passed in rather than taken from the parts, because parts mix headers with payloads
// and a test may announce more rectangles than it supplies.
Bytes packet_of(std::initializer_list<Bytes> parts, int count) {
    Bytes p = {0, 0, uint8_t(count >> 8), uint8_t(count)};
    for (const Bytes &b : parts) p.insert(p.end(), b.begin(), b.end());
    return p;
}

// A cursor of 32768 x 32768 pixels of 4 bytes, twice, is 2^33 bytes: its
// size must not wrap to the two bytes that follow.
TEST(VmncDecoder, CursorSizesAreNotWrapped) {
    Decoder d("vmnc", 16, 16, 32);
    const rle_test::Frame f = d.decode(packet_of({rect_header(0, 0, 32768, 32768, fourcc_be("WMVd")), {0, 0}}, 1));
    EXPECT_EQ(f.result, -1);
    // Two bytes per pixel give 2^32 bytes for mask and image, which is 0 in 32 bits, just as 2^33
    // is.
    Decoder d16("vmnc", 16, 16, 16);
    EXPECT_EQ(d16.decode(packet_of({rect_header(0, 0, 32768, 32768, fourcc_be("WMVd")), {0, 0}}, 1)).result, -1);
}

// Sub-rectangles stay inside their tile: one of 16 x 16 in a tile of one
// row changes that row only, also in the screen's last row.
TEST(VmncDecoder, HextileSubRectanglesStayInTheirTile) {
    const int w = 32, h = 32;
    Decoder d("vmnc", w, h, 8);
    Bytes fill_screen = rect_header(0, 0, w, h, 0);
    fill_screen.insert(fill_screen.end(), size_t(w) * h, 1);
    ASSERT_TRUE(d.decode(packet_of({fill_screen}, 1)).got);
    // Background 2, foreground 3, one sub-rectangle at 0,0 of 16 x 16.
    const Bytes tile = {2 | 4 | 8, 2, 3, 1, 0x00, 0xFF};
    // Size byte 0xFF asks for 16 x 16, but both tiles are one row high. The second rectangle
    // starts at x 8, so its tile runs from 8 to 23, and in the last row there is no screen below
    // to spill into.
    const rle_test::Frame f =
        d.decode(packet_of({rect_header(0, 0, 16, 1, 5), tile, rect_header(8, h - 1, 16, 1, 5), tile}, 2));
    ASSERT_TRUE(f.got);
    Bytes expected(size_t(w) * h, 1);
    for (int x = 0; x < 16; x++) expected[size_t(x)] = 3;
    for (int x = 8; x < 24; x++) expected[size_t(h - 1) * w + x] = 3;
    EXPECT_EQ(f.planes[0], expected);
}

TEST(VmncDecoder, RefusedRectanglesKeepWhatWasDrawnWithoutTheCursor) {
    const int w = 8, h = 4;
    Decoder d("vmnc", w, h, 8);
    Bytes screen = rect_header(0, 0, w, h, 0);
    screen.insert(screen.end(), size_t(w) * h, 5);
    // A 2x1 cursor at the top-left: mask 0, image 9.
    const Bytes cursor = {0, 0, 0, 0, 9, 9};
    rle_test::Frame f = d.decode(packet_of({screen, rect_header(0, 0, 2, 1, fourcc_be("WMVd")), cursor,
                                            rect_header(0, 0, 0, 0, fourcc_be("WMVf"))},
                                           3));
    ASSERT_TRUE(f.got);
    // Mask 0 drops the 5 and leaves the image's 9. Pixel 2 lies beyond the two-pixel cursor and
    // stays 5.
    EXPECT_EQ(f.planes[0][0], 9);
    EXPECT_EQ(f.planes[0][2], 5);
    // Each of these fails the packet.
    const Bytes failing[] = {
        packet_of({rect_header(4, 0, 5, 1, 0), Bytes(5, 1)}, 1),       // passes the screen's right edge
        packet_of({rect_header(0, 0, 4, 1, 0), Bytes(3, 1)}, 1),       // raw data short
        packet_of({rect_header(0, 0, 8, 4, 5), {1, 1, 1}}, 1),         // raw tile short
        packet_of({rect_header(0, 0, 8, 4, 5), {2 | 8, 5, 3, 0x00}}, 1),  // sub-rectangles short
        packet_of({rect_header(0, 0, 8, 4, 5)}, 1),                    // no tile at all
        packet_of({rect_header(0, 0, 1, 1, fourcc_be("WMVi")), Bytes(16, 0)}, 2),  // a second header missing
        packet_of({rect_header(0, 0, 1, 1, fourcc_be("WMVi")), {8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                  1),  // byte order 2
        packet_of({rect_header(0, 0, 1, 1, fourcc_be("WMVg")), {1, 2}}, 1),
        Bytes{0, 0},
    };
    // The same decoder takes all of them in turn, so each failure must leave it fit for the next
    // packet.
    for (const Bytes &b : failing) EXPECT_EQ(d.decode(b).result, -1);
    // The next packet shows the untouched screen with the cursor again.
    f = d.decode(packet_of({}, 0));
    ASSERT_TRUE(f.got);
    Bytes expected(size_t(w) * h, 5);
    expected[0] = expected[1] = 9;
    EXPECT_EQ(f.planes[0], expected);
}

TEST(VmncDecoder, OtherDepthsAreRefused) {
    for (int bits : {0, 24, 15}) EXPECT_FALSE(Decoder("vmnc", 8, 8, bits).opened()) << bits;
}

}  // namespace
