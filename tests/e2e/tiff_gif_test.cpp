// TIFF and GIF through the converter: single pictures from libtiff's tools
// and ImageMagick read into PNG with their pixels kept, sequences of TIFF
// and GIF pictures, and -compression_level choosing the TIFF compression
// that tiffinfo reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Makes small fractal pictures with ImageMagick, passes them through the converter and compares
// input and output as plain 8-bit RGBA, so container, palette and compression drop out of the
// comparison. Each test first checks for the outside tools and skips without them. The fixed seeds
// give each test the same source pictures on repeated runs with the same ImageMagick.
bool have_tools() {
    return access("/usr/bin/convert", X_OK) == 0 && e2e::have_program("tiffcp") && e2e::have_program("tiffinfo");
}

// The pixels come back through standard output without a header, four bytes each, so a 37x21
// picture gives 3108 bytes. Dimensions are not part of the result.
std::string rgba_of(const std::string &path) {
    const e2e::RunResult r = run_bash("/usr/bin/convert '" + path + "' -depth 8 rgba:-");
    return r.status == 0 ? r.output : std::string("(unreadable)");
}

TEST(TiffGifEndToEnd, ToolPicturesConvertToPngWithTheirPixels) {
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or libtiff's tools missing";
    const std::string ppm = work_path("src.ppm");
    ASSERT_EQ(run_bash("/usr/bin/convert -size 37x21 -seed 4 plasma:fractal -depth 8 " + ppm).status, 0);
    struct Case {
        const char *name, *make;
    };
    // Each command holds SRC and OUT exactly once, as places for the real paths. Together the rows
    // cover both byte orders, palette and 16-bit grey TIFF, and GIF with and without interlacing.
    const Case cases[] = {
        {"lzw.tif", "/usr/bin/convert SRC -compress LZW -endian MSB OUT"},
        {"packbits.tif", "/usr/bin/convert SRC -compress RLE -endian LSB OUT"},
        // 8-bit colours: ImageMagick rounds 16-bit colour map values to 8
        // bits where libtiff, and we, keep their high byte.
        {"zip.tif", "/usr/bin/convert SRC -colors 50 -type Palette -depth 8 -compress Zip OUT"},
        {"grey.tif", "/usr/bin/convert SRC -colorspace gray -depth 16 -compress None OUT"},
        {"plain.gif", "/usr/bin/convert SRC -colors 90 OUT"},
        {"interlaced.gif", "/usr/bin/convert SRC -colors 20 -interlace GIF OUT"},
    };
    for (const Case &c : cases) {
        const std::string in = work_path(c.name), out = work_path(std::string(c.name) + ".png");
        std::string make = c.make;
        // The 3 is the length of the placeholder. A command lacking one would make find return
        // npos and replace throw.
        make.replace(make.find("SRC"), 3, ppm);
        make.replace(make.find("OUT"), 3, in);
        ASSERT_EQ(run_bash(make).status, 0) << c.name;
        const e2e::RunResult r = run_converter({"-y", "-i", in, out});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.messages;
        // 16-bit grey becomes 8 bits on the way to the PNG's layout: compare
        // at 8 bits.
        EXPECT_EQ(rgba_of(out), rgba_of(in)) << c.name;
    }
}

TEST(TiffGifEndToEnd, CompressionLevelChoosesTheTiffCompression) {
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or libtiff's tools missing";
    const std::string ppm = work_path("level.ppm");
    ASSERT_EQ(run_bash("/usr/bin/convert -size 30x20 -seed 2 plasma:fractal -depth 8 " + ppm).status, 0);
    struct Case {
        const char *level, *scheme;
    };
    // The null level leaves the option out and expects the same scheme as level 1, which pins down
    // the default.
    const Case cases[] = {{nullptr, "PackBits"}, {"0", "None"}, {"1", "PackBits"}, {"2", "LZW"}, {"3", "Deflate"}};
    for (const Case &c : cases) {
        const std::string out = work_path(std::string("level") + (c.level ? c.level : "default") + ".tif");
        std::vector<std::string> args = {"-y", "-i", ppm};
        // The option goes after the input and before the output name, so that it applies to the
        // output file.
        if (c.level) args.insert(args.end(), {"-compression_level", c.level});
        args.push_back(out);
        const e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        const e2e::RunResult info = run_bash("tiffinfo '" + out + "'");
        EXPECT_NE(info.output.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos)
            << (c.level ? c.level : "default") << ": " << info.output;
        // Every scheme listed is lossless, so the pixels must equal the source exactly whatever
        // the level.
        EXPECT_EQ(rgba_of(out), rgba_of(ppm)) << (c.level ? c.level : "default");
    }
}

TEST(TiffGifEndToEnd, NumberedTiffPicturesRoundTrip) {
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or libtiff's tools missing";
    std::vector<std::string> sources;
    for (int i = 1; i <= 3; i++) {
        const std::string ppm = work_path("seq" + std::to_string(i) + ".ppm");
        // The seed changes with i, so the pictures differ and a swapped, repeated or dropped one
        // shows up in the final comparison.
        ASSERT_EQ(run_bash("/usr/bin/convert -size 24x16 -seed " + std::to_string(i) + " plasma:fractal -depth 8 " +
                           ppm)
                      .status,
                  0);
        sources.push_back(ppm);
        // One digit without padding matches the in%d.tif pattern used below; this way of forming
        // it holds only up to 9.
        ASSERT_EQ(run_bash("/usr/bin/convert " + ppm + " -compress LZW " +
                           work_path("in" + std::string(1, char('0' + i)) + ".tif"))
                      .status,
                  0);
    }
    // The two patterns pad differently, so in1.tif has to become out01.tif: the output numbers are
    // formatted anew, starting at 1.
    const e2e::RunResult r = run_converter({"-y", "-i", work_path("in%d.tif"), work_path("out%02d.tif")});
    ASSERT_EQ(r.status, 0) << r.messages;
    for (int i = 1; i <= 3; i++) {
        char name[32];
        snprintf(name, sizeof name, "out%02d.tif", i);
        // File numbers start at 1 but sources at 0, so out03.tif is compared with sources[2].
        EXPECT_EQ(rgba_of(work_path(name)), rgba_of(sources[size_t(i) - 1])) << name;
    }
}

}  // namespace
