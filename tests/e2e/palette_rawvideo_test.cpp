// Palette pictures (what most game formats decode to) kept as uncompressed
// video come back with the same indices, palette and orientation, from our
// reader and from independent ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

TEST(PaletteRawVideo, AviKeepsPalettePicturesAsTheyAre) {
    const int w = 22, h = 10, frames = 3;
    std::string raw, expected;
    for (int n = 0; n < frames; n++) {
        std::string pixels, palette;
        // Every row differs, so that a picture stored upside down shows.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) pixels += char(uint8_t(y * 23 + x * 5 + n));
        for (int i = 0; i < 256; i++) {
            const uint8_t b = uint8_t(i * 7 + n), g = uint8_t(255 - i), r = uint8_t(i * 3);
            palette += char(b), palette += char(g), palette += char(r), palette += char(0xFF);
        }
        raw += pixels + palette;
        for (unsigned char index : pixels)
            expected += std::string{palette[index * 4 + 2], palette[index * 4 + 1], palette[index * 4]};
    }
    const std::string in = e2e::work_path("pal8.raw"), avi = e2e::work_path("pal8.avi"),
                      out = e2e::work_path("pal8_back.raw");
    ASSERT_TRUE(e2e::write_file(in, raw));
    auto r = e2e::run_converter({"-y", "-f", "rawvideo", "-pix_fmt", "pal8", "-s",
                                 std::to_string(w) + "x" + std::to_string(h), "-i", in, "-vcodec", "rawvideo", avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_converter({"-y", "-i", avi, "-f", "rawvideo", "-pix_fmt", "rgb24", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string back = e2e::read_file(out);
    ASSERT_EQ(back.size(), expected.size());
    EXPECT_TRUE(back == expected);
}

// Frames of indices with a palette each (B, G, R, 0 per entry, as the
// decoders give them): the palette changes from frame `change` on.
struct PaletteMovie {
    int width, height, frames;
    std::string raw;  // indices then palette, per frame
    std::string frame(int n) const {
        const size_t size = size_t(width * height + 1024);
        return raw.substr(size_t(n) * size, size);
    }
};

PaletteMovie palette_movie(int w, int h, int frames, int change) {
    PaletteMovie m{w, h, frames, {}};
    for (int n = 0; n < frames; n++) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) m.raw += char(uint8_t(y * 29 + x * 7 + n));
        const int k = n >= change ? 1 : 0;
        for (int i = 0; i < 256; i++) {
            // From the change on, only entries 40..99 differ.
            const bool changed = k && i >= 40 && i < 100;
            m.raw += char(uint8_t(i * 5 + (changed ? 77 : 0))), m.raw += char(uint8_t(255 - i)),
                m.raw += char(uint8_t(i * 3 + 1)), m.raw += char(0);
        }
    }
    return m;
}

// What an RGB reader shows of frame n with the palette of frame p.
std::string as_rgb(const PaletteMovie &m, int n, int p) {
    const std::string f = m.frame(n), pal = m.frame(p).substr(size_t(m.width * m.height));
    std::string rgb;
    for (int i = 0; i < m.width * m.height; i++) {
        const size_t e = size_t(uint8_t(f[size_t(i)])) * 4;
        rgb += pal[e + 2], rgb += pal[e + 1], rgb += pal[e];
    }
    return rgb;
}

std::string write_movie(const PaletteMovie &m, const std::string &name) {
    const std::string in = e2e::work_path(name + ".pal8"), out = e2e::work_path(name);
    EXPECT_TRUE(e2e::write_file(in, m.raw));
    const auto r = e2e::run_converter({"-y", "-f", "rawvideo", "-pix_fmt", "pal8", "-s",
                                       std::to_string(m.width) + "x" + std::to_string(m.height), "-i", in,
                                       "-vcodec", "rawvideo", out});
    EXPECT_EQ(r.status, 0) << r.messages;
    return out;
}

std::string read_back(const std::string &file) {
    const std::string back = file + ".back.pal8";
    const auto r = e2e::run_converter({"-y", "-i", file, "-f", "rawvideo", "-pix_fmt", "pal8", back});
    EXPECT_EQ(r.status, 0) << r.messages;
    return e2e::read_file(back);
}

// Through each container and our reader: indices and palette as they were.
TEST(PaletteRawVideo, EveryContainerGivesBackIndicesAndPalette) {
    const PaletteMovie m = palette_movie(20, 10, 4, 99);
    for (const char *ext : {"avi", "mov", "nut", "mkv"}) {
        SCOPED_TRACE(ext);
        const std::string back = read_back(write_movie(m, std::string("fixed.") + ext));
        EXPECT_EQ(back.size(), m.raw.size());
        EXPECT_TRUE(back == m.raw);
    }
}

// AVI and NUT keep a palette that changes mid-stream; AVI as one change
// chunk, not a palette in every frame.
TEST(PaletteRawVideo, AviAndNutKeepAPaletteThatChanges) {
    const PaletteMovie m = palette_movie(20, 10, 6, 3);
    for (const char *ext : {"avi", "nut"}) {
        SCOPED_TRACE(ext);
        const std::string file = write_movie(m, std::string("changing.") + ext);
        const std::string back = read_back(file);
        EXPECT_EQ(back.size(), m.raw.size());
        for (int n = 0; n < m.frames; n++) EXPECT_TRUE(back.substr(size_t(n) * (200 + 1024), 200 + 1024) == m.frame(n)) << n;
        if (std::string(ext) == "avi") {
            const std::string avi = e2e::read_file(file);
            auto sizes_of = [&](const char *id) {
                std::vector<uint32_t> sizes;
                for (size_t at = avi.find(id, avi.find("movi")); at != std::string::npos && at + 8 <= avi.size(); at = avi.find(id, at + 1))
                    sizes.push_back(uint32_t(uint8_t(avi[at + 4])) | uint32_t(uint8_t(avi[at + 5])) << 8 |
                                    uint32_t(uint8_t(avi[at + 6])) << 16 | uint32_t(uint8_t(avi[at + 7])) << 24);
                return sizes;
            };
            // From the movie data on, the frames hold their indices alone
            // (the idx1 rows that follow name "00dc" too).
            const std::vector<uint32_t> frames = sizes_of("00dc");
            ASSERT_GE(frames.size(), size_t(m.frames));
            for (int n = 0; n < m.frames; n++) EXPECT_EQ(frames[size_t(n)], 200u) << n;
            // One change, of the 60 entries that differ.
            EXPECT_EQ(sizes_of("00pc"), std::vector<uint32_t>{4 + 60 * 4});
        }
    }
}

// A stream copy of such an AVI keeps each change, to a file and to a
// pipe (where the header's table cannot be rewritten later); GStreamer's
// reader holds to the first palette, so our reader checks the colours.
TEST(PaletteRawVideo, AviCopyKeepsEveryPaletteChange) {
    const PaletteMovie m = palette_movie(20, 10, 6, 3);
    const std::string in = write_movie(m, "copy_source.avi");
    const std::string copied = e2e::work_path("copied.avi"), piped = e2e::work_path("copied_piped.avi");
    auto r = e2e::run_converter({"-y", "-i", in, "-vcodec", "copy", copied});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_bash(MEDIACONV_BINARY " -y -i " + in + " -vcodec copy -f avi - > " + piped);
    ASSERT_EQ(r.status, 0) << r.messages;
    for (const std::string &file : {copied, piped}) {
        SCOPED_TRACE(file);
        const std::string back = read_back(file);
        ASSERT_EQ(back.size(), m.raw.size());
        for (int n = 0; n < m.frames; n++) EXPECT_TRUE(back.substr(size_t(n) * 1224, 1224) == m.frame(n)) << n;
    }
    // One change chunk in the copied file, as in its source.
    const std::string avi = e2e::read_file(copied);
    EXPECT_NE(avi.find("00pc", avi.find("movi")), std::string::npos);
}

// QuickTime and Matroska hold one palette per track: the first is kept,
// and the change is reported rather than passed over in silence.
TEST(PaletteRawVideo, QuickTimeAndMatroskaKeepTheFirstPaletteAndSaySo) {
    const PaletteMovie m = palette_movie(20, 10, 4, 2);
    for (const char *ext : {"mov", "mkv"}) {
        SCOPED_TRACE(ext);
        const std::string in = e2e::work_path("first.pal8"), out = e2e::work_path(std::string("first.") + ext);
        ASSERT_TRUE(e2e::write_file(in, m.raw));
        const auto r = e2e::run_converter(
            {"-y", "-f", "rawvideo", "-pix_fmt", "pal8", "-s", "20x10", "-i", in, "-vcodec", "rawvideo", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_NE(r.messages.find("the palette changes"), std::string::npos) << r.messages;
        const std::string back = read_back(out);
        ASSERT_EQ(back.size(), m.raw.size());
        const std::string first_palette = m.frame(0).substr(200);
        for (int n = 0; n < m.frames; n++) {
            EXPECT_TRUE(back.substr(size_t(n) * 1224, 200) == m.frame(n).substr(0, 200)) << n;
            EXPECT_TRUE(back.substr(size_t(n) * 1224 + 200, 1024) == first_palette) << n;
        }
    }
}

// GStreamer's readers show the pictures in their colours: AVI directly,
// Matroska through mkvtoolnix's extraction of the track into AVI (its own
// demuxer ignores a bitmap header's colour table). Rows of 4-byte multiples,
// as those readers expect of uncompressed bitmaps.
TEST(PaletteRawVideo, IndependentReadersShowTheColours) {
    if (!e2e::have_program("gst-launch-1.0") || !e2e::have_program("mkvextract"))
        GTEST_SKIP() << "GStreamer or mkvtoolnix missing";
    const PaletteMovie m = palette_movie(24, 10, 3, 99);
    std::string expected;
    for (int n = 0; n < m.frames; n++) expected += as_rgb(m, n, n);
    const std::string avi = write_movie(m, "gst.avi"), mkv = write_movie(m, "gst.mkv");
    const std::string extracted = e2e::work_path("gst_extracted.avi");
    ASSERT_EQ(e2e::run({"mkvextract", mkv, "tracks", "0:" + extracted}).status, 0);
    for (const std::string &file : {avi, extracted}) {
        SCOPED_TRACE(file);
        const std::string rgb = file + ".rgb";
        const auto r = e2e::run_bash("gst-launch-1.0 -q filesrc location='" + file +
                                     "' ! avidemux ! videoconvert ! video/x-raw,format=RGB ! filesink location='" +
                                     rgb + "'");
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string got = e2e::read_file(rgb);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

}  // namespace
