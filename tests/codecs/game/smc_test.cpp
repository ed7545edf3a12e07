// QuickTime SMC streams made by a writer of every opcode (skips, single and
// pair repeats, fills, stored and selected 2-, 4- and 8-colour sets, literal
// blocks, short and counted forms) decode to the pictures the Part's rules
// draw, across pictures that reuse earlier sets, at sizes no multiple of 4;
// cut streams stop at their end and a missing palette is no fault.
#include <gtest/gtest.h>

#include "game_container_helpers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <cstring>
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

// The picture, rounded up to whole blocks, with the colour sets a decoder keeps.
struct Model {
    int columns, rows;
    std::vector<uint8_t> pixels;
    uint8_t pairs[256][2] = {}, quads[256][4] = {}, octets[256][8] = {};
    Model(int width, int height) : columns((width + 3) / 4), rows((height + 3) / 4) {
        pixels.assign(size_t(columns) * rows * 16, 0);
    }
    uint8_t &at(int64_t block, int p) {
        const int64_t x = block % columns * 4 + (p & 3), y = block / columns * 4 + (p >> 2);
        return pixels[size_t(y * columns * 4 + x)];
    }
    int64_t total() const { return int64_t(columns) * rows; }
};

// Writes random opcodes for one picture into out and draws them into m.
Bytes write_picture(Model &m, std::mt19937 &rng, bool first) {
    Bytes out = {0, 0, 0, 0};
    uint8_t pair_at = 0, quad_at = 0, octet_at = 0;
    int64_t index = 0;
    auto any = [&](int n) { return uint8_t(rng() % unsigned(n)); };
    while (index < m.total()) {
        const int64_t left = m.total() - index;
        int kind = int(rng() % 15);
        if (first && kind < 1) kind = 3;
        const bool counted = kind <= 3 && rng() % 3 == 0;  // kinds 0x0-0x7 may take a count byte
        int n = counted ? 1 + int(rng() % 256) : 1 + int(rng() % 16);
        const int per_op = kind == 2 ? 2 : 1;
        if (int64_t(n) * per_op > left) n = int(left / per_op);
        if (n == 0) kind = 3, n = 1;
        if ((kind == 1 && index < 1) || (kind == 2 && index < 2)) kind = 3;
        auto opcode = [&](int high) {
            if (kind <= 3 && (counted || n > 16)) {
                out.push_back(uint8_t(high | 0x10));
                out.push_back(uint8_t(n - 1));
            } else {
                out.push_back(uint8_t(high | (n - 1)));
            }
        };
        switch (kind) {
        case 0:
            opcode(0x00);
            index += n;
            break;
        case 1:
            opcode(0x20);
            for (int i = 0; i < n; i++, index++)
                for (int p = 0; p < 16; p++) m.at(index, p) = m.at(index - 1, p);
            break;
        case 2:
            opcode(0x40);
            for (int i = 0; i < 2 * n; i++, index++)
                for (int p = 0; p < 16; p++) m.at(index, p) = m.at(index - 2, p);
            break;
        case 3: {
            opcode(0x60);
            const uint8_t c = any(256);
            out.push_back(c);
            for (int i = 0; i < n; i++, index++)
                for (int p = 0; p < 16; p++) m.at(index, p) = c;
            break;
        }
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: {
            // Two, four or eight colours, stored (even kinds) or selected.
            const int bits = kind < 6 ? 1 : kind < 8 ? 2 : 3;
            const int count = 1 << bits;
            const bool store = kind % 2 == 0;
            out.push_back(uint8_t((0x80 + 0x20 * (bits - 1) + (store ? 0 : 0x10)) | (n - 1)));
            uint8_t *set;
            uint8_t &at = bits == 1 ? pair_at : bits == 2 ? quad_at : octet_at;
            if (store) {
                set = bits == 1 ? m.pairs[at] : bits == 2 ? m.quads[at] : m.octets[at];
                at = uint8_t(at + 1);
                for (int i = 0; i < count; i++) out.push_back(set[i] = any(256));
            } else {
                const uint8_t pick = any(256);
                out.push_back(pick);
                set = bits == 1 ? m.pairs[pick] : bits == 2 ? m.quads[pick] : m.octets[pick];
            }
            for (int i = 0; i < n; i++, index++) {
                uint8_t idx[16];
                for (uint8_t &v : idx) v = any(count);
                for (int p = 0; p < 16; p++) m.at(index, p) = set[idx[p]];
                if (bits == 1) {
                    unsigned flags = 0;
                    for (int p = 0; p < 16; p++) flags |= unsigned(idx[p]) << (15 - p);
                    out.push_back(uint8_t(flags >> 8));
                    out.push_back(uint8_t(flags));
                } else if (bits == 2) {
                    uint32_t flags = 0;
                    for (int p = 0; p < 16; p++) flags |= uint32_t(idx[p]) << (30 - 2 * p);
                    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(flags >> s));
                } else {
                    // Rows 0 and 1 in word A, rows 2 and 3 in B, 3 bits each from bit 21 down.
                    uint32_t a = 0, b = 0;
                    for (int j = 0; j < 8; j++) {
                        a |= uint32_t(idx[j]) << (21 - 3 * j);
                        b |= uint32_t(idx[8 + j]) << (21 - 3 * j);
                    }
                    out.push_back(uint8_t(a >> 16));
                    out.push_back(uint8_t(((a >> 8) & 0xF0) | ((b >> 8) & 0x0F)));
                    out.push_back(uint8_t(a >> 4));
                    out.push_back(uint8_t(((a & 0x0F) << 4) | ((b >> 4) & 0x0F)));
                    out.push_back(uint8_t(b >> 16));
                    out.push_back(uint8_t(((b >> 8) & 0xF0) | (b & 0x0F)));
                }
            }
            break;
        }
        case 10:
        case 11:
        case 12:
        case 13:
            out.push_back(uint8_t(0xE0 | (n - 1)));
            for (int i = 0; i < n; i++, index++)
                for (int p = 0; p < 16; p++) out.push_back(m.at(index, p) = any(256));
            break;
        default: out.push_back(0xF0 | any(16)); break;
        }
    }
    const size_t size = out.size();
    out[1] = uint8_t(size >> 16);
    out[2] = uint8_t(size >> 8);
    out[3] = uint8_t(size);
    return out;
}

struct Session {
    CodecSession *s = nullptr;
    PaletteUpdate palette{};
    int result = 0;
    Session(int width, int height, bool with_palette = true) {
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Video);
        s->media_type = MediaType::Video;
        s->codec_id = CodecIdentifier::QuickTimeSmc;
        s->width = width;
        s->height = height;
        if (with_palette) {
            for (int i = 0; i < 256; i++) palette.palette[i] = uint32_t(255 - i) * 0x010101u;
            palette.palette_changed = 1;
            s->palette_control = &palette;
        }
        const Codec *codec = codec_registry_find_decoder(CodecIdentifier::QuickTimeSmc);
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
        buffer.resize(packet.size() + 64, 0xE5);
        Picture picture{};
        *got = 0;
        result = codec_session_decode_video(s, &picture, got, buffer.data(), int(packet.size()));
        return picture;
    }
};

std::vector<uint8_t> visible(const Picture &p, int width, int height) {
    std::vector<uint8_t> out;
    for (int y = 0; y < height; y++) out.insert(out.end(), p.planes[0] + ptrdiff_t(y) * p.line_sizes[0],
                                                 p.planes[0] + ptrdiff_t(y) * p.line_sizes[0] + width);
    return out;
}

std::vector<uint8_t> visible(const Model &m, int width, int height) {
    std::vector<uint8_t> out;
    for (int y = 0; y < height; y++)
        out.insert(out.end(), m.pixels.begin() + long(y) * m.columns * 4,
                   m.pixels.begin() + long(y) * m.columns * 4 + width);
    return out;
}

// ------------------------------------------------------------ through a container

using game_test::through_container;

struct SizeCase {
    int width, height;
};

class SmcStream : public testing::TestWithParam<SizeCase> {};

TEST_P(SmcStream, EveryOpcodeDecodesToTheDrawnPictures) {
    const SizeCase c = GetParam();
    Session session(c.width, c.height);
    ASSERT_EQ(session.result, 0);
    EXPECT_EQ(session.s->pixel_layout, PixelLayout::Palette8);
    std::mt19937 rng(unsigned(c.width * 31 + c.height));
    Model m(c.width, c.height);
    for (int n = 0; n < 8; n++) {
        const Bytes packet = write_picture(m, rng, n == 0);
        int got = 0;
        const Picture p = session.decode(packet, &got);
        ASSERT_GT(got, 0);
        ASSERT_EQ(session.result, int(packet.size()));
        ASSERT_EQ(visible(p, c.width, c.height), visible(m, c.width, c.height)) << "picture " << n;
        EXPECT_EQ(p.palette_has_changed, n == 0 ? 1 : 0);
        EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[1], 254u * 0x010101u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmcStream,
                         testing::Values(SizeCase{64, 48}, SizeCase{30, 18}, SizeCase{1, 1}, SizeCase{4, 4},
                                         SizeCase{13, 250}, SizeCase{1030, 6}));

TEST(Smc, OpcodesOfTheFormat) {
    Session session(8, 8);
    ASSERT_EQ(session.result, 0);
    int got = 0;
    // Blocks 0 and 1 filled with 5 and 6; 0x22 at the first block of the
    // second row copies the last block of the first, three times (the third
    // lands past the picture and is refused).
    Picture p = session.decode({0, 0, 0, 9, 0x60, 5, 0x60, 6, 0x22}, &got);
    ASSERT_GT(got, 0);
    EXPECT_EQ(p.planes[0][0], 5);
    EXPECT_EQ(p.planes[0][4], 6);
    EXPECT_EQ(p.planes[0][4 * p.line_sizes[0]], 6);
    EXPECT_EQ(p.planes[0][7 * p.line_sizes[0] + 7], 6);
    // 0x80 stores the pair (1, 2) at entry 0, then a packet's 0x90 with entry
    // 0 uses it; repeats before any block draw nothing.
    p = session.decode({0, 0, 0, 8, 0x80, 1, 2, 0xAA, 0xAA}, &got);
    EXPECT_EQ(p.planes[0][0], 2);
    EXPECT_EQ(p.planes[0][1], 1);
    p = session.decode({0, 0, 0, 11, 0x20, 0x40, 0x90, 0, 0x00, 0xFF, 0xF3}, &got);
    EXPECT_EQ(p.planes[0][0], 1);
    EXPECT_EQ(p.planes[0][3 * p.line_sizes[0]], 2);
    // The eight-colour words of bytes 01 23 45 67 89 AB: A = 0x012456 and
    // B = 0x89A37B, 3 bits a pixel from the top.
    p = session.decode({0, 0, 0, 18, 0xC0, 10, 11, 12, 13, 14, 15, 16, 17, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB},
                       &got);
    const uint32_t a = 0x012456, b = 0x89A37B;
    const uint8_t set[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    for (int k = 0; k < 16; k++) {
        const uint32_t w = k < 8 ? a : b;
        EXPECT_EQ(p.planes[0][(k >> 2) * p.line_sizes[0] + (k & 3)], set[w >> (21 - 3 * (k & 7)) & 7]) << k;
    }
}

TEST(Smc, StreamsCutShortKeepTheRestAndReadNothingPastTheirEnd) {
    const int width = 16, height = 8;
    for (unsigned seed = 0; seed < 40; seed++) {
        std::mt19937 rng(seed);
        Model before(width, height);
        Session session(width, height);
        int got = 0;
        session.decode(write_picture(before, rng, true), &got);
        Model after = before;
        const Bytes whole = write_picture(after, rng, false);
        for (size_t cut = 4; cut < whole.size(); cut++) {
            Session again(width, height);
            Model first(width, height);
            std::mt19937 same(seed);
            again.decode(write_picture(first, same, true), &got);
            const Picture p = again.decode(Bytes(whole.begin(), whole.begin() + long(cut)), &got);
            ASSERT_GT(got, 0);
            ASSERT_EQ(again.result, int(cut));
            // Every pixel is either the first picture's or the finished one's,
            // and the whole packet gives the finished one.
            const std::vector<uint8_t> got_pixels = visible(p, width, height);
            const std::vector<uint8_t> a = visible(before, width, height), b = visible(after, width, height);
            for (size_t i = 0; i < got_pixels.size(); i++)
                ASSERT_TRUE(got_pixels[i] == a[i] || got_pixels[i] == b[i]) << "seed " << seed << " cut " << cut;
        }
    }
}

TEST(Smc, NoPaletteFromTheContainerIsNoFault) {
    Session session(4, 4, false);
    ASSERT_EQ(session.result, 0);
    int got = 0;
    const Picture p = session.decode({0, 0, 0, 6, 0x60, 9}, &got);
    ASSERT_GT(got, 0);
    EXPECT_EQ(p.planes[0][0], 9);
    EXPECT_EQ(p.palette_has_changed, 0);
}

}  // namespace

namespace {

// Our MOV writer stores 24-bit sample descriptions, so the demuxer hands no
// palette over: the pictures are still drawn, with the decoder's grey ramp.
TEST(Smc, DecodesThroughMov) {
    const int w = 30, h = 18;
    std::mt19937 rng(14);
    Model m(w, h);
    std::vector<Bytes> packets;
    std::vector<std::vector<uint8_t>> want;
    for (int n = 0; n < 6; n++) {
        packets.push_back(write_picture(m, rng, n == 0));
        want.push_back(visible(m, w, h));
    }
    through_container("smc.mov", CodecIdentifier::QuickTimeSmc, w, h, 8, {}, packets,
                      [&](const CodecSession *, const Picture &p, size_t i) {
                          EXPECT_EQ(visible(p, w, h), want[i]) << "picture " << i;
                          EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[5], 0x050505u);
                      });
}

}  // namespace

namespace {

// The same file as our writer makes it, its sample description turned into
// an 8-bit one that asks for QuickTime's default palette: the pictures take
// the palette the demuxer hands over.
TEST(Smc, DecodesThroughMovWithTheContainersPalette) {
    const int w = 30, h = 18;
    std::mt19937 rng(16);
    Model m(w, h);
    std::vector<Bytes> packets;
    std::vector<std::vector<uint8_t>> want;
    for (int n = 0; n < 4; n++) {
        packets.push_back(write_picture(m, rng, n == 0));
        want.push_back(visible(m, w, h));
    }
    auto eight_bits = [](Bytes &file) {
        const uint8_t tag[4] = {'s', 'm', 'c', ' '};
        for (size_t i = 4; i + 86 <= file.size(); i++)
            if (std::memcmp(&file[i], tag, 4) == 0 && file[i - 4] == 0) {
                const size_t entry = i - 4;
                file[entry + 82] = 0;
                file[entry + 83] = 8;  // depth
                file[entry + 84] = 0;
                file[entry + 85] = 8;  // default colour table
                return;
            }
        ADD_FAILURE() << "no smc sample description";
    };
    through_container("smc8.mov", CodecIdentifier::QuickTimeSmc, w, h, 8, {}, packets,
                      [&](const CodecSession *s, const Picture &p, size_t i) {
                          EXPECT_EQ(visible(p, w, h), want[i]) << "picture " << i;
                          ASSERT_NE(s->palette_control, nullptr);
                          EXPECT_EQ(std::memcmp(p.planes[1], s->palette_control->palette, 1024), 0);
                          EXPECT_EQ(p.palette_has_changed, i == 0 ? 1 : 0);
                      },
                      eight_bits);
}

}  // namespace
