// Apple RPZA streams made by a writer of every opcode (skips, fills, runs of
// four-colour blocks sharing their colours, the single four- and
// sixteen-colour blocks announced by their first colour) decode to the
// pictures the writer drew, at sizes that are no multiple of 4; cut streams
// stop at their end.
#include <gtest/gtest.h>

#include "game_container_helpers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "util/memory.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Kind { Skip, Fill, FourRun, FourSingle, Sixteen };

struct Block {
    Kind kind;
    uint16_t a = 0, b = 0;  // Fill: a; four colours: a and b
    uint8_t index[4] = {};  // four colours: one byte per row
    uint16_t pixels[16] = {};  // Sixteen
};

// The four colours of a block between A and B: {B, C1, C2, A}.
void palette_of(uint16_t a, uint16_t b, uint16_t out[4]) {
    out[0] = b & 0x7FFF;
    out[3] = a;
    out[1] = out[2] = 0;
    for (int shift = 0; shift <= 10; shift += 5) {
        const int ca = a >> shift & 31, cb = b >> shift & 31;
        out[1] = uint16_t(out[1] | ((11 * ca + 21 * cb) >> 5) << shift);
        out[2] = uint16_t(out[2] | ((21 * ca + 11 * cb) >> 5) << shift);
    }
}

void put16(Bytes &out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Runs of equal consecutive blocks share one opcode (at most 32).
Bytes write_packet(const std::vector<Block> &blocks) {
    Bytes out = {0xE1, 0, 0, 0};
    for (size_t i = 0; i < blocks.size();) {
        const Block &b = blocks[i];
        size_t n = 1;
        auto same = [&](const Block &o) {
            return o.kind == b.kind && (b.kind == Skip || (o.a == b.a && (b.kind == Fill || o.b == b.b)));
        };
        if (b.kind == Skip || b.kind == Fill || b.kind == FourRun)
            while (n < 32 && i + n < blocks.size() && same(blocks[i + n])) n++;
        switch (b.kind) {
        case Skip: out.push_back(uint8_t(0x80 + n - 1)); break;
        case Fill:
            out.push_back(uint8_t(0xA0 + n - 1));
            put16(out, b.a);
            break;
        case FourRun:
            out.push_back(uint8_t(0xC0 + n - 1));
            put16(out, b.a);
            put16(out, b.b);
            for (size_t k = 0; k < n; k++) out.insert(out.end(), blocks[i + k].index, blocks[i + k].index + 4);
            break;
        case FourSingle:
            put16(out, b.a);            // its first byte is below 0x80
            put16(out, b.b | 0x8000);   // top bit set: four colours follow
            out.insert(out.end(), b.index, b.index + 4);
            break;
        case Sixteen:
            put16(out, b.pixels[0]);
            for (int k = 1; k < 16; k++) put16(out, b.pixels[k]);  // top bits clear
            break;
        }
        i += n;
    }
    const size_t size = out.size();
    out[1] = uint8_t(size >> 16);
    out[2] = uint8_t(size >> 8);
    out[3] = uint8_t(size);
    return out;
}

struct Image {
    int width, height;  // rounded up to whole blocks
    std::vector<uint16_t> pixels;
    uint16_t &at(int x, int y) { return pixels[size_t(y) * width + x]; }
};

void paint(Image &img, const std::vector<Block> &blocks) {
    const int columns = img.width / 4;
    for (size_t i = 0; i < blocks.size(); i++) {
        const Block &b = blocks[i];
        const int x0 = int(i % columns) * 4, y0 = int(i / columns) * 4;
        uint16_t colours[4];
        palette_of(b.a, b.b, colours);
        for (int k = 0; k < 16; k++) {
            const int x = k & 3, y = k >> 2;
            uint16_t &p = img.at(x0 + x, y0 + y);
            switch (b.kind) {
            case Skip: break;
            case Fill: p = b.a; break;
            case FourRun:
            case FourSingle: p = colours[b.index[y] >> (6 - 2 * x) & 3]; break;
            case Sixteen: p = b.pixels[k]; break;
            }
        }
    }
}

std::vector<Block> random_blocks(size_t count, bool first, std::mt19937 &rng) {
    std::vector<Block> out;
    auto colour = [&] { return uint16_t(rng() & 0x7FFF); };
    while (out.size() < count) {
        Block b;
        b.kind = Kind(first ? 1 + rng() % 4 : rng() % 5);
        b.a = colour();
        b.b = colour();
        for (uint16_t &p : b.pixels) p = colour();
        // Runs of up to 40 equal blocks, so that some pass the 32 an opcode holds.
        const size_t run = b.kind == Sixteen || b.kind == FourSingle ? 1 : 1 + rng() % 40;
        for (size_t k = 0; k < run && out.size() < count; k++) {
            for (uint8_t &i : b.index) i = uint8_t(rng());
            out.push_back(b);
        }
    }
    return out;
}

struct Session {
    CodecSession *s = nullptr;
    int result = 0;
    Session(int width, int height) {
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Video);
        s->media_type = MediaType::Video;
        s->codec_id = CodecIdentifier::AppleRpza;
        s->width = width;
        s->height = height;
        const Codec *codec = codec_registry_find_decoder(CodecIdentifier::AppleRpza);
        EXPECT_NE(codec, nullptr);
        result = codec ? codec_session_open(s, codec) : -1;
    }
    ~Session() {
        codec_session_close(s);
        memory_free(s);
    }
    // The packet sits in front of bytes that are no part of it.
    Picture decode(const Bytes &packet, int *got) {
        Bytes buffer = packet;
        buffer.resize(packet.size() + 64, 0x11);
        Picture picture{};
        *got = 0;
        result = codec_session_decode_video(s, &picture, got, buffer.data(), int(packet.size()));
        return picture;
    }
};

// Visible pixels, compared without the unused top bit.
std::vector<uint16_t> visible(const Picture &p, int width, int height) {
    std::vector<uint16_t> out;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            out.push_back(reinterpret_cast<const uint16_t *>(p.planes[0] + ptrdiff_t(y) * p.line_sizes[0])[x] & 0x7FFF);
    return out;
}

std::vector<uint16_t> visible(Image &img, int width, int height) {
    std::vector<uint16_t> out;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) out.push_back(img.at(x, y));
    return out;
}

// ------------------------------------------------------------ through a container

using game_test::through_container;

struct SizeCase {
    int width, height;
};

class RpzaStream : public testing::TestWithParam<SizeCase> {};

TEST_P(RpzaStream, EveryOpcodeDecodesToTheWrittenPictures) {
    const SizeCase c = GetParam();
    Session session(c.width, c.height);
    ASSERT_EQ(session.result, 0);
    EXPECT_EQ(session.s->pixel_layout, PixelLayout::Rgb555);
    std::mt19937 rng(unsigned(c.width * 17 + c.height));
    const int columns = (c.width + 3) / 4, rows = (c.height + 3) / 4;
    Image img{columns * 4, rows * 4, std::vector<uint16_t>(size_t(columns) * rows * 16, 0)};
    for (int n = 0; n < 6; n++) {
        const std::vector<Block> blocks = random_blocks(size_t(columns) * rows, n == 0, rng);
        paint(img, blocks);
        const Bytes packet = write_packet(blocks);
        int got = 0;
        const Picture p = session.decode(packet, &got);
        ASSERT_GT(got, 0);
        ASSERT_EQ(session.result, int(packet.size()));
        ASSERT_EQ(visible(p, c.width, c.height), visible(img, c.width, c.height)) << "picture " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RpzaStream,
                         testing::Values(SizeCase{64, 48}, SizeCase{30, 18}, SizeCase{1, 1}, SizeCase{5, 7},
                                         SizeCase{257, 9}));

TEST(Rpza, OpcodesOfTheFormat) {
    Session session(16, 4);
    ASSERT_EQ(session.result, 0);
    int got = 0;
    // Four blocks filled with 0x1234; then 0x85 skips six blocks of the
    // eight the next picture has... of four here: it keeps all four and ends.
    Picture p = session.decode({0xE1, 0, 0, 7, 0xA3, 0x12, 0x34}, &got);
    ASSERT_GT(got, 0);
    auto px = [&](int x, int y) {
        return reinterpret_cast<const uint16_t *>(p.planes[0] + ptrdiff_t(y) * p.line_sizes[0])[x];
    };
    EXPECT_EQ(px(15, 3), 0x1234);
    // A = 0x7FFF, B = 0: the middle colours are 10 and 20 in every component.
    p = session.decode({0xE1, 0, 0, 11, 0xC0, 0x7F, 0xFF, 0x00, 0x00, 0x1B, 0x1B, 0x1B, 0x1B}, &got);
    EXPECT_EQ(px(0, 0), 0);
    EXPECT_EQ(px(1, 0), 10 << 10 | 10 << 5 | 10);
    EXPECT_EQ(px(2, 0), 20 << 10 | 20 << 5 | 20);
    EXPECT_EQ(px(3, 3), 0x7FFF);
    // A packet of 4 bytes draws nothing; one of 2 bytes neither.
    p = session.decode({0xE1, 0, 0, 4}, &got);
    ASSERT_GT(got, 0);
    EXPECT_EQ(px(3, 3), 0x7FFF);
    p = session.decode({0xE1, 0}, &got);
    ASSERT_GT(got, 0);
    EXPECT_EQ(px(3, 3), 0x7FFF);
    // Skipping more blocks than the picture has, then filling, draws nothing.
    p = session.decode({0xE1, 0, 0, 8, 0x85, 0xA0, 0x00, 0x01}, &got);
    EXPECT_EQ(session.result, 8);
    EXPECT_EQ(px(0, 0), 0);
    EXPECT_EQ(px(12, 0), 0x1234);
}

TEST(Rpza, StreamsCutShortKeepTheRestAndReadNothingPastTheirEnd) {
    std::mt19937 rng(3);
    for (Kind kind : {Fill, FourRun, FourSingle, Sixteen}) {
        std::vector<Block> first(8), second(8);
        for (int i = 0; i < 8; i++) {
            first[size_t(i)].kind = Fill;
            first[size_t(i)].a = uint16_t(0x0100 + i);
            Block &b = second[size_t(i)];
            b.kind = kind;
            b.a = uint16_t(rng() & 0x7FFF);
            b.b = uint16_t(rng() & 0x7FFF);
            for (uint8_t &x : b.index) x = uint8_t(rng());
            for (uint16_t &x : b.pixels) x = uint16_t(rng() & 0x7FFF);
        }
        const Bytes whole = write_packet(second);
        for (size_t cut = 4; cut < whole.size(); cut++) {
            Session session(16, 8);
            int got = 0;
            session.decode(write_packet(first), &got);
            Bytes part(whole.begin(), whole.begin() + long(cut));
            const Picture p = session.decode(part, &got);
            ASSERT_GT(got, 0);
            ASSERT_EQ(session.result, int(cut));
            // The whole blocks before the cut, as a packet of their own.
            size_t drawn = 0;
            while (drawn < 8 && write_packet(std::vector<Block>(second.begin(), second.begin() + long(drawn) + 1))
                                        .size() <= cut)
                drawn++;
            Image want{16, 8, std::vector<uint16_t>(128, 0)};
            paint(want, first);
            paint(want, std::vector<Block>(second.begin(), second.begin() + long(drawn)));
            ASSERT_EQ(visible(p, 16, 8), visible(want, 16, 8)) << "kind " << kind << " cut " << cut;
        }
    }
}

}  // namespace

namespace {

TEST(Rpza, DecodesThroughMov) {
    const int w = 30, h = 18, columns = 8, rows = 5;
    std::mt19937 rng(13);
    Image img{columns * 4, rows * 4, std::vector<uint16_t>(size_t(columns) * rows * 16, 0)};
    std::vector<Bytes> packets;
    std::vector<std::vector<uint16_t>> want;
    for (int n = 0; n < 5; n++) {
        const std::vector<Block> blocks = random_blocks(size_t(columns) * rows, n == 0, rng);
        paint(img, blocks);
        packets.push_back(write_packet(blocks));
        want.push_back(visible(img, w, h));
    }
    through_container("rpza.mov", CodecIdentifier::AppleRpza, w, h, 16, {}, packets,
                      [&](const CodecSession *, const Picture &p, size_t i) {
                          EXPECT_EQ(visible(p, w, h), want[i]) << "picture " << i;
                      });
}

}  // namespace
