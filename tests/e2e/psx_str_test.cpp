// PlayStation STR files written here from the CD-ROM XA sector layout, with
// MDEC frames of flat macroblocks (fixed-length DC, no AC), read and decoded
// to pictures whose every macroblock must show the level it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

constexpr int WIDTH = 320, HEIGHT = 240;  // 300 macroblocks: a frame needs two sectors
constexpr int COLUMNS = WIDTH / 16, ROWS = HEIGHT / 16;
constexpr int FRAMES = 16;
constexpr int SECTOR = 2352, PIECE = 2016;

struct Bits {
    std::vector<uint8_t> bytes;
    int used = 0;
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            if (used % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= uint8_t(0x80 >> (used % 8));
            used++;
        }
    }
};

// The levels of macroblock (x, y) in frame f, away from the clipping ends.
int luma_of(int f, int x, int y) { return 24 + ((x * 7 + y * 13 + f * 5) % 13) * 16; }
int cb_of(int f, int x, int y) { return 128 + ((x + f) % 2 ? 40 : -40) + y; }
int cr_of(int f, int x, int y) { return 128 + ((y + f) % 2 ? 30 : -30) - x; }

// Version 2 takes each DC from 10 signed bits v, the coefficient 2v + 1024,
// which a DC-only block shows as (2v + 1024) / 8 everywhere.
void flat_block(Bits &b, int level) {
    const int v = 4 * level - 512;
    b.put(uint32_t(v) & 0x3FF, 10);
    b.put(2, 2);  // end of block
}

std::string mdec_frame(int f) {
    Bits b;
    b.put(0, 32);  // preamble
    b.put(1, 16);  // quantiser
    b.put(2, 16);  // version
    for (int x = 0; x < COLUMNS; x++)
        for (int y = 0; y < ROWS; y++) {
            flat_block(b, cr_of(f, x, y));
            flat_block(b, cb_of(f, x, y));
            for (int k = 0; k < 4; k++) flat_block(b, luma_of(f, x, y));
        }
    while (b.bytes.size() % 4) b.bytes.push_back(0);
    // Stored as 16-bit little-endian words.
    std::string stored(b.bytes.size(), '\0');
    for (size_t i = 0; i < b.bytes.size(); i += 2) {
        stored[i] = char(b.bytes[i + 1]);
        stored[i + 1] = char(b.bytes[i]);
    }
    return stored;
}

void put_le(std::string &s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s[at + i] = char(v >> (8 * i));
}

std::string video_sector(const std::string &frame, int frame_number, int chunk, int chunks) {
    std::string s(SECTOR, '\0');
    for (int i = 1; i <= 10; i++) s[i] = char(0xFF);
    s[15] = 2;     // mode 2
    s[16] = 1;     // file
    s[17] = 0;     // channel
    s[18] = 0x08;  // data
    s.replace(20, 4, s.substr(16, 4));
    put_le(s, 24, 0x80010160, 4);
    put_le(s, 28, uint32_t(chunk), 2);
    put_le(s, 30, uint32_t(chunks), 2);
    put_le(s, 32, uint32_t(frame_number), 4);
    put_le(s, 36, uint32_t(frame.size()), 4);
    put_le(s, 40, WIDTH, 2);
    put_le(s, 42, HEIGHT, 2);
    const size_t from = size_t(chunk) * PIECE;
    if (from < frame.size()) s.replace(56, std::min<size_t>(PIECE, frame.size() - from), frame.substr(from, PIECE));
    return s;
}

TEST(E2ePsxStr, MdecFramesFromSectorsDecodeToTheirLevels) {
    std::string file;
    for (int f = 0; f < FRAMES; f++) {
        const std::string frame = mdec_frame(f);
        const int chunks = int((frame.size() + PIECE - 1) / PIECE);
        ASSERT_EQ(chunks, 2);
        for (int c = 0; c < chunks; c++) file += video_sector(frame, f + 1, c, chunks);
    }
    const std::string in = e2e::work_path("flat.str");
    e2e::write_file(in, file);
    e2e::Y4m y4m = e2e::decode_to_y4m({"-i", in}, "str_flat");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.width, WIDTH);
    ASSERT_EQ(y4m.height, HEIGHT);
    ASSERT_EQ(y4m.frames.size(), size_t(FRAMES));
    for (int f = 0; f < FRAMES; f++) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const std::string &p = y4m.frames[f];
        ASSERT_EQ(p.size(), size_t(WIDTH * HEIGHT * 3 / 2));
        const uint8_t *luma = reinterpret_cast<const uint8_t *>(p.data());
        const uint8_t *cb = luma + WIDTH * HEIGHT, *cr = cb + WIDTH * HEIGHT / 4;
        int wrong = 0;
        for (int y = 0; y < HEIGHT; y++)
            for (int x = 0; x < WIDTH; x++) {
                if (std::abs(luma[y * WIDTH + x] - luma_of(f, x / 16, y / 16)) > 1) wrong++;
                if (x < WIDTH / 2 && y < HEIGHT / 2) {
                    const int at = y * (WIDTH / 2) + x;
                    if (std::abs(cb[at] - cb_of(f, x / 8, y / 8)) > 1) wrong++;
                    if (std::abs(cr[at] - cr_of(f, x / 8, y / 8)) > 1) wrong++;
                }
            }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
