// Palette pictures (what most game formats decode to) kept as uncompressed
// video in AVI come back with the same colours and the right way up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
