// JPEG-LS and lossless JPEG end to end: a raw RGB AVI from GStreamer converted to JPEG-LS in
// AVI and back to raw pictures gives GStreamer's pictures exactly, from a
// file and through a pipe; grey pictures (lossless and near-lossless) come
// back as the converter's own grey conversion of the source, exactly when
// lossless and within NEAR otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int WIDTH = 64, HEIGHT = 48, FRAMES = 5;

class JpegLsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
        source_ = work_path("jls_source.avi");
        raw_ = work_path("jls_source.bgr");
        const e2e::RunResult made = run_bash(
            "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=" + std::to_string(FRAMES) +
            " ! video/x-raw,format=BGR,width=" + std::to_string(WIDTH) + ",height=" + std::to_string(HEIGHT) +
            ",framerate=25/1 ! tee name=t ! queue ! avimux ! filesink location='" + source_ +
            "' t. ! queue ! filesink location='" + raw_ + "'");
        ASSERT_EQ(made.status, 0) << made.messages;
    }
    std::string source_, raw_;
};

TEST_F(JpegLsEndToEnd, RgbRoundTripIsExactFromFileAndPipe) {
    const std::string coded = work_path("jls_rgb.avi"), back = work_path("jls_rgb_back.bgr");
    e2e::RunResult r = run_converter({"-y", "-i", source_, "-vcodec", "jpegls", coded});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = run_converter({"-y", "-i", coded, "-f", "rawvideo", "-pix_fmt", "bgr24", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string expected = e2e::read_file(raw_);
    ASSERT_EQ(expected.size(), (size_t)WIDTH * HEIGHT * 3 * FRAMES);
    EXPECT_TRUE(e2e::read_file(back) == expected);
    // The same through a pipe.
    const std::string piped = work_path("jls_rgb_pipe.bgr");
    r = run_bash("cat '" + coded + "' | '" + std::string(MEDIACONV_BINARY) +
                 "' -y -i - -f rawvideo -pix_fmt bgr24 '" + piped + "'");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(e2e::read_file(piped) == expected);
}

TEST_F(JpegLsEndToEnd, GreyPicturesComeBackWithinNear) {
    const std::string grey = work_path("jls_grey.raw");
    e2e::RunResult r = run_converter({"-y", "-i", source_, "-f", "rawvideo", "-pix_fmt", "gray", grey});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string expected = e2e::read_file(grey);
    ASSERT_EQ(expected.size(), (size_t)WIDTH * HEIGHT * FRAMES);
    for (int near : {0, 2}) {
        SCOPED_TRACE("NEAR " + std::to_string(near));
        const std::string coded = work_path("jls_grey" + std::to_string(near) + ".avi");
        const std::string back = work_path("jls_grey_back" + std::to_string(near) + ".raw");
        r = run_converter({"-y", "-i", source_, "-pix_fmt", "gray", "-vcodec", "jpegls", "-pred", std::to_string(near),
                           coded});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = run_converter({"-y", "-i", coded, "-f", "rawvideo", "-pix_fmt", "gray", back});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string got = e2e::read_file(back);
        ASSERT_EQ(got.size(), expected.size());
        int worst = 0;
        for (size_t i = 0; i < got.size(); i++)
            worst = std::max(worst, std::abs((int)(uint8_t)got[i] - (int)(uint8_t)expected[i]));
        EXPECT_LE(worst, near);
        if (near == 0) {
            EXPECT_TRUE(got == expected);
        }
    }
}

// Damaged JPEG-LS and lossless JPEG files (cut, flipped bytes, lost runs)
// convert to the end or stop with an error, never crash or hang.
TEST_F(JpegLsEndToEnd, DamagedFilesEndCleanly) {
    for (const char *codec : {"jpegls", "ljpeg"}) {
        const std::string coded = work_path(std::string("damage_source_") + codec + ".avi");
        const e2e::RunResult made = run_converter({"-y", "-i", source_, "-vcodec", codec, coded});
        ASSERT_EQ(made.status, 0) << made.messages;
        for (const auto &damaged : e2e::damaged_copies(e2e::read_file(coded))) {
            SCOPED_TRACE(std::string(codec) + " " + damaged.name);
            const std::string in = work_path(std::string("damaged_") + codec + "_" + damaged.name + ".avi");
            e2e::write_file(in, damaged.bytes);
            const auto r = run_converter({"-y", "-i", in, "-f", "rawvideo", work_path("damaged_out.raw")});
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.messages;
        }
    }
}

}  // namespace
