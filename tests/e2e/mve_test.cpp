// An Interplay MVE movie, with the timer the games' files use, converted
// into an encoder whose time resolution is bounded (MPEG-4 in AVI) without
// a frame rate on the command line; mediainfo reads the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "e2e_helpers.h"

namespace {

constexpr int BLOCKS_W = 8, BLOCKS_H = 6, FRAMES = 30;

void put_le(std::string &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b += char(uint8_t(v >> (8 * i)));
}

std::string opcode(int type, int version, const std::string &data) {
    std::string b;
    put_le(b, uint32_t(data.size()), 2);
    b += char(type), b += char(version);
    return b + data;
}

std::string chunk(int type, const std::string &opcodes) {
    std::string b;
    put_le(b, uint32_t(opcodes.size()), 2);
    put_le(b, uint32_t(type), 2);
    return b + opcodes;
}

// The first picture's blocks are raw pixels (block opcode 11), the later
// ones copies of the picture before (opcode 0).
std::string make_movie(uint32_t timer_rate, uint32_t timer_subdivision) {
    std::string b = std::string("Interplay MVE File\x1A", 19) + '\0';
    put_le(b, 0x001A, 2);
    put_le(b, 0x0100, 2);
    put_le(b, 0x1133, 2);
    std::string timer, buffers, palette;
    put_le(timer, timer_rate, 4);
    put_le(timer, timer_subdivision, 2);
    put_le(buffers, BLOCKS_W, 2);
    put_le(buffers, BLOCKS_H, 2);
    put_le(buffers, 0, 4);
    b += chunk(2, opcode(0x02, 0, timer) + opcode(0x05, 2, buffers));
    put_le(palette, 0, 2);
    put_le(palette, 256, 2);
    for (int i = 0; i < 256 * 3; i++) palette += char(i % 64);
    const int blocks = BLOCKS_W * BLOCKS_H;
    for (int n = 0; n < FRAMES; n++) {
        std::string map(size_t(blocks / 2), char(n == 0 ? 0xBB : 0x00));
        std::string video(14, '\0');
        if (n == 0)
            for (int i = 0; i < 64 * blocks; i++) video += char(i * 7);
        b += chunk(3, (n == 0 ? opcode(0x0C, 0, palette) : std::string()) + opcode(0x0F, 0, map) +
                          opcode(0x11, 0, video) + opcode(0x07, 0, std::string(6, '\0')));
    }
    return b + chunk(4, "");
}

// The usual timer, 8341 x 8 microseconds (about 14.99 frames a second),
// gives a rate whose exact terms MPEG-4 cannot code; the output keeps
// every picture at the movie's rate and length.
TEST(MveConvert, ToMpeg4WithoutAFrameRate) {
    if (!e2e::have_program("mediainfo")) GTEST_SKIP() << "mediainfo is not installed";
    const std::string in = e2e::work_path("timer.mve"), out = e2e::work_path("timer_mpeg4.avi");
    e2e::write_file(in, make_movie(8341, 8));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, "-vcodec", "mpeg4", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::RunResult info = e2e::run({"mediainfo", "--Inform=Video;%FrameCount% %FrameRate% %Duration%", out});
    ASSERT_EQ(info.status, 0);
    int count = 0;
    double rate = 0, duration_ms = 0;
    ASSERT_EQ(std::sscanf(info.output.c_str(), "%d %lf %lf", &count, &rate, &duration_ms), 3) << info.output;
    EXPECT_EQ(count, FRAMES);
    EXPECT_NEAR(rate, 1e6 / 66728, 0.01);
    EXPECT_NEAR(duration_ms, FRAMES * 66.728, 2.0);
}

}  // namespace
