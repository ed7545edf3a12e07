// RoQ pictures decoded from streams written here from the format: every block
// code, codebook loads and partial updates, mean motion, the alternation of
// the two pictures, and damaged packets.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "codec/codec_id.h"
#include "codecs/game/game_sample_helpers.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"
#include "game_codec_helpers.h"

namespace {

using game_test::Bytes;
using game_test::DecodedPicture;
using game_test::VideoDecoder;

void put16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
Bytes chunk(uint16_t id, const Bytes &payload, uint16_t argument, int64_t size = -1) {
    Bytes b;
    put16(b, id);
    put32(b, uint32_t(size < 0 ? int64_t(payload.size()) : size));
    put16(b, argument);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

struct Cell {
    uint8_t y[4], u, v;
};

// The pictures a decoder must show, drawn the plain way: two pictures that
// alternate, black before anything is painted.
struct Model {
    int w, h;
    Bytes pics[2][3];
    int cur = 1;
    Cell cells[256] = {};
    int quads[256][4] = {};
    int mean_x = 0, mean_y = 0;
    Model(int width, int height) : w(width), h(height) {
        for (auto &pic : pics)
            for (int p = 0; p < 3; p++) pic[p].assign(size_t(w) * h, p ? 128 : 0);
    }
    void set(int x, int y, uint8_t Y, uint8_t u, uint8_t v) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        pics[cur][0][size_t(y) * w + x] = Y;
        pics[cur][1][size_t(y) * w + x] = u;
        pics[cur][2][size_t(y) * w + x] = v;
    }
    void paint(int x, int y, const Cell &c, int scale) {
        for (int r = 0; r < 2 * scale; r++)
            for (int k = 0; k < 2 * scale; k++) set(x + k, y + r, c.y[(r / scale) * 2 + k / scale], c.u, c.v);
    }
    void move(int x, int y, int m, int size) {
        const int dx = 8 - (m >> 4) - mean_x, dy = 8 - (m & 15) - mean_y;
        for (int r = 0; r < size; r++)
            for (int k = 0; k < size; k++) {
                const size_t from = size_t(y + r + dy) * w + x + k + dx;
                set(x + k, y + r, pics[cur ^ 1][0][from], pics[cur ^ 1][1][from], pics[cur ^ 1][2][from]);
            }
    }
    // The picture just drawn; the roles swap.
    void finish(DecodedPicture *expected) {
        for (int p = 0; p < 3; p++) expected->planes[p] = {w, h, pics[cur][p]};
        cur ^= 1;
    }
};

// Block codes in 16-bit words, a new word placed where the next code is
// needed, with argument bytes in between, drawn into the model as written.
struct Frame {
    Model &m;
    Bytes out;
    size_t word_at = 0;
    int pairs = 0;
    int mb = 0, block = 0, sub = -1;
    explicit Frame(Model &model) : m(model) {}

    void code(int c) {
        if (pairs == 0) {
            word_at = out.size();
            put16(out, 0);
            pairs = 8;
        }
        pairs--;
        const uint32_t word = (out[word_at] | out[word_at + 1] << 8) | uint32_t(c) << (2 * pairs);
        out[word_at] = uint8_t(word);
        out[word_at + 1] = uint8_t(word >> 8);
    }
    void x8y8(int *x, int *y) const {
        const int columns = (m.w + 15) / 16;
        *x = (mb % columns) * 16 + (block & 1) * 8;
        *y = (mb / columns) * 16 + (block >> 1) * 8;
    }
    void next8() {
        if (++block == 4) block = 0, mb++;
    }
    void next4() {
        if (++sub == 4) sub = -1, next8();
    }
    void xy(int *x, int *y) const {
        x8y8(x, y);
        if (sub >= 0) *x += (sub & 1) * 4, *y += (sub >> 1) * 4;
    }
    void keep() {
        code(0);
        sub >= 0 ? next4() : next8();
    }
    void move(int byte) {
        int x, y;
        xy(&x, &y);
        code(1);
        out.push_back(uint8_t(byte));
        m.move(x, y, byte, sub >= 0 ? 4 : 8);
        sub >= 0 ? next4() : next8();
    }
    void quad(int q) {
        int x, y;
        xy(&x, &y);
        code(2);
        out.push_back(uint8_t(q));
        const int scale = sub >= 0 ? 1 : 2;
        for (int i = 0; i < 4; i++)
            m.paint(x + (i & 1) * 2 * scale, y + (i >> 1) * 2 * scale, m.cells[m.quads[q][i]], scale);
        sub >= 0 ? next4() : next8();
    }
    void split() {
        code(3);
        sub = 0;
    }
    void cells(int a, int b, int c, int d) {
        int x, y;
        xy(&x, &y);
        code(3);
        const int list[4] = {a, b, c, d};
        for (int i = 0; i < 4; i++) {
            out.push_back(uint8_t(list[i]));
            m.paint(x + (i & 1) * 2, y + (i >> 1) * 2, m.cells[list[i]], 1);
        }
        next4();
    }
    Bytes chunk(int mean_x = 0, int mean_y = 0) const {
        return ::chunk(0x1011, out, uint16_t((uint8_t(mean_x) << 8) | uint8_t(mean_y)));
    }
};

// A codebook chunk loading cells [0, nc) and quads [0, nq), mirrored into the model.
Bytes codebook(Model &m, const std::vector<Cell> &cells, const std::vector<std::array<int, 4>> &quads) {
    Bytes payload;
    for (size_t i = 0; i < cells.size(); i++) {
        m.cells[i] = cells[i];
        payload.insert(payload.end(), cells[i].y, cells[i].y + 4);
        payload.push_back(cells[i].u);
        payload.push_back(cells[i].v);
    }
    for (size_t i = 0; i < quads.size(); i++)
        for (int k = 0; k < 4; k++) {
            m.quads[i][k] = quads[i][k];
            payload.push_back(uint8_t(quads[i][k]));
        }
    return chunk(0x1002, payload, uint16_t(((cells.size() & 255) << 8) | quads.size()));
}

Cell cell(int seed) {
    Cell c;
    for (int k = 0; k < 4; k++) c.y[k] = uint8_t(seed * 37 + k * 61 + 11);
    c.u = uint8_t(seed * 53 + 7);
    c.v = uint8_t(255 - seed * 29);
    return c;
}

Bytes roq_file(int width, int height, const std::vector<Bytes> &chunks) {
    Bytes f;
    put16(f, 0x1084);
    put32(f, 0xFFFFFFFF);
    put16(f, 30);
    Bytes info;
    put16(info, uint32_t(width));
    put16(info, uint32_t(height));
    info.insert(info.end(), {8, 0, 4, 0});
    const Bytes c = chunk(0x1001, info, 0);
    f.insert(f.end(), c.begin(), c.end());
    for (const Bytes &b : chunks) f.insert(f.end(), b.begin(), b.end());
    return f;
}

void expect_same(const DecodedPicture &got, const DecodedPicture &want, const char *what) {
    for (int p = 0; p < 3; p++) {
        ASSERT_EQ(got.planes[p].samples.size(), want.planes[p].samples.size()) << what;
        for (int y = 0; y < want.planes[p].height; y++)
            for (int x = 0; x < want.planes[p].width; x++)
                ASSERT_EQ(got.planes[p].at(x, y), want.planes[p].at(x, y))
                    << what << ": plane " << p << " at " << x << "," << y;
    }
}

// Decodes every video packet of the file through the demuxer.
std::vector<DecodedPicture> decode_file(const Bytes &file, int width, int height) {
    keep_sample_file(file, "roq.roq");
    MemoryInput in(file, &roq_demuxer);
    EXPECT_EQ(in.result, 0);
    std::vector<DecodedPicture> out;
    if (in.result < 0) return out;
    VideoDecoder d(CodecIdentifier::RoqVideo, width, height);
    EXPECT_TRUE(d.opened());
    for (const ReadPacket &p : in.packets()) {
        if (p.stream != 0) continue;
        DecodedPicture pic;
        int got = 0;
        EXPECT_EQ(d.decode(p.payload, &pic, &got), int(p.payload.size()));
        EXPECT_EQ(got, 1);
        out.push_back(pic);
    }
    return out;
}

TEST(RoqDecoder, EveryCodeThroughTheDemuxer) {
    Model m(32, 32);
    std::vector<Bytes> chunks;
    std::vector<DecodedPicture> want(3);

    // Picture 1: eight cells, three quads; every block painted.
    std::vector<Cell> cells;
    for (int i = 0; i < 8; i++) cells.push_back(cell(i));
    chunks.push_back(codebook(m, cells, {{0, 1, 2, 3}, {4, 5, 6, 7}, {7, 0, 3, 5}}));
    Frame f1(m);
    for (int b = 0; b < 16; b++) {
        if (b % 3 == 0) {
            f1.quad(b % 2);
        } else if (b % 3 == 1) {
            f1.quad(2);
        } else {
            f1.split();
            f1.cells(0, 1, 2, 3);
            f1.quad(2);
            f1.cells(4, 5, 6, 7);
            f1.quad(0);
        }
    }
    chunks.push_back(f1.chunk());
    m.finish(&want[0]);

    // Picture 2: a partial codebook update (two cells, one quad) and motion
    // with a mean vector; keeping shows the picture from two packets back.
    chunks.push_back(codebook(m, {cell(20), cell(21)}, {{1, 0, 6, 6}}));
    m.mean_x = 1, m.mean_y = -1;
    Frame f2(m);
    f2.keep();
    f2.move(0x88);  // (0,0) less the mean: (-1,+1)
    f2.split();
    f2.move(0x79);
    f2.keep();
    f2.quad(0);
    f2.cells(0, 1, 7, 6);
    f2.quad(1);
    for (int b = 4; b < 16; b++) b % 2 ? f2.move(0x79) : f2.quad(b % 3);
    chunks.push_back(f2.chunk(1, -1));
    m.finish(&want[1]);

    // Picture 3: no codebook; the chunk ends after the second macroblock,
    // so the other two keep the pixels of picture 1.
    m.mean_x = m.mean_y = 0;
    Frame f3(m);
    for (int b = 0; b < 8; b++) b % 2 ? f3.keep() : f3.move(0x88 - b);
    chunks.push_back(f3.chunk());
    m.finish(&want[2]);

    const std::vector<DecodedPicture> got = decode_file(roq_file(32, 32, chunks), 32, 32);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) expect_same(got[size_t(i)], want[size_t(i)], ("picture " + std::to_string(i)).c_str());
}

TEST(RoqDecoder, CodebookCountZeroMeansAllOrNoQuadsBySize) {
    for (const bool with_quads : {false, true}) {
        Model m(16, 16);
        std::vector<Cell> cells;
        for (int i = 0; i < 256; i++) cells.push_back(cell(i));
        std::vector<std::array<int, 4>> quads;
        if (with_quads)
            for (int i = 0; i < 256; i++) quads.push_back({255 - i, i, (i * 7) & 255, (i * 3) & 255});
        Bytes book = codebook(m, cells, quads);
        book[6] = book[7] = 0;  // argument 0x0000
        Frame f(m);
        f.quad(255);
        f.split();
        f.cells(255, 128, 3, 77);
        f.quad(200);
        f.keep();
        f.quad(17);
        f.quad(1);
        f.move(0x88);
        const std::vector<DecodedPicture> got = decode_file(roq_file(16, 16, {book, f.chunk()}), 16, 16);
        DecodedPicture want;
        m.finish(&want);
        ASSERT_EQ(got.size(), 1u);
        expect_same(got[0], want, with_quads ? "with quads" : "cells only");
    }
}

// Sizes that are not multiples of 16: the macroblocks of each row start at
// x = 0 again and the edge ones are clipped.
TEST(RoqDecoder, PictureSizeNotAMultipleOf16) {
    Model m(40, 24);
    std::vector<Cell> cells;
    for (int i = 0; i < 16; i++) cells.push_back(cell(i + 3));
    Bytes book = codebook(m, cells, {});
    Frame f(m);
    for (int b = 0; b < 6 * 4; b++) {
        f.split();
        for (int s = 0; s < 4; s++) f.cells((b + s) & 15, (b * 3 + s) & 15, (b + 5) & 15, s);
    }
    const std::vector<DecodedPicture> got = decode_file(roq_file(40, 24, {book, f.chunk()}), 40, 24);
    DecodedPicture want;
    m.finish(&want);
    ASSERT_EQ(got.size(), 1u);
    expect_same(got[0], want, "40x24");
}

int decode_alone(int width, int height, const Bytes &packet, DecodedPicture *pic = nullptr) {
    VideoDecoder d(CodecIdentifier::RoqVideo, width, height);
    EXPECT_TRUE(d.opened());
    int got = 0;
    return d.decode(packet, pic, &got);
}

// Packets against an unreadable page: every read past their end faults.
TEST(RoqDecoder, DamagedPacketsStayInside) {
    // Chunk headers of no known kind up to the very end.
    Bytes headers;
    for (int i = 0; i < 5; i++) {
        const Bytes c = chunk(0x4242, {}, 0, 1000);
        headers.insert(headers.end(), c.begin(), c.end());
    }
    headers.resize(headers.size() + 5, 0x42);
    EXPECT_EQ(decode_alone(32, 32, headers), int(headers.size()));

    // A codebook whose counts pass the packet.
    Bytes book = chunk(0x1002, Bytes(30, 1), 0);
    EXPECT_LT(decode_alone(32, 32, book), 0);

    // A block chunk whose size claims more than the packet holds, and whose
    // last macroblock stops in the middle of its codes.
    Model m(64, 64);
    Frame f(m);
    for (int b = 0; b < 7; b++) {
        f.split();
        f.cells(1, 2, 3, 4);
        f.move(0x77);
        f.cells(5, 6, 7, 8);
        f.quad(9);
    }
    f.split();
    f.code(3);
    f.out.push_back(9);
    Bytes vq = chunk(0x1011, f.out, 0, 100000);
    DecodedPicture pic;
    EXPECT_EQ(decode_alone(64, 64, vq, &pic), int(vq.size()));
}

}  // namespace
