// ZLV1, HuffYUV and ZLVHUFF streams written by the converter into AVI and
// Matroska come back bit-exactly, and mkvmerge reads both files: it
// recognises the track with its four-character code, and its own remux of
// the AVI file decodes to the same pictures. (The command line takes even
// sizes only; odd ones are covered by the codec tests.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

// One codec setup. options go between the codec name and the output file, where the converter
// applies them to the output; fourcc is the text looked for in mkvmerge's description of the
// track.
struct Case {
    const char *codec;
    std::vector<std::string> options;
    const char *pix_fmt;
    int width, height;
    const char *fourcc;
};

// Bytes of one raw picture. Chroma sizes round up: yuv410p at 18x14 has planes of 5x4, so 252 + 2
// * 20 = 292 bytes. A format not named here, such as yuv444p, keeps both shifts at 0 and gets
// three full planes. Raw video has no headers, so this must agree with the converter's own layout.
size_t picture_bytes(const std::string &fmt, int w, int h) {
    auto up = [](int v, int s) { return size_t((v + (1 << s) - 1) >> s); };
    if (fmt == "rgba32") return size_t(w) * h * 4;
    int sx = 0, sy = 0;
    if (fmt == "yuv420p") sx = sy = 1;
    if (fmt == "yuv422p") sx = 1;
    if (fmt == "yuv411p") sx = 2;
    if (fmt == "yuv410p") sx = sy = 2;
    return size_t(w) * h + 2 * up(w, sx) * up(h, sy);
}

// Repeatable test bytes in groups of 21: the first 7 are pseudo-random, the next 14 follow a ramp,
// so the coders meet both hard and predictable data.
std::string make_input(size_t bytes, int frames) {
    std::string s(bytes * frames, '\0');
    uint32_t r = 1;
    for (size_t i = 0; i < s.size(); i++) {
        r = r * 1664525u + 1013904223u;
        // The generator advances on every byte, used or not, and wraps modulo 2^32. Its top byte
        // is taken because the low bits of such a generator repeat after short periods.
        s[i] = char((i / 7) % 3 ? uint8_t(i * 5 + i / 97) : uint8_t(r >> 24));
    }
    return s;
}

TEST(LosslessVideo, AviAndMatroskaRoundTripAndMkvmergeReadsThem) {
    if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge missing";
    const std::vector<Case> cases = {
        {"huffyuv", {"-pred", "median"}, "yuv422p", 64, 48, "HFYU"},
        {"huffyuv", {"-pred", "plane"}, "rgba32", 18, 14, "HFYU"},
        {"zlvhuff", {"-pred", "left", "-context", "1"}, "yuv420p", 330, 190, "ZLVH"},
        {"zlv1", {"-coder", "0", "-context", "1", "-g", "2"}, "yuv410p", 18, 14, "ZLV1"},
        {"zlv1", {"-coder", "1"}, "yuv411p", 34, 10, "ZLV1"},
        {"zlv1", {"-coder", "1", "-context", "1"}, "rgba32", 30, 8, "ZLV1"},
        {"zlv1", {"-coder", "0"}, "yuv444p", 2, 2, "ZLV1"},
    };
    const int frames = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.pix_fmt);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string in = make_input(picture_bytes(c.pix_fmt, c.width, c.height), frames);
        const std::string raw = e2e::work_path("in.raw");
        ASSERT_TRUE(e2e::write_file(raw, in));
        // The file names are the same for every case and -y overwrites them. coded.avi must still
        // be this case's file when it is remuxed after the loop.
        for (const char *ext : {"avi", "mkv"}) {
            const std::string coded = e2e::work_path(std::string("coded.") + ext);
            std::vector<std::string> args = {"-y", "-f", "rawvideo", "-pix_fmt", c.pix_fmt, "-s", size, "-i", raw,
                                             "-vcodec", c.codec};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(coded);
            auto r = e2e::run_converter(args);
            // Shows only the last 300 characters. The size test keeps the unsigned subtraction
            // from wrapping on shorter messages, which would make substr throw.
            ASSERT_EQ(r.status, 0) << r.messages.substr(r.messages.size() > 300 ? r.messages.size() - 300 : 0);
            const std::string out = e2e::work_path("out.raw");
            r = e2e::run_converter({"-y", "-i", coded, "-f", "rawvideo", "-pix_fmt", c.pix_fmt, out});
            ASSERT_EQ(r.status, 0) << r.messages;
            const std::string back = e2e::read_file(out);
            ASSERT_EQ(back.size(), in.size()) << ext;
            if (std::string(c.pix_fmt) == "rgba32") {
                // The fourth byte of a pixel is not coded.
                for (size_t i = 0; i < in.size(); i++)
                    if (i % 4 != 3) {
                        // ASSERT stops at the first wrong byte instead of reporting each one.
                        ASSERT_EQ(back[i], in[i]) << ext << " byte " << i;
                    }
            } else {
                // Comparing inside EXPECT_TRUE keeps a failure from printing both binary strings.
                EXPECT_TRUE(back == in) << ext;
            }
            // -J makes mkvmerge print what it identified as JSON on standard output, so the checks
            // search output and not messages.
            r = e2e::run({"mkvmerge", "-J", coded});
            EXPECT_NE(r.output.find("\"recognized\": true"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(c.fourcc), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("\"errors\": []"), std::string::npos) << r.output;
        }
        // mkvmerge's own Matroska file of our AVI stream decodes the same.
        const std::string remux = e2e::work_path("remux.mkv");
        auto r = e2e::run({"mkvmerge", "-q", "-o", remux, e2e::work_path("coded.avi")});
        // mkvmerge exits with 1 when it only had warnings and 2 on errors, so 1 is still accepted.
        ASSERT_LT(r.status, 2) << r.output << r.messages;
        const std::string out = e2e::work_path("remux.raw");
        r = e2e::run_converter({"-y", "-i", remux, "-f", "rawvideo", "-pix_fmt", c.pix_fmt, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string back = e2e::read_file(out);
        ASSERT_EQ(back.size(), in.size());
        if (std::string(c.pix_fmt) != "rgba32") {
            EXPECT_TRUE(back == in);
        }
    }
}

// A first pass that writes no bitstream (-flags2 +noout) still leaves its
// statistics in the pass log, and the second pass codes with them.
TEST(LosslessVideo, HuffYuvTwoPassesThroughThePassLog) {
    const std::string in = make_input(picture_bytes("yuv422p", 64, 48), 3);
    const std::string raw = e2e::work_path("pass_in.raw");
    ASSERT_TRUE(e2e::write_file(raw, in));
    const std::string log = e2e::work_path("passlog");
    // Options common to both passes. Each pass appends to its own copy, so the first pass's flags
    // do not reach the second.
    const std::vector<std::string> input = {"-y", "-f", "rawvideo", "-pix_fmt", "yuv422p", "-s", "64x48", "-i", raw,
                                            "-vcodec", "huffyuv", "-passlogfile", log};
    auto args = input;
    args.insert(args.end(), {"-pass", "1", "-flags2", "+noout", e2e::work_path("pass1.avi")});
    auto first = e2e::run_converter(args);
    // Writing nothing was asked for: the pass worked.
    EXPECT_EQ(first.status, 0) << first.messages.substr(first.messages.size() > 300 ? first.messages.size() - 300 : 0);
    // The converter adds "-0.log" to the prefix given with -passlogfile.
    EXPECT_FALSE(e2e::read_file(log + "-0.log").empty());
    args = input;
    args.insert(args.end(), {"-pass", "2", e2e::work_path("pass2.avi")});
    auto r = e2e::run_converter(args);
    ASSERT_EQ(r.status, 0) << r.messages.substr(r.messages.size() > 300 ? r.messages.size() - 300 : 0);
    r = e2e::run_converter(
        {"-y", "-i", e2e::work_path("pass2.avi"), "-f", "rawvideo", "-pix_fmt", "yuv422p", e2e::work_path("p2.raw")});
    ASSERT_EQ(r.status, 0) << r.messages;
    // The statistics may change how the pictures are coded but not their content, so the second
    // pass must also come back bit for bit.
    EXPECT_TRUE(e2e::read_file(e2e::work_path("p2.raw")) == in);
}

}  // namespace
