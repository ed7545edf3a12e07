// A palette FLIC animation, as a game ships it, converted as a user would:
// into RGB pictures, cut by time, read from a pipe, and cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e_helpers.h"

namespace {

constexpr int W = 12, H = 6, FRAMES = 10, SPEED_MS = 100;

void put_le(std::string &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b += char(uint8_t(v >> (8 * i)));
}

std::string chunk(int type, const std::string &payload) {
    std::string c;
    put_le(c, uint32_t(6 + payload.size()), 4);
    put_le(c, uint32_t(type), 2);
    return c + payload;
}

struct Animation {
    std::string file;
    std::string rgb;  // every picture as R, G, B bytes
};

// Each frame has a palette of its own (256 colours of 8 bits) and its
// pixels whole, so every picture tells the palette it was shown with.
Animation make_animation() {
    Animation a;
    std::string frames;
    for (int n = 0; n < FRAMES; n++) {
        std::string colours, pixels;
        put_le(colours, 1, 2);
        colours += char(0), colours += char(0);  // skip none, 256 colours
        for (int i = 0; i < 256; i++)
            colours += char(uint8_t(i + n)), colours += char(uint8_t(255 - i)), colours += char(uint8_t(i * 3 + 7 * n));
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) pixels += char(uint8_t(y * 31 + x * 7 + n));
        for (unsigned char p : pixels) a.rgb += colours.substr(4 + 3 * size_t(p), 3);
        const std::string body = chunk(4, colours) + chunk(16, pixels);
        put_le(frames, uint32_t(16 + body.size()), 4);
        put_le(frames, 0xF1FA, 2);
        put_le(frames, 2, 2);
        frames += std::string(8, '\0') + body;
    }
    std::string h;
    put_le(h, uint32_t(128 + frames.size()), 4);
    put_le(h, 0xAF12, 2);
    put_le(h, FRAMES, 2);
    put_le(h, W, 2);
    put_le(h, H, 2);
    put_le(h, 8, 2);
    put_le(h, 0, 2);
    put_le(h, SPEED_MS, 4);
    h.resize(128, '\0');
    a.file = h + frames;
    return a;
}

struct FlicConversion : testing::Test {
    Animation anim = make_animation();
    std::string fli = e2e::work_path("anim.fli");
    void SetUp() override { ASSERT_TRUE(e2e::write_file(fli, anim.file)); }
    // The RGB pictures the converter makes of the file with extra arguments.
    std::string to_rgb(const std::vector<std::string> &extra, const std::string &name, int *status = nullptr) {
        const std::string out = e2e::work_path(name);
        std::vector<std::string> args = {"-y", "-i", fli};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const char *a : {"-f", "rawvideo", "-pix_fmt", "rgb24"}) args.push_back(a);
        args.push_back(out);
        const auto r = e2e::run_converter(args);
        if (status) *status = r.status;
        EXPECT_EQ(r.status, 0) << r.messages;
        return e2e::read_file(out);
    }
};

constexpr size_t PICTURE = size_t(W) * H * 3;

TEST_F(FlicConversion, EveryPictureComesOutInItsOwnPalettesColours) {
    const std::string rgb = to_rgb({}, "all.rgb");
    ASSERT_EQ(rgb.size(), anim.rgb.size());
    for (int n = 0; n < FRAMES; n++)
        EXPECT_TRUE(rgb.compare(n * PICTURE, PICTURE, anim.rgb, n * PICTURE, PICTURE) == 0) << n;
}

TEST_F(FlicConversion, StartAndDurationCutWholePictures) {
    // 10 pictures a second: from 0.3 s for 0.4 s are pictures 3 to 6.
    const std::string rgb = to_rgb({"-ss", "0.3", "-t", "0.4"}, "cut.rgb");
    ASSERT_EQ(rgb.size(), 4 * PICTURE);
    EXPECT_TRUE(rgb == anim.rgb.substr(3 * PICTURE, 4 * PICTURE));
}

TEST_F(FlicConversion, AStartBeforeTheInputCutsAsOneAfterIt) {
    // FLIC cannot seek: the file is read from its start and the pictures
    // before 0.3 s are dropped.
    const std::string out = e2e::work_path("cut_before.rgb");
    const auto r =
        e2e::run_converter({"-y", "-ss", "0.3", "-i", fli, "-t", "0.4", "-f", "rawvideo", "-pix_fmt", "rgb24", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string rgb = e2e::read_file(out);
    ASSERT_EQ(rgb.size(), 4 * PICTURE);
    EXPECT_TRUE(rgb == anim.rgb.substr(3 * PICTURE, 4 * PICTURE));
}

TEST_F(FlicConversion, AStartBeforeOneInputLeavesTheNextWhole) {
    const std::string out = e2e::work_path("second.rgb");
    const auto r = e2e::run_converter(
        {"-y", "-ss", "0.3", "-i", fli, "-i", fli, "-map", "1:0", "-f", "rawvideo", "-pix_fmt", "rgb24", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(e2e::read_file(out) == anim.rgb);
}

TEST_F(FlicConversion, APipeGivesWhatTheFileGives) {
    const std::string out = e2e::work_path("piped.rgb");
    e2e::RunOptions options;
    options.stdin_path = fli;
    const auto r = e2e::run_converter({"-y", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24", out}, options);
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(e2e::read_file(out) == anim.rgb);
}

TEST_F(FlicConversion, Mpeg4AviHoldsEveryPictureForGStreamer) {
    const std::string avi = e2e::work_path("anim.avi");
    auto r = e2e::run_converter({"-y", "-i", fli, "-vcodec", "mpeg4", avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer missing";
    const auto buffers = e2e::gst_pad_buffers(avi, "avidemux", "video_0", "anim_avi");
    EXPECT_EQ(buffers.size(), size_t(FRAMES));
}

TEST_F(FlicConversion, AFileCutShortGivesThePicturesItHolds) {
    // Cut inside picture 6: the five before it come out whole.
    const size_t frame_bytes = (anim.file.size() - 128) / FRAMES;
    ASSERT_TRUE(e2e::write_file(fli, anim.file.substr(0, 128 + 5 * frame_bytes + frame_bytes / 2)));
    const std::string rgb = to_rgb({}, "short.rgb");
    ASSERT_EQ(rgb.size(), 5 * PICTURE);
    EXPECT_TRUE(rgb == anim.rgb.substr(0, 5 * PICTURE));
}

TEST_F(FlicConversion, AFileWithoutItsHeaderIsRefusedWithAMessage) {
    ASSERT_TRUE(e2e::write_file(fli, anim.file.substr(0, 60)));
    const auto r = e2e::run_converter({"-y", "-i", fli, "-f", "rawvideo", e2e::work_path("none.rgb")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.messages.find("anim.fli"), std::string::npos) << r.messages;
}

}  // namespace
