// Theora written by the converter through libtheora into Ogg: GStreamer
// plays it, libtheora reads the stated picture size and frame count, and
// our decoder gives the same pictures as libtheora's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/theora/theora_helpers.h"
#include "e2e_helpers.h"

namespace {

// Builds a known clip of raw pictures, has the converter encode it, then reads the Ogg file along
// independent paths and compares the results. The parameterised test runs once for each picture
// size, and its files carry the size in their names so that the runs don't overwrite each other.
// The libtheora decode serves as the reference for the converter's own decode, because the
// encoding is lossy and the source pictures can't be expected back. A separate test inspects the
// libraries the converter binary is linked to.
struct Size {
    int width, height;
};

class TheoraEncode : public ::testing::TestWithParam<Size> {};

TEST_P(TheoraEncode, PlaysInGstreamerAndDecodesAsLibtheora) {
    const Size sz = GetParam();
    const std::string tag = std::to_string(sz.width) + "x" + std::to_string(sz.height);
    const std::string raw = e2e::work_path("enc_" + tag + ".yuv");
    const std::string ogg = e2e::work_path("enc_" + tag + ".ogg");
    const std::string ours = e2e::work_path("enc_" + tag + "_ours.yuv");
    const int count = 12;
    const auto frames = theora_reference::make_frames(sz.width, sz.height, count);
    std::string bytes;
    // Raw video has no header, so the pictures are simply joined and the command line has to state
    // the size, pixel format and rate.
    for (const auto &f : frames) bytes.append(f.begin(), f.end());
    e2e::write_file(raw, bytes);
    e2e::RunResult r = e2e::run_converter({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", tag, "-r", "25", "-i", raw,
                                           "-vcodec", "libtheora", "-b", "4000k", "-g", "5", "-y", ogg});
    ASSERT_EQ(r.status, 0) << r.messages;
    if (e2e::have_program("gst-launch-1.0")) {
        const e2e::RunResult g =
            e2e::run({"gst-launch-1.0", "-q", "filesrc", "location=" + ogg, "!", "oggdemux", "!", "theoradec", "!",
                      "fakesink"});
        EXPECT_EQ(g.status, 0) << g.messages;
    }
    theora_reference::Decoded ref;
    std::string error;
    ASSERT_TRUE(theora_reference::decode_ogg(ogg, ref, error)) << error;
    EXPECT_EQ(ref.width, sz.width);
    EXPECT_EQ(ref.height, sz.height);
    // This must stop the test on a mismatch, since the loop below indexes frame_numbers up to
    // count.
    ASSERT_EQ(int(ref.frames.size()), count);
    for (int i = 0; i < count; i++) EXPECT_EQ(ref.frame_numbers[size_t(i)], i);
    r = e2e::run_converter({"-i", ogg, "-f", "rawvideo", "-y", ours});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string got = e2e::read_file(ours);
    std::string want;
    for (const auto &f : ref.frames) want.append(f.begin(), f.end());
    // Comparing inside EXPECT_TRUE keeps megabytes of picture data out of the failure message.
    EXPECT_TRUE(got == want) << "our decode of " << got.size() << " bytes differs from libtheora's of " << want.size();
}

// Theora codes whole 16x16 macroblocks, so 330x190 is coded as 336x192 and must be cropped both
// ways, 640x360 only in height (368), and 176x144 not at all.
INSTANTIATE_TEST_SUITE_P(Sizes, TheoraEncode, ::testing::Values(Size{330, 190}, Size{640, 360}, Size{176, 144}),
                         [](const ::testing::TestParamInfo<Size> &i) {
                             return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });

// Debian's libtheoradec pulls about twenty graphics libraries into every
// process that links it; the converter loads libtheora only to encode Theora.
TEST(TheoraEncodeLoading, ConverterStartsWithoutLibtheora) {
    const e2e::RunResult r = e2e::run({"ldd", MEDIACONV_BINARY});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(r.output.find("libtheora"), std::string::npos) << r.output;
}

}  // namespace
