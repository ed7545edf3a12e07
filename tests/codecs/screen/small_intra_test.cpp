// CLJR, Creative YUV and VCR1 frames written here from the formats'
// descriptions, each with the picture it must give; and the decoders whose
// fixed tables are unknown, which refuse to open.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "rle_session_helpers.h"
#include "util/byte_order.h"

namespace {

using rle_test::Bytes;
using rle_test::Decoder;

struct Picture411 {
    Bytes y, u, v;
};

// Keeps the first w columns of each row, dropping those that exist because the stream codes whole
// groups. The stride must be at least w.
Bytes crop(const Bytes &plane, int stride, int w, int h) {
    Bytes out;
    for (int r = 0; r < h; r++) out.insert(out.end(), plane.begin() + r * stride, plane.begin() + r * stride + w);
    return out;
}

// Widths 1 and 17 end in a partly used group, and height 13 in a partly filled band of four rows.
const int SIZES[][2] = {{4, 1}, {16, 13}, {328, 190}, {640, 480}, {1, 1}, {17, 13}};

// Each 32-bit word carries four 5-bit luma samples and one 6-bit sample of each chroma plane.
TEST(CljrDecoder, PackedGroupsGiveTheirSamples) {
    for (const auto &size : SIZES) {
        const int w = size[0], h = size[1], groups = (w + 3) / 4;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::mt19937 rng(unsigned(w * h));
        Bytes packet;
        // Luma is kept at the coded width: 17 pixels take 5 groups, so 20 columns, and crop() cuts
        // it back for the comparison.
        Bytes y(size_t(groups) * 4 * h), u(size_t(groups) * h), v(u.size());
        for (int r = 0; r < h; r++)
            for (int g = 0; g < groups; g++) {
                uint32_t word = 0;
                int lum[4];
                for (int i = 0; i < 4; i++) lum[i] = int(rng() % 32);
                const int cu = int(rng() % 64), cv = int(rng() % 64);
                // Columns x + 3, x + 2, x + 1, x, then the two chroma values.
                word = uint32_t(lum[3]) << 27 | uint32_t(lum[2]) << 22 | uint32_t(lum[1]) << 17 |
                       uint32_t(lum[0]) << 12 | uint32_t(cu) << 6 | uint32_t(cv);
                packet.resize(packet.size() + 4);
                store_be32(packet.data() + packet.size() - 4, word);
                // Samples are widened by shifting, with zeros below: 31 becomes 248, not 255.
                for (int i = 0; i < 4; i++) y[size_t(r) * groups * 4 + 4 * g + i] = uint8_t(lum[i] << 3);
                u[size_t(r) * groups + g] = uint8_t(cu << 2);
                v[size_t(r) * groups + g] = uint8_t(cv << 2);
            }
        Decoder d("cljr", w, h);
        const rle_test::Frame f = d.decode(packet);
        ASSERT_TRUE(f.got);
        EXPECT_EQ(f.layout, PixelLayout::Planar411);
        EXPECT_EQ(f.picture_type, PictureType::Intra);
        EXPECT_EQ(f.planes[0], crop(y, groups * 4, w, h));
        EXPECT_EQ(f.planes[1], u);
        EXPECT_EQ(f.planes[2], v);
        // A packet short of the picture is refused.
        packet.pop_back();
        EXPECT_EQ(d.decode(packet).result, -1);
    }
    Decoder d("cljr", 4, 1);
    const rle_test::Frame f = d.decode({0xFF, 0xFF, 0xFF, 0xFF});
    // With all bits set, luma is 31 << 3 = 248 and chroma is 63 << 2 = 252.
    EXPECT_EQ(f.planes[0], Bytes(4, 248));
    EXPECT_EQ(f.planes[1], Bytes(1, 252));
}

// After 48 table bytes each group of four pixels takes three bytes, so 16x13 needs 48 + 156 = 204
// bytes.
TEST(CreativeYuvDecoder, RowsStepThroughTheDeltaTables) {
    for (const auto &size : SIZES) {
        const int w = size[0], h = size[1];
        // A width that is not a multiple of 4 must be refused at open.
        if (w % 4) {
            EXPECT_FALSE(Decoder("cyuv", w, h).opened());
            continue;
        }
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::mt19937 rng(unsigned(w + h));
        Bytes packet(48);
        for (auto &b : packet) b = uint8_t(rng());
        // These point into packet, so it must not grow while they are in use. The codes are
        // gathered in their own buffer and appended after the loops for that reason.
        const uint8_t *yd = packet.data(), *ud = yd + 16, *vd = yd + 32;
        Bytes y, u, v;
        Bytes codes;
        for (int r = 0; r < h; r++) {
            // Prediction restarts on each row; nothing carries over from the one above.
            uint8_t last = 0, cu = 0, cv = 0;
            for (int x = 0; x < w; x += 4) {
                const uint8_t b0 = uint8_t(rng()), b1 = uint8_t(rng()), b2 = uint8_t(rng());
                codes.insert(codes.end(), {b0, b1, b2});
                uint8_t y0;
                if (x == 0) {
                    // The first group has no predecessor, so its nibbles are the high bits of the
                    // values themselves: b0 of 0x5A gives cu 0x50 and y0 0xA0. The other three
                    // pixels still use deltas.
                    cu = b0 & 0xF0, cv = b1 & 0xF0, y0 = uint8_t((b0 & 15) << 4);
                } else {
                    cu = uint8_t(cu + ud[b0 >> 4]), cv = uint8_t(cv + vd[b1 >> 4]);
                    y0 = uint8_t(last + yd[b0 & 15]);
                }
                // The order is low nibble of b1, low of b2, high of b2. Sums wrap at 256: 250 plus
                // a delta of 10 is 4.
                const uint8_t y1 = uint8_t(y0 + yd[b1 & 15]), y2 = uint8_t(y1 + yd[b2 & 15]),
                              y3 = uint8_t(y2 + yd[b2 >> 4]);
                y.insert(y.end(), {y0, y1, y2, y3});
                u.push_back(cu), v.push_back(cv);
                last = y3;
            }
        }
        packet.insert(packet.end(), codes.begin(), codes.end());
        Decoder d("cyuv", w, h);
        const rle_test::Frame f = d.decode(packet);
        ASSERT_TRUE(f.got);
        EXPECT_EQ(f.planes[0], y);
        EXPECT_EQ(f.planes[1], u);
        EXPECT_EQ(f.planes[2], v);
        // Even one byte too many must be refused, so the size has to match exactly.
        packet.push_back(0);
        EXPECT_EQ(d.decode(packet).result, -1);
    }
}

TEST(Vcr1Decoder, BandsOfRunningSumsGiveTheirSamples) {
    for (const auto &size : SIZES) {
        const int w = size[0], h = size[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::mt19937 rng(unsigned(3 * w + h));
        // Three rows of each band code 8 pixels per group, so luma is kept at a multiple of 8:
        // width 17 gives 24 columns and 5 chroma samples.
        const int wide = (w + 7) / 8 * 8, cw = (w + 3) / 4;
        Bytes packet(32);
        uint8_t deltas[16];
        for (int i = 0; i < 32; i++) packet[size_t(i)] = uint8_t(rng());
        // The table uses the even bytes. The odd ones are random too, so a decoder that read them
        // would give a different picture.
        for (int i = 0; i < 16; i++) deltas[i] = packet[size_t(2 * i)];
        Bytes y(size_t(wide) * h), u(size_t(cw) * ((h + 3) / 4)), v(u.size());
        uint8_t starts[4];
        for (int r = 0; r < h; r++) {
            if (r % 4 == 0) {
                // A band of four rows opens with four starting values, one per row; the next three
                // rows take theirs from here.
                for (auto &s : starts) s = uint8_t(rng()), packet.push_back(s);
                uint8_t value = starts[0];
                bool first = true;
                for (int x = 0; x < w; x += 4) {
                    uint8_t b[4];
                    for (auto &c : b) c = uint8_t(rng());
                    packet.insert(packet.end(), b, b + 4);
                    // In this row bytes 2 and 0 hold the luma nibbles, low one first, and bytes 3
                    // and 1 carry chroma. At width 16 a full band is 4 + 16 + 3 * 8 = 44 bytes.
                    const int nib[4] = {b[2] & 15, b[2] >> 4, b[0] & 15, b[0] >> 4};
                    // The first nibble of a row is present in the stream but adds nothing.
                    for (int i = 0; i < 4; i++) {
                        // The row's first pixel is its starting value.
                        if (!(first && i == 0)) value = uint8_t(value + deltas[nib[i]]);
                        y[size_t(r) * wide + x + i] = value;
                    }
                    first = false;
                    // Chroma comes with the first row of a band, so a short last band has it too:
                    // 13 rows give 4 chroma rows.
                    u[size_t(r / 4) * cw + x / 4] = b[3];
                    v[size_t(r / 4) * cw + x / 4] = b[1];
                }
            } else {
                uint8_t value = starts[r % 4];
                bool first = true;
                for (int x = 0; x < w; x += 8) {
                    uint8_t b[4];
                    for (auto &c : b) c = uint8_t(rng());
                    packet.insert(packet.end(), b, b + 4);
                    // With no chroma here all four bytes are luma, in byte order 2, 3, 0, 1.
                    const int nib[8] = {b[2] & 15, b[2] >> 4, b[3] & 15, b[3] >> 4,
                                        b[0] & 15, b[0] >> 4, b[1] & 15, b[1] >> 4};
                    for (int i = 0; i < 8; i++) {
                        if (!(first && i == 0)) value = uint8_t(value + deltas[nib[i]]);
                        y[size_t(r) * wide + x + i] = value;
                    }
                    first = false;
                }
            }
        }
        Decoder d("vcr1", w, h);
        const rle_test::Frame f = d.decode(packet);
        ASSERT_TRUE(f.got);
        EXPECT_EQ(f.layout, PixelLayout::Planar410);
        EXPECT_EQ(f.planes[0], crop(y, wide, w, h));
        EXPECT_EQ(f.planes[1], u);
        EXPECT_EQ(f.planes[2], v);
        // One byte short must fail as a whole instead of giving a partial picture.
        packet.pop_back();
        EXPECT_EQ(d.decode(packet).result, -1);
    }
}

TEST(RefusedDecoders, DecodersWithoutTheirTablesRefuseToOpen) {
    // The check is made on opening, so no packet is needed.
    for (const char *name : {"loco", "vixl", "wnv1"}) EXPECT_FALSE(Decoder(name, 16, 16).opened()) << name;
}

}  // namespace
