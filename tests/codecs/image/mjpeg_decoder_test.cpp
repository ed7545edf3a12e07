// The Motion JPEG decoder against libjpeg-turbo: pictures made by cjpeg in
// the test run (every subsampling, grey, restart intervals, optimised and
// typical tables, qualities 10 to 100, odd sizes, progressive scan scripts)
// decode to what `djpeg -dct int -nosmooth` writes, within the rounding of
// the two inverse transforms; streams without Huffman tables (AVI MJPEG)
// decode with the typical ones; field pairs weave into one frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "codec/pixel_layout.h"
#include "codecs/image/mjpeg_decoder_helpers.h"
#include "support/test_files.h"
#include "util/log.h"

namespace {

using namespace mjpegtest;
using test_support::ScratchDir;

struct CjpegCase {
    const char *name;
    int width, height;
    int channels;          // of the source picture
    const char *options;   // cjpeg options
    bool strip_huffman;    // remove every DHT segment (AVI MJPEG style)
    double min_psnr;
    int layout;
};

// Progressive scans whose first pass is the whole picture (no successive
// approximation), so that it matches a full decoding.
const char *const kFullFirstPassScans = "0,1,2: 0-0, 0, 0;\n0: 1-9, 0, 0;\n0: 10-63, 0, 0;\n1: 1-63, 0, 0;\n"
                                        "2: 1-63, 0, 0;\n";

// Successive approximation of DC (two refinements) and of AC (up to three
// bits, the low band refined in two steps).
const char *const kRefinementScans =
    "0,1,2: 0-0, 0, 2;\n0: 1-5, 0, 3;\n2: 1-63, 0, 1;\n1: 1-63, 0, 2;\n"
    "0: 6-63, 0, 2;\n0,1,2: 0-0, 2, 1;\n0: 1-5, 3, 2;\n0,1,2: 0-0, 1, 0;\n"
    "1: 1-63, 2, 1;\n0: 1-5, 2, 1;\n0: 6-63, 2, 1;\n2: 1-63, 1, 0;\n"
    "1: 1-63, 1, 0;\n0: 1-63, 1, 0;\n";
// DC of each component in a scan of its own, refined in scans of their own.
const char *const kSeparateDcScans =
    "0: 0-0, 0, 1;\n1: 0-0, 0, 1;\n2: 0-0, 0, 1;\n0: 1-63, 0, 1;\n"
    "2: 0-0, 1, 0;\n0: 0-0, 1, 0;\n1: 0-0, 1, 0;\n1: 1-63, 0, 0;\n"
    "2: 1-63, 0, 0;\n0: 1-63, 1, 0;\n";

const CjpegCase kCases[] = {
    {"yuv420_q75", 64, 48, 3, "-quality 75", false, 45, PixelLayout::FullRange420},
    {"yuv420_odd", 37, 23, 3, "-quality 90", false, 45, PixelLayout::FullRange420},
    {"yuv422_odd", 53, 31, 3, "-quality 85 -sample 2x1", false, 45, PixelLayout::FullRange422},
    {"yuv444", 40, 40, 3, "-quality 95 -sample 1x1", false, 45, PixelLayout::FullRange444},
    {"yuv444_factors2", 33, 17, 3, "-quality 80 -sample 2x1,2x1,2x1", false, 45, PixelLayout::FullRange444},
    {"yuv422_vertical_pair", 33, 17, 3, "-quality 80 -sample 2x2,1x2,1x2", false, 45, PixelLayout::FullRange422},
    {"yuv411", 71, 19, 3, "-quality 80 -sample 4x1", false, 45, PixelLayout::Planar411},
    {"grey", 45, 29, 1, "-quality 75 -grayscale", false, 45, PixelLayout::Gray8},
    {"grey_from_colour", 45, 29, 3, "-quality 60 -grayscale", false, 45, PixelLayout::Gray8},
    {"restart_rows", 90, 70, 3, "-quality 75 -restart 1", false, 45, PixelLayout::FullRange420},
    {"restart_blocks", 90, 70, 3, "-quality 75 -restart 3B", false, 45, PixelLayout::FullRange420},
    {"optimised", 77, 41, 3, "-quality 70 -optimize", false, 45, PixelLayout::FullRange420},
    {"optimised_grey_restart", 77, 41, 1, "-quality 70 -optimize -restart 2B", false, 45, PixelLayout::Gray8},
    {"q10", 64, 64, 3, "-quality 10", false, 45, PixelLayout::FullRange420},
    {"q10_baseline", 64, 64, 3, "-quality 10 -baseline", false, 45, PixelLayout::FullRange420},
    {"q30", 48, 40, 3, "-quality 30", false, 45, PixelLayout::FullRange420},
    {"q100", 48, 40, 3, "-quality 100", false, 45, PixelLayout::FullRange420},
    {"q100_444", 31, 9, 3, "-quality 100 -sample 1x1", false, 45, PixelLayout::FullRange444},
    {"one_pixel", 1, 1, 3, "-quality 75", false, 45, PixelLayout::FullRange420},
    {"tall_strip", 3, 67, 3, "-quality 75 -sample 2x1", false, 45, PixelLayout::FullRange422},
    {"no_huffman_tables", 64, 48, 3, "-quality 75", true, 45, PixelLayout::FullRange420},
    {"no_huffman_tables_restart", 50, 30, 3, "-quality 50 -restart 1", true, 45, PixelLayout::FullRange420},
    {"progressive_full_first_pass", 61, 43, 3, "-quality 80 -progressive -scans SCANS", false, 55,
     PixelLayout::FullRange420},
    // cjpeg's own script: spectral selection, and successive approximation
    // of DC and AC in interleaved and single-component scans. Progressive
    // pictures decode as closely as the baseline ones (59 to 65 dB).
    {"progressive_default", 61, 43, 3, "-quality 80 -progressive", false, 55, PixelLayout::FullRange420},
    {"progressive_q30_odd", 33, 17, 3, "-quality 30 -progressive", false, 55, PixelLayout::FullRange420},
    {"progressive_q95_large_odd", 227, 149, 3, "-quality 95 -progressive", false, 55, PixelLayout::FullRange420},
    {"progressive_q100", 48, 40, 3, "-quality 100 -progressive", false, 55, PixelLayout::FullRange420},
    {"progressive_422_odd", 53, 31, 3, "-quality 85 -sample 2x1 -progressive", false, 55, PixelLayout::FullRange422},
    {"progressive_444_odd", 33, 17, 3, "-quality 90 -sample 1x1 -progressive", false, 55, PixelLayout::FullRange444},
    {"progressive_grey_odd", 45, 29, 1, "-quality 75 -grayscale -progressive", false, 55, PixelLayout::Gray8},
    {"progressive_optimised", 77, 41, 3, "-quality 70 -optimize -progressive", false, 55, PixelLayout::FullRange420},
    // Restart intervals start every scan afresh: predictors and end-of-band runs.
    {"progressive_restart_rows", 90, 70, 3, "-quality 75 -progressive -restart 1", false, 55,
     PixelLayout::FullRange420},
    {"progressive_restart_blocks_odd", 227, 149, 3, "-quality 85 -progressive -restart 3B", false, 55,
     PixelLayout::FullRange420},
    {"progressive_grey_restart", 45, 29, 1, "-quality 60 -grayscale -progressive -restart 1B", false, 55,
     PixelLayout::Gray8},
    // Two and three bits of successive approximation, DC in single-component
    // scans too; odd sizes leave partial blocks in those scans.
    {"progressive_refinements", 61, 43, 3, "-quality 85 -progressive -scans REFINE", false, 55,
     PixelLayout::FullRange420},
    {"progressive_refinements_odd", 227, 149, 3, "-quality 92 -progressive -scans REFINE", false, 55,
     PixelLayout::FullRange420},
    {"progressive_refinements_422_restart", 99, 61, 3, "-quality 80 -sample 2x1 -progressive -restart 2B -scans REFINE",
     false, 55, PixelLayout::FullRange422},
    {"progressive_separate_dc_odd", 33, 17, 3, "-quality 88 -progressive -scans SEPARATE", false, 55,
     PixelLayout::FullRange420},
};

class CjpegTable : public ::testing::TestWithParam<CjpegCase> {};

double g_min_psnr = 99;

TEST_P(CjpegTable, DecodesAsDjpeg) {
    const CjpegCase &c = GetParam();
    if (!test_support::have_program("cjpeg") || !test_support::have_program("djpeg"))
        GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_cjpeg");
    ASSERT_TRUE(test_support::write_file(dir.file("in.pnm"), to_pnm(test_picture(c.width, c.height, c.channels))));
    ASSERT_TRUE(test_support::write_file(dir.file("scans.txt"), kFullFirstPassScans));
    ASSERT_TRUE(test_support::write_file(dir.file("refine.txt"), kRefinementScans));
    ASSERT_TRUE(test_support::write_file(dir.file("separate.txt"), kSeparateDcScans));
    std::string options = c.options;
    if (auto p = options.find("SCANS"); p != std::string::npos) options.replace(p, 5, dir.file("scans.txt"));
    if (auto p = options.find("REFINE"); p != std::string::npos) options.replace(p, 6, dir.file("refine.txt"));
    if (auto p = options.find("SEPARATE"); p != std::string::npos) options.replace(p, 8, dir.file("separate.txt"));
    ASSERT_TRUE(sh("cjpeg " + options + " -outfile " + dir.file("x.jpg") + " " + dir.file("in.pnm")));
    ASSERT_TRUE(sh("djpeg -dct int -nosmooth -outfile " + dir.file("ref.pnm") + " " + dir.file("x.jpg")));
    Raster reference;
    ASSERT_TRUE(parse_pnm(test_support::read_text(dir.file("ref.pnm")), &reference));
    std::string jpeg = test_support::read_text(dir.file("x.jpg"));
    if (c.strip_huffman) {
        auto segments = split_segments(jpeg);
        const size_t before = segments.size();
        segments.erase(std::remove_if(segments.begin(), segments.end(), [](const Segment &g) { return g.marker == 0xC4; }),
                       segments.end());
        ASSERT_LT(segments.size(), before);
        jpeg = join_segments(segments);
    }

    Decoder decoder;
    const Decoded d = decoder.decode(jpeg);
    ASSERT_GT(d.result, 0);
    ASSERT_NE(d.got, 0);
    EXPECT_EQ(d.layout, c.layout);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    const double p = psnr(to_rgb(d), reference);
    g_min_psnr = std::min(g_min_psnr, p);
    std::printf("[ PSNR ] %-28s %.2f dB\n", c.name, p);
    EXPECT_GE(p, c.min_psnr);

    // The same decoder goes on with the next picture of a stream: a second
    // packet decodes the same way.
    const Decoded again = decoder.decode(jpeg);
    ASSERT_NE(again.got, 0);
    EXPECT_EQ(again.plane[0], d.plane[0]);
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, CjpegTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CjpegCase> &i) { return std::string(i.param.name); });

// Interlaced MJPEG: each JPEG picture is one field, marked by an AVI1 APP0
// segment, of a frame twice its height that the container announces. Both
// fields in one packet and one field per packet weave the same frame.
TEST(MjpegFields, FieldPairsWeaveIntoOneFrame) {
    if (!test_support::have_program("cjpeg") || !test_support::have_program("djpeg"))
        GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_fields");
    const int width = 48, field_height = 20;
    std::string fields[2];
    Raster expected_fields[2];
    for (int f = 0; f < 2; f++) {
        const std::string in = dir.file("f" + std::to_string(f) + ".pnm");
        const std::string jpg = dir.file("f" + std::to_string(f) + ".jpg");
        const std::string ref = dir.file("r" + std::to_string(f) + ".pnm");
        ASSERT_TRUE(test_support::write_file(in, to_pnm(test_picture(width, field_height, 3, 7 + f))));
        ASSERT_TRUE(sh("cjpeg -quality 85 -outfile " + jpg + " " + in));
        ASSERT_TRUE(sh("djpeg -dct int -nosmooth -outfile " + ref + " " + jpg));
        ASSERT_TRUE(parse_pnm(test_support::read_text(ref), &expected_fields[f]));
        auto segments = split_segments(test_support::read_text(jpg));
        ASSERT_FALSE(segments.empty());
        // AVI1 APP0 after SOI: polarity 1 for the first field, 2 for the second.
        std::string avi1 = std::string("\xFF\xE0\x00\x10" "AVI1", 8) + (char)(f + 1) + std::string(7, '\0');
        segments.insert(segments.begin() + 1, Segment{0xE0, avi1});
        fields[f] = join_segments(segments);
    }

    for (const bool one_packet : {true, false}) {
        SCOPED_TRACE(one_packet ? "one packet" : "a packet per field");
        Decoder decoder(width, 2 * field_height);
        Decoded d;
        if (one_packet) {
            d = decoder.decode(fields[0] + fields[1]);
        } else {
            const Decoded first = decoder.decode(fields[0]);
            EXPECT_EQ(first.got, 0);
            d = decoder.decode(fields[1]);
        }
        ASSERT_NE(d.got, 0);
        ASSERT_EQ(d.height, 2 * field_height);
        ASSERT_EQ(d.width, width);
        // Each field's lines (luma and chroma) come from its own picture.
        double worst = 99;
        for (int f = 0; f < 2; f++) {
            Decoded field = d;
            field.height = field_height;
            for (int c = 0; c < 3; c++) {
                const int w = c ? (width + 1) / 2 : width, rows = c ? (field_height + 1) / 2 : field_height;
                field.plane[c].clear();
                for (int y = 0; y < rows; y++)
                    field.plane[c].insert(field.plane[c].end(), d.plane[c].begin() + (std::ptrdiff_t)(2 * y + f) * w,
                                          d.plane[c].begin() + (std::ptrdiff_t)(2 * y + f + 1) * w);
            }
            worst = std::min(worst, psnr(to_rgb(field), expected_fields[f]));
        }
        std::printf("[ PSNR ] fields %.2f dB\n", worst);
        EXPECT_GE(worst, 45);
    }
}

int g_errors_logged = 0;
void count_errors(const void *, int level, const char *, va_list) { g_errors_logged += level == LogLevel::Error; }

// Restart intervals: when the scan's last interval ends at its last unit, no
// marker follows it, and that is no shortage of data. Whole pictures decode
// without an error, whether or not the last interval is a whole one.
TEST(MjpegRestarts, ScansWhoseLastIntervalEndsAtTheLastUnitDecodeWithoutErrors) {
    if (!test_support::have_program("cjpeg") || !test_support::have_program("djpeg"))
        GTEST_SKIP() << "cjpeg/djpeg not installed";
    struct Case {
        int width, height, channels;
        const char *options;
    };
    const Case cases[] = {
        {90, 70, 3, "-restart 1"},       // 5 unit rows, one interval each
        {90, 70, 3, "-restart 3B"},      // 30 units, 10 intervals
        {77, 41, 1, "-restart 2B"},      // 60 units of one block
        {97, 61, 3, "-restart 5B"},      // 28 units: the last interval holds 3
    };
    ScratchDir dir("mjpeg_restarts");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(test_support::write_file(dir.file("in.pnm"), to_pnm(test_picture(c.width, c.height, c.channels))));
        ASSERT_TRUE(sh(std::string("cjpeg -quality 75 ") + c.options + " -outfile " + dir.file("x.jpg") + " " +
                       dir.file("in.pnm")));
        ASSERT_TRUE(sh("djpeg -dct int -nosmooth -outfile " + dir.file("ref.pnm") + " " + dir.file("x.jpg")));
        Raster reference;
        ASSERT_TRUE(parse_pnm(test_support::read_text(dir.file("ref.pnm")), &reference));
        Decoder decoder;
        g_errors_logged = 0;
        log_set_callback(count_errors);
        const Decoded d = decoder.decode(test_support::read_text(dir.file("x.jpg")));
        log_set_callback(nullptr);
        ASSERT_NE(d.got, 0);
        EXPECT_EQ(g_errors_logged, 0);
        EXPECT_GE(psnr(to_rgb(d), reference), 45);
    }
}

// Each picture of a stream may bring Huffman tables of its own: after one
// picture's optimised tables the next picture decodes with the next one's,
// and a picture repeating the tables in use decodes the same again.
TEST(MjpegTables, EachPictureDecodesWithItsOwnOptimisedTables) {
    if (!test_support::have_program("cjpeg") || !test_support::have_program("djpeg"))
        GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_table_change");
    std::string jpeg[2];
    Raster reference[2];
    for (int f = 0; f < 2; f++) {
        const std::string name = "p" + std::to_string(f);
        ASSERT_TRUE(test_support::write_file(dir.file(name + ".pnm"), to_pnm(test_picture(64, 48, 3, 11 + 20 * f))));
        ASSERT_TRUE(sh(std::string("cjpeg -optimize -quality ") + (f ? "90" : "40") + " -outfile " +
                       dir.file(name + ".jpg") + " " + dir.file(name + ".pnm")));
        ASSERT_TRUE(sh("djpeg -dct int -nosmooth -outfile " + dir.file(name + ".ref") + " " + dir.file(name + ".jpg")));
        ASSERT_TRUE(parse_pnm(test_support::read_text(dir.file(name + ".ref")), &reference[f]));
        jpeg[f] = test_support::read_text(dir.file(name + ".jpg"));
    }
    Decoder decoder;
    for (const int f : {0, 1, 1, 0}) {
        SCOPED_TRACE(f);
        const Decoded d = decoder.decode(jpeg[f]);
        ASSERT_NE(d.got, 0);
        EXPECT_GE(psnr(to_rgb(d), reference[f]), 45);
    }
}

// A block of one flat value carries only a DC, whose decoding the
// transforms' rounding fixes: such blocks come out exactly as djpeg's. They
// alternate here with textured blocks, which must not inherit anything from
// them. Quality 60 gives a DC step of 13, so that every rounding case occurs.
TEST(MjpegFlatBlocks, BlocksOfOnlyADcDecodeExactlyAsDjpeg) {
    if (!test_support::have_program("cjpeg") || !test_support::have_program("djpeg"))
        GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_flat_blocks");
    const int size = 128;
    const Raster texture = test_picture(size, size, 1, 5);
    Raster picture = texture;
    auto flat = [](int bx, int by) { return (bx + by) % 2 == 0; };
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++)
            if (flat(x / 8, y / 8)) picture.samples[y * size + x] = (uint8_t)((x / 8 * 67 + y / 8 * 29) % 256);
    ASSERT_TRUE(test_support::write_file(dir.file("in.pgm"), to_pnm(picture)));
    ASSERT_TRUE(sh("cjpeg -quality 60 -outfile " + dir.file("x.jpg") + " " + dir.file("in.pgm")));
    ASSERT_TRUE(sh("djpeg -dct int -nosmooth -outfile " + dir.file("ref.pgm") + " " + dir.file("x.jpg")));
    Raster reference;
    ASSERT_TRUE(parse_pnm(test_support::read_text(dir.file("ref.pgm")), &reference));
    ASSERT_EQ(reference.channels, 1);
    Decoder decoder;
    const Decoded d = decoder.decode(test_support::read_text(dir.file("x.jpg")));
    ASSERT_NE(d.got, 0);
    ASSERT_EQ(d.width, size);
    ASSERT_EQ(d.height, size);
    int mismatched = 0;
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++)
            if (flat(x / 8, y / 8)) mismatched += d.plane[0][y * size + x] != reference.samples[y * size + x];
    EXPECT_EQ(mismatched, 0);
    EXPECT_GE(psnr(to_rgb(d), reference), 45);
}

}  // namespace
