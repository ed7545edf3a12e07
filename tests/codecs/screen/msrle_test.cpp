// Bitmap run-length streams: the pixel data of RLE8 BMP files that
// ImageMagick writes, decoded and compared with ImageMagick's own reading,
// and streams written here from the format's description for 4-bit, 8-bit
// and AASC pictures, drawn over the previous picture.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "codec/codec_session.h"
#include "codec/pixel_layout.h"
#include "rle_session_helpers.h"
#include "support/test_files.h"
#include "util/byte_order.h"

namespace {

using rle_test::Bytes;
using rle_test::Decoder;

// Four and Eight share one decoder name and differ by depth only; Aasc has its own name and stores
// three bytes per pixel.
enum class Kind { Four, Eight, Aasc };

// Writes codes and keeps the picture (rows top to bottom) they must give.
class BitmapRleWriter {
  public:
    // The picture is borrowed, not copied, and must outlive the writer. It is drawn over in place,
    // so whatever it held before shows through where the codes skip.
    BitmapRleWriter(Kind kind, int width, int height, Bytes *picture)
        : kind_(kind), width_(width), height_(height), picture_(picture) {
        // AASC data carries four bytes ahead of the codes; they are zero here.
        if (kind == Kind::Aasc) data_.assign(4, 0);
    }
    // n must be 1..255, because a first byte of 0 introduces the other codes. At 4 bits v holds
    // two samples used in turn, high half first: run(3, 0x12) draws 1, 2, 1.
    void run(int n, int v) {
        data_.push_back(uint8_t(n));
        data_.push_back(uint8_t(v));
        for (int i = 0; i < n; i++) put(kind_ == Kind::Four ? (i & 1 ? v & 15 : v >> 4) : v);
    }
    // The count must be 3..255: after a 0 byte, the values 0, 1 and 2 mean end of line, end of
    // picture and move.
    void literal(const Bytes &samples) {
        const int n = int(samples.size());
        data_.push_back(0);
        data_.push_back(uint8_t(n));
        if (kind_ == Kind::Four) {
            // Two samples share a byte, and an odd last one gets a low half of 0. The byte count
            // is then padded to even: 5 samples take 3 bytes plus one of padding.
            const int bytes = (n + 1) / 2;
            for (int i = 0; i < bytes; i++)
                data_.push_back(uint8_t(samples[2 * i] << 4 | (2 * i + 1 < n ? samples[2 * i + 1] : 0)));
            if (bytes & 1) data_.push_back(0);
        } else {
            data_.insert(data_.end(), samples.begin(), samples.end());
            if (n & 1) data_.push_back(0);
        }
        for (uint8_t v : samples) put(v);
    }
    void end_line() {
        data_.push_back(0), data_.push_back(0);
        row_++, x_ = 0;
    }
    void end_picture() { data_.push_back(0), data_.push_back(1); }
    // Passes over samples without writing, so the old picture stays there. Rows count from the
    // bottom, so a positive dy goes up in the picture.
    void move(int dx, int dy) {
        data_.push_back(0), data_.push_back(2), data_.push_back(uint8_t(dx)), data_.push_back(uint8_t(dy));
        x_ += dx, row_ += dy;
    }
    const Bytes &data() const { return data_; }
    // For AASC the column counts bytes, not pixels: a width of 29 gives 87.
    int samples_per_row() const { return kind_ == Kind::Aasc ? width_ * 3 : width_; }

  private:
    // Row 0 of the stream is the bottom of the picture, so with height 11 it lands in row 10.
    // Samples outside the picture are dropped, but the column still advances.
    void put(int v) {
        if (x_ < samples_per_row() && row_ < height_)
            (*picture_)[size_t(height_ - 1 - row_) * samples_per_row() + x_] = uint8_t(v);
        x_++;
    }
    Kind kind_;
    int width_, height_;
    Bytes *picture_;
    Bytes data_;
    int row_ = 0, x_ = 0;
};

const char *name_of(Kind k) { return k == Kind::Aasc ? "aasc" : "msrle"; }
int bits_of(Kind k) { return k == Kind::Four ? 4 : k == Kind::Eight ? 8 : 24; }

// Rows of runs, literals (odd and even) and moves, each kept inside its row.
void random_picture(BitmapRleWriter &w, std::mt19937 &rng, Kind kind, int height, bool moves) {
    const int per_row = w.samples_per_row();
    // Bounds literal samples: at 4 bits a larger value would spill into its neighbour's half of
    // the byte. Runs may use all 256 values, since theirs holds two samples.
    const int max_sample = kind == Kind::Four ? 16 : 256;
    int row = 0;
    while (row < height) {
        int x = 0;
        while (x < per_row) {
            const int left = per_row - x;
            const int choice = int(rng() % (moves ? 4 : 3));
            const int n = 1 + int(rng() % std::min(left, 40));
            // Pieces of 1 or 2 samples always become runs, because a literal cannot have those
            // counts.
            if (choice == 0 || n < 3) {
                w.run(n, int(rng() % 256));
            } else if (choice == 1 || choice == 2) {
                Bytes s(static_cast<size_t>(n));
                for (auto &v : s) v = uint8_t(rng() % max_sample);
                w.literal(s);
            } else {
                w.move(n, 0);
            }
            x += n;
        }
        // row + 2 < height keeps the target inside the picture. With height 11 a move from row 8
        // lands in row 10, and the end of line below then finishes the picture; rows 9 and 10 keep
        // their old content.
        if (moves && row + 2 < height && rng() % 3 == 0) {
            w.move(0, 2);
            row += 2;
            // The move keeps the column: back to 0 by an end of line, costing a row.
        }
        w.end_line();
        row++;
    }
    w.end_picture();
}

class BitmapRleStreams : public ::testing::TestWithParam<Kind> {};

TEST_P(BitmapRleStreams, EveryCodeDrawsTheExpectedPictureOverThePreviousOne) {
    const Kind kind = GetParam();
    const int w = 29, h = 11;
    PaletteUpdate palette{};
    // A grey ramp in which index 5 becomes 0x050505, so each entry is different and a misplaced
    // one would show.
    for (int i = 0; i < 256; i++) palette.palette[i] = uint32_t(i) * 0x00010101u;
    palette.palette_changed = 1;
    Decoder d(name_of(kind), w, h, bits_of(kind), &palette);
    ASSERT_TRUE(d.opened());
    const int per_row = kind == Kind::Aasc ? w * 3 : w;
    Bytes expected(size_t(per_row) * h, 0);
    std::mt19937 rng(int(kind) + 1);
    for (int frame = 0; frame < 4; frame++) {
        // A new writer for each frame but the same expected buffer, so the picture carries over
        // just as it must in the decoder.
        BitmapRleWriter wr(kind, w, h, &expected);
        // The first frame has no moves and so covers every sample; later ones leave holes that
        // must show the frame before.
        random_picture(wr, rng, kind, h, frame > 0);
        const rle_test::Frame f = d.decode(wr.data());
        ASSERT_TRUE(f.got);
        ASSERT_EQ(f.planes[0], expected) << "frame " << frame;
        if (kind != Kind::Aasc) {
            // 256 entries of 4 bytes.
            EXPECT_EQ(std::memcmp(f.palette.data(), palette.palette, 1024), 0);
        }
    }
    // End of picture at once: nothing changes.
    BitmapRleWriter end(kind, w, h, &expected);
    end.end_picture();
    EXPECT_EQ(d.decode(end.data()).planes[0], expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BitmapRleStreams, ::testing::Values(Kind::Four, Kind::Eight, Kind::Aasc),
                         [](const auto &info) {
                             return std::string(info.param == Kind::Four    ? "msrle4"
                                                : info.param == Kind::Eight ? "msrle8"
                                                                            : "aasc");
                         });

TEST(MsRleDecoder, FourBitStringsTakeHalfBytesAndPadToEvenCounts) {
    Bytes expected(8, 0);
    {
        BitmapRleWriter w(Kind::Four, 8, 1, &expected);
        w.literal({1, 2, 3});
        // Three samples take two bytes, already even, so no padding follows.
        EXPECT_EQ(w.data(), (Bytes{0, 3, 0x12, 0x30}));
    }
    BitmapRleWriter w(Kind::Four, 8, 1, &expected);
    w.literal({1, 2, 3, 4, 5});
    EXPECT_EQ(w.data(), (Bytes{0, 5, 0x12, 0x34, 0x50, 0}));
    // Begins in column 5 of the same row, so it lands correctly only if the decoder has passed
    // over the padding byte of the string before.
    w.literal({6, 7, 8});
    w.end_picture();
    Decoder d("msrle", 8, 1, 4);
    EXPECT_EQ(d.decode(w.data()).planes[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MsRleDecoder, DamagedStreamsEndWhereTheyFail) {
    const int w = 6, h = 3;
    Bytes expected(size_t(w) * 3 * h, 0);
    Decoder d("aasc", w, h, 24);
    BitmapRleWriter full(Kind::Aasc, w, h, &expected);
    // Fills all 18 bytes of each row with 10, 11 and 12, so any stray write by the damaged streams
    // below would change the picture.
    for (int r = 0; r < h; r++) full.run(w * 3, 10 + r), full.end_line();
    ASSERT_EQ(d.decode(full.data()).planes[0], expected);
    // A run past the row's bytes is refused and ends the frame.
    EXPECT_EQ(d.decode({0, 0, 0, 0, 19, 1, 2, 2}).planes[0], expected);
    // A move beyond the rows left ends it too; a string cut by the stream's end; codes cut in their middle.
    for (const Bytes &b : {Bytes{0, 0, 0, 0, 0, 2, 0, 9, 3, 7}, Bytes{0, 0, 0, 0, 0, 5, 1, 2}, Bytes{0, 0, 0, 0, 0},
                           Bytes{0, 0, 0, 0, 0, 2, 1}, Bytes{1, 2}})
        EXPECT_EQ(d.decode(b).planes[0], expected);
    // Microsoft RLE: a run that passes the whole picture.
    Decoder m("msrle", w, h, 8);
    Bytes indices(size_t(w) * h, 0);
    BitmapRleWriter mf(Kind::Eight, w, h, &indices);
    for (int r = 0; r < h; r++) mf.run(w, r + 1), mf.end_line();
    ASSERT_EQ(m.decode(mf.data()).planes[0], indices);
    // The first stream moves to column 5 of row 2, where one sample is left, then asks for 255:
    // not even that one may be drawn. The second promises 7 samples and holds 3; the third lacks
    // the move's second byte.
    for (const Bytes &b : {Bytes{0, 2, 5, 2, 255, 9}, Bytes{0, 7, 1, 2, 3}, Bytes{0, 2, 255}})
        EXPECT_EQ(m.decode(b).planes[0], indices);
}

TEST(MsRleDecoder, DecodesWithoutAContainerPalette) {
    Decoder d("msrle", 4, 1, 8, nullptr);
    ASSERT_TRUE(d.opened());
    // A run of four 9s, then end of picture. The indices must come through even with no palette to
    // explain them.
    const rle_test::Frame f = d.decode({4, 9, 0, 1});
    ASSERT_TRUE(f.got);
    EXPECT_EQ(f.planes[0], (Bytes{9, 9, 9, 9}));
}

TEST(MsRleDecoder, OtherDepthsAreRefused) {
    // Depth 24 is refused under this name, although the AASC decoder opens with it.
    for (int bits : {0, 1, 2, 16, 24}) EXPECT_FALSE(Decoder("msrle", 8, 8, bits).opened()) << bits;
}

// ImageMagick writes BI_RLE8 bitmaps; their pixel data is a Microsoft RLE
// frame, and its picture must be the one ImageMagick reads from the file.
TEST(MsRleDecoder, PixelDataOfImageMagickRle8BitmapsDecodesAsImageMagickReadsIt) {
    if (!test_support::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        int w, h;
        const char *picture;
    };
    const Case cases[] = {
        {1, 1, "xc:'#336699'"},
        {17, 13, "plasma: -seed 4 -colors 40"},
        {330, 190, "gradient:red-blue -colors 200"},
        {64, 33, "xc:gray50 -seed 5 +noise Random -colors 16 -fill white -draw 'rectangle 3,3 40,20'"},
        {640, 480, "plasma: -seed 9 -colors 256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.picture);
        const std::string bmp = test_support::temp_path("msrle_" + std::to_string(c.w) + "x" + std::to_string(c.h));
        // The second command reads the bitmap back as raw RGB, which serves as the reference. The
        // picture text is left unquoted because it carries further options for the command line.
        ASSERT_EQ(test_support::shell("convert -size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " +
                                      c.picture + " -type Palette -compress RLE bmp3:'" + bmp + ".bmp' && convert '" +
                                      bmp + ".bmp' -depth 8 rgb:'" + bmp + ".rgb'"),
                  0);
        const Bytes file = test_support::read_file(bmp + ".bmp");
        const Bytes rgb = test_support::read_file(bmp + ".rgb");
        // 14 bytes of file header plus 40 of info header; the fields read below all lie within
        // them.
        ASSERT_GE(file.size(), 54u);
        ASSERT_EQ(load_le32(file.data() + 30), 1u) << "not BI_RLE8";
        ASSERT_EQ(int(load_le32(file.data() + 18)), c.w);
        ASSERT_EQ(int(load_le32(file.data() + 22)), c.h);
        const uint32_t data_at = load_le32(file.data() + 10), header = load_le32(file.data() + 14);
        uint32_t colours = load_le32(file.data() + 46);
        // In a BMP header a colour count of 0 means the full 256 for 8-bit pixels.
        if (colours == 0) colours = 256;
        PaletteUpdate palette{};
        // The table follows the 14-byte file header and the info header, at 54 when the latter is
        // 40 bytes. Entries are stored blue, green, red, spare, so a little-endian load puts red
        // in bits 16 to 23.
        for (uint32_t i = 0; i < colours; i++) palette.palette[i] = load_le32(file.data() + 14 + header + 4 * i);
        palette.palette_changed = 1;
        Decoder d("msrle", c.w, c.h, 8, &palette);
        const Bytes packet(file.begin() + data_at, file.end());
        const rle_test::Frame f = d.decode(packet);
        ASSERT_TRUE(f.got);
        Bytes ours;
        for (uint8_t index : f.planes[0]) {
            // Looks colours up in the palette the decoder returned, not in the one passed in, so
            // the check covers its delivery too.
            const uint32_t v = f.palette[index];
            // Red first, then green and blue, to match the byte order of the raw RGB file.
            ours.push_back(uint8_t(v >> 16)), ours.push_back(uint8_t(v >> 8)), ours.push_back(uint8_t(v));
        }
        EXPECT_EQ(ours, rgb);
    }
}

}  // namespace
