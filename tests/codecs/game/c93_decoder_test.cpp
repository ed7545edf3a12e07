// C93 files written here block by block, read through the C93 demuxer; the
// writer draws each block into its own pair of pictures.
#include <gtest/gtest.h>

#include <memory>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/game/game_decode_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"
#include "formats/game_formats.h"

namespace {

// Draws C93 pictures with a small encoder, wraps them in a file and checks that demuxer and
// decoder give back the same pixels, key flags and palettes. Writer stores the bytes of a block
// and paints the same block into a Pic, so the Pic is the expected picture once 960 blocks (40
// across, 24 down) are added; stream() then packs types and data, and c93_file adds lengths and
// sector layout. Two Pics take turns as target and copy source, so frames must be written in file
// order. The other tests feed damaged block data and refused picture sizes.
constexpr int W = 320, H = 192;

struct Pic {
    Bytes px = Bytes(W * H, 0);
};

struct Frame {
    int flags = 0;
    // An empty palette is written as a length of 0, and the picture is then expected to keep the
    // palette of the frame before.
    Bytes blocks, palette;
};

// The table at the front holds 32 little-endian offsets of 4 bytes, so at most 32 frames fit; each
// length is 16 bits, so a frame's blocks must stay below 65536 bytes.
Bytes c93_file(const std::vector<Frame> &frames) {
    Bytes block(4 * 32, 0);
    for (size_t i = 0; i < frames.size(); i++) {
        const uint32_t at = uint32_t(block.size());
        for (int k = 0; k < 4; k++) block[4 * i + k] = uint8_t(at >> (8 * k));
        put_le(block, frames[i].blocks.size(), 2);
        append(block, frames[i].blocks);
        put_le(block, frames[i].palette.size(), 2);
        append(block, frames[i].palette);
        put_le(block, 0, 2);  // no sound
    }
    // Rounded up to whole 2048-byte sectors: 2049 bytes take 2. The count goes into one byte of
    // the header, which bounds the file a test can build.
    const int sectors = int((block.size() + 2047) / 2048);
    Bytes file(2048, 0);
    file[0] = 1, file[2] = uint8_t(sectors), file[3] = uint8_t(frames.size());
    file[4] = file[8] = file[12] = uint8_t(1 + sectors);
    append(file, block);
    file.resize(2048 * (1 + sectors), 0);
    return file;
}

// Blocks in raster order; each kind's data and drawing.
struct Writer {
    Pic &now;
    const Pic *old;  // null before the first picture
    struct Block {
        int type;
        Bytes data;
        bool alone;
    };
    std::vector<Block> list;
    int index = 0;
    Writer(Pic &n, const Pic *o) : now(n), old(o) {}
    int x() const { return index % 40 * 8; }
    int y() const { return index / 40 * 8; }
    // A copy that runs past the right edge goes on at column 0 of the same row, not the next one:
    // offset 319 reads column 319, then 0 to 6 of row 0. Without a source nothing is painted,
    // though the block is still written to the stream.
    void copy(const Pic *from, int bx, int by, int size, uint32_t offset) {
        if (!from) return;
        const int fy = int(offset / W), fx = int(offset % W);
        for (int j = 0; j < size; j++)
            for (int i = 0; i < size; i++) now.px[(by + j) * W + bx + i] = from->px[(fy + j) * W + (fx + i) % W];
    }
    // Moves on to the next block, so painting with x() and y() has to come before this call.
    void add(int type, const Bytes &data, bool alone = false) {
        list.push_back({type, data, alone});
        index++;
    }
    void copy8(uint32_t offset, bool alone = false) {
        Bytes d;
        put_le(d, offset, 2);
        copy(old, x(), y(), 8, offset);
        add(2, d, alone);
    }
    // Four 4x4 copies in the order top left, top right, bottom left, bottom right. With current
    // set they read the picture being drawn, so the offsets must point at blocks painted earlier.
    void copy4(bool current, const uint32_t offsets[4]) {
        Bytes d;
        for (int k = 0; k < 4; k++) {
            put_le(d, offsets[k], 2);
            copy(current ? &now : old, x() + 4 * (k & 1), y() + 4 * (k >> 1), 4, offsets[k]);
        }
        add(current ? 7 : 6, d);
    }
    void two8(uint8_t c0, uint8_t c1, uint32_t seed) {
        Bytes d{c0, c1};
        for (int j = 0; j < 8; j++) {
            const uint8_t m = uint8_t((seed = seed * 69069 + 7) >> 24);
            d.push_back(m);
            // The lowest bit is the leftmost pixel: a mask of 0x01 gives c1 at the left and c0 in
            // the other seven.
            for (int i = 0; i < 8; i++) now.px[(y() + j) * W + x() + i] = (m >> i) & 1 ? c1 : c0;
        }
        add(8, d);
    }
    // Each 4x4 quarter has its own colours and then its mask, lowest bits first. Two colours need
    // 1 bit a pixel, so 16 bits; four need 2 bits, so 32. The block takes 16 or 32 bytes.
    void colours4(bool four, uint32_t seed) {
        Bytes d;
        for (int k = 0; k < 4; k++) {
            uint8_t c[4];
            for (int i = 0; i < (four ? 4 : 2); i++) d.push_back(c[i] = uint8_t((seed = seed * 69069 + 3) >> 24));
            const uint32_t mask = (seed = seed * 69069 + 5);
            put_le(d, four ? mask : mask & 0xFFFF, four ? 4 : 2);
            for (int i = 0; i < 16; i++)
                now.px[(y() + 4 * (k >> 1) + i / 4) * W + x() + 4 * (k & 1) + i % 4] =
                    four ? c[(mask >> (2 * i)) & 3] : c[(mask >> i) & 1];
        }
        add(four ? 0xD : 0xA, d);
    }
    // Two types a byte, low nibble first; a block marked alone has a byte of
    // its own (high nibble 0).
    Bytes stream() const {
        Bytes out;
        for (size_t i = 0; i < list.size(); i++) {
            // Only the first block of a byte is asked whether it stands alone. The last block of
            // an odd run has no partner and also gets a high nibble of 0.
            const bool pair = !list[i].alone && i + 1 < list.size();
            out.push_back(uint8_t(list[i].type | (pair ? list[i + 1].type << 4 : 0)));
            append(out, list[i].data);
            if (pair) append(out, list[++i].data);
        }
        return out;
    }
};

// Values wrap at 256, so byte 100 with seed 3 is 300 - 256 = 44.
Bytes palette_of(int seed) {
    Bytes p;
    for (int i = 0; i < 768; i++) p.push_back(uint8_t(i * seed));
    return p;
}

std::vector<uint32_t> words(const Bytes &p) {
    std::vector<uint32_t> out;
    for (int i = 0; i < 256; i++) out.push_back(uint32_t(p[3 * i]) << 16 | p[3 * i + 1] << 8 | p[3 * i + 2]);
    return out;
}

TEST(C93DecoderTest, EveryNumberedBlockKindGivesTheWrittenPictures) {
    Pic pics[2];
    std::vector<Frame> frames;
    std::vector<Bytes> expected;
    const Bytes pal0 = palette_of(3), pal2 = palette_of(7);

    Writer a(pics[0], nullptr);
    for (int b = 0; b < 960; b++) {
        const int x = b % 40 * 8, y = b / 40 * 8;
        switch (b % 5) {
        case 0: a.two8(uint8_t(b), uint8_t(b * 3), uint32_t(b)); break;
        case 1: a.colours4(false, uint32_t(b)); break;
        case 2: a.colours4(true, uint32_t(b)); break;
        case 3: {
            // From what is drawn already: the block to the left, and for
            // rows below the first, across the row end above.
            const uint32_t left = uint32_t(y * W + x - 8);
            const uint32_t offsets[4] = {left, left + 4, y ? uint32_t((y - 8) * W + 318) : left + 4 * W,
                                         left + 4 * W + 2};
            a.copy4(true, offsets);
            break;
        }
        default: a.copy8(uint32_t(b * 11));  // no previous picture: skipped
        }
    }
    frames.push_back({3, a.stream(), pal0});
    // Pushed as a copy, because the third frame paints over pics[0].
    expected.push_back(pics[0].px);

    Writer b1(pics[1], &pics[0]);
    // Offset 319 wraps after a single column. Standing alone, this block also shifts the pairing:
    // 959 blocks follow, so the last one has no partner either.
    b1.copy8(319, true);
    for (int b = 1; b < 960; b++) {
        if (b % 3 == 0) {
            // The modulo keeps the first row at 184 or less, so the eighth is at most 191, the
            // last of the picture. The 4x4 copies below stop at row 188 for the same reason.
            b1.copy8(uint32_t(b * 97) % (185 * W));
        } else if (b % 3 == 1) {
            const uint32_t o[4] = {uint32_t(b) * 13 % (189 * W), 316, uint32_t(188 * W + 319), uint32_t(b)};
            b1.copy4(false, o);
        } else {
            b1.colours4(true, uint32_t(b + 1000));
        }
    }
    frames.push_back({0, b1.stream(), {}});
    expected.push_back(pics[1].px);

    // The first picture comes back with its own content; copies from the previous read the second.
    Writer c(pics[0], &pics[1]);
    for (int b = 0; b < 960; b++) {
        if (b % 4 == 0) {
            c.two8(1, 2, uint32_t(b));
        } else if (b % 4 == 1) {
            const uint32_t o[4] = {uint32_t(b * 7), uint32_t(b * 9), uint32_t(b * 11), uint32_t(b * 13)};
            c.copy4(false, o);
        } else if (b % 4 == 2) {
            // These read columns 0 to 6 of the top rows, inside block 0, which this frame has
            // already painted with two8.
            const uint32_t o[4] = {0, 1, 2, 3};
            c.copy4(true, o);
        } else {
            c.colours4(false, uint32_t(b));
        }
    }
    frames.push_back({1, c.stream(), pal2});
    expected.push_back(pics[0].px);

    const DecodeRun run = decode_file(c93_file(frames), &sector_video_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), expected.size());
    // The third frame brings a palette but is no key frame, so the two flags are checked apart.
    const std::vector<int> keys{1, 0, 0}, changes{1, 0, 1};
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, expected[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].is_key, keys[i]) << i;
        EXPECT_EQ(run.pictures[i].palette_has_changed, changes[i]) << i;
        EXPECT_EQ(run.pictures[i].palette, words(i < 2 ? pal0 : pal2)) << i;
    }
}

TEST(C93DecoderTest, UnknownKindsFarOffsetsAndCutPacketsFail) {
    Pic p;
    Writer ok(p, nullptr);
    for (int b = 0; b < 960; b++) ok.two8(1, 2, 3);
    const Bytes good = ok.stream();
    Bytes far = good;
    // The low nibble turns the first block into an 8x8 copy. 190 * 320 is 60800, stored as 0x80
    // 0xED; rows 190 to 197 would pass row 191.
    far[0] = 0x82, far[1] = uint8_t(190 * W), far[2] = uint8_t((190 * W) >> 8);  // a copy from row 190
    Bytes unknown = good;
    unknown[0] = 0x81;  // a kind whose number is not known
    // A pair takes 1 + 2 * 10 = 21 bytes, so 500 bytes hold 23 pairs and end inside the next. The
    // length in the file is 500 too, so the container itself is consistent and only the block data
    // run out.
    Bytes cut(good.begin(), good.begin() + 500);
    for (const Bytes &blocks : {far, unknown, cut}) {
        const DecodeRun run = decode_file(c93_file({Frame{2, good, {}}, Frame{0, blocks, {}}}), &sector_video_demuxer);
        ASSERT_EQ(run.results.size(), 2u);
        EXPECT_GT(run.results[0], 0);
        EXPECT_EQ(run.results[1], -1);
    }
}

// The decoder draws 320x192 whatever the session says: other sizes are refused.
TEST(C93DecoderTest, SessionsOfOtherSizesDoNotOpen) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_decoder(CodecIdentifier::C93Video);
    ASSERT_NE(codec, nullptr);
    for (const auto &[w, h, result] : {std::tuple{320, 192, 0}, std::tuple{64, 48, -1}, std::tuple{640, 480, -1}}) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
        ASSERT_NE(s, nullptr);
        s->media_type = MediaType::Video;
        s->codec_id = CodecIdentifier::C93Video;
        s->width = w, s->height = h;
        // Any negative code counts as -1, so the test does not depend on which error is returned.
        EXPECT_EQ(codec_session_open(s, codec) < 0 ? -1 : 0, result) << w;
        (void)codec_session_close(s);
        memory_free(s);
    }
}

}  // namespace
