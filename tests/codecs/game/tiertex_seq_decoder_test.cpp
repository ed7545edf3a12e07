// Tiertex SEQ files written here, read through the SEQ demuxer: each
// picture's block data is gathered in a frame buffer over as many frames as
// it needs, and the writer draws every block into its own picture.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "codecs/game/game_seed_helpers.h"
#include "formats/game_formats.h"

namespace {

constexpr int W = 256, H = 128;
// A frame holds a 16-byte header, sound from 16, a palette from 1780 and block data from 2548. The
// palette's place is kept even when there is none, so one frame carries at most 6144 - 2548 = 3596
// bytes of block data.
constexpr int FRAME = 6144, SOUND = 1764, PALETTE_AT = 16 + SOUND, PIECE_AT = PALETTE_AT + 768;

struct Picture {
    Bytes palette;  // 768 six-bit components, or empty
    Bytes blocks;   // codes and operands, or empty
};

Bytes seq_file(const std::vector<Picture> &pictures) {
    Bytes file(FRAME, 0);
    // 60000 is 0xEA60, stored low byte first as 0x60, 0xEA. All the pieces of one picture gather
    // in this buffer, so its block data must not exceed that size.
    file[256] = uint8_t(60000 & 255), file[257] = uint8_t(60000 >> 8);  // one frame buffer
    auto frame = [&](const Bytes *palette, const uint8_t *piece, int size, bool show) {
        Bytes f(FRAME, 0);
        f[0] = 16;  // sound
        if (palette) {
            f[2] = uint8_t(PALETTE_AT), f[3] = uint8_t(PALETTE_AT >> 8);
            std::copy(palette->begin(), palette->end(), f.begin() + PALETTE_AT);
        }
        // Byte 4 names the buffer to show and byte 5 the one the piece goes into, with 255 for
        // none. Every piece goes to buffer 0, which is shown only once the picture is complete.
        f[4] = show ? 0 : 255, f[5] = 0, f[6] = f[7] = 255;
        if (size) {
            f[8] = uint8_t(PIECE_AT), f[9] = uint8_t(PIECE_AT >> 8);
            // The second offset is where the piece ends, which is what gives its length: a full
            // piece runs from 2548 to 6144.
            f[10] = uint8_t((PIECE_AT + size) & 255), f[11] = uint8_t((PIECE_AT + size) >> 8);
            std::copy(piece, piece + size, f.begin() + PIECE_AT);
        }
        append(file, f);
    };
    for (const Picture &p : pictures) {
        const int most = FRAME - PIECE_AT;
        size_t at = 0;
        // A strict comparison leaves the last piece for the showing frame, so 3596 bytes take one
        // frame and 3597 take two, the second with a single byte.
        while (p.blocks.size() - at > size_t(most)) {
            frame(nullptr, p.blocks.data() + at, most, false);
            at += size_t(most);
        }
        frame(p.palette.empty() ? nullptr : &p.palette, p.blocks.data() + at, int(p.blocks.size() - at), !p.blocks.empty());
    }
    return file;
}

// The pixels and palette carry over from picture to picture, as a decoder's must: a kept block or
// a picture without a palette expects what the earlier ones left. The fixed seed makes every run
// write the same bytes.
struct Model {
    Bytes px = Bytes(W * H, 0);
    std::vector<uint32_t> palette = std::vector<uint32_t>(256, 0);
    uint32_t seed = 9;
    uint8_t next() { return uint8_t((seed = seed * 1103515245 + 12345) >> 16); }

    Bytes new_palette() {
        Bytes p;
        for (int i = 0; i < 256; i++) {
            uint32_t v = 0;
            for (int c = 0; c < 3; c++) {
                // Entry 0 is fixed at 63, 32, 0 so that the test can check its widened value
                // against a literal.
                p.push_back(i == 0 ? (c == 0 ? 63 : c == 1 ? 32 : 0) : next() & 63);
                v = v << 8 | uint32_t(p.back() << 2 | p.back() >> 4);  // the top bits repeat below
            }
            palette[i] = v;
        }
        return p;
    }

    // Blocks written in raster order with their two-bit codes.
    struct Blocks {
        Model &m;
        std::vector<int> codes;
        Bytes operands;
        explicit Blocks(Model &model) : m(model) {}
        // The block being drawn is the one whose code comes next, so pixels must be set before the
        // code is pushed. With 33 codes pushed, i = 10 lands in row 8 + 1 = 9 and column 8 + 2 =
        // 10.
        uint8_t &at(int i) {
            const int b = int(codes.size());
            return m.px[(b / 32 * 8 + i / 8) * W + b % 32 * 8 + i % 8];
        }
        void draw(const Bytes &pixels, int code) {
            for (int i = 0; i < 64; i++) at(i) = pixels[size_t(i)];
            codes.push_back(code);
        }
        void keep() { codes.push_back(0); }
        void raw() {
            Bytes p;
            for (int i = 0; i < 64; i++) p.push_back(m.next());
            append(operands, p);
            draw(p, 2);
        }
        // Each change is a position and a value, and bit 7 of the position byte marks the last, so
        // count must be at least 1. Bit 6 is random because it must not matter. A position drawn
        // twice keeps the later value.
        void changes(int count) {
            for (int k = 0; k < count; k++) {
                const int p = m.next() & 63;
                const uint8_t v = m.next();
                operands.push_back(uint8_t(p | (k == count - 1 ? 0x80 : 0) | (m.next() & 0x40)));
                operands.push_back(v);
                at((p >> 3) * 8 + (p & 7)) = v;
            }
            codes.push_back(3);
        }
        // n must stay within 1 to 127, since bit 7 of this first byte marks a run-length block.
        // Indexes take the fewest bits that hold n values, but at least one: 1 or 2 colours take 1
        // bit, 5 take 3 and 127 take 7.
        void table(int n) {
            int bits = 1;
            while ((1 << bits) < n) bits++;
            Bytes colours, packed(8 * size_t(bits), 0), p;
            for (int i = 0; i < n; i++) colours.push_back(m.next());
            for (int i = 0; i < 64; i++) {
                const int index = m.next() % n;
                for (int b = 0; b < bits; b++)
                    if (index >> b & 1) packed[size_t(i * bits + b) / 8] |= uint8_t(1 << ((i * bits + b) % 8));
                p.push_back(colours[size_t(index)]);
            }
            operands.push_back(uint8_t(n));
            append(operands, colours);
            append(operands, packed);
            draw(p, 1);
        }
        // Run-length block of the given lengths; mode 1 rows, 2 columns, else not drawn.
        void runs(const std::vector<int> &lengths, int mode) {
            operands.push_back(uint8_t(0x80 | mode | (m.next() & 0x7C)));
            // Lengths are signed nibbles, low one first: 7 and -3 make 0xD7. A positive length
            // copies that many bytes, a negative one repeats a single byte. An odd list is padded
            // with a 5, which must go unread, so the sum has to reach 64 in the last byte.
            for (size_t i = 0; i < lengths.size(); i += 2)
                operands.push_back(uint8_t((lengths[i] & 15) | (i + 1 < lengths.size() ? (lengths[i + 1] & 15) << 4 : 0x50)));
            // Lengths after the one that brings the sum to 64 are not read,
            // nor are their data once the block is full.
            Bytes out;
            int sum = 0;
            for (int l : lengths) {
                if (sum >= 64 || out.size() >= 64) break;
                sum += l < 0 ? -l : l;
                if (l < 0) {
                    operands.push_back(m.next());
                    out.insert(out.end(), size_t(-l), operands.back());
                } else {
                    for (int i = 0; i < l; i++) {
                        operands.push_back(m.next());
                        out.push_back(operands.back());
                    }
                }
            }
            // A last copy may overrun: nine 7s and a 5 give 68 bytes, all of them written as
            // operands, of which the block takes 64.
            out.resize(64);
            if (mode == 1) {
                draw(out, 1);
            } else if (mode == 2) {
                Bytes t(64);
                // The runs go down the columns, so byte 10 belongs to row 2, column 1.
                for (int i = 0; i < 64; i++) t[size_t((i % 8) * 8 + i / 8)] = out[size_t(i)];
                draw(t, 1);
            } else {
                // The operands are still in the stream and must be stepped over, while the block
                // keeps its pixels.
                codes.push_back(1);
            }
        }
        Bytes data() const {
            Bytes b(128, 0);
            // Four codes share a byte, the first in the lowest bits, so 512 blocks fill the 128
            // bytes exactly. Codes 1, 3, 1, 2 give 0x9D.
            for (size_t i = 0; i < codes.size(); i++) b[i / 4] |= uint8_t(codes[i] << (2 * (i % 4)));
            append(b, operands);
            return b;
        }
    };
};

TEST(TiertexSeqDecoderTest, EveryBlockOperationAndPaletteGivesTheWrittenPictures) {
    Model m;
    std::vector<Picture> pictures;
    std::vector<Bytes> expected;
    std::vector<std::vector<uint32_t>> palettes;
    // The block lengths: eight fills of 8; mixed copies and fills; a copy
    // whose last length passes the block's end; lengths cut by the sum at a
    // low nibble; zero lengths.
    const std::vector<std::vector<int>> lengths = {
        {-8, -8, -8, -8, -8, -8, -8, -8}, {7, -3, 5, -8, 7, 7, -2, 7, 7, 7, -4, 3},
        {7, 7, 7, 7, 7, 7, 7, 7, 7, 5}, {-8, -8, -8, -8, -8, -8, -8, -7, 1}, {0, 0, 7, -8, -8, -8, -8, -8, -8, -8, -1},
    };
    for (int f = 0; f < 3; f++) {
        Model::Blocks b(m);
        for (int i = 0; i < 512; i++) {
            // Adding f shifts the operations by one block in each picture, so a block meets a
            // different one each time.
            switch ((i + f) % 7) {
            case 0: f ? b.keep() : b.raw(); break;
            case 1: b.raw(); break;
            case 2: b.changes(1 + i % 9); break;
            case 3: b.table(1 + (i * 7) % 127); break;
            case 4: b.table(i % 2 ? 2 : 5); break;
            default: b.runs(lengths[size_t(i % 5)], i % 3); break;
            }
        }
        Picture p;
        // Picture 1 brings no palette, so it must show picture 0's and report no change.
        if (f != 1) p.palette = m.new_palette();
        p.blocks = b.data();
        pictures.push_back(p);
        expected.push_back(m.px);
        palettes.push_back(m.palette);
    }
    const Bytes file = seq_file(pictures);
    write_game_fuzz_seed(file, &tiertex_seq_demuxer, MediaType::Video, "decode_tiertexseqvideo", "every-operation");
    const DecodeRun run = decode_file(file, &tiertex_seq_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, expected[i]) << "picture " << i;
        EXPECT_EQ(run.pictures[i].palette, palettes[i]) << "picture " << i;
        EXPECT_EQ(run.pictures[i].palette_has_changed, i != 1) << i;
    }
    EXPECT_EQ(palettes[0][0], 0xFF8200u);  // components 63 and 32 become 255 and 130
}

TEST(TiertexSeqDecoderTest, DamagedOperandsFailWithoutReadingPastThePacket) {
    Model m;
    Model::Blocks b(m);
    for (int i = 0; i < 512; i++) {
        if (i % 4 == 0) b.table(3);
        else if (i % 4 == 1) b.changes(3);
        else if (i % 4 == 2) b.runs({-8, 7, 7, 7, 7, 7, 7, 7, 7, 1}, 1);
        else b.raw();
    }
    // Bit 0 of the first byte announces a palette and bit 1 block data, in that order; the packets
    // starting with 2 below carry blocks alone.
    Bytes packet = {3};
    append(packet, m.new_palette());
    append(packet, b.data());
    game_test::VideoDecoder d(CodecIdentifier::TiertexVideo, W, H);
    ASSERT_TRUE(d.opened());
    game_test::DecodedPicture picture;
    int got = 0;
    EXPECT_EQ(d.decode(packet, &picture, &got), int(packet.size()));
    // The cuts fall within the palette, the codes and the operands in turn, and each must fail on
    // the decoder that has just taken the whole packet.
    for (size_t cut = 1; cut < packet.size(); cut += 41)
        EXPECT_EQ(d.decode(Bytes(packet.begin(), packet.begin() + long(cut)), &picture, &got), -1) << cut;
    Bytes empty_table = {2};
    append(empty_table, Bytes(128, 0x01));  // every block a colour table...
    empty_table.push_back(0);               // ...the first of none
    EXPECT_EQ(d.decode(empty_table, &picture, &got), -1);
    Bytes far_index = {2};
    // 0x01 gives code 1 to the first block of each four and code 0 to the other three.
    append(far_index, Bytes(128, 0x01));
    append(far_index, {3, 1, 2, 3});  // three colours, 2-bit indexes: index 3 names none
    append(far_index, Bytes(16, 0xFF));
    EXPECT_EQ(d.decode(far_index, &picture, &got), -1);
}

// The blocks cover 256x128: sessions of other sizes do not open.
TEST(TiertexSeqDecoderTest, SessionsOfOtherSizesDoNotOpen) {
    EXPECT_TRUE(game_test::VideoDecoder(CodecIdentifier::TiertexVideo, W, H).opened());
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::TiertexVideo, 128, 64).opened());
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::TiertexVideo, 320, 200).opened());
}

}  // namespace
