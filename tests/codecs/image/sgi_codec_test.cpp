// SGI images made by pnmtosgi and ImageMagick decode to exactly the pixels
// those tools read back; our files read in sgitopnm and ImageMagick give
// exactly our input; damaged files fail cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "raster_helpers.h"
#include "support/test_files.h"

namespace {

using namespace still_test;
using test_support::have_program;
using test_support::read_file;
using test_support::run_bash;
using test_support::temp_path;

// Compares the SGI decoder and encoder with two outside programs, so that an error shared by our
// own two halves cannot hide. Files written by the tools go through our decoder, files from our
// encoder go through the tools, and a hand-edited file checks refusals. Pictures are compared as
// RGBA samples made by the raster helpers, starting from a generated pattern. The tool tests skip
// when a program is missing, while the damage test needs only our own codec. Cases run one after
// another and overwrite the same scratch files, so each must finish before the next begins.
struct MadeCase {
    const char *name;
    // depth is the sample size expected in out.sgi. write_pam is not told about it, so the command
    // itself has to widen the samples for the 16-bit cases.
    int width, height, channels, depth;
    // Run by bash inside the temp directory, so the file names in it are relative.
    const char *command;  // makes out.sgi from in.pam
};

// The 300 pixel rows cannot fit one run-length packet, whose count stops at 127: they need at
// least three, such as 127 + 127 + 46. The 1x1 cases are the smallest picture a file can hold.
const MadeCase kMade[] = {
    {"pnmtosgi rle grey 17x13", 17, 13, 1, 8, "pamtopnm in.pam | pnmtosgi -rle > out.sgi"},
    {"pnmtosgi rle rgb 33x7", 33, 7, 3, 8, "pamtopnm in.pam | pnmtosgi -rle > out.sgi"},
    {"pnmtosgi verbatim grey 1x1", 1, 1, 1, 8, "pamtopnm in.pam | pnmtosgi -verbatim > out.sgi"},
    {"pnmtosgi verbatim rgb 17x13", 17, 13, 3, 8, "pamtopnm in.pam | pnmtosgi -verbatim > out.sgi"},
    {"pnmtosgi rle rgb 300x2", 300, 2, 3, 8, "pamtopnm in.pam | pnmtosgi -rle > out.sgi"},
    {"convert rle grey 33x7", 33, 7, 1, 8, "/usr/bin/convert in.pam -type Grayscale -compress RLE sgi:out.sgi"},
    {"convert rle rgb 17x13", 17, 13, 3, 8, "/usr/bin/convert in.pam -type TrueColor -compress RLE sgi:out.sgi"},
    {"convert rle rgba 17x13", 17, 13, 4, 8,
     "/usr/bin/convert in.pam -type TrueColorAlpha -compress RLE sgi:out.sgi"},
    {"convert plain rgba 33x7", 33, 7, 4, 8,
     "/usr/bin/convert in.pam -type TrueColorAlpha -compress None sgi:out.sgi"},
    {"convert plain rgb 1x1", 1, 1, 3, 8, "/usr/bin/convert in.pam -type TrueColor -compress None sgi:out.sgi"},
    {"convert plain grey 16-bit 17x13", 17, 13, 1, 16,
     "/usr/bin/convert in.pam -type Grayscale -depth 16 -compress None sgi:out.sgi"},
    {"pnmtosgi rle grey 16-bit 33x7", 33, 7, 1, 16, "pamtopnm in.pam | pamdepth 65535 | pnmtosgi -rle > out.sgi"},
    {"pnmtosgi verbatim grey 16-bit 1x1", 1, 1, 1, 16,
     "pamtopnm in.pam | pamdepth 65535 | pnmtosgi -verbatim > out.sgi"},
};

bool have_tools() {
    // A program counts as missing only when both checks fail; the access call lets an absolute
    // path such as /usr/bin/convert pass as an executable file.
    for (const char *t : {"pnmtosgi", "sgitopnm", "pamtopnm", "pamtopam", "/usr/bin/convert"})
        if (!have_program(t) && access(t, X_OK) != 0) return false;
    return true;
}

TEST(SgiCodec, ToolFilesDecodeToTheToolsPixels) {
    if (!have_tools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
    for (const MadeCase &c : kMade) {
        SCOPED_TRACE(c.name);
        const auto samples = pattern(c.width, c.height, c.channels, c.width + c.channels);
        ASSERT_TRUE(write_pam(temp_path("in.pam"), c.width, c.height, c.channels, samples));
        auto made = run_bash(std::string("cd ") + test_support::temp_dir() + " && " + c.command);
        ASSERT_EQ(made.status, 0) << made.messages;
        const std::string path = temp_path("out.sgi");
        std::string error;
        // ImageMagick 6 misreads 16-bit SGI files (its writer is right):
        // sgitopnm is the reference there.
        const Rgba netpbm = netpbm_rgba("sgitopnm", path, &error);
        // An empty raster means the reference tool failed. Without this stop, the comparison below
        // would blame our decoder for it.
        ASSERT_FALSE(netpbm.px.empty()) << error;
        const Decoded ours = decode(CodecIdentifier::Sgi, read_file(path));
        ASSERT_TRUE(ours.got) << "result " << ours.result;
        // Only grey has a 16-bit case in the table, so depth is looked at for one channel alone.
        // The layout is big-endian because SGI files store their samples that way.
        EXPECT_EQ(ours.layout, c.channels == 1 ? (c.depth == 16 ? PixelLayout::Gray16Be : PixelLayout::Gray8)
                               : c.channels == 3 ? PixelLayout::Rgb24
                                                 : PixelLayout::Rgba32Bytes);
        // sgitopnm writes PNM, which carries no alpha, so both sides pass through opaque first.
        // The alpha of the four-channel cases is checked by the ImageMagick comparison below.
        EXPECT_TRUE(opaque(ours.rgba) == opaque(netpbm)) << first_difference(opaque(ours.rgba), opaque(netpbm));
        if (c.depth == 16) {
            Rgba wide = to_rgba(c.width, c.height, c.channels, samples);
            // Widening from 8 to 16 bits is exact with 257, since 255 * 257 = 65535; a sample of
            // 18 (0x12) becomes 4626 (0x1212).
            for (auto &v : wide.px) v = uint16_t(v * 257);
            EXPECT_TRUE(ours.rgba == wide) << first_difference(ours.rgba, wide);
            continue;
        }
        const Rgba tools = magick_rgba(path, 8, &error);
        ASSERT_FALSE(tools.px.empty()) << error;
        EXPECT_TRUE(ours.rgba == tools) << first_difference(ours.rgba, tools);
        // Also compares with the generated samples, so a tool that changed the picture while
        // writing it is noticed even when both readers agree.
        EXPECT_TRUE(ours.rgba == to_rgba(c.width, c.height, c.channels, samples))
            << first_difference(ours.rgba, to_rgba(c.width, c.height, c.channels, samples));
    }
}

// Pairs a layout with its channel count, because encode takes the layout while pattern and to_rgba
// take the count.
struct LayoutCase {
    int layout, channels;
};

TEST(SgiCodec, OurFilesReadBackInTheTools) {
    if (!have_tools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
    const LayoutCase layouts[] = {{PixelLayout::Gray8, 1}, {PixelLayout::Rgb24, 3}, {PixelLayout::Rgba32Bytes, 4}};
    // 260 is wider than two full packets (127 + 127 + 6), so a row has to be split.
    const int sizes[][2] = {{17, 13}, {1, 1}, {33, 7}, {260, 3}};
    for (const LayoutCase &l : layouts)
        for (const auto &sz : sizes) {
            SCOPED_TRACE(std::to_string(l.channels) + " channels " + std::to_string(sz[0]) + "x" +
                         std::to_string(sz[1]));
            const auto samples = pattern(sz[0], sz[1], l.channels, 3);
            std::string error;
            const auto file = encode("sgi", l.layout, sz[0], sz[1], samples, &error);
            ASSERT_FALSE(file.empty()) << error;
            const std::string path = temp_path("ours.sgi");
            ASSERT_TRUE(test_support::write_file(path, file));
            const Rgba input = to_rgba(sz[0], sz[1], l.channels, samples);
            const Rgba magick = magick_rgba(path, 8, &error);
            // The three readers are checked with EXPECT, so one run shows whether a mismatch is
            // seen by one of them or by all, which separates encoder errors from reader errors.
            EXPECT_TRUE(magick == input) << first_difference(magick, input) << error;
            const Rgba netpbm = opaque(netpbm_rgba("sgitopnm", path, &error));
            EXPECT_TRUE(netpbm == opaque(input)) << first_difference(netpbm, opaque(input)) << error;
            const Rgba back = decode(CodecIdentifier::Sgi, file).rgba;
            EXPECT_TRUE(back == input) << first_difference(back, input);
        }
    // Too little room for the header and tables, or for the rows: refused.
    std::string error;
    const auto samples = pattern(17, 13, 3, 1);
    // Two tables of 13 * 3 four-byte entries take 312 bytes, so header and tables need 824; the
    // limit here is 823.
    EXPECT_TRUE(encode("sgi", PixelLayout::Rgb24, 17, 13, samples, &error, 512 + 2 * 13 * 4 * 3 - 1).empty());
    // With 864 bytes the tables fit and 40 remain for 39 coded rows. A row needs at least a count
    // and a value, so 78 bytes would not be too many.
    EXPECT_TRUE(encode("sgi", PixelLayout::Rgb24, 17, 13, samples, &error, 512 + 2 * 13 * 4 * 3 + 40).empty());
}

// Damage to a run-length file: each must fail without a picture (or decode),
// never read outside the packet.
TEST(SgiCodec, DamagedFilesFailCleanly) {
    std::string error;
    const auto samples = pattern(17, 13, 3, 5);
    const auto good = encode("sgi", PixelLayout::Rgb24, 17, 13, samples, &error);
    ASSERT_FALSE(good.empty()) << error;
    const size_t tables = 512, lengths = 512 + 13 * 3 * 4;
    // Reads the first entry of the start table, a big-endian file offset, to find the first packet
    // of the first coded row.
    auto first_row = [&](const std::vector<uint8_t> &f) {
        return size_t(f[tables] << 24 | f[tables + 1] << 16 | f[tables + 2] << 8 | f[tables + 3]);
    };
    struct Damage {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture anything; the offset of the
        // first coded row is therefore handed in.
        void (*apply)(std::vector<uint8_t> &, size_t first);
        bool decodes;
    } damages[] = {
        {"whole", [](std::vector<uint8_t> &, size_t) {}, true},
        {"two channels", [](std::vector<uint8_t> &f, size_t) { f[11] = 2; }, false},
        {"two bytes per channel of colour", [](std::vector<uint8_t> &f, size_t) { f[3] = 2; }, false},
        {"dimension 4", [](std::vector<uint8_t> &f, size_t) { f[5] = 4; }, false},
        {"bad magic", [](std::vector<uint8_t> &f, size_t) { f[0] = 0; }, false},
        {"row start beyond the file", [](std::vector<uint8_t> &f, size_t) { f[512] = 0x7F; }, false},
        {"row start at the file end",
         [](std::vector<uint8_t> &f, size_t) {
             // The start entry is set to the file size, one past the last byte, so the row has no
             // data at all.
             const size_t n = f.size();
             f[512] = uint8_t(n >> 24), f[513] = uint8_t(n >> 16), f[514] = uint8_t(n >> 8), f[515] = uint8_t(n);
         },
         false},
        {"row one sample short", [](std::vector<uint8_t> &f, size_t at) { f[at] -= 1; }, false},
        {"row one sample long", [](std::vector<uint8_t> &f, size_t at) { f[at] += 1; }, false},
        {"height 60000", [](std::vector<uint8_t> &f, size_t) { f[8] = 0xEA, f[9] = 0x60; }, false},
        // Every row points at one coded row of 65535 samples: a valid file of
        // under 3 KB promising 11 million samples is refused before any
        // picture is taken for it.
        {"65535x170 from one shared row",
         [](std::vector<uint8_t> &f, size_t) {
             // Two tables of 170 four-byte entries follow the 512-byte header, which puts the
             // shared row at 512 + 1360 = 1872.
             const size_t rows = 170, at = 512 + rows * 8;
             // Drops the copied picture entirely; the header is then built on zeros.
             f.assign(at, 0);
             f[0] = 0x01, f[1] = 0xDA, f[2] = 1, f[3] = 1, f[5] = 2, f[6] = 0xFF, f[7] = 0xFF, f[9] = uint8_t(rows);
             f[11] = 1;
             // Only the low two bytes of each entry are written, enough for 1872 (0x0750).
             for (size_t i = 0; i < rows; i++) f[514 + 4 * i] = uint8_t(at >> 8), f[515 + 4 * i] = uint8_t(at);
             // 516 runs of 127 give 65532 samples and the closing run of 3 makes 65535. The whole
             // file is 1872 + 1032 + 3 = 2907 bytes.
             for (int i = 0; i < 516; i++) f.insert(f.end(), {127, 9});
             f.insert(f.end(), {3, 9, 0});
         },
         false},
        {"width 0", [](std::vector<uint8_t> &f, size_t) { f[6] = 0, f[7] = 0; }, false},
        {"cut in the tables", [](std::vector<uint8_t> &f, size_t) { f.resize(600); }, false},
        {"cut in the rows", [](std::vector<uint8_t> &f, size_t) { f.resize(f.size() - 5); }, false},
        {"header only", [](std::vector<uint8_t> &f, size_t) { f.resize(511); }, false},
        {"plain, short", [](std::vector<uint8_t> &f, size_t) { f[2] = 0, f.resize(512 + 17 * 13 * 3 - 1); }, false},
    };
    (void)lengths;
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        auto f = good;
        // The offset comes from the undamaged file, and f is a fresh copy, so no damage carries
        // over to the next case.
        d.apply(f, first_row(good));
        const Decoded got = decode(CodecIdentifier::Sgi, f);
        EXPECT_EQ(got.got, d.decodes) << "result " << got.result;
        if (!d.decodes) {
            // Having no picture is not enough: a refusal must also return a negative result. The
            // "whole" case is the control, showing that the undamaged file decodes.
            EXPECT_LT(got.result, 0);
        } else {
            EXPECT_TRUE(got.rgba == to_rgba(17, 13, 3, samples)) << first_difference(got.rgba, to_rgba(17, 13, 3, samples));
        }
    }
}

}  // namespace
