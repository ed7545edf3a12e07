// MPEG-4 Part 2 encoding through "-vcodec libxvid" end to end: generated
// pictures into AVI, MP4 and raw .m4v, decoded by our decoder (the converter)
// and by xvidcore's (through its API, on the elementary stream the converter
// copies out), the two alike; two passes through the pass log files; a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/blockvideo/xvid_helpers.h"
#include "e2e_helpers.h"
#include "mpeg4_check_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Drives the converter through its command line to encode generated clips with libxvid, then hands
// the coded file to a checker that reports an error text, a picture count and the lowest dB
// figures of the two decoders against each other and against the source. Files pass from step to
// step through names made by work_path, so the names keep cases apart. The rate tests instead
// measure the size of the copied-out elementary stream, and need the first pass to run before the
// second, which reads its log. The clip here is 11 by 9 whole macroblocks; partial ones have a
// test of their own.
constexpr int WIDTH = 176, HEIGHT = 144, FRAMES = 24;

const std::string &source_y4m() { return e2e::scene_y4m("source", WIDTH, HEIGHT, FRAMES); }

using Checked = e2e::Mpeg4Check;
// Fixed to the size of the shared clip; streams of another size must go to check_mpeg4_both_ways
// directly.
Checked check_both(const std::string &coded, const std::string &name) {
    return e2e::check_mpeg4_both_ways(coded, name, WIDTH, HEIGHT);
}

TEST(E2eXvidEncode, AviMp4AndRawDecodeAlikeInXvidcoreAndOurs) {
    struct Options {
        const char *name;
        std::vector<std::string> args;
    };
    // The first two sets fix the quantiser, while the third asks for a bit rate instead. Its -g 10
    // is shorter than the 24-picture clip.
    const Options option_sets[] = {
        {"q3", {"-qscale", "3"}},
        {"bf2-qpel-mv4", {"-qscale", "3", "-bf", "2", "-flags", "+qpel+mv4"}},
        {"gmc-trell-rate", {"-b", "300k", "-flags", "+gmc+trell", "-g", "10"}},
    };
    for (const char *container : {"avi", "mp4", "m4v"}) {
        for (const Options &o : option_sets) {
            // The container ends the name and so becomes the file extension, which is what tells
            // the converter the output format, as no -f is given. It also keeps the nine outputs
            // apart.
            const std::string name = std::string(o.name) + "." + container;
            SCOPED_TRACE(name);
            const std::string coded = work_path(name);
            std::vector<std::string> args = {"-i", source_y4m(), "-vcodec", "libxvid"};
            args.insert(args.end(), o.args.begin(), o.args.end());
            args.insert(args.end(), {"-y", coded});
            const e2e::RunResult r = run_converter(args);
            // A failed ASSERT leaves the whole test, so later combinations do not run; a failed
            // EXPECT below lets them go on.
            ASSERT_EQ(r.status, 0) << r.messages;
            const Checked c = check_both(coded, name);
            ASSERT_TRUE(c.error.empty()) << c.error;
            EXPECT_EQ(c.pictures, size_t(FRAMES));
            // Taken as PSNR of 8-bit samples, 45 dB is a mean squared error of about 2, little
            // more than rounding differences, while 26 dB is about 163, which leaves room for
            // coding loss.
            EXPECT_GE(c.lowest_between, 45.0);
            EXPECT_GE(c.lowest_source, 26.0);
            std::printf("[ %-22s ] %zu pictures; ours against xvidcore >= %.2f dB, against the source >= %.2f dB\n",
                        name.c_str(), c.pictures, c.lowest_between, c.lowest_source);
        }
    }
}

TEST(E2eXvidEncode, TwoPassesThroughTheLogFilesLandNearTheRate) {
    const std::string prefix = work_path("xvid2pass");
    const std::string out = work_path("two-pass.avi");
    const std::vector<std::string> common = {"-i", source_y4m(), "-vcodec", "libxvid", "-b", "200k", "-bf", "1",
                                             "-passlogfile", prefix};
    // Both passes keep the same source and settings, since the log describes the pictures as the
    // first pass coded them.
    std::vector<std::string> first = common, second = common;
    first.insert(first.end(), {"-pass", "1", "-y", work_path("first.avi")});
    second.insert(second.end(), {"-pass", "2", "-y", out});
    e2e::RunResult r = run_converter(first);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string log = e2e::read_file(prefix + "-0.log");
    // One line per picture and two more: 26 for 24 pictures. The log is read before the second
    // pass runs, so this checks what the first one wrote.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), FRAMES + 2);
    r = run_converter(second);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string es = work_path("two-pass.m4v");
    // Copying to raw .m4v drops the AVI headers and index, which would otherwise count towards the
    // rate of so short a clip.
    ASSERT_EQ(run_converter({"-i", out, "-vcodec", "copy", "-y", es}).status, 0);
    // 24 pictures at 25 per second last 0.96 s, so 200000 bit/s means 24000 bytes, and the 15%
    // allowed below spans 20400 to 27600. The divisor must stay 25.0: in integers 24 / 25 is 0.
    const double rate = double(e2e::read_file(es).size()) * 8 / (FRAMES / 25.0);
    std::printf("[ two-pass ] asked 200000 bit/s, got %.0f bit/s\n", rate);
    EXPECT_NEAR(rate / 200000, 1.0, 0.15);
    const Checked c = check_both(out, "two-pass");
    ASSERT_TRUE(c.error.empty()) << c.error;
    EXPECT_EQ(c.pictures, size_t(FRAMES));
    EXPECT_GE(c.lowest_between, 45.0);
}

// xvidcore's streams at heights that are no multiple of 16 (the last
// macroblock row partly outside the picture, its vectors reaching past it)
// decode in ours as in xvidcore's decoder, past picture 4 as well.
TEST(E2eXvidEncode, PartialMacroblockRowsDecodeAsInXvidcore) {
    struct Size {
        int width, height;
        const char *bframes;
    };
    // Height 18 leaves 2 luma rows in the last macroblock row, 136 leaves 8 and 26 leaves 10.
    // Widths 34 and 62 cut the last column as well, while 48 and 176 are whole.
    for (const Size &z : {Size{48, 18, "0"}, Size{34, 18, "2"}, Size{176, 136, "2"}, Size{62, 26, "1"}}) {
        const std::string name = "xvid-" + std::to_string(z.width) + "x" + std::to_string(z.height) + ".avi";
        SCOPED_TRACE(name);
        const std::string &source = e2e::scene_y4m(name, z.width, z.height, FRAMES);
        const std::string coded = work_path(name);
        const e2e::RunResult r = run_converter(
            {"-i", source, "-vcodec", "libxvid", "-qscale", "3", "-bf", z.bframes, "-flags", "+mv4", "-y", coded});
        ASSERT_EQ(r.status, 0) << r.messages;
        const Checked c = e2e::check_mpeg4_both_ways(coded, name, z.width, z.height);
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_EQ(c.pictures, size_t(FRAMES));
        EXPECT_GE(c.lowest_between, 45.0);
        // Higher than the 26 dB above, as each size here is coded at quantiser 3 and none at a
        // limited rate.
        EXPECT_GE(c.lowest_source, 30.0);
        std::printf("[ %-18s ] ours against xvidcore >= %.2f dB, against the source >= %.2f dB\n", name.c_str(),
                    c.lowest_between, c.lowest_source);
    }
}

// Bits per second of the elementary stream the converter copies out of coded.
double stream_rate(const std::string &coded, double seconds) {
    const std::string es = coded + ".m4v";
    // ASSERT_EQ cannot be used in a function that returns a value, so after a failed copy the size
    // is still read and the test goes on.
    EXPECT_EQ(run_converter({"-i", coded, "-vcodec", "copy", "-y", es}).status, 0);
    return double(e2e::read_file(es).size()) * 8 / seconds;
}

// Ten seconds of a detailed moving pattern at a rate well below what the
// first pass's quantiser 2 spends: the second pass must still land on it.
TEST(E2eXvidEncode, TwoPassesOfTenSecondsReachTheAskedRate) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer missing";
    const std::string clip = work_path("bars.y4m");
    // 250 pictures at 25 per second give the ten seconds passed to stream_rate below; change them
    // together.
    ASSERT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=250 pattern=smpte horizontal-speed=7 ! "
                       "video/x-raw,format=I420,width=176,height=144,framerate=25/1 ! y4menc ! filesink location=" +
                       clip)
                  .status,
              0);
    const std::string prefix = work_path("bars2pass");
    for (const char *rate : {"150k", "300k"}) {
        SCOPED_TRACE(rate);
        // std::stod stops at the "k", so "150k" gives 150 and then 150000.
        const double asked = std::stod(rate) * 1000;
        const std::vector<std::string> common = {"-i", clip, "-vcodec", "libxvid", "-b", rate, "-passlogfile", prefix};
        std::vector<std::string> one = common, first = common, second = common;
        const std::string one_out = work_path(std::string("bars-one-") + rate + ".avi");
        const std::string first_out = work_path(std::string("bars-first-") + rate + ".avi");
        const std::string second_out = work_path(std::string("bars-second-") + rate + ".avi");
        one.insert(one.end(), {"-y", one_out});
        first.insert(first.end(), {"-pass", "1", "-y", first_out});
        second.insert(second.end(), {"-pass", "2", "-y", second_out});
        // The order matters: both rates share one log prefix, so each first pass must renew the
        // log before its second pass reads it.
        for (const auto *args : {&one, &first, &second}) {
            const e2e::RunResult r = run_converter(*args);
            ASSERT_EQ(r.status, 0) << r.messages;
        }
        const double one_rate = stream_rate(one_out, 10), first_rate = stream_rate(first_out, 10),
                     second_rate = stream_rate(second_out, 10);
        std::printf("[ ten seconds ] asked %.0f bit/s: one pass %.0f, first pass %.0f, second pass %.0f\n", asked,
                    one_rate, first_rate, second_rate);
        // Shows that the second pass really had to cut: at 300k the first must spend over 600000
        // bit/s. The single-pass rate is only printed.
        EXPECT_GT(first_rate, 2 * asked);
        EXPECT_NEAR(second_rate / asked, 1.0, 0.05);
    }
}

TEST(E2eXvidEncode, FromAPipeIntoAPipe) {
    const std::string out = work_path("piped.m4v");
    // The output has no extension to go by, so -f names its format; the input format is left to be
    // recognised from the piped bytes.
    const e2e::RunResult r = run_bash("cat " + source_y4m() + " | " + MEDIACONV_BINARY +
                                      " -i - -vcodec libxvid -bf 2 -qscale 4 -f m4v - > " + out);
    // Without pipefail, a pipeline's status is that of its last command, here the converter.
    ASSERT_EQ(r.status, 0) << r.messages;
    const Checked c = check_both(out, "piped");
    ASSERT_TRUE(c.error.empty()) << c.error;
    EXPECT_EQ(c.pictures, size_t(FRAMES));
}

}  // namespace
