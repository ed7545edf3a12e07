// LZO1X streams made by liblzo2's compressors (the fast one and the best
// one) decode back to their input; cut, damaged and undersized cases end
// with a flag, inside both buffers.
#include "util/lzo.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes &data, bool best) {
    static const bool ready = lzo_init() == LZO_E_OK;
    EXPECT_TRUE(ready);
    Bytes out(data.size() + data.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint size = out.size();
    const int r = best ? lzo1x_999_compress(data.data(), data.size(), out.data(), &size, work.data())
                       : lzo1x_1_compress(data.data(), data.size(), out.data(), &size, work.data());
    EXPECT_EQ(r, LZO_E_OK);
    out.resize(size);
    return out;
}

// Content kinds that reach every instruction: incompressible bytes, short
// and long repeats at near and far distances, long runs, text.
Bytes make_data(int kind, size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes d(size);
    switch (kind) {
    case 0:
        for (auto &b : d) b = uint8_t(rng());
        break;
    case 1: std::fill(d.begin(), d.end(), uint8_t(seed)); break;
    case 2: {  // words from a small vocabulary, separated by spaces
        static const char *words[] = {"the", "screen", "video", "of", "a", "block", "moves", "left", "zlib", "lzo"};
        size_t i = 0;
        while (i < size) {
            const char *w = words[rng() % 10];
            for (const char *c = w; *c && i < size; c++) d[i++] = uint8_t(*c);
            if (i < size) d[i++] = ' ';
        }
        break;
    }
    case 3:  // copies from random earlier places at every distance, with noise between
        for (size_t i = 0; i < size;) {
            const unsigned pick = rng() % 4;
            if (i < 16 || pick == 0) {
                const size_t n = 1 + rng() % 6;
                for (size_t k = 0; k < n && i < size; k++) d[i++] = uint8_t(rng());
            } else {
                const size_t far = pick == 1 ? 49151 : pick == 2 ? 2048 : 64;
                const size_t dist = 1 + rng() % std::min(i, far);
                const size_t n = 2 + rng() % (pick == 3 ? 300 : 12);
                for (size_t k = 0; k < n && i < size; k++, i++) d[i] = d[i - dist];
            }
        }
        break;
    default:  // screen-like: rows of flat colour with a moving edge
        for (size_t i = 0; i < size; i++) {
            const size_t row = i / 300, col = i % 300;
            d[i] = uint8_t(col < (row * 7) % 300 ? 40 + row % 3 : 200);
        }
        break;
    }
    return d;
}

struct Result {
    int flags;
    int in_left, out_left;
    Bytes out;
    bool guard_intact;
};

// Decodes with exactly sized input and a room followed by guard bytes.
Result decode(const Bytes &stream, size_t room) {
    Bytes in(stream);  // exactly as long as the stream
    Bytes out(room + 64, 0xE7);
    Result r;
    r.in_left = int(in.size());
    r.out_left = int(room);
    r.flags = lzo1x_decode(out.data(), &r.out_left, in.empty() ? nullptr : in.data(), &r.in_left);
    r.guard_intact = true;
    for (size_t i = room; i < out.size(); i++) r.guard_intact &= out[i] == 0xE7;
    out.resize(room);
    r.out = out;
    return r;
}

TEST(Lzo1x, CompressorStreamsDecodeToTheirInput) {
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 17, 18, 238, 239, 1000, 4097, 65536, 300000};
    for (bool best : {false, true})
        for (int kind = 0; kind < 5; kind++)
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << (best ? "999" : "1") << " kind " << kind << " size " << size);
                const Bytes data = make_data(kind, size, unsigned(size + kind));
                const Bytes stream = compress(data, best);
                // Exact room and a larger one.
                for (size_t extra : {size_t(0), size_t(100)}) {
                    const Result r = decode(stream, size + extra);
                    EXPECT_EQ(r.flags, 0);
                    EXPECT_EQ(r.in_left, 0);
                    EXPECT_EQ(r.out_left, int(extra));
                    EXPECT_TRUE(r.guard_intact);
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.out.begin()));
                }
            }
}

TEST(Lzo1x, CutInputIsFlaggedAndKeepsWhatWasDecoded) {
    const Bytes data = make_data(3, 5000, 7);
    const Bytes stream = compress(data, true);
    for (size_t cut = 0; cut < stream.size(); cut++) {
        const Result r = decode(Bytes(stream.begin(), stream.begin() + long(cut)), data.size());
        ASSERT_NE(r.flags, 0) << "cut " << cut;
        EXPECT_TRUE(r.guard_intact);
        EXPECT_GE(r.in_left, 0);
        const size_t written = data.size() - size_t(r.out_left);
        ASSERT_TRUE(std::equal(r.out.begin(), r.out.begin() + long(written), data.begin())) << "cut " << cut;
    }
}

TEST(Lzo1x, TooLittleRoomIsFlaggedAndFilledWithTheStart) {
    const Bytes data = make_data(2, 20000, 3);
    const Bytes stream = compress(data, false);
    for (size_t room : {size_t(0), size_t(1), size_t(3), size_t(100), size_t(19999)}) {
        const Result r = decode(stream, room);
        EXPECT_TRUE(r.flags & Lzo1xResult::OutputFull) << room;
        EXPECT_TRUE(r.guard_intact);
        EXPECT_EQ(r.out_left, 0) << room;
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << room;
    }
}

TEST(Lzo1x, DamagedStreamsStayInsideTheirBuffers) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; round++) {
        const Bytes data = make_data(round % 5, 200 + rng() % 3000, unsigned(round));
        Bytes stream = compress(data, round & 1);
        const int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; k++) stream[rng() % stream.size()] ^= uint8_t(1 + rng() % 255);
        const Result r = decode(stream, data.size());
        ASSERT_TRUE(r.guard_intact) << round;
        ASSERT_GE(r.in_left, 0);
        ASSERT_GE(r.out_left, 0);
    }
}

TEST(Lzo1x, HandWrittenInstructions) {
    struct Case {
        const char *name;
        Bytes stream;
        std::string expected;
        int flags;
    };
    const Case cases[] = {
        // First byte 17 + 3: three literals, then a 2-byte match at distance 1
        // (code 0, distance byte 0) with one trailing literal.
        {"short literals then a near pair", {20, 'a', 'b', 'c', 0x01, 0, 'z', 0x11, 0, 0}, "abcccz", 0},
        // A 4-literal run, then a 3-byte match from 2049 back is too far.
        {"far triple before the start",
         {21, 'a', 'b', 'c', 'd', 0x00, 0, 0x11, 0, 0},
         "abcd",
         Lzo1xResult::InvalidBackreference},
        // Distance 1, length 8 (code 32 + 6) repeats the last byte.
        {"pattern repeat", {18, 'x', 0x26, 0, 0, 0x11, 0, 0}, "xxxxxxxxx", 0},
        // Literal run with the zero-extended length: 18 + 2 = 20 literals.
        {"extended literal run",
         {0x00, 2,   'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',  'i', 'j', 'k',
          'l',  'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 0x11, 0,   0},
         "abcdefghijklmnopqrst",
         0},
        // Code 64..127: length 3 + 1, distance (b << 3) + d + 1 = 2 over "ab".
        {"short match", {19, 'a', 'b', 0x60 | (1 << 2), 0, 0x11, 0, 0}, "ababab", 0},
        {"no end marker", {19, 'a', 'b'}, "ab", Lzo1xResult::InputDepleted},
        {"empty input", {}, "", Lzo1xResult::InputDepleted},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = decode(c.stream, 64);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + (64 - r.out_left)), c.expected);
    }
}

}  // namespace
