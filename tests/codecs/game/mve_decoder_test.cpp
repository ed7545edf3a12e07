// Interplay MVE files written here block by block and read through the MVE
// demuxer. The writer picks each block's pixels first and encodes them into
// the opcode's operands, keeping its own copies of the pictures.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "codec/codec_id.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "formats/game_formats.h"

namespace {

// Builds small 64x48 palettised MVE streams in memory and checks that decoding them gives back the
// pixels they were built from. A FrameWriter lays down blocks left to right and top to bottom;
// each block method chooses or fetches 64 pixels, derives the operand bytes, and hands both to
// emit, which updates the opcode map, the operands and the expected picture together. Later
// pictures are built from the expected copies of earlier ones, so the writers must be filled in
// decoding order. The finished frames go either through a whole file and the demuxer or, as bare
// packets, straight to the video decoder, where truncated and damaged input is tried as well.
constexpr int W = 64, H = 48, COLUMNS = W / 8, BLOCKS = COLUMNS * (H / 8), MAP_SIZE = W * H / 128;

using Block8 = std::array<uint8_t, 64>;

// A fixed seed makes the pixels the same on each run, so a failure can be repeated.
struct Rng {
    uint32_t state = 12345;
    int below(int n) {
        // The multiplication wraps modulo 2^32, and the result is taken from the upper 16 bits
        // because the low bits of such a generator repeat with short periods. n must be positive,
        // and above 65536 the largest values would not be reached.
        state = state * 1103515245u + 12345u;
        return int((state >> 16) % uint32_t(n));
    }
};

// A block of cw x ch cells, each of one colour from the list, over the area
// (x0, y0, w, h) of b.
void cells(Block8 &b, Rng &rng, const std::vector<uint8_t> &colours, int cw, int ch, int x0 = 0, int y0 = 0, int w = 8,
           int h = 8) {
    // One random draw is made per cell. The area must be a whole number of cells, or the last cell
    // would spill past it. Pixels outside the area are left as they were, so a caller that starts
    // from an uninitialised block has to cover it with its calls.
    for (int cy = y0; cy < y0 + h; cy += ch)
        for (int cx = x0; cx < x0 + w; cx += cw) {
            const uint8_t c = colours[size_t(rng.below(int(colours.size())))];
            for (int j = 0; j < ch; j++)
                for (int i = 0; i < cw; i++) b[size_t((cy + j) * 8 + cx + i)] = c;
        }
}

// Position of the pixel's colour in the list.
int index_of(const uint8_t *colours, int count, uint8_t pixel) {
    // With duplicate colours the lowest index wins, which still names the right colour.
    for (int k = 0; k < count; k++)
        if (colours[k] == pixel) return k;
    // Records a failure without stopping, so the caller goes on encoding with index 0.
    ADD_FAILURE() << "colour " << int(pixel) << " not in the list";
    return 0;
}

struct Picture8 {
    Bytes px = Bytes(W * H, 0);
};

// One packet's blocks: the opcode map, the operands, and the picture they draw.
struct FrameWriter {
    // Starts at zero, so blocks not written yet count as black. Copies within the picture and the
    // expectations for packets that break off early both rely on this.
    Picture8 now;
    const Picture8 *last, *second_last;  // null: not decoded yet (blank)
    // The map holds four bits per block: 48 blocks take 24 bytes. Operands have no such fixed
    // place; they follow one another in block order, so their length depends on the opcodes.
    Bytes map = Bytes(MAP_SIZE, 0), operands;
    // Index of the next block, from which its map nibble and its position are worked out.
    int n = 0;
    // Shared by reference, so successive writers continue one sequence and their random blocks
    // differ.
    Rng &rng;

    FrameWriter(const Picture8 *l, const Picture8 *s, Rng &r) : last(l), second_last(s), rng(r) {}
    int bx() const { return n % COLUMNS * 8; }
    int by() const { return n / COLUMNS * 8; }
    uint8_t at(const Block8 &b, int i, int j) const { return b[size_t(j * 8 + i)]; }

    void emit(int opcode, const Bytes &data, const Block8 &pixels) {
        // A fatal assertion returns from emit only, leaving the picture, the map and n untouched;
        // the calling test carries on.
        ASSERT_LT(n, BLOCKS);
        // Even blocks use the low nibble and odd blocks the high one: block 11 goes to the upper
        // half of byte 5. OR is enough because the map starts at zero.
        map[size_t(n / 2)] |= uint8_t(opcode << (4 * (n & 1)));
        append(operands, data);
        // The position comes from n, so the pixels must be stored before n moves on.
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) now.px[size_t((by() + j) * W + bx() + i)] = at(pixels, i, j);
        n++;
    }
    // The 8x8 pixels at picture offset (by + dy) * W + bx + dx, row after row
    // of the picture as one line.
    Block8 fetch(const Picture8 *from, int dx, int dy) const {
        // Stays black when there is no source picture.
        Block8 b{};
        const int offset = (by() + dy) * W + bx() + dx;
        EXPECT_GE(offset, 0);
        // The last offset at which a whole block fits is 40 * 64 + 56 = 2616. The offset is
        // checked as one number, not as x and y, so a source may run over the right edge into the
        // next row.
        EXPECT_LE(offset, (H - 8) * W + W - 8);
        if (from)
            for (int j = 0; j < 8; j++)
                for (int i = 0; i < 8; i++) b[size_t(j * 8 + i)] = from->px[size_t(offset + j * W + i)];
        return b;
    }

    void copy_last() { emit(0x0, {}, fetch(last, 0, 0)); }
    void copy_second_last() { emit(0x1, {}, fetch(second_last, 0, 0)); }
    // The caller gives both the operand byte and the vector it stands for, so the expected pixels
    // don't depend on a conversion made here.
    void copy_second_last_far(int v, int dx, int dy) { emit(0x2, {uint8_t(v)}, fetch(second_last, dx, dy)); }
    // The source is the picture being built, so the blocks it touches must have been emitted
    // already to hold anything but black. fetch returns a copy, which emit then stores.
    void copy_current_far(int v, int dx, int dy) { emit(0x3, {uint8_t(v)}, fetch(&now, dx, dy)); }
    // Each component is stored with 8 added in its own nibble, dx in the low one, which limits
    // both to -8..7. For example (7, 7) becomes 0xFF.
    void copy_last_near(int dx, int dy) { emit(0x4, {uint8_t((dx + 8) | (dy + 8) << 4)}, fetch(last, dx, dy)); }
    // The components are signed bytes, so -8 is written as 0xF8.
    void copy_last_vector(int dx, int dy) { emit(0x5, {uint8_t(dx), uint8_t(dy)}, fetch(last, dx, dy)); }
    // Expected to draw black and to take no operands, so the blocks after it still line up.
    void unsupported() { emit(0x6, {}, Block8{}); }

    // The flags take one byte per row with the leftmost pixel in bit 0. Needs p0 <= p1, since the
    // order of the two colours is what tells this form from the squares under the same opcode.
    void two_colours_rows(uint8_t p0, uint8_t p1) {
        Block8 b;
        cells(b, rng, {p0, p1}, 1, 1);
        Bytes d{p0, p1};
        for (int j = 0; j < 8; j++) {
            int f = 0;
            // With p0 equal to p1 the comparison holds for each pixel, giving flag bytes of 0xFF.
            for (int i = 0; i < 8; i++) f |= (at(b, i, j) == p1) << i;
            d.push_back(uint8_t(f));
        }
        emit(0x7, d, b);
    }
    // The form with p0 > p1: one flag per 2x2 cell, so two flag bytes instead of eight.
    void two_colours_squares(uint8_t p0, uint8_t p1) {
        Block8 b;
        cells(b, rng, {p0, p1}, 2, 2);
        int f = 0;
        // Samples the top-left pixel of each cell. Bit 6, for example, is the cell at x = 4, y =
        // 2.
        for (int k = 0; k < 16; k++) f |= (at(b, 2 * (k % 4), 2 * (k / 4)) == p1) << k;
        emit(0x7, {p0, p1, uint8_t(f), uint8_t(f >> 8)}, b);
    }
    // Quadrants top-left, bottom-left, top-right, bottom-right, two colours each.
    void two_colours_quadrants(const uint8_t colours[8]) {
        Block8 b;
        Bytes d;
        // Goes down the left side before the right one, so g = 1 is the quadrant at (0, 4).
        const int qx[4] = {0, 0, 4, 4}, qy[4] = {0, 4, 0, 4};
        for (int g = 0; g < 4; g++) {
            const uint8_t pa = colours[2 * g], pb = colours[2 * g + 1];
            cells(b, rng, {pa, pb}, 1, 1, qx[g], qy[g], 4, 4);
            int f = 0;
            for (int i = 0; i < 16; i++) f |= (at(b, qx[g] + i % 4, qy[g] + i / 4) == pb) << i;
            append(d, {pa, pb, uint8_t(f), uint8_t(f >> 8)});
        }
        emit(0x8, d, b);
    }
    // Shares opcode 0x8 with the quadrants and needs p0 > p1 to be told apart. The order of p2 and
    // p3 then picks the split. Both layouts put p2 and p3 after two colours and four flag bytes,
    // at offset 6, so the split can be known before any flag is interpreted.
    void two_colours_halves(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
        Block8 b;
        Bytes d;
        if (p2 <= p3) {
            cells(b, rng, {p0, p1}, 1, 1, 0, 0, 4, 8);
            cells(b, rng, {p2, p3}, 1, 1, 4, 0, 4, 8);
            uint32_t left = 0, right = 0;
            for (int k = 0; k < 32; k++) {
                // Four pixels per row, row after row: bit 13 is x = 1, y = 3 of the half.
                left |= uint32_t(at(b, k % 4, k / 4) == p1) << k;
                right |= uint32_t(at(b, 4 + k % 4, k / 4) == p3) << k;
            }
            d = {p0, p1};
            put_le(d, left, 4);
            append(d, {p2, p3});
            put_le(d, right, 4);
        } else {
            cells(b, rng, {p0, p1}, 1, 1, 0, 0, 8, 4);
            cells(b, rng, {p2, p3}, 1, 1, 0, 4, 8, 4);
            Bytes top, bottom;
            for (int j = 0; j < 4; j++) {
                int t = 0, u = 0;
                for (int i = 0; i < 8; i++) {
                    // Here a row spans the full width, so each half takes four bytes of eight
                    // flags.
                    t |= (at(b, i, j) == p1) << i;
                    u |= (at(b, i, 4 + j) == p3) << i;
                }
                top.push_back(uint8_t(t));
                bottom.push_back(uint8_t(u));
            }
            d = {p0, p1};
            append(d, top);
            append(d, {p2, p3});
            append(d, bottom);
        }
        emit(0x8, d, b);
    }
    // The shape of the cells follows from the order of the colour pairs.
    void four_colours(const uint8_t p[4]) {
        const std::vector<uint8_t> list(p, p + 4);
        Block8 b;
        Bytes d(p, p + 4);
        // Turns a pixel into its two-bit code, the colour's place among the four.
        auto code = [&](int i, int j) { return index_of(p, 4, at(b, i, j)); };
        // Both pairs in order, as in {1, 2, 3, 4}: one code per pixel, 16 bits per row, 16 bytes
        // after the colours.
        if (p[0] <= p[1] && p[2] <= p[3]) {
            cells(b, rng, list, 1, 1);
            for (int j = 0; j < 8; j++) {
                int v = 0;
                for (int i = 0; i < 8; i++) v |= code(i, j) << (2 * i);
                put_le(d, uint32_t(v), 2);
            }
        } else if (p[0] <= p[1]) {
            // Only the second pair is reversed, as in {5, 6, 8, 7}: 2x2 cells, 16 codes in four
            // bytes.
            cells(b, rng, list, 2, 2);
            for (int r = 0; r < 4; r++) {
                int v = 0;
                for (int k = 0; k < 4; k++) v |= code(2 * k, 2 * r) << (2 * k);
                d.push_back(uint8_t(v));
            }
        } else if (p[2] <= p[3]) {
            // Only the first pair is reversed, as in {12, 11, 13, 14}: cells two wide and one
            // high, one byte per row.
            cells(b, rng, list, 2, 1);
            for (int j = 0; j < 8; j++) {
                int v = 0;
                for (int k = 0; k < 4; k++) v |= code(2 * k, j) << (2 * k);
                d.push_back(uint8_t(v));
            }
        } else {
            // Both pairs reversed, as in {20, 19, 30, 29}: cells one wide and two high. Each pair
            // of rows takes two bytes, the left four columns first.
            cells(b, rng, list, 1, 2);
            for (int r = 0; r < 4; r++)
                for (int half = 0; half < 2; half++) {
                    int v = 0;
                    for (int k = 0; k < 4; k++) v |= code(4 * half + k, 2 * r) << (2 * k);
                    d.push_back(uint8_t(v));
                }
        }
        emit(0x9, d, b);
    }
    // Each quadrant is written as its four colours and then one byte of codes per row, 32 bytes in
    // total. The first two colours must be in order, because a reversed pair selects the halves
    // under the same opcode.
    void four_colours_quadrants(const uint8_t colours[16]) {
        Block8 b;
        Bytes d;
        const int qx[4] = {0, 0, 4, 4}, qy[4] = {0, 4, 0, 4};
        for (int g = 0; g < 4; g++) {
            const uint8_t *p = colours + 4 * g;
            cells(b, rng, std::vector<uint8_t>(p, p + 4), 1, 1, qx[g], qy[g], 4, 4);
            append(d, Bytes(p, p + 4));
            for (int j = 0; j < 4; j++) {
                int v = 0;
                for (int k = 0; k < 4; k++) v |= index_of(p, 4, at(b, qx[g] + k, qy[g] + j)) << (2 * k);
                d.push_back(uint8_t(v));
            }
        }
        emit(0xA, d, b);
    }
    // p[0] > p[1]; p[4] <= p[5] splits left and right, else top and bottom.
    void four_colours_halves(const uint8_t p[8]) {
        Block8 b;
        Bytes d;
        // Each half has eight bytes of codes in either layout (8 rows of 4 pixels or 4 rows of 8),
        // so p[4] and p[5] sit at offset 12 both ways and the split can be read from there.
        const bool columns = p[4] <= p[5];
        for (int half = 0; half < 2; half++) {
            const uint8_t *c = p + 4 * half;
            append(d, Bytes(c, c + 4));
            if (columns) {
                cells(b, rng, std::vector<uint8_t>(c, c + 4), 1, 1, 4 * half, 0, 4, 8);
                for (int j = 0; j < 8; j++) {
                    int v = 0;
                    for (int k = 0; k < 4; k++) v |= index_of(c, 4, at(b, 4 * half + k, j)) << (2 * k);
                    d.push_back(uint8_t(v));
                }
            } else {
                cells(b, rng, std::vector<uint8_t>(c, c + 4), 1, 1, 0, 4 * half, 8, 4);
                for (int j = 0; j < 4; j++) {
                    int v = 0;
                    for (int i = 0; i < 8; i++) v |= index_of(c, 4, at(b, i, 4 * half + j)) << (2 * i);
                    put_le(d, uint32_t(v), 2);
                }
            }
        }
        emit(0xA, d, b);
    }
    void raw() {
        Block8 b;
        for (uint8_t &v : b) v = uint8_t(rng.below(256));
        emit(0xB, Bytes(b.begin(), b.end()), b);
    }
    void squares() {
        Block8 b;
        Bytes d;
        for (int k = 0; k < 16; k++) d.push_back(uint8_t(rng.below(256)));
        // Each operand byte colours one 2x2 cell in reading order: pixel x = 5, y = 3 takes d[1 *
        // 4 + 2] = d[6].
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) b[size_t(j * 8 + i)] = d[size_t(j / 2 * 4 + i / 2)];
        emit(0xC, d, b);
    }
    // Needs four bytes. They run across and then down, unlike the quadrants of opcodes 0x8 and
    // 0xA, which run down first.
    void quadrants(const Bytes &d) {  // top-left, top-right, bottom-left, bottom-right
        Block8 b;
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) b[size_t(j * 8 + i)] = d[size_t(j / 4 * 2 + i / 4)];
        emit(0xD, d, b);
    }
    void fill(uint8_t c) {
        Block8 b;
        b.fill(c);
        emit(0xE, {c}, b);
    }
    void checkerboard(uint8_t p0, uint8_t p1) {
        Block8 b;
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) b[size_t(j * 8 + i)] = (i + j) % 2 ? p1 : p0;
        emit(0xF, {p0, p1}, b);
    }
};

// The size counts the data without the four header bytes and has 16 bits, so data must stay below
// 65536 bytes.
void put_opcode(Bytes &chunk, int type, int version, const Bytes &data) {
    put_le(chunk, data.size(), 2);
    chunk.push_back(uint8_t(type));
    chunk.push_back(uint8_t(version));
    append(chunk, data);
}

// The size covers the opcodes with their own headers, but not the four bytes written here.
void put_chunk(Bytes &file, int type, const Bytes &opcodes) {
    put_le(file, opcodes.size(), 2);
    put_le(file, uint64_t(type), 2);
    append(file, opcodes);
}

// first, then 6-bit red, green, blue per entry.
Bytes palette_opcode_data(int first, const std::vector<std::array<int, 3>> &entries) {
    Bytes d;
    put_le(d, uint64_t(first), 2);
    put_le(d, entries.size(), 2);
    for (const auto &e : entries)
        for (int c : e) d.push_back(uint8_t(c));
    return d;
}

struct MveFrame {
    Bytes map, operands, palette;  // palette: opcode data or empty
};

Bytes mve_file(const std::vector<MveFrame> &frames, const Bytes &initial_palette) {
    Bytes file;
    const char signature[] = "Interplay MVE File\x1A";
    // Twenty bytes take in the string's terminating zero: 18 letters and spaces, 0x1A, then 0x00.
    for (int i = 0; i < 20; i++)
        file.push_back(uint8_t(signature[i]));  // a byte at a time: GCC 12 misreads the range insert
    append(file, {0x1A, 0x00, 0x00, 0x01, 0x33, 0x11});
    Bytes init;
    Bytes timer;
    put_le(timer, 8333, 4);
    put_le(timer, 8, 2);
    put_opcode(init, 0x02, 0, timer);
    Bytes size;
    // The size is given in blocks of 8 pixels, here 8 by 6.
    put_le(size, W / 8, 2);
    put_le(size, H / 8, 2);
    put_opcode(init, 0x05, 0, size);
    if (!initial_palette.empty()) put_opcode(init, 0x0C, 0, initial_palette);
    put_chunk(file, 2, init);
    for (const MveFrame &f : frames) {
        Bytes chunk;
        // Put ahead of the video opcode, so the new colours belong to this frame's picture.
        if (!f.palette.empty()) put_opcode(chunk, 0x0C, 0, f.palette);
        put_opcode(chunk, 0x0F, 0, f.map);
        // Fourteen bytes stand before the first operand; packet_of leaves the same gap.
        Bytes video(14, 0);
        append(video, f.operands);
        put_opcode(chunk, 0x11, 0, video);
        put_chunk(file, 3, chunk);
    }
    return file;
}

// Moves each six-bit value to the top of its eight-bit channel: {63, 0, 1} becomes 0xFC0004.
uint32_t six_bit_rgb(const std::array<int, 3> &e) {
    return uint32_t(e[0]) << 18 | uint32_t(e[1]) << 10 | uint32_t(e[2]) << 2;
}

// The remainders keep each component within the six-bit range 0..63 for any count and any seed
// from zero up.
std::vector<std::array<int, 3>> ramp(int count, int seed) {
    std::vector<std::array<int, 3>> out;
    for (int i = 0; i < count; i++) out.push_back({(i + seed) % 64, (63 - i % 64 + seed) % 64, (7 * i + seed) % 64});
    return out;
}

TEST(MveDecoderTest, EveryOpcodeAndPatternGivesTheWrittenPictures) {
    Rng rng;
    std::vector<MveFrame> frames;
    std::vector<Picture8> expected;

    // Key picture: the pattern opcodes in each of their forms.
    FrameWriter a(nullptr, nullptr, rng);
    a.fill(0x21);
    a.raw();
    a.squares();
    a.quadrants({1, 2, 3, 4});
    a.checkerboard(9, 200);
    a.two_colours_rows(10, 20);
    a.two_colours_rows(30, 30);  // equal colours still take the eight flag bytes
    // 40 > 5 selects the 2x2 squares, where the ascending pairs above select flags per row.
    a.two_colours_squares(40, 5);
    const uint8_t q2[8] = {50, 60, 70, 71, 90, 80, 100, 101};
    a.two_colours_quadrants(q2);
    a.two_colours_halves(120, 110, 130, 140);  // left and right
    a.two_colours_halves(150, 145, 160, 155);  // top and bottom
    const uint8_t f1[4] = {1, 2, 3, 4}, f2[4] = {5, 6, 8, 7}, f3[4] = {12, 11, 13, 14}, f4[4] = {20, 19, 30, 29};
    a.four_colours(f1);
    a.four_colours(f2);
    a.four_colours(f3);
    a.four_colours(f4);
    const uint8_t q4[16] = {1, 9, 2, 3, 4, 5, 6, 7, 17, 16, 15, 14, 30, 31, 32, 33};
    a.four_colours_quadrants(q4);
    const uint8_t h1[8] = {40, 39, 41, 42, 50, 51, 52, 53}, h2[8] = {60, 59, 61, 62, 71, 70, 72, 73};
    a.four_colours_halves(h1);
    a.four_colours_halves(h2);
    // This is block 18, at (16, 16), so its source is block 17, which has just been drawn.
    a.copy_current_far(0, -8, 0);    // the block to the left
    a.copy_current_far(56, 14, -8);  // x = -((0 mod 29) - 14), y = -8
    a.copy_current_far(5, -13, 0);
    a.copy_current_far(60, 10, -8);
    a.unsupported();
    while (a.n < BLOCKS) a.n % 3 ? a.raw() : a.fill(uint8_t(a.n));
    frames.push_back({a.map, a.operands, {}});
    // The next writers point into this vector, and push_back may move its elements. Each writer is
    // therefore created after the pushes it depends on and not used again once the next picture is
    // pushed.
    expected.push_back(a.now);

    // Delta picture: copies from the one before (the one before that is not
    // decoded yet and reads blank).
    FrameWriter b(&expected[0], nullptr, rng);
    b.copy_last();
    b.copy_last_near(0, 0);  // 0x88: the co-located block
    b.copy_last_near(-8, -8 + 8);
    b.copy_last_near(7, 7);
    b.copy_last_vector(-8, 0);
    b.copy_last_vector(3, 16);
    b.copy_last_vector(-100 + 100, 8);
    b.raw();
    b.copy_last_near(-8, 0);  // at the left edge the source starts at the end of the row above
    // Block 9 is at (8, 8), so the source starts at offset 13 * 64 - 5 = 827, that is x = 59 in
    // row 12, and its rows run over the right edge too.
    b.copy_last_vector(-13, 5);
    while (b.n < BLOCKS) b.n % 2 ? b.copy_last() : b.squares();
    frames.push_back({b.map, b.operands, palette_opcode_data(10, ramp(3, 20))});
    expected.push_back(b.now);

    // Copies from both earlier pictures, and the last block from the largest offset.
    FrameWriter c(&expected[1], &expected[0], rng);
    c.copy_second_last();
    c.copy_second_last_far(0, 8, 0);
    c.copy_second_last_far(56, -14, 8);
    // The largest operand: 255 - 56 = 199, and 199 = 6 * 29 + 25, giving dx = 25 - 14 = 11 and dy
    // = 8 + 6 = 14.
    c.copy_second_last_far(255, 11, 14);
    // Operands below 56 use rows of seven: 40 = 5 * 7 + 5 gives dx = 13, dy = 5.
    c.copy_second_last_far(40, 8 + 40 % 7, 40 / 7);
    c.copy_second_last_far(100, (100 - 56) % 29 - 14, 8 + (100 - 56) / 29);
    c.copy_last_vector(-40, 8);
    while (c.n < BLOCKS - 1) c.n % 2 ? c.copy_second_last() : c.copy_last_near(c.n % 7 - 3, 0);
    c.copy_last_vector(0, 0);  // bottom-right: the offset equals the limit
    frames.push_back({c.map, c.operands, {}});
    expected.push_back(c.now);

    // Sets the whole table, so each of the 256 entries has a known value to compare.
    const auto initial = ramp(256, 0);
    const DecodeRun run = decode_file(mve_file(frames, palette_opcode_data(0, initial)), &mve_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), frames.size());
    std::vector<uint32_t> palette;
    for (const auto &e : initial) palette.push_back(six_bit_rgb(e));
    // The initial palette counts as a change for the first picture, the second brings its own, and
    // the third has none.
    const int changed[3] = {1, 1, 0};
    for (size_t f = 0; f < frames.size(); f++) {
        // Updates the running palette in place: entries 10 to 12 must keep their new colours in
        // the third picture, and the other entries their first ones.
        if (f == 1)
            for (int i = 0; i < 3; i++) palette[size_t(10 + i)] = six_bit_rgb(ramp(3, 20)[size_t(i)]);
        const DecodedPicture &p = run.pictures[f];
        EXPECT_EQ(p.pixels, expected[f].px) << "picture " << f;
        for (size_t i = 0; i < 256; i++) EXPECT_EQ(p.palette[i], palette[i]) << "picture " << f << " entry " << i;
        EXPECT_EQ(p.palette_has_changed, changed[f]) << "picture " << f;
    }
}

// Before two pictures are decoded, copies from the missing ones give black
// (they used to read through an empty picture).
TEST(MveDecoderTest, CopiesFromPicturesNotYetDecodedAreBlank) {
    Rng rng;
    FrameWriter a(nullptr, nullptr, rng);
    a.raw();
    a.copy_last();
    a.copy_second_last();
    a.copy_second_last_far(3, 8 + 3, 0);
    a.copy_last_near(1, 1);
    a.copy_last_vector(8, 8);
    while (a.n < BLOCKS) a.fill(uint8_t(7 + a.n));
    FrameWriter b(&a.now, nullptr, rng);
    // Block 0 of the first picture is random pixels, so a decoder that used that picture in place
    // of the missing one would not give black here.
    b.copy_second_last();
    b.copy_second_last_far(60, (60 - 56) % 29 - 14, 8);
    while (b.n < BLOCKS) b.copy_last();
    const DecodeRun run =
        decode_file(mve_file({{a.map, a.operands, {}}, {b.map, b.operands, {}}}, palette_opcode_data(0, ramp(256, 3))),
                    &mve_demuxer);
    ASSERT_EQ(run.pictures.size(), 2u);
    EXPECT_EQ(run.pictures[0].pixels, a.now.px);
    EXPECT_EQ(run.pictures[1].pixels, b.now.px);
}

// The layout the video decoder takes directly: the payloads of the file's map and video opcodes
// back to back, without their headers.
Bytes packet_of(const FrameWriter &f) {
    Bytes p = f.map;
    append(p, Bytes(14, 0));
    append(p, f.operands);
    return p;
}

// A block that fails (a copy from outside the picture, operands past the
// packet) ends the packet's blocks there; the picture still comes, the
// failing block and those after it black.
TEST(MveDecoderTest, FailingBlocksEndThePictureThere) {
    // The failing block is block 10, at (16, 8): offset 528 of the largest, 2616.
    struct Case {
        const char *name;
        int opcode;
        Bytes operands;
        bool more;  // operands for the later blocks follow
    };
    const Case cases[] = {
        {"one pixel past the largest offset", 0x5, {41, 32}, true},
        {"one pixel before the first", 0x5, {uint8_t(-17), uint8_t(-8)}, true},
        {"above the picture", 0x4, {0x08}, false},
        {"raw pixels past the end", 0xB, Bytes(63, 1), false},
        {"pattern flags past the end", 0x9, {1, 2, 3, 4, 5, 6}, false},
        {"half colours past the end", 0xA, {9, 8, 3, 4, 5}, false},
        {"quadrant flags past the end", 0x8, {1, 2, 3}, false},
    };
    for (const Case &c : cases) {
        Rng rng;
        // Declared before the decoder, which is given its address, so that it outlives it.
        PaletteUpdate palette{};
        game_test::VideoDecoder decoder(CodecIdentifier::InterplayMveVideo, W, H, {}, &palette);
        ASSERT_TRUE(decoder.opened());
        FrameWriter f(nullptr, nullptr, rng);
        while (f.n < 10) f.fill(uint8_t(f.n + 1));
        Bytes packet = packet_of(f);
        // Block 10 is even and uses the low nibble of byte 5, still zero in the writer's map. The
        // later blocks become fills, which would leave visible colours if they were decoded with
        // operands at hand.
        packet[5] |= uint8_t(c.opcode);
        for (int n = 11; n < BLOCKS; n++) packet[size_t(n / 2)] |= uint8_t(0xE << (4 * (n & 1)));
        append(packet, c.operands);
        // With operands available for the later fills, those blocks can stay black only if
        // decoding stopped at block 10, not because the packet ran out.
        if (c.more) append(packet, Bytes(BLOCKS, 0x55));
        game_test::DecodedPicture picture;
        int got = 0;
        // The packet still counts as fully consumed and gives a picture, although its blocks break
        // off.
        EXPECT_EQ(decoder.decode(packet, &picture, &got), int(packet.size())) << c.name;
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(picture.planes[0].samples, f.now.px) << c.name;
    }
}

// Every cut and a run of damaged bytes: no read past a packet (it ends at an
// unreadable page), no crash; packets shorter than the map give no picture.
TEST(MveDecoderTest, CutAndDamagedPacketsStayInsideThePacket) {
    Rng rng;
    FrameWriter a(nullptr, nullptr, rng);
    const uint8_t f1[4] = {1, 2, 3, 4}, h1[8] = {40, 39, 41, 42, 50, 51, 52, 53};
    const uint8_t q4[16] = {1, 9, 2, 3, 4, 5, 6, 7, 17, 16, 15, 14, 30, 31, 32, 33};
    const uint8_t q2[8] = {50, 60, 70, 71, 90, 80, 100, 101};
    // Each pass adds eight blocks, so six passes end exactly at 48 and emit's limit is not hit.
    while (a.n < BLOCKS) {
        a.raw();
        a.four_colours(f1);
        a.four_colours_halves(h1);
        a.four_colours_quadrants(q4);
        a.two_colours_quadrants(q2);
        a.two_colours_halves(120, 110, 130, 140);
        a.copy_last();
        a.copy_second_last();
    }
    const Bytes packet = packet_of(a);
    PaletteUpdate palette{};
    game_test::VideoDecoder decoder(CodecIdentifier::InterplayMveVideo, W, H, {}, &palette);
    ASSERT_TRUE(decoder.opened());
    for (size_t cut = 0; cut <= packet.size(); cut += 7) {
        int got = 0;
        // No picture is asked for; the return value and the got flag are what is checked.
        EXPECT_EQ(decoder.decode(Bytes(packet.begin(), packet.begin() + long(cut)), nullptr, &got), int(cut));
        // The map alone decides: a cut at 21 gives no picture, while one at 28 does, although it
        // ends before the first operand.
        EXPECT_EQ(got != 0, int(cut) >= MAP_SIZE) << cut;
    }
    for (int round = 0; round < 200; round++) {
        // Each round starts from the intact packet, so damage does not pile up, but the decoder
        // and the pictures it holds carry over from round to round.
        Bytes damaged = packet;
        for (int k = 0; k < 8; k++) damaged[size_t(rng.below(int(damaged.size())))] = uint8_t(rng.below(256));
        // The added one lets the new length be anything from empty to the full packet.
        damaged.resize(size_t(rng.below(int(damaged.size()) + 1)));
        int got = 0;
        // Damaged map bytes can turn blocks into other opcodes, so what is drawn is not predicted;
        // only the full consumption of the packet is.
        EXPECT_EQ(decoder.decode(damaged, nullptr, &got), int(damaged.size()));
    }
}

TEST(MveDecoderTest, SessionsWithoutPaletteOrWholeBlocksDoNotOpen) {
    PaletteUpdate palette{};
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::InterplayMveVideo, W, H).opened());
    // A width of 68 is not a multiple of 8.
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::InterplayMveVideo, W + 4, H, {}, &palette).opened());
    // The same size with a palette opens, which shows that the two refusals come from the missing
    // palette and the odd width.
    EXPECT_TRUE(game_test::VideoDecoder(CodecIdentifier::InterplayMveVideo, W, H, {}, &palette).opened());
}

}  // namespace
