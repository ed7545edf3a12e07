// Netpbm files made by netpbm and ImageMagick decode to exactly the pixels
// ImageMagick reports (16-bit samples: netpbm's own bytes); our files read
// back in those tools as exactly our input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "e2e/e2e_helpers.h"
#include "still_image_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::work_path;

// One picture for the decode test. width and height go to make_sources before the command runs and
// are also the size the decoded picture must have, so a command must not resize what it reads.
struct DecodeCase {
    // Also part of the file name and of the gtest case name, so it has to be unique in the table
    // and made of letters, digits and underscores. The word maxval in it changes how the test body
    // finds the expected pixels.
    const char *name;
    int width, height;
    const char *command;  // run in the source folder, writes the file to standard output
    int codec_id;
    // The layout the decoder must report. Gray16Be also selects the comparison of raw 16-bit
    // samples instead of RGBA.
    int layout;
};

const DecodeCase decode_cases[] = {
    {"p1_plain", 17, 13, "pgmtopbm -threshold grey8.pgm | pnmtopnm -plain", CodecIdentifier::Pbm,
     PixelLayout::MonoZeroWhite},
    {"p4_raw", 33, 7, "pgmtopbm -threshold grey8.pgm", CodecIdentifier::Pbm, PixelLayout::MonoZeroWhite},
    {"p2_plain", 17, 13, "pnmtopnm -plain grey8.pgm", CodecIdentifier::Pgm, PixelLayout::Gray8},
    {"p2_plain_maxval15", 33, 7, "pnmtopnm -plain grey4.pgm", CodecIdentifier::Pgm, PixelLayout::Gray8},
    {"p5", 17, 13, "cat grey8.pgm", CodecIdentifier::Pgm, PixelLayout::Gray8},
    {"p5_maxval15", 17, 13, "cat grey4.pgm", CodecIdentifier::Pgm, PixelLayout::Gray8},
    {"p5_maxval3_1x1", 1, 1, "cat grey2.pgm", CodecIdentifier::Pgm, PixelLayout::Gray8},
    {"p5_16bit", 17, 13, "cat grey16.pgm", CodecIdentifier::Pgm, PixelLayout::Gray16Be},
    {"p5_maxval1000", 33, 7, "pamdepth 1000 grey16.pgm", CodecIdentifier::Pgm, PixelLayout::Gray16Be},
    {"p3_plain", 17, 13, "pnmtopnm -plain rgb.ppm", CodecIdentifier::Ppm, PixelLayout::Rgb24},
    {"p6", 33, 7, "cat rgb.ppm", CodecIdentifier::Ppm, PixelLayout::Rgb24},
    {"p6_maxval100", 17, 13, "pamdepth 100 rgb.ppm", CodecIdentifier::Ppm, PixelLayout::Rgb24},
    {"p6_comments", 17, 13, "/usr/bin/convert rgb.ppm -set comment 'two words' ppm:-", CodecIdentifier::Ppm,
     PixelLayout::Rgb24},
    {"pam_rgb", 17, 13, "pamtopam < rgb.ppm", CodecIdentifier::Pam, PixelLayout::Rgb24},
    {"pam_rgb_alpha", 33, 7, "/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite pam:-",
     CodecIdentifier::Pam, PixelLayout::Argb32},
    {"pam_grey", 17, 13, "pamtopam < grey8.pgm", CodecIdentifier::Pam, PixelLayout::Gray8},
    {"pam_grey16", 17, 13, "pamtopam < grey16.pgm", CodecIdentifier::Pam, PixelLayout::Gray16Be},
    {"pam_grey_alpha", 17, 13, "/usr/bin/convert grey8.pgm alpha.pgm -compose CopyOpacity -composite pam:-",
     CodecIdentifier::Pam, PixelLayout::Argb32},
    {"pam_black_and_white", 33, 7, "pgmtopbm -threshold grey8.pgm | pamtopam", CodecIdentifier::Pam,
     PixelLayout::MonoZeroWhite},
};

class PnmDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PnmDecode, MatchesTheTools) {
    // Two programs are looked up to represent all the netpbm tools the table uses; without them
    // the cases are skipped, not failed.
    if (!have_program("pamtopam") || !have_program("pgmtopbm")) GTEST_SKIP() << "netpbm missing";
    const DecodeCase &c = GetParam();
    const std::string dir = still_image::make_sources(c.width, c.height);
    const std::string path = dir + "/" + c.name + ".pnm";
    // After the cd the commands can name the source pictures without a folder. path starts with
    // dir and is opened after that cd, so dir has to be absolute. The redirect belongs to the last
    // program of a pipeline, which writes the finished file.
    const auto made = run_bash("cd " + dir + " && " + c.command + " > " + path);
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::vector<uint8_t> file = still_image::slurp(path);
    const still_image::Image ours = still_image::decode(c.codec_id, file);
    ASSERT_TRUE(ours.ok) << "decode result " << ours.result;
    EXPECT_EQ(ours.width, c.width);
    EXPECT_EQ(ours.height, c.height);
    EXPECT_EQ(ours.layout, c.layout);
    // Sixteen-bit samples are compared as stored bytes, then the test returns before the 8-bit
    // RGBA comparison. tail keeps the last width * height * 2 bytes, 442 for 17x13, which drops
    // the header whatever its length. The maxval 1000 case therefore passes only if the decoder
    // stretches its samples to the full 16-bit range.
    if (c.layout == PixelLayout::Gray16Be) {
        // netpbm scales to maxval 65535 and writes big-endian samples.
        const auto raw = run_bash("pamdepth 65535 " + path + " | tail -c " + std::to_string(c.width * c.height * 2));
        ASSERT_EQ(raw.status, 0);
        const std::vector<uint8_t> want(raw.output.begin(), raw.output.end());
        // The result is a byte index, or -1 when both are equal. A sample has two bytes, so index
        // 7 is reported as sample 3.
        const long at = still_image::first_difference(ours.raw, want);
        EXPECT_EQ(at, -1) << "first difference at sample " << at / 2;
        return;
    }
    // Samples of a maxval below 255 scaled by netpbm (ImageMagick rounds some down).
    std::string truth = path;
    // The case name is the switch here, so a new 8-bit case with a maxval below 255 needs the word
    // in its name. For maxval 15, pamdepth turns a sample of 7 into 7 * 255 / 15 = 119, and the
    // decoder must give the same.
    if (std::string(c.name).find("maxval") != std::string::npos) {
        truth = path + ".255.pnm";
        ASSERT_EQ(run_bash("pamdepth 255 " + path + " > " + truth).status, 0);
    }
    const std::vector<uint8_t> want = still_image::magick_rgba(truth);
    // Four bytes a pixel, 924 for 33x7. A wrong count stops the test here, before a comparison
    // whose pixel numbers would mean nothing.
    ASSERT_EQ(want.size(), (size_t)c.width * c.height * 4);
    const long at = still_image::first_difference(ours.rgba, want);
    // Index 13 is pixel 3, channel 1, which is green; channel 3 is alpha.
    EXPECT_EQ(at, -1) << "first difference at pixel " << at / 4 << " channel " << at % 4;
}

// The generator names each case after its table row, so one can be run alone with a filter such as
// Files/PnmDecode.MatchesTheTools/p4_raw.
INSTANTIATE_TEST_SUITE_P(Files, PnmDecode, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One picture for the encode test. codec is the name the encoder is looked up by, and layout
// decides both what make_source builds and how the written file is checked.
struct EncodeCase {
    const char *name;
    const char *codec;
    int layout;
    int width, height;
    const char *tuple_type;  // PAM; null for the other formats
};

const EncodeCase encode_cases[] = {
    {"pgm", "pgm", PixelLayout::Gray8, 17, 13, nullptr},
    {"pgm16", "pgm", PixelLayout::Gray16Be, 33, 7, nullptr},
    {"ppm", "ppm", PixelLayout::Rgb24, 17, 13, nullptr},
    {"ppm_1x1", "ppm", PixelLayout::Rgb24, 1, 1, nullptr},
    {"pbm", "pbm", PixelLayout::MonoZeroWhite, 33, 7, nullptr},
    {"pam_rgb", "pam", PixelLayout::Rgb24, 17, 13, "RGB"},
    {"pam_rgb_alpha", "pam", PixelLayout::Argb32, 17, 13, "RGB_ALPHA"},
    {"pam_grey", "pam", PixelLayout::Gray8, 33, 7, "GRAYSCALE"},
    {"pam_grey16", "pam", PixelLayout::Gray16Be, 17, 13, "GRAYSCALE"},
    {"pam_black_and_white", "pam", PixelLayout::MonoZeroWhite, 17, 13, "BLACKANDWHITE"},
};

// Builds the encoder's input in the asked layout, every layout drawing its samples from the same
// RGB pattern. A layout without a case in the switch leaves the plane empty.
still_image::Source make_source(int layout, int w, int h) {
    still_image::Source s;
    s.width = w;
    s.height = h;
    s.layout = layout;
    const std::vector<uint8_t> rgb = still_image::pattern_rgb(w, h, 5);
    // Bytes in a row of packed bits, rounded up: 33 pixels take 5 bytes and 17 take 3, with a
    // single pixel in the last byte.
    const int row = (w + 7) / 8;
    // The bit case below only sets bits, so its plane must exist and be zero beforehand. The other
    // layouts append to an empty plane.
    if (layout == PixelLayout::MonoZeroWhite) s.plane.assign((size_t)row * h, 0);
    for (int i = 0; i < w * h; i++) {
        const uint8_t *p = &rgb[3 * (size_t)i];
        switch (layout) {
        case PixelLayout::Rgb24: s.plane.insert(s.plane.end(), p, p + 3); break;
        case PixelLayout::Argb32: {
            // The pattern has no fourth channel, so alpha is made from green and blue and varies
            // between pixels. Red 1, green 2, blue 3 give alpha 1 and the word 0x01010203.
            const uint32_t v = uint32_t(p[1] ^ p[2]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            s.plane.resize(s.plane.size() + 4);
            // Copies the word in the machine's own byte order, which is how this layout is held in
            // memory; on a little-endian machine the bytes are B, G, R, A.
            std::memcpy(&s.plane[s.plane.size() - 4], &v, 4);
            break;
        }
        case PixelLayout::Gray8: s.plane.push_back(p[0]); break;
        // Red becomes the high byte and blue the low one, so swapped bytes show up as a difference
        // wherever the two differ.
        case PixelLayout::Gray16Be:
            s.plane.push_back(p[0]);
            s.plane.push_back(p[2]);
            break;
        case PixelLayout::MonoZeroWhite:
            // The lowest bit of green decides the pixel, and the leftmost pixel is the top bit of
            // its byte. At width 33, pixel 43 is row 1, column 10: byte 1 * 5 + 1 = 6, mask 0x80
            // >> 2 = 0x20.
            if (p[1] & 1) s.plane[(size_t)(i / w) * row + (i % w) / 8] |= uint8_t(0x80 >> (i % w % 8));
            break;
        default: break;
        }
    }
    return s;
}

class PnmEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PnmEncode, ToolsReadOurInput) {
    if (!have_program("pamfile") || !have_program("pamtopnm")) GTEST_SKIP() << "netpbm missing";
    const EncodeCase &c = GetParam();
    const still_image::Source src = make_source(c.layout, c.width, c.height);
    std::string error;
    const std::vector<uint8_t> file = still_image::encode(c.codec, src, 0, &error);
    // An empty result is how the encoder helper reports failure, with the reason in error.
    ASSERT_FALSE(file.empty()) << error;
    const std::string path = work_path(std::string("ours_") + c.name + ".pnm");
    ASSERT_TRUE(e2e::write_file(path, std::string(file.begin(), file.end())));
    const auto info = run_bash("pamfile " + path);
    ASSERT_EQ(info.status, 0) << info.messages;
    // The newline is part of the searched text; without it RGB would also match a file marked
    // RGB_ALPHA.
    if (c.tuple_type) {
        EXPECT_NE(info.output.find(std::string("Tuple type: ") + c.tuple_type + "\n"), std::string::npos) << info.output;
    }
    // pamtopnm gives a PAM and a PGM the same plain form, and tail drops the header. Source and
    // output are both big-endian, so the bytes compare without conversion.
    if (c.layout == PixelLayout::Gray16Be) {
        const auto raw = run_bash("pamtopnm " + path + " | tail -c " + std::to_string(src.plane.size()));
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(still_image::first_difference(src.plane, std::vector<uint8_t>(raw.output.begin(), raw.output.end())),
                  -1);
    } else {
        const long at = still_image::first_difference(still_image::magick_rgba(path), still_image::rgba_of(src));
        EXPECT_EQ(at, -1) << "first difference at pixel " << at / 4 << " channel " << at % 4;
    }
    // netpbm's own reading of a black-and-white PAM: one byte a pixel, 1 white.
    if (c.layout == PixelLayout::MonoZeroWhite && c.tuple_type) {
        // pamtopnm writes eight pixels a byte. pbmtopgm with a 1 by 1 window spreads them to one
        // byte each without mixing neighbours, and tail keeps those, 221 for 17x13.
        const auto pbm = run_bash("pamtopnm " + path + " | pbmtopgm 1 1 | tail -c " +
                                  std::to_string(c.width * c.height));
        ASSERT_EQ(pbm.status, 0);
        // Red alone tells black from white, since the three colours of such a pixel are equal.
        const std::vector<uint8_t> rgba = still_image::rgba_of(src);
        for (int i = 0; i < c.width * c.height; i++)
            ASSERT_EQ(uint8_t(pbm.output[(size_t)i]), rgba[4 * (size_t)i] ? 1 : 0) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, PnmEncode, ::testing::ValuesIn(encode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The encoded bytes are checked twice, by netpbm as a grey picture and by our decoder as planes,
// so a mistake shared by our encoder and decoder cannot cancel out.
TEST(PgmYuv, PlanesRoundTripThroughTheGreyFile) {
    if (!have_program("pamfile")) GTEST_SKIP() << "netpbm missing";
    still_image::Source src;
    src.width = 18;
    src.height = 14;
    src.layout = PixelLayout::Planar420;
    const std::vector<uint8_t> rgb = still_image::pattern_rgb(18, 14, 9);
    // Luma takes the red samples and the two chroma planes take green and blue, so planes written
    // in the wrong order do not compare equal.
    for (size_t i = 0; i < 18 * 14; i++) src.plane.push_back(rgb[3 * i]);
    for (int c = 0; c < 2; c++)
        for (size_t i = 0; i < 9 * 7; i++) src.chroma[c].push_back(rgb[3 * i + 1 + c]);
    std::string error;
    const std::vector<uint8_t> file = still_image::encode("pgmyuv", src, 0, &error);
    ASSERT_FALSE(file.empty()) << error;
    const std::string path = work_path("ours.pgmyuv");
    ASSERT_TRUE(e2e::write_file(path, std::string(file.begin(), file.end())));
    // netpbm sees a grey picture 3/2 as high: luma, then U and V rows side by side.
    const auto grey = run_bash("pamfile " + path + " && pamtopnm " + path + " | tail -c " + std::to_string(18 * 21));
    ASSERT_EQ(grey.status, 0);
    std::vector<uint8_t> want = src.plane;
    // Each grey row under the luma is 9 bytes of U followed by 9 of V, filling the width of 18.
    // The total is 252 + 7 * 18 = 378 bytes, which is 18 * 21.
    for (int y = 0; y < 7; y++)
        for (int c = 0; c < 2; c++)
            want.insert(want.end(), src.chroma[c].begin() + y * 9, src.chroma[c].begin() + y * 9 + 9);
    // The output starts with pamfile's text, so the picture is taken from the end.
    const std::string tail = grey.output.substr(grey.output.size() - 18 * 21);
    EXPECT_EQ(still_image::first_difference(std::vector<uint8_t>(tail.begin(), tail.end()), want), -1);
    const still_image::Image back = still_image::decode(CodecIdentifier::PgmYuv, file);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.layout, PixelLayout::Planar420);
    // The file says 21 rows; the decoder has to turn that back into 21 * 2 / 3 = 14.
    EXPECT_EQ(back.height, 14);
    // The decoder returns U whole and then V whole, unlike the side by side rows in the file.
    std::vector<uint8_t> planar = src.plane;
    for (int c = 0; c < 2; c++) planar.insert(planar.end(), src.chroma[c].begin(), src.chroma[c].end());
    EXPECT_EQ(still_image::first_difference(back.raw, planar), -1);
}

}  // namespace

namespace {

// A PGM YUV file keeps only its grey height 3h/2: an odd size would come back
// another size, so it is not written.
TEST(PgmYuv, OddSizesAreRefused) {
    // One case has an odd width, the other an odd height. Height 13 would be stored as 19 rows,
    // which read back as 12.
    for (auto [w, h] : {std::pair{17, 14}, std::pair{18, 13}}) {
        still_image::Source src;
        src.width = w;
        src.height = h;
        src.layout = PixelLayout::Planar420;
        src.plane.assign((size_t)w * h, 100);
        for (auto &c : src.chroma) c.assign((size_t)(w / 2) * (h / 2), 50);
        std::string error;
        EXPECT_TRUE(still_image::encode("pgmyuv", src, 0, &error).empty()) << w << "x" << h;
    }
}

}  // namespace
