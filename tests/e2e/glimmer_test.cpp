// Glimmer from the command line: lossless and lossy streams in AVI, copied
// into Matroska and NUT with -vcodec copy, play back to the same pictures,
// and mkvmerge's own remux of the AVI file decodes the same too.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

// Synthetic pictures are encoded from a raw file into AVI under three sets of encoder options, and
// that AVI is decoded to raw bytes that serve as the yardstick for the rest of the case. Only this
// first decode is measured against the input, exactly or by PSNR. Each remux is decoded the same
// way and compared with the AVI's pictures, so a mismatch there points to the container and not to
// coding loss.
constexpr int W = 176, H = 144, FRAMES = 8;

// Planar 4:2:0, 38016 bytes a frame. Luma stays within 68 to 194 and chroma tops out at 87 + 71 +
// 21 + 50 = 229, so no sample wraps round.
std::string make_input() {
    std::string s;
    for (int t = 0; t < FRAMES; t++) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                s += char(uint8_t(128 + 60 * std::sin((x + 2 * t) * 0.07) * std::cos(y * 0.05) + ((x * y + t) % 7)));
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < H / 2; y++)
                for (int x = 0; x < W / 2; x++) s += char(uint8_t(x + y + 3 * t + 50 * p));
    }
    return s;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed run the
// caller still gets a string to compare.
std::string decode_raw(const std::string &coded, const std::string &name) {
    const std::string out = e2e::work_path(name);
    auto r = e2e::run_converter({"-y", "-i", coded, "-f", "rawvideo", "-pix_fmt", "yuv420p", out});
    EXPECT_EQ(r.status, 0) << r.messages;
    return e2e::read_file(out);
}

struct Case {
    const char *what;
    std::vector<std::string> options;
    bool lossless;
};

TEST(Glimmer, AviCopiedIntoMatroskaAndNutPlaysBack) {
    const std::string in = make_input();
    const std::string raw = e2e::work_path("in.yuv");
    ASSERT_TRUE(e2e::write_file(raw, in));
    const std::vector<Case> cases = {
        {"lossless 5/3", {"-pred", "1", "-qscale", "0.001", "-g", "4"}, true},
        {"fixed quality, quarter-sample, 4 vectors",
         {"-qscale", "3", "-g", "5", "-flags", "+qpel+mv4", "-me", "epzs"},
         false},
        {"bit rate, two references", {"-b", "150000", "-refs", "2", "-me", "iter"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string avi = e2e::work_path("coded.avi");
        // Raw video has no header, so format, pixel format and size must stand before -i; the
        // case's options follow it and the output name comes last.
        std::vector<std::string> args = {"-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "176x144",
                                         "-i", raw,  "-vcodec",  "glimmer",  "-strict", "-2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(avi);
        auto r = e2e::run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string from_avi = decode_raw(avi, "avi.yuv");
        ASSERT_EQ(from_avi.size(), in.size());
        if (c.lossless) {
            EXPECT_TRUE(from_avi == in);
        } else {
            EXPECT_GT(e2e::psnr(from_avi, in), 30.0);
        }
        for (const char *ext : {"mkv", "nut"}) {
            const std::string copy = e2e::work_path(std::string("copy.") + ext);
            r = e2e::run_converter({"-y", "-i", avi, "-vcodec", "copy", copy});
            ASSERT_EQ(r.status, 0) << r.messages;
            EXPECT_TRUE(decode_raw(copy, "copy.yuv") == from_avi) << ext;
        }
        if (e2e::have_program("mkvmerge")) {
            const std::string remux = e2e::work_path("remux.mkv");
            r = e2e::run({"mkvmerge", "-q", "-o", remux, avi});
            // mkvmerge exits with 1 for mere warnings and 2 for errors.
            ASSERT_LT(r.status, 2) << r.output << r.messages;
            EXPECT_TRUE(decode_raw(remux, "remux.yuv") == from_avi);
        }
    }
}

}  // namespace
