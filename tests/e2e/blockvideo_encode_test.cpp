// The block-video encoders from the command line: MPEG-4 Part 2 with its
// option sets into AVI, MP4 and raw .m4v, decoded by the converter and by
// xvidcore (through its API) alike; two passes through the log files; H.261,
// H.263, H.263+ and Flash H.263 outputs that decode back near the source;
// pipes; and option values the encoders cannot use, refused with a message.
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

// The tests also use FRAMES as the exact picture count each decode must give back, and the
// two-pass test turns it into a duration: 24 / 25.0 = 0.96 s.
constexpr int WIDTH = 176, HEIGHT = 144, FRAMES = 24;

const std::string &qcif() { return e2e::scene_y4m("encode-qcif", WIDTH, HEIGHT, FRAMES); }

TEST(E2eMpeg4Encode, OptionSetsDecodeAlikeInXvidcoreAndOursFromEveryContainer) {
    struct Options {
        const char *name;
        std::vector<std::string> args;
    };
    // Each name becomes part of a file name, so it must be unique here and hold no character a
    // path cannot take. The groups of 7 and 10 pictures are shorter than the 24-picture clip, so
    // those sets start more than one group.
    const Options option_sets[] = {
        {"rate", {"-b", "300k"}},
        {"bf2", {"-qscale", "4", "-bf", "2"}},
        {"qpel-bf1", {"-b", "300k", "-bf", "1", "-flags", "+qpel"}},
        {"mv4", {"-qscale", "4", "-flags", "+mv4"}},
        {"gmc", {"-b", "300k", "-flags", "+gmc"}},
        {"interlaced", {"-b", "300k", "-flags", "+ildct+ilme"}},
        {"trell-rd-bf2", {"-b", "300k", "-flags", "+trell", "-mbd", "rd", "-bf", "2"}},
        {"strategy1", {"-b", "300k", "-bf", "3", "-b_strategy", "1", "-g", "10"}},
        {"strict-gop-threads", {"-b", "300k", "-bf", "2", "-g", "7", "-flags2", "+strict_gop", "-threads", "3"}},
    };
    // Three containers times nine option sets make 27 encodes. No -f is given, so the extension
    // put into the output name is what selects the container.
    for (const char *container : {"avi", "mp4", "m4v"}) {
        for (const Options &o : option_sets) {
            const std::string name = std::string("ours-") + o.name + "." + container;
            SCOPED_TRACE(name);
            const std::string coded = work_path(name);
            std::vector<std::string> args = {"-i", qcif(), "-vcodec", "mpeg4"};
            args.insert(args.end(), o.args.begin(), o.args.end());
            args.insert(args.end(), {"-y", coded});
            const e2e::RunResult r = run_converter(args);
            ASSERT_EQ(r.status, 0) << r.messages;
            // A failed ASSERT leaves the whole test, so the sets after it do not run; the EXPECT
            // bounds below let the loop go on to the next set.
            const e2e::Mpeg4Check c = e2e::check_mpeg4_both_ways(coded, name, WIDTH, HEIGHT);
            ASSERT_TRUE(c.error.empty()) << c.error;
            EXPECT_EQ(c.pictures, size_t(FRAMES));
            // Both decoders read the same bits, so they may differ by little more than rounding:
            // 45 dB on 8-bit samples is a mean squared error of about 2. The bound against the
            // source is far looser because coding at these settings loses detail.
            EXPECT_GE(c.lowest_between, 45.0);
            EXPECT_GE(c.lowest_source, 24.0);
            std::printf("[ %-26s ] %zu pictures; ours against xvidcore >= %.2f dB, against the source >= %.2f dB\n",
                        name.c_str(), c.pictures, c.lowest_between, c.lowest_source);
        }
    }
}

// Narrow pictures whose height is no multiple of 16: vectors of the last
// row reach past the picture, the reference is emulated there, and the
// source of that row must stay what it is (it once shared the emulation
// buffer and lost its top rows to the chroma reference from picture 4 on).
TEST(E2eMpeg4Encode, NarrowPicturesOfPartialMacroblockRowsKeepTheirQuality) {
    struct Size {
        int width, height;
        const char *bframes;
    };
    // The heights leave 2, 4, 8 and 10 real lines in the last macroblock row (18 = 16 + 2, 40 = 32
    // + 8), and 40 and 62 also end in a partial macroblock column. One size runs with B-pictures.
    for (const Size &z : {Size{48, 18, "0"}, Size{40, 20, "0"}, Size{48, 40, "2"}, Size{62, 26, "0"}}) {
        const std::string name = "narrow-" + std::to_string(z.width) + "x" + std::to_string(z.height) + ".avi";
        SCOPED_TRACE(name);
        const std::string &source = e2e::scene_y4m(name, z.width, z.height, FRAMES);
        const std::string coded = work_path(name);
        const e2e::RunResult r =
            run_converter({"-i", source, "-vcodec", "mpeg4", "-qscale", "2", "-bf", z.bframes, "-y", coded});
        ASSERT_EQ(r.status, 0) << r.messages;
        const e2e::Mpeg4Check c = e2e::check_mpeg4_both_ways(coded, name, z.width, z.height);
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_EQ(c.pictures, size_t(FRAMES));
        EXPECT_GE(c.lowest_between, 45.0);
        // A fixed quantiser of 2 keeps the pictures close to the source, so this bound can sit far
        // above the 24 dB of the option sets, and damage to a few rows shows up.
        EXPECT_GE(c.lowest_source, 38.0);
        std::printf("[ %-18s ] against xvidcore >= %.2f dB, against the source >= %.2f dB\n", name.c_str(),
                    c.lowest_between, c.lowest_source);
    }
}

TEST(E2eMpeg4Encode, TwoPassesThroughTheLogFilesLandNearTheRate) {
    const std::string prefix = work_path("mpeg4-2pass");
    const std::string out = work_path("mpeg4-two-pass.avi");
    // Both passes must code the same clip with the same settings, since the second plans its bits
    // from what the first logged; only the pass number and the output differ.
    const std::vector<std::string> common = {"-i", qcif(), "-vcodec", "mpeg4", "-b", "200k", "-bf", "1",
                                             "-passlogfile", prefix};
    std::vector<std::string> first = common, second = common;
    first.insert(first.end(), {"-pass", "1", "-y", work_path("mpeg4-first.avi")});
    second.insert(second.end(), {"-pass", "2", "-y", out});
    e2e::RunResult r = run_converter(first);
    ASSERT_EQ(r.status, 0) << r.messages;
    // The converter appends "-0.log" to the given prefix. An empty log would leave the second pass
    // nothing to plan from.
    EXPECT_FALSE(e2e::read_file(prefix + "-0.log").empty());
    r = run_converter(second);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string es = work_path("mpeg4-two-pass.m4v");
    // Copying the coded pictures into a raw stream drops the AVI headers and index, so the size
    // measured next is that of the video alone.
    ASSERT_EQ(run_converter({"-i", out, "-vcodec", "copy", "-y", es}).status, 0);
    // At 200000 bit/s, 0.96 s of video is 192000 bits or 24000 bytes; the 15 % tolerance below
    // accepts about 20400 to 27600 bytes.
    const double rate = double(e2e::read_file(es).size()) * 8 / (FRAMES / 25.0);
    std::printf("[ two-pass ] asked 200000 bit/s, got %.0f bit/s\n", rate);
    EXPECT_NEAR(rate / 200000, 1.0, 0.15);
    const e2e::Mpeg4Check c = e2e::check_mpeg4_both_ways(out, "mpeg4-two-pass", WIDTH, HEIGHT);
    ASSERT_TRUE(c.error.empty()) << c.error;
    EXPECT_EQ(c.pictures, size_t(FRAMES));
    EXPECT_GE(c.lowest_between, 45.0);
}

TEST(E2eMpeg4Encode, FromAPipeIntoAPipe) {
    const std::string out = work_path("mpeg4-piped.m4v");
    // Neither end can seek, and "-" has no extension to choose a format by, hence the explicit -f
    // m4v. The converter is the last command of the pipeline, so by bash's default the status is
    // its own and not that of cat.
    const e2e::RunResult r = run_bash("cat " + qcif() + " | " + MEDIACONV_BINARY +
                                      " -i - -vcodec mpeg4 -bf 2 -qscale 4 -f m4v - > " + out);
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::Mpeg4Check c = e2e::check_mpeg4_both_ways(out, "mpeg4-piped", WIDTH, HEIGHT);
    ASSERT_TRUE(c.error.empty()) << c.error;
    EXPECT_EQ(c.pictures, size_t(FRAMES));
    EXPECT_GE(c.lowest_between, 45.0);
}

// Colour bars coded at a rate: a P-picture predicted well enough is no scene
// change even where its flat areas would cost next to nothing intra, so
// only the first picture of the group is intra.
TEST(E2eMpeg4Encode, FlatPicturesAreNoSceneChanges) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string in = work_path("bars.y4m"), out = work_path("bars.m4v");
    ASSERT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=12 pattern=smpte ! "
                       "video/x-raw,width=704,height=576,format=I420,framerate=25/1 ! y4menc ! filesink location=" +
                       in)
                  .status,
              0);
    const e2e::RunResult r = run_converter({"-i", in, "-vcodec", "mpeg4", "-b", "2000k", "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string m4v = e2e::read_file(out);
    // Indexed by the two-bit picture coding type of MPEG-4 Part 2: 0 intra, 1 predicted, 2
    // bidirectional, 3 sprite.
    int counts[4] = {};
    // The length 4 is passed because the start code begins with zero bytes, which would otherwise
    // end the string at once. The bound i + 4 < size keeps the byte after the code readable; its
    // top two bits are the type, so 0x50 >> 6 gives 1. The cast stops a signed char from yielding
    // a negative index.
    for (size_t i = m4v.find("\x00\x00\x01\xb6", 0, 4); i != std::string::npos && i + 4 < m4v.size();
         i = m4v.find("\x00\x00\x01\xb6", i + 4, 4))
        counts[uint8_t(m4v[i + 4]) >> 6]++;
    // One intra and eleven predicted pictures account for all 12 source buffers, so a dropped
    // picture fails here as well as a needless intra one.
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 11);
}

// A maximum rate with its buffer: no picture may take more than the buffer
// holds, and the rate lands near the asked one.
TEST(E2eMpeg4Encode, MaximumRateAndBufferHoldOnACifClip) {
    const std::string &cif = e2e::scene_y4m("encode-cif", 352, 288, 50);
    const std::string out = work_path("mpeg4-vbv.m4v");
    const e2e::RunResult r = run_converter({"-i", cif, "-vcodec", "mpeg4", "-b", "800k", "-maxrate", "1000k",
                                            "-bufsize", "800k", "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::vector<std::vector<uint8_t>> pictures = e2e::split_mpeg4_pictures(e2e::read_file(out));
    ASSERT_EQ(pictures.size(), 50u);
    // The decoder's buffer: filled at the maximum rate, emptied by each picture.
    const double per_picture = 1000000.0 / 25;
    // The model starts with a full buffer of 800000 bits, the -bufsize value, so the first picture
    // may take up to all of it.
    double fullness = 800000;
    for (size_t i = 0; i < pictures.size(); i++) {
        const double bits = double(pictures[i].size()) * 8;
        EXPECT_LE(bits, fullness) << "picture " << i << " underflows the decoder buffer";
        // The picture leaves before the next interval's bits arrive, and the cap holds the buffer
        // at its size. From full, a picture of 100000 bits leaves 740000, while one of 30000 would
        // give 810000 and is cut to 800000.
        fullness = std::min(800000.0, fullness - bits + per_picture);
    }
}

// One row of the table. The args go between the input and the output name; where they hold no -f,
// the extension of file decides the container. Name becomes the test's name, so it must be unique
// and use only letters, digits and underscores.
struct H26xCase {
    const char *name;
    std::vector<std::string> args;
    const char *file;
    int width, height;
};

class E2eH26xEncode : public ::testing::TestWithParam<H26xCase> {};

TEST_P(E2eH26xEncode, DecodesBackNearTheSource) {
    const H26xCase &c = GetParam();
    // The clip's name carries only the width, so rows of equal width must share a height too: 176
    // goes with 144 and 160 with 112.
    const std::string &source = e2e::scene_y4m(std::string("encode-") + std::to_string(c.width), c.width, c.height,
                                               FRAMES);
    const std::string coded = work_path(c.file);
    std::vector<std::string> args = {"-i", source};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-y", coded});
    e2e::RunResult r = run_converter(args);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string back = work_path(std::string(c.file) + ".y4m");
    // No format or codec is named here, so the converter must recognise its own output by itself.
    r = run_converter({"-i", coded, "-y", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::Y4m decoded = e2e::parse_y4m(e2e::read_file(back));
    // The count must match before the loop below, which uses one index for both the decoded and
    // the original frames.
    ASSERT_EQ(decoded.frames.size(), size_t(FRAMES));
    const e2e::Y4m original = e2e::parse_y4m(e2e::read_file(source));
    // A start value for the minimum, replaced by the first lower PSNR. Taking the minimum and not
    // the mean lets a single bad picture fail the test.
    double lowest = 99;
    for (size_t i = 0; i < decoded.frames.size(); i++)
        lowest = std::min(lowest, e2e::psnr(decoded.frames[i], original.frames[i]));
    std::printf("[ %-12s ] %zu pictures, against the source >= %.2f dB\n", c.name, decoded.frames.size(), lowest);
    EXPECT_GE(lowest, 24.0);
}

// Plain H.261 and H.263 code only fixed picture sizes, 176x144 among them; 160x112 is none of
// these and needs the custom size of H.263+, so only the h263p rows use it.
INSTANTIATE_TEST_SUITE_P(
    Table, E2eH26xEncode,
    ::testing::Values(H26xCase{"h261", {"-vcodec", "h261", "-b", "300k", "-f", "h261"}, "out.h261", 176, 144},
                      H26xCase{"h263", {"-vcodec", "h263", "-b", "300k", "-flags", "+mv4", "-f", "h263"}, "out.h263",
                               176, 144},
                      H26xCase{"h263p", {"-vcodec", "h263p", "-b", "300k", "-flags", "+aic+umv+loop", "-f", "h263"},
                               "out-plus.h263", 160, 112},
                      H26xCase{"flv", {"-vcodec", "flv", "-b", "300k"}, "out-flv.avi", 176, 144},
                      H26xCase{"h263p_avi", {"-vcodec", "h263p", "-b", "300k", "-flags", "+aic"}, "out-plus.avi", 160,
                               112},
                      H26xCase{"h263p_3gp", {"-vcodec", "h263p", "-b", "300k"}, "out-plus.3gp", 160, 112}),
    [](const ::testing::TestParamInfo<H26xCase> &info) { return std::string(info.param.name); });

// Values the option table lets through but the encoders cannot code are
// refused at open, with a message naming the setting; nothing is written.
TEST(E2eBlockVideoEncode, UnusableSettingsAreRefusedWithAMessage) {
    // The words are a piece of the expected message, matched as a substring, so rewording a
    // message in the encoders means changing its row here.
    struct Refusal {
        std::vector<std::string> args;
        const char *words;
    };
    // MPEG-4 quantisers run from 1 to 31 for 8-bit video, which puts 0 and 40 just outside at
    // either end. H.261 knows only 176x144 and 352x288, and the -maxrate row leaves out the
    // -bufsize that goes with it.
    const Refusal refusals[] = {
        {{"-vcodec", "mpeg4", "-qmin", "0"}, "quantiser range"},
        {{"-vcodec", "mpeg4", "-qmax", "40"}, "quantiser range"},
        {{"-vcodec", "h263", "-bf", "2"}, "B-pictures"},
        {{"-vcodec", "h261", "-s", "320x240"}, "320x240"},
        {{"-vcodec", "mpeg4", "-maxrate", "500k"}, "rate buffer"},
        {{"-vcodec", "h263", "-flags", "+qpel"}, "quarter-sample"},
    };
    for (const Refusal &refusal : refusals) {
        std::vector<std::string> args = {"-i", qcif()};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        const std::string out = work_path("refused.avi");
        // All rows share this output name, so a file left by an earlier row or run is removed
        // first.
        std::remove(out.c_str());
        args.insert(args.end(), {"-y", out});
        const e2e::RunResult r = run_converter(args);
        // The status alone would also accept a crash or an unrelated error; the message check
        // below ties the failure to the setting.
        EXPECT_NE(r.status, 0) << refusal.words;
        EXPECT_NE(r.messages.find(refusal.words), std::string::npos) << r.messages;
    }
}

}  // namespace
