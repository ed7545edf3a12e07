// The zlib screen codecs written by the converter into AVI and Matroska
// come back bit-exactly through the converter, and mkvmerge reads the files
// (the track recognised by its four-character code) and remuxes the AVI
// file into a Matroska file that decodes to the same pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

struct Case {
    const char *codec;
    const char *in_format;   // raw input: pal8 (indices + 256 palette words) or bgr24
    const char *out_format;  // what the decoded stream is read back as
    int width, height;
    const char *fourcc;
};

// Pictures of the input format with what they look like in the output one.
struct Input {
    std::string raw, expected;
};

Input make_input(const Case &c, int frames) {
    Input in;
    const int w = c.width, h = c.height;
    uint32_t r = 7;
    for (int n = 0; n < frames; n++) {
        std::string pixels;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                r = r * 1664525u + 1013904223u;
                // Flat areas, a moving bar and a patch of noise.
                const bool bar = (x + 3 * n) % 17 < 4;
                const bool noise = x > w / 2 && y > h / 2;
                const uint8_t v = noise ? uint8_t(r >> 24) : bar ? uint8_t(200 + n) : uint8_t(x / 8 + y / 5);
                if (std::string(c.in_format) == "pal8") {
                    pixels += char(v);
                } else {
                    pixels += char(v), pixels += char(v ^ 0x55), pixels += char(uint8_t(v * 3 + n));
                }
            }
        in.raw += pixels;
        if (std::string(c.in_format) == "pal8") {
            std::string palette;
            for (int i = 0; i < 256; i++) {
                const uint8_t b = uint8_t(i * 7 + n), g = uint8_t(255 - i), rr = uint8_t(i * 3);
                palette += char(b), palette += char(g), palette += char(rr), palette += char(0xFF);
            }
            in.raw += palette;
            for (unsigned char idx : pixels)
                in.expected += palette.substr(size_t(idx) * 4 + 2, 1) + palette.substr(size_t(idx) * 4 + 1, 1) +
                               palette.substr(size_t(idx) * 4, 1);
        } else {
            in.expected += pixels;
        }
    }
    return in;
}

TEST(ZlibScreenCodecs, AviAndMatroskaRoundTripAndMkvmergeReadsThem) {
    if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge missing";
    const std::vector<Case> cases = {
        {"zmbv", "pal8", "rgb24", 34, 20, "ZMBV"},
        {"zmbv", "pal8", "rgb24", 330, 190, "ZMBV"},
        {"zlib", "bgr24", "bgr24", 30, 18, "ZLIB"},
        {"zlib", "bgr24", "bgr24", 330, 190, "ZLIB"},
    };
    const int frames = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const Input in = make_input(c, frames);
        const std::string raw = e2e::work_path("in.raw");
        ASSERT_TRUE(e2e::write_file(raw, in.raw));
        for (const char *ext : {"avi", "mkv"}) {
            const std::string coded = e2e::work_path(std::string("coded.") + ext);
            auto r = e2e::run_converter(
                {"-y", "-f", "rawvideo", "-pix_fmt", c.in_format, "-s", size, "-i", raw, "-vcodec", c.codec, coded});
            ASSERT_EQ(r.status, 0) << r.messages.substr(r.messages.size() > 300 ? r.messages.size() - 300 : 0);
            const std::string out = e2e::work_path("out.raw");
            r = e2e::run_converter({"-y", "-i", coded, "-f", "rawvideo", "-pix_fmt", c.out_format, out});
            ASSERT_EQ(r.status, 0) << r.messages;
            EXPECT_TRUE(e2e::read_file(out) == in.expected) << ext;
            r = e2e::run({"mkvmerge", "-J", coded});
            EXPECT_NE(r.output.find("\"recognized\": true"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(c.fourcc), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("\"errors\": []"), std::string::npos) << r.output;
        }
        const std::string remux = e2e::work_path("remux.mkv");
        auto r = e2e::run({"mkvmerge", "-q", "-o", remux, e2e::work_path("coded.avi")});
        ASSERT_LT(r.status, 2) << r.output << r.messages;
        const std::string out = e2e::work_path("remux.raw");
        r = e2e::run_converter({"-y", "-i", remux, "-f", "rawvideo", "-pix_fmt", c.out_format, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_TRUE(e2e::read_file(out) == in.expected);
    }
}

// Flash Screen Video goes into FLV (video codec 3). mkvmerge reads the
// file as Flash Video without errors, though it lists no track of this codec.
TEST(ZlibScreenCodecs, FlashScreenVideoInFlvRoundTrips) {
    const Case c = {"flashsv", "bgr24", "bgr24", 200, 130, ""};
    const Input in = make_input(c, 6);
    const std::string raw = e2e::work_path("fsv_in.raw"), coded = e2e::work_path("coded.flv"),
                      out = e2e::work_path("fsv_out.raw");
    ASSERT_TRUE(e2e::write_file(raw, in.raw));
    auto r = e2e::run_converter(
        {"-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", "200x130", "-i", raw, "-vcodec", "flashsv", coded});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_converter({"-y", "-i", coded, "-f", "rawvideo", "-pix_fmt", "bgr24", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(e2e::read_file(out) == in.expected);
    if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge missing";
    r = e2e::run({"mkvmerge", "-J", coded});
    EXPECT_NE(r.output.find("\"recognized\": true"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"errors\": []"), std::string::npos) << r.output;
}

}  // namespace
