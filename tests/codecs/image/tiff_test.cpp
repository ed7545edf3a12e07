// TIFF files made in the run by netpbm, libtiff's tiffcp and ImageMagick
// decode to exactly the pixels ImageMagick reads from them; our encoder's
// files pass tiffinfo and read back in ImageMagick and tifftopnm as our
// input; damaged and hostile files are refused or decode partly, never read
// or write outside what they hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "codec/pixel_layout.h"
#include "codecs/image/palette_image_helpers.h"
#include "support/test_files.h"

namespace {

using namespace palette_image_test;
using test_support::ScratchDir;

// Programs given by full path are tested with access, the others are looked up by name.
bool have_tools() {
    for (const char *p : {"/usr/bin/convert", "pnmtotiff", "tiffcp", "tiffinfo", "tifftopnm"})
        if (p[0] == '/' ? access(p, X_OK) != 0 : !test_support::have_program(p)) return false;
    return true;
}

// Source pictures of one size, by layout.
struct Sources {
    // Each member is the path of a TIFF file, not its pixels.
    std::string rgb, grey, grey16, mono, palette, rgba;
};

// Draws one picture with ImageMagick and derives the rgb, grey, mono, palette and rgba files from
// it; grey16 comes from a second picture. The fixed seeds are meant to repeat the pictures, and
// file names carry the size, so one directory can hold several sets.
Sources make_sources(const ScratchDir &dir, int w, int h) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string base = dir.file(size);
    Sources s{base + "_rgb.tif", base + "_grey.tif", base + "_grey16.tif", base + "_mono.tif", base + "_pal.tif",
              base + "_rgba.tif"};
    // set -e stops at the first failing command, so a missing source shows up here and not as a
    // puzzling decoder failure later.
    const std::string script = "set -e; cd '" + dir.path() + "'\n" +
                               "/usr/bin/convert -size " + size + " -seed 5 plasma:fractal -depth 8 " + size + ".ppm\n" +
                               "pnmtotiff -truecolor " + size + ".ppm > " + s.rgb + " 2>/dev/null\n" +
                               "/usr/bin/convert " + size + ".ppm -colorspace gray -depth 8 " + size + ".pgm\n" +
                               "pnmtotiff " + size + ".pgm > " + s.grey + " 2>/dev/null\n" +
                               "/usr/bin/convert -size " + size + " -seed 9 plasma:fractal -colorspace gray -depth 16 " +
                               size + "_16.pgm\n" + "pnmtotiff " + size + "_16.pgm > " + s.grey16 + " 2>/dev/null\n" +
                               "/usr/bin/convert " + size + ".pgm -threshold 50% " + size + ".pbm\n" +
                               "pnmtotiff " + size + ".pbm > " + s.mono + " 2>/dev/null\n" +
                               "/usr/bin/convert " + size + ".ppm -colors 40 -type Palette -depth 8 -compress none " +
                               s.palette + "\n" +
                               "/usr/bin/convert " + size + ".ppm -alpha set -channel A -fx '(i+j)/(w+h)' +channel " +
                               "-depth 8 -compress none " + s.rgba + "\n";
    std::string messages;
    // EXPECT is used because ASSERT cannot be placed in a function that returns a value.
    EXPECT_TRUE(sh(script, &messages)) << messages;
    return s;
}

// How the picture is stored: tiffcp options, or an ImageMagick conversion.
struct Storage {
    // The name is more than a label: the tool test searches it for "strips" and "-MM" to choose
    // what the large picture runs through.
    const char *name;
    const char *tiffcp;   // null: use magick
    const char *magick;
    bool predictor;       // libtiff refuses a predictor on 1-bit samples
};

// Each entry sets exactly one of tiffcp and magick. Four of them, none, packbits, lzw with
// predictor and zip, are named -MM without strips and so also run at 300x200.
const Storage STORAGES[] = {
    {"none-MM", "-c none -B", nullptr, false},
    {"none-II-strips3", "-c none -L -r 3", nullptr, false},
    {"packbits-MM", "-c packbits -B", nullptr, false},
    {"packbits-II-strips2", "-c packbits -L -r 2", nullptr, false},
    {"lzw-II", "-c lzw -L", nullptr, false},
    {"lzw-MM-strips5", "-c lzw -B -r 5", nullptr, false},
    {"lzw-predictor-MM", "-c lzw:2 -B", nullptr, true},
    {"lzw-predictor-II-strips4", "-c lzw:2 -L -r 4", nullptr, true},
    {"zip-MM", "-c zip -B", nullptr, false},
    {"zip-II-strips3", "-c zip -L -r 3", nullptr, false},
    {"zip-predictor-II", "-c zip:2 -L", nullptr, true},
    {"magick-lzw-MSB", nullptr, "-compress LZW -endian MSB", false},
    {"magick-zip-LSB", nullptr, "-compress Zip -endian LSB", false},
    {"magick-rle-MSB", nullptr, "-compress RLE -endian MSB", false},
    {"magick-none-LSB", nullptr, "-compress None -endian LSB", false},
};

struct LayoutCase {
    const char *name;
    // A pointer to member, so the table can name a source before any Sources object exists; it is
    // used as sources.*layout.file.
    std::string Sources::*file;
    int layout;
};

// The expected layout does not depend on how a file is stored: 8-bit grey comes out as a palette
// picture, and 16-bit grey as big-endian even from little-endian files.
const LayoutCase LAYOUTS[] = {
    {"rgb", &Sources::rgb, PixelLayout::Rgb24},
    {"grey8", &Sources::grey, PixelLayout::Palette8},
    {"grey16", &Sources::grey16, PixelLayout::Gray16Be},
    {"grey1", &Sources::mono, PixelLayout::MonoZeroBlack},
    {"palette", &Sources::palette, PixelLayout::Palette8},
    {"rgba", &Sources::rgba, PixelLayout::Argb32},
};

// Takes ImageMagick's reading of the same file as the truth. A failed ASSERT leaves this function
// but not its caller, which goes on to the next combination.
void expect_same_pixels(const std::string &file, const Decoded &d, int w, int h, const std::string &what) {
    ASSERT_TRUE(d.got) << what << ": result " << d.result;
    EXPECT_EQ(d.width, w) << what;
    EXPECT_EQ(d.height, h) << what;
    // 16-bit grey is compared in full width, since the 8-bit RGBA form would hide errors in the
    // low byte.
    if (d.layout == PixelLayout::Gray16Be) {
        const std::vector<uint16_t> want = magick_grey16(file);
        ASSERT_EQ(want.size(), size_t(w) * h) << what;
        EXPECT_TRUE(d.grey16 == want) << what;
        return;
    }
    const std::vector<uint8_t> want = magick_rgba(file);
    // The size must match before the loop, which uses one index for both pictures.
    ASSERT_EQ(want.size(), size_t(w) * h * 4) << what;
    // bad counts the differing bytes and first keeps the position of the earliest one: !bad++ is
    // true just once, while bad is still 0.
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (want[i] != d.rgba[i] && !bad++) first = i;
    // One message for the whole picture; byte 0 to 3 within the pixel stands for R, G, B and
    // alpha.
    EXPECT_EQ(bad, 0u) << what << ": first difference at pixel " << first / 4 << " byte " << first % 4 << ": "
                       << int(d.rgba[first]) << " for " << int(want[first]);
}

class TiffFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!have_tools()) GTEST_SKIP() << "ImageMagick, netpbm or libtiff's tools missing";
    }
    // GoogleTest builds a new fixture for each test, so each test gets a scratch directory of its
    // own.
    ScratchDir dir{"tiff_test"};
};

// Rewrites each source in each storage form with a tool, decodes the result and compares it with
// ImageMagick's reading of that very file. Widths 17 and 33 leave 1-bit rows ending inside a byte,
// and strips of 2 to 5 rows leave a shorter last strip at 13 or 7 rows.
TEST_F(TiffFiles, ToolFilesDecodeToTheToolsPixels) {
    const int sizes[][2] = {{17, 13}, {33, 7}, {1, 1}, {300, 200}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        const Sources sources = make_sources(dir, w, h);
        for (const LayoutCase &layout : LAYOUTS) {
            // One colour makes ImageMagick write a 1-bit palette.
            if (w * h == 1 && layout.layout == PixelLayout::Palette8 && layout.file == &Sources::palette) continue;
            for (const Storage &storage : STORAGES) {
                // The large picture fills the LZW table and needs several
                // deflate blocks; the compressions are what it checks.
                if (w == 300 && (std::strstr(storage.name, "strips") || !std::strstr(storage.name, "-MM"))) continue;
                // 1-bit samples take no predictor, so tiffcp would fail and the ASSERT on the
                // command would end the test.
                if (storage.predictor && layout.layout == PixelLayout::MonoZeroBlack) continue;
                const std::string what = std::string(layout.name) + " " + storage.name + " " + std::to_string(w) +
                                         "x" + std::to_string(h);
                // The name has no size in it, so the next size overwrites the file; it must be
                // decoded and compared before then.
                const std::string out = dir.file(std::string(layout.name) + "_" + storage.name + ".tif");
                const std::string in = sources.*layout.file;
                // tiffcp takes its options before the input, whereas convert takes them between
                // input and output.
                const std::string command = storage.tiffcp
                                                ? std::string("tiffcp ") + storage.tiffcp + " " + in + " " + out
                                                : "/usr/bin/convert " + in + " " + storage.magick + " " + out;
                std::string messages;
                ASSERT_TRUE(sh(command, &messages)) << what << ": " << messages;
                const Decoded d = decode("tiff", test_support::read_file(out));
                EXPECT_EQ(d.layout, layout.layout) << what;
                expect_same_pixels(out, d, w, h, what);
            }
        }
    }
}

// The byte order of a file changes nothing in its picture.
TEST_F(TiffFiles, BothByteOrdersGiveOnePicture) {
    const Sources sources = make_sources(dir, 17, 13);
    for (const LayoutCase &layout : LAYOUTS) {
        const std::string in = sources.*layout.file;
        const std::string mm = dir.file("mm.tif"), ii = dir.file("ii.tif");
        ASSERT_TRUE(sh("tiffcp -c lzw -B " + in + " " + mm + " && tiffcp -c lzw -L " + in + " " + ii));
        const Decoded a = decode("tiff", test_support::read_file(mm));
        const Decoded b = decode("tiff", test_support::read_file(ii));
        ASSERT_TRUE(a.got && b.got) << layout.name;
        // Both vectors are compared, so the 16-bit layout is covered as well as the 8-bit ones.
        EXPECT_TRUE(a.rgba == b.rgba && a.grey16 == b.grey16) << layout.name;
    }
}

// ---------------------------------------------------------------- encoder

Source make_source(int layout, int w, int h, uint32_t seed) {
    // Builds encoder input from seeded bytes. Planes are seeded apart from each other, so that
    // mixing them up changes the result.
    Source s;
    s.width = w;
    s.height = h;
    s.layout = layout;
    // Shifts stay 0 unless the layout is planar; just the planar layouts ask for their chroma
    // shift.
    int sx = 0, sy = 0;
    const bool planar = layout == PixelLayout::Planar420 || layout == PixelLayout::Planar422 ||
                        layout == PixelLayout::Planar444;
    if (planar) pixel_layout_chroma_shift(layout, &sx, &sy);
    // Bytes of visible data in a row of the first plane: 17 pixels take 51 as RGB, 3 as 1-bit and
    // 17 as grey, palette or luma.
    const int bytes = layout == PixelLayout::Rgb24                                                   ? 3 * w
                      : layout == PixelLayout::MonoZeroBlack || layout == PixelLayout::MonoZeroWhite ? (w + 7) / 8
                                                                                                      : w;
    // Rows with a few bytes of padding, filled with something the file must
    // not show.
    s.line_sizes[0] = bytes + 3;
    s.planes[0] = pattern_bytes(size_t(s.line_sizes[0]) * h, seed);
    if (planar) {
        // Negating around the shift rounds up instead of down: width 17 with shift 1 gives -(-17
        // >> 1) = 9, so the last odd column keeps its chroma sample.
        const int cw = -((-w) >> sx), ch = -((-h) >> sy);
        for (int p = 1; p < 3; p++) {
            // The chroma padding differs from the 3 bytes of luma, so using the wrong plane's line
            // size goes astray.
            s.line_sizes[p] = cw + 2;
            s.planes[p] = pattern_bytes(size_t(s.line_sizes[p]) * ch, seed + p);
        }
    }
    if (layout == PixelLayout::Palette8) {
        const std::vector<uint8_t> colours = pattern_bytes(256 * 3, seed + 7);
        // All 256 entries get an opaque colour, because the random indices may use any of them.
        for (int i = 0; i < 256; i++)
            s.palette[i] = 0xFF000000u | colours[3 * i] << 16 | colours[3 * i + 1] << 8 | colours[3 * i + 2];
    }
    return s;
}

// Works out the pixels that readers of our files should see, straight from the source planes. It
// steps by the line size but reads just the width, so padding that leaks into a file shows up as a
// difference.
std::vector<uint8_t> expected_rgba(const Source &s) {
    std::vector<uint8_t> out;
    for (int y = 0; y < s.height; y++) {
        const uint8_t *row = s.planes[0].data() + size_t(y) * s.line_sizes[0];
        for (int x = 0; x < s.width; x++) {
            uint32_t rgb = 0;
            switch (s.layout) {
            case PixelLayout::Rgb24: rgb = row[3 * x] << 16 | row[3 * x + 1] << 8 | row[3 * x + 2]; break;
            // The multiplication copies the sample into all three channels: 0x80 becomes 0x808080.
            case PixelLayout::Gray8: rgb = row[x] * 0x010101u; break;
            case PixelLayout::Palette8: rgb = s.palette[row[x]] & 0xFFFFFF; break;
            // The first pixel is the highest bit: x = 0 shifts by 7, x = 7 by 0, and x = 8 starts
            // the next byte.
            case PixelLayout::MonoZeroBlack: rgb = row[x / 8] >> (7 - x % 8) & 1 ? 0xFFFFFF : 0; break;
            case PixelLayout::MonoZeroWhite: rgb = row[x / 8] >> (7 - x % 8) & 1 ? 0 : 0xFFFFFF; break;
            // The caller passes the five layouts above; another one would come out black here.
            default: break;
            }
            out.insert(out.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255});
        }
    }
    return out;
}

// Four independent readers judge each file: tiffinfo for its structure, ImageMagick and tifftopnm
// for its pixels, and our own decoder last.
TEST_F(TiffFiles, OurFilesPassTiffinfoAndReadBackAsOurInput) {
    struct Case {
        const char *name;
        int layout;
    };
    const Case layouts[] = {{"rgb", PixelLayout::Rgb24},
                            {"grey", PixelLayout::Gray8},
                            {"palette", PixelLayout::Palette8},
                            {"monob", PixelLayout::MonoZeroBlack},
                            {"monow", PixelLayout::MonoZeroWhite}};
    const int levels[] = {0, 1, 2, 3};
    const int sizes[][2] = {{17, 13}, {1, 1}, {33, 7}, {700, 40}};
    for (const auto &size : sizes)
        for (const Case &c : layouts)
            for (int level : levels) {
                const std::string what = std::string(c.name) + " level " + std::to_string(level) + " " +
                                         std::to_string(size[0]) + "x" + std::to_string(size[1]);
                // Level and width enter the seed, so different levels do not share one pattern.
                const Source source = make_source(c.layout, size[0], size[1], level * 31 + size[0]);
                std::string error;
                const std::vector<uint8_t> file = encode("tiff", source, level, &error);
                ASSERT_FALSE(file.empty()) << what << ": " << error;
                const std::string path = dir.file("ours.tif");
                ASSERT_TRUE(test_support::write_file(path, file));
                // -D makes tiffinfo read and decompress the picture data as well as the directory.
                // Its listing is thrown away, so what remains in messages is a complaint, and even
                // a warning fails the test.
                const test_support::RunResult info = test_support::run_bash("tiffinfo -D " + path + " >/dev/null");
                EXPECT_EQ(info.status, 0) << what;
                EXPECT_EQ(info.messages, "") << what;
                const std::vector<uint8_t> want = expected_rgba(source);
                EXPECT_TRUE(magick_rgba(path) == want) << what << ": ImageMagick reads other pixels";
                // The pixels pass through a pipe as raw RGBA, so the output can be compared byte
                // for byte with no header to skip.
                const test_support::RunResult pnm =
                    test_support::run_bash("tifftopnm " + path + " 2>/dev/null | /usr/bin/convert - -depth 8 rgba:-");
                EXPECT_TRUE(std::vector<uint8_t>(pnm.output.begin(), pnm.output.end()) == want)
                    << what << ": tifftopnm reads other pixels";
                // And our own decoder agrees (1-bit white-is-zero comes back
                // inverted into black-is-zero).
                const Decoded d = decode("tiff", file);
                ASSERT_TRUE(d.got) << what;
                EXPECT_TRUE(d.rgba == want) << what << ": our decoder reads other pixels";
            }
}

// YCbCr files: tiffinfo accepts them, and libtiff's conversion (tiff2rgba)
// gives every pixel the grey of the luma sample we gave.
TEST_F(TiffFiles, PlanarYuvPicturesBecomeYcbcrFiles) {
    const int layouts[] = {PixelLayout::Planar420, PixelLayout::Planar422, PixelLayout::Planar444};
    for (int layout : layouts)
        for (int level : {0, 1, 2, 3}) {
            const std::string what = std::string(pixel_layout_get_name(layout)) + " level " + std::to_string(level);
            Source source = make_source(layout, 17, 13, 3);
            // Studio-range luma and flat chroma, so that every pixel's colour
            // is its luma's grey.
            for (uint8_t &v : source.planes[0]) v = static_cast<uint8_t>(16 + v % 220);
            // 128 is the neutral chroma value, so R, G and B should come out equal.
            for (int p = 1; p < 3; p++) std::fill(source.planes[p].begin(), source.planes[p].end(), 128);
            std::string error;
            const std::vector<uint8_t> file = encode("tiff", source, level, &error);
            ASSERT_FALSE(file.empty()) << what << ": " << error;
            const std::string path = dir.file("yuv.tif"), rgb = dir.file("yuv_rgba.tif");
            ASSERT_TRUE(test_support::write_file(path, file));
            const test_support::RunResult info = test_support::run_bash("tiffinfo -D " + path + " >/dev/null");
            EXPECT_EQ(info.status, 0) << what;
            EXPECT_EQ(info.messages, "") << what;
            // libtiff does the colour conversion here, so the result depends on the tags our
            // encoder wrote and not on our own formulas.
            ASSERT_TRUE(sh("tiff2rgba " + path + " " + rgb)) << what;
            const std::vector<uint8_t> rgba = magick_rgba(rgb);
            ASSERT_EQ(rgba.size(), 17u * 13 * 4) << what;
            // The largest error and its position are kept, so a bad picture gives one message
            // instead of hundreds.
            int worst = 0, wx = 0, wy = 0;
            for (int y = 0; y < 13; y++)
                for (int x = 0; x < 17; x++) {
                    // ReferenceBlackWhite puts black at 15 and white at 235.
                    const int luma = source.planes[0][size_t(y) * source.line_sizes[0] + x];
                    // Luma 16 gives 255 / 220 = 1, luma 125 gives 110 * 255 / 220 = 127 and luma
                    // 235 gives 255.
                    const int grey = std::clamp((luma - 15) * 255 / 220, 0, 255);
                    // Each of the three channels is held to the same grey, so a tint fails as well
                    // as a wrong brightness.
                    for (int c = 0; c < 3; c++)
                        if (std::abs(rgba[(y * 17 + x) * 4 + c] - grey) > worst) {
                            worst = std::abs(rgba[(y * 17 + x) * 4 + c] - grey);
                            wx = x, wy = y;
                        }
                }
            // A difference of 2 is allowed for rounding in the conversion.
            EXPECT_LE(worst, 2) << what << " at " << wx << "," << wy;
        }
}

// Uses just our encoder, so it is a plain TEST and runs without the outside tools.
TEST(TiffEncoder, TooSmallOutputIsRefusedWithoutWritingPastIt) {
    const Source source = make_source(PixelLayout::Palette8, 33, 7, 1);
    for (int level : {0, 1, 2, 3}) {
        std::string error;
        const std::vector<uint8_t> whole = encode("tiff", source, level, &error);
        ASSERT_FALSE(whole.empty()) << error;
        // Room that ends in the header, a strip, the colour map and the directory.
        for (int room : {4, 20, int(whole.size()) - 200, int(whole.size()) - 1}) {
            // room limits the output buffer. A failed encode gives an empty vector, not the part
            // that fitted.
            const std::vector<uint8_t> cut = encode("tiff", source, level, &error, room);
            EXPECT_TRUE(cut.empty()) << "level " << level << " room " << room;
        }
        // A buffer of exactly the final size must do, and must give the same bytes: the encoder
        // may not ask for spare room.
        EXPECT_EQ(encode("tiff", source, level, &error, int(whole.size())), whole) << level;
    }
}

// ---------------------------------------------------------------- hostile files

uint32_t get(const std::vector<uint8_t> &f, size_t at, int bytes) {
    const bool le = f[0] == 'I';
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= uint32_t{f[at + i]} << (8 * (le ? i : bytes - 1 - i));
    return v;
}
void put(std::vector<uint8_t> &f, size_t at, int bytes, uint32_t v) {
    // Writes in the file's own order, so one damage function works on little-endian and big-endian
    // files alike.
    const bool le = f[0] == 'I';
    for (int i = 0; i < bytes; i++) f[at + i] = uint8_t(v >> (8 * (le ? i : bytes - 1 - i)));
}
// Type 3 is a Short of 2 bytes; anything else is taken as a 4-byte Long, so this fits entries of
// those two types.
int element_bytes(const std::vector<uint8_t> &f, size_t entry) { return get(f, entry + 2, 2) == 3 ? 2 : 4; }
// Position of the directory entry of tag, or 0.
size_t entry_of(const std::vector<uint8_t> &f, int tag) {
    // The header holds the directory's offset at 4. The directory is a 2-byte count followed by
    // entries of 12 bytes: tag at 0, type at 2, number of values at 4, value or offset at 8.
    const size_t dir = get(f, 4, 4);
    const int n = static_cast<int>(get(f, dir, 2));
    for (int i = 0; i < n; i++)
        if (static_cast<int>(get(f, dir + 2 + 12 * i, 2)) == tag) return dir + 2 + 12 * i;
    // Offset 0 is the file header and can never be an entry, so it is free to mean not found.
    return 0;
}
// Sets the single value of a Short or Long entry.
void set_value(std::vector<uint8_t> &f, int tag, uint32_t v) {
    // The tag must be present: with the 0 for not found, the write below would land just behind
    // the header.
    const size_t e = entry_of(f, tag);
    // A Short fills the first two of the four value bytes in either byte order, so both types are
    // written at the same place.
    put(f, e + 8, element_bytes(f, e), v);
}

// Changes one field of a sound file at a time. Damage that leaves the layout of the picture
// unclear must be refused, while damage to strip data should still give a picture, whose early
// rows are compared where they must have survived.
TEST_F(TiffFiles, HostileDirectoriesAreRefusedOrDecodedInBounds) {
    const Sources sources = make_sources(dir, 33, 7);
    const std::string plain = dir.file("plain.tif"), strips = dir.file("strips.tif"), pal = dir.file("pal.tif");
    ASSERT_TRUE(sh("tiffcp -c none -B " + sources.rgb + " " + plain + " && tiffcp -c none -L -r 2 " + sources.rgb +
                   " " + strips + " && tiffcp -c none -L " + sources.palette + " " + pal));
    const std::vector<uint8_t> one = test_support::read_file(plain), many = test_support::read_file(strips),
                               palette = test_support::read_file(pal);
    // These are strip byte counts (279), strip offsets (273) and the colour map (320). The damage
    // functions write through entry_of, so the tags are confirmed first.
    ASSERT_TRUE(entry_of(one, 279) && entry_of(many, 273) && entry_of(palette, 320));
    // The reference is our own decoding of the undamaged file; whether that is right is the
    // business of the tool tests.
    const std::vector<uint8_t> want = decode("tiff", one).rgba;
    ASSERT_FALSE(want.empty());

    struct Case {
        const char *name;
        const std::vector<uint8_t> *file;
        // Changes a copy of the file in place.
        std::function<void(std::vector<uint8_t> &)> damage;
        bool refused;
        int good_rows;  // rows that must still match; -1 none checked
    };
    // A row is 33 * 3 = 99 bytes, so a byte count of 2 * 99 + 5 = 203 leaves two whole rows and a
    // piece of the third. A count of 0x40000001 four-byte values comes to 4 bytes in 32-bit
    // arithmetic, so a size check that wraps would let it through. Tags used below also include
    // width (256), BitsPerSample (258) and RowsPerStrip (278).
    const Case cases[] = {
        {"byte count past the file end", &one,
         [](auto &f) { set_value(f, 279, 0xFFF0); }, false, 7},
        {"byte count cut to two rows", &one, [](auto &f) { set_value(f, 279, 2 * 33 * 3 + 5); }, false, 2},
        {"strip offset past the file end", &one,
         [](auto &f) { set_value(f, 273, uint32_t(f.size()) + 100); }, false, -1},
        {"strip offset near the end", &one, [](auto &f) { set_value(f, 273, uint32_t(f.size()) - 3); }, false, -1},
        {"strip array offsets wrap", &many,
         [](auto &f) { put(f, entry_of(f, 273) + 4, 4, 0x40000001); }, true, -1},
        {"strip byte count array past the end", &many,
         [](auto &f) { put(f, entry_of(f, 279) + 8, 4, uint32_t(f.size()) - 4); }, true, -1},
        {"fewer strips than rows need", &many,
         [](auto &f) {
             // Seven rows at two per strip need four strips, and now two are declared. Two Shorts
             // would fit in the entry itself, where the array's offset stands, so which rows
             // survive is not checked.
             put(f, entry_of(f, 273) + 4, 4, 2);
             put(f, entry_of(f, 279) + 4, 4, 2);
         },
         false, -1},
        {"one strip offset far out", &many,
         [](auto &f) {
             // The entry's value field holds the offset of the array here, and index 2 is the
             // third strip. Strips have two rows, so rows 0 to 3 must still match.
             const size_t e = entry_of(f, 273);
             const int bytes = element_bytes(f, e);
             // The shift fits the value to the element: 0xFFFF for a Short, 0xFFFFFF00 for a Long.
             // Both lie far outside this small file.
             put(f, get(f, e + 8, 4) + bytes * 2, bytes, 0xFFFFFF00u >> (32 - 8 * bytes));
         },
         false, 4},
        {"entry data past the end", &one, [](auto &f) { put(f, entry_of(f, 258) + 8, 4, uint32_t(f.size()) + 1); },
         true, -1},
        {"entry list past the end", &one, [](auto &f) { put(f, get(f, 4, 4), 2, 0x7FFF); }, true, -1},
        {"directory past the end", &one, [](auto &f) { put(f, 4, 4, uint32_t(f.size()) - 10); }, true, -1},
        {"no RowsPerStrip with several strips", &many,
         [](auto &f) { put(f, entry_of(f, 278), 2, 999); }, false, 2},
        {"width grown after the picture was taken", &one, [](auto &f) { set_value(f, 256, 3000); },
         false, -1},
        {"colour map of 300 entries", &palette,
         [](auto &f) {
             // A colour map has three values per colour, so 900 means 300 colours, more than a
             // 256-entry palette can hold.
             put(f, entry_of(f, 320) + 4, 4, 900);
             // The file is made longer so that the 1800 bytes of the map lie inside it; the
             // refusal then has to come from the number of entries. In the next case 769 is 3 *
             // 256 + 1, and the odd value is tolerated.
             f.resize(f.size() + 4096);
         },
         true, -1},
        {"colour map of 256 entries and a spare value", &palette,
         [](auto &f) { put(f, entry_of(f, 320) + 4, 4, 769); }, false, -1},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that damage does not add up.
        std::vector<uint8_t> f = *c.file;
        c.damage(f);
        const Decoded d = decode("tiff", f);
        if (c.refused) {
            EXPECT_LT(d.result, 0) << c.name;
            continue;
        }
        EXPECT_TRUE(d.got) << c.name << ": result " << d.result;
        if (c.good_rows > 0 && d.got) {
            // Compares the leading rows, 33 * 4 = 132 bytes each, against the undamaged picture.
            // The reference is the RGB file, so palette cases have to leave good_rows at -1.
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + size_t(c.good_rows) * 33 * 4, d.rgba.begin()))
                << c.name;
        }
    }
}

// A second file whose BitsPerSample comes before its size: the picture
// follows the size, not the first file's.
TEST_F(TiffFiles, SizeGivenAfterBitsPerSampleIsFollowed) {
    const Sources small = make_sources(dir, 17, 13);
    const Sources large = make_sources(dir, 300, 200);
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
    ASSERT_TRUE(sh("tiffcp -c none -L " + small.rgb + " " + a + " && tiffcp -c lzw -L " + large.rgb + " " + b));
    std::vector<uint8_t> second = test_support::read_file(b);
    // Move the width and length entries behind BitsPerSample.
    const size_t width_entry = entry_of(second, 256);
    // Width, length and BitsPerSample must be neighbours, because the swap below moves 36 bytes as
    // three entries of 12.
    ASSERT_EQ(entry_of(second, 257), width_entry + 12);
    ASSERT_EQ(entry_of(second, 258), width_entry + 24);
    uint8_t entries[36];
    memcpy(entries, &second[width_entry], 36);
    // BitsPerSample goes first, and the width and length pair follows 12 bytes later.
    memcpy(&second[width_entry], entries + 24, 12);
    memcpy(&second[width_entry + 12], entries, 24);
    // Both files go through one decode call, in order, and the picture compared is that of the
    // second.
    const Decoded d = decode("tiff", {test_support::read_file(a), second});
    // The expected pixels are read from the file on disk, which still has its entries in the usual
    // order.
    expect_same_pixels(b, d, 300, 200, "reordered second file");
}

// Truncated copies and bytes overwritten through the header, the directory
// and the strips: never a read or write outside the file or the picture.
TEST_F(TiffFiles, DamagedFilesStayInBounds) {
    const Sources sources = make_sources(dir, 33, 7);
    const char *options[] = {"-c none -B -r 2", "-c packbits -L -r 3", "-c lzw -B -r 4", "-c zip -L", "-c lzw:2 -L"};
    int decoded = 0;
    for (const char *o : options)
        for (const std::string *in : {&sources.rgb, &sources.palette, &sources.grey16, &sources.mono}) {
            const std::string out = dir.file("damaged.tif");
            // tiffcp would refuse a predictor on 1-bit samples, so this pair has no file to
            // damage.
            if (std::strstr(o, ":2") && in == &sources.mono) continue;
            ASSERT_TRUE(sh(std::string("tiffcp ") + o + " " + *in + " " + out));
            const std::vector<uint8_t> whole = test_support::read_file(out);
            // Starts with an empty input and tries each length up to 16; then the step grows with
            // the length, to 11 bytes at 160. Header and first fields are cut densely without a
            // decode for each byte of the file.
            for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 16)
                decoded += decode("tiff", std::vector<uint8_t>(whole.begin(), whole.begin() + cut)).got;
            // A small fixed generator, restarted for each file, so a failing round can be
            // reproduced from its number.
            uint32_t x = 12345;
            for (int round = 0; round < 300; round++) {
                std::vector<uint8_t> f = whole;
                // Between one and four bytes change, so that some rounds hit several fields
                // together.
                for (int k = 0; k < 1 + round % 4; k++) {
                    x = x * 1103515245u + 12345u;
                    // The position comes from the bits above the lowest eight and the new value
                    // from the top eight.
                    f[(x >> 8) % f.size()] = static_cast<uint8_t>(x >> 24);
                }
                decoded += decode("tiff", f).got;
            }
        }
    // Guards against a decoder that simply refuses everything, which would otherwise pass this
    // test.
    EXPECT_GT(decoded, 0);
}

}  // namespace
