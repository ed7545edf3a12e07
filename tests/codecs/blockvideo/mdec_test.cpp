// The PlayStation MDEC decoder against frames written by the test-side
// writer: flat tiles (exact), textured pictures in both header versions with
// and without escapes (within the transform's rounding of the picture the
// coded levels stand for), the column order of the macroblocks, the luma-only
// flag, and short, cut and damaged packets, which give an error and never
// read outside the packet (each packet is decoded from a buffer of exactly
// its size, so the sanitizer build sees any overread).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mdec_stream_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using namespace mdectest;

struct Decoder {
    CodecSession *s = nullptr;
    explicit Decoder(int width, int height, uint32_t flags = 0) {
        s = codec_session_alloc_for_type(MediaType::Video);
        s->codec_id = CodecIdentifier::PlayStationMdec;
        s->width = width;
        s->height = height;
        s->flags = flags;
        EXPECT_EQ(codec_session_open(s, &mdec_decoder), 0);
    }
    ~Decoder() {
        codec_session_close(s);
        memory_free(s);
    }
    // The decoder's result; *out the picture when one came. The packet is
    // copied into a heap block of exactly its size.
    int decode(const uint8_t *data, size_t size, Image *out, int *got_out = nullptr) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
        if (size) std::memcpy(exact.get(), data, size);
        Picture picture{};
        int got = 0;
        const int r = codec_session_decode_video(s, &picture, &got, exact.get(), (int)size);
        if (got_out) *got_out = got;
        if (r >= 0 && got && out) {
            *out = blank_image(s->width, s->height);
            for (int c = 0; c < 3; c++)
                for (int y = 0; y < out->plane_height(c); y++)
                    std::memcpy(&out->planes[c][(size_t)y * out->plane_width(c)],
                                picture.planes[c] + (ptrdiff_t)y * picture.line_sizes[c], out->plane_width(c));
        }
        return r;
    }
    int decode(const std::vector<uint8_t> &packet, Image *out, int *got = nullptr) {
        return decode(packet.data(), packet.size(), out, got);
    }
};

// Every block of every macroblock flat, each with its own value.
Image tiles(int width, int height) {
    Image im = blank_image(width, height);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < im.plane_height(c); y++)
            for (int x = 0; x < im.plane_width(c); x++)
                im.at(c, x, y) = (uint8_t)(20 + (x / 8) * 37 + (y / 8) * 23 + c * 51) % 240 + 8;
    return im;
}

// Gradients, a ring and noise: every coefficient position gets levels.
Image texture(int width, int height, uint32_t seed, int noise) {
    Image im = blank_image(width, height);
    std::mt19937 rng(seed);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < im.plane_height(c); y++)
            for (int x = 0; x < im.plane_width(c); x++) {
                const int ring = ((x - 20) * (x - 20) + (y - 12) * (y - 12)) / 40 % 2 ? 60 : 0;
                const int v = (c ? 90 : 40) + x * 3 + y * 2 + ring + (int)(rng() % (2 * noise + 1)) - noise;
                im.at(c, x, y) = (uint8_t)std::clamp(v, 0, 255);
            }
    return im;
}

// Fine checks: a checkerboard's top coefficients need levels beyond the table.
Image checkers(int width, int height) {
    Image im = blank_image(width, height);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < im.plane_height(c); y++)
            for (int x = 0; x < im.plane_width(c); x++) im.at(c, x, y) = ((x ^ y) & 1) ? 240 : 16;
    return im;
}

TEST(MdecDecoderTest, IsRegisteredForTheCodecIdentifier) {
    codec_layer_register_all();
    EXPECT_EQ(codec_registry_find_decoder(CodecIdentifier::PlayStationMdec), &mdec_decoder);
}

// Flat tiles decode exactly in both versions (every version but 2 codes DC
// sizes); the tiles differ from block to block, so a swapped slot or a
// row-order walk shows.
TEST(MdecDecoderTest, FlatTilesDecodeExactlyInColumnOrder) {
    for (int version : {2, 3, 1, 0x8000}) {
        for (auto [w, h] : {std::pair{32, 32}, std::pair{48, 32}, std::pair{16, 64}}) {
            const Image source = tiles(w, h);
            const Encoded e = encode_frame(source, {version, 3, false});
            ASSERT_EQ(max_difference(source, e.expected), 0);
            Decoder d(w, h);
            Image out;
            int got = 0;
            const int r = d.decode(e.packet, &out, &got);
            EXPECT_EQ(r, 4 * (int)((e.bits + 31) / 32)) << version << " " << w << "x" << h;
            EXPECT_EQ(got, 32);
            EXPECT_EQ(max_difference(out, source), 0) << "version " << version << " " << w << "x" << h;
            // A stray odd byte after the frame changes nothing.
            std::vector<uint8_t> odd = e.packet;
            odd.push_back(0xA5);
            Image odd_out;
            EXPECT_EQ(d.decode(odd, &odd_out), r);
            EXPECT_EQ(max_difference(odd_out, source), 0) << "odd length, version " << version;
        }
    }
}

// Textured pictures: the decoded samples are those the coded levels stand
// for, within one step of the transforms' rounding, for every quantiser
// shape, with table codes, forced escapes, and the levels past the table a
// checkerboard needs.
TEST(MdecDecoderTest, TexturedFramesDecodeToTheirCodedLevels) {
    struct Case {
        const char *name;
        Image image;
        EncodeOptions options;
        double min_psnr;  // against the source, as a plausibility floor
        bool expect_escapes;
    };
    const Case cases[] = {
        {"v2 q1", texture(48, 32, 1, 6), {2, 1, false}, 38, false},
        {"v3 q2", texture(48, 32, 2, 6), {3, 2, false}, 34, false},
        {"v3 q8", texture(32, 48, 3, 12), {3, 8, false}, 24, false},
        {"v2 escapes", texture(48, 32, 4, 6), {2, 2, true}, 34, true},
        {"v3 escapes", texture(32, 32, 5, 20), {3, 1, true}, 34, true},
        {"v2 checkers", checkers(32, 32), {2, 1, false}, 30, true},
        {"v3 checkers", checkers(32, 16), {3, 1, false}, 30, true},
    };
    for (const Case &c : cases) {
        const Encoded e = encode_frame(c.image, c.options);
        if (c.expect_escapes) {
            EXPECT_GT(e.escapes, 0) << c.name;
        }
        EXPECT_GE(psnr(c.image, e.expected), c.min_psnr) << c.name;
        Decoder d(c.image.width, c.image.height);
        Image out;
        int got = 0;
        EXPECT_EQ(d.decode(e.packet, &out, &got), 4 * (int)((e.bits + 31) / 32)) << c.name;
        ASSERT_EQ(got, 32) << c.name;
        EXPECT_LE(max_difference(out, e.expected), 1) << c.name;
        // The DC predictors start again in every frame: a second decode of
        // the same packet gives the same picture.
        Image again;
        ASSERT_GE(d.decode(e.packet, &again), 0) << c.name;
        EXPECT_EQ(max_difference(out, again), 0) << c.name;
    }
}

// Column order: in a 2x2-macroblock frame the second coded macroblock (here
// the only bright one) goes below the first, not beside it.
TEST(MdecDecoderTest, SecondMacroblockGoesBelowTheFirst) {
    Image marked = blank_image(32, 32);
    for (int c = 0; c < 3; c++) std::fill(marked.planes[c].begin(), marked.planes[c].end(), 128);
    for (int y = 16; y < 32; y++)
        for (int x = 0; x < 16; x++) marked.at(0, x, y) = 240;
    const Encoded e = encode_frame(marked, {2, 2, false});
    Decoder d(32, 32);
    Image out;
    ASSERT_GE(d.decode(e.packet, &out), 0);
    EXPECT_EQ(out.at(0, 4, 20), 240);
    EXPECT_EQ(out.at(0, 20, 4), 128);
    EXPECT_EQ(out.at(0, 20, 20), 128);
}

// Luma only: the luma planes of a colour and a luma-only decode agree and
// the luma-only decode writes no chroma.
TEST(MdecDecoderTest, GrayFlagLeavesChromaAlone) {
    const Image source = texture(32, 32, 9, 4);
    const Encoded e = encode_frame(source, {3, 2, false});
    Decoder colour(32, 32), gray(32, 32, CodecFlag::Gray);
    Image a, b;
    ASSERT_GE(colour.decode(e.packet, &a), 0);
    ASSERT_GE(gray.decode(e.packet, &b), 0);
    EXPECT_EQ(a.planes[0], b.planes[0]);
    EXPECT_NE(a.planes[1], b.planes[1]);
}

// A frame cut at any even length decodes only when every bit it needs is
// there (then to the whole frame's picture); at odd lengths and below the
// header it may fail but never reads outside the packet.
TEST(MdecDecoderTest, CutFramesFailWithoutReadingPastThePacket) {
    for (int version : {2, 3}) {
        const Image source = texture(32, 32, 11, 8);
        const Encoded e = encode_frame(source, {version, 2, false});
        Decoder d(32, 32);
        Image whole;
        ASSERT_GE(d.decode(e.packet, &whole), 0);
        for (size_t cut = 0; cut < e.packet.size(); cut++) {
            Image out;
            int got = 0;
            const int r = d.decode(e.packet.data(), cut, &out, &got);
            if (cut % 2) continue;
            if ((int64_t)cut * 8 >= e.bits) {
                ASSERT_GE(r, 0) << "version " << version << " cut " << cut;
                EXPECT_EQ(max_difference(out, whole), 0) << "cut " << cut;
            } else {
                // An empty packet does not reach the decoder.
                EXPECT_EQ(r, cut ? -1 : 0) << "version " << version << " cut " << cut;
                EXPECT_EQ(got, 0) << "cut " << cut;
            }
        }
    }
}

// A packet far too short for the macroblocks its size declares is refused
// before anything is decoded.
TEST(MdecDecoderTest, PacketShorterThanItsMacroblocksIsRefusedAtOnce) {
    Decoder d(4096, 4096);
    std::vector<uint8_t> packet(64, 0x55);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; i++) EXPECT_EQ(d.decode(packet, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Hand-made blocks: a run past coefficient 63 (escape with run 63 after the
// first coefficient), and the largest quantiser with the largest escape
// level, which must neither overflow nor fail.
TEST(MdecDecoderTest, RunPastTheBlockFailsAndHugeLevelsAreClamped) {
    auto frame = [](int quantiser, const std::vector<std::pair<int, uint32_t>> &fields) {
        std::vector<std::pair<int, uint32_t>> all = {{16, 0x0100}, {16, 0x0038}, {16, (uint32_t)quantiser}, {16, 2}};
        all.insert(all.end(), fields.begin(), fields.end());
        std::vector<uint8_t> bytes;
        uint64_t acc = 0;
        int n = 0;
        for (auto [bits, value] : all)
            for (int b = bits - 1; b >= 0; b--) {
                acc = acc << 1 | ((value >> b) & 1);
                if (++n == 8) {
                    bytes.push_back((uint8_t)acc);
                    acc = 0;
                    n = 0;
                }
            }
        while (n || bytes.size() % 4) {
            acc <<= 1;
            if (++n == 8) {
                bytes.push_back((uint8_t)acc);
                acc = 0;
                n = 0;
            }
        }
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
        return bytes;
    };
    // One 16x16 macroblock: six blocks of DC, an escape each, end of block.
    auto block = [](uint32_t run, uint32_t level) {
        return std::vector<std::pair<int, uint32_t>>{{10, 0}, {6, 1}, {6, run}, {10, level}, {2, 2}};
    };
    std::vector<std::pair<int, uint32_t>> huge, past;
    for (int b = 0; b < 6; b++) {
        auto h = block(0, 0x1FF);  // +511 at the first AC position
        huge.insert(huge.end(), h.begin(), h.end());
        auto p = block(63, 1);  // position 64
        past.insert(past.end(), p.begin(), p.end());
    }
    Decoder d(16, 16);
    Image out;
    EXPECT_GE(d.decode(frame(0xFFFF, huge), &out), 0);
    EXPECT_EQ(d.decode(frame(2, past), &out), -1);
}

// Flipped bits and bytes anywhere: an error or a picture, never a crash or
// an overread (under the sanitizer build).
TEST(MdecDecoderTest, DamagedFramesNeverReadOutside) {
    std::mt19937 rng(77);
    for (int version : {2, 3}) {
        const Encoded e = encode_frame(texture(48, 32, 13, 10), {version, 2, false});
        Decoder d(48, 32);
        for (int trial = 0; trial < 400; trial++) {
            std::vector<uint8_t> damaged = e.packet;
            const int flips = 1 + (int)(rng() % 6);
            for (int f = 0; f < flips; f++) damaged[rng() % damaged.size()] ^= (uint8_t)(1u << (rng() % 8));
            if (trial % 3 == 0) damaged.resize(8 + rng() % (damaged.size() - 8));
            Image out;
            d.decode(damaged, &out);
        }
    }
}

}  // namespace
