// DXA files written here from target pictures: bitmaps, XOR bitmaps and the
// 4x4 block operations, each block written to turn the previous picture into
// the target.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "codecs/game/game_decode_helpers.h"
#include "formats/game_formats.h"

namespace {

// The picture is 256 pixels, or sixteen 4x4 blocks, so a complete block frame needs exactly
// sixteen codes.
constexpr int W = 16, H = 16;

struct Pic {
    Bytes px = Bytes(W * H, 0);
    uint8_t &at(int x, int y) { return px[y * W + x]; }
    // Coordinates outside the picture are clamped, so a motion vector that points past an edge
    // reads the nearest edge pixel: get(-1, -3) gives pixel (0, 0).
    uint8_t get(int x, int y) const { return px[std::clamp(y, 0, H - 1) * W + std::clamp(x, 0, W - 1)]; }
};

// Keeps only the top byte of a linear congruential generator. A seed gives the same picture on
// each call, and neighbouring pixels mostly differ, so a block put in the wrong place shows.
Pic noise(uint32_t seed) {
    Pic p;
    for (uint8_t &v : p.px) v = uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
    return p;
}

Bytes deflate(const Bytes &in) {
    // `size` goes in as the capacity and comes back as the length written. Without the second
    // resize the unused tail would be counted in the frame's size field.
    uLongf size = compressBound(uLong(in.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), uLong(in.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// Tag, method byte and four-byte size take nine bytes, so without a palette the zlib data starts
// at byte 9. Method 4 carries no data and writes a size of 0.
Bytes frame(int method, const Bytes &decompressed, bool cmap = false, const Bytes &palette = {}) {
    Bytes b;
    if (cmap) {
        b.insert(b.end(), {'C', 'M', 'A', 'P'});
        append(b, palette);
    }
    const Bytes z = method == 4 ? Bytes{} : deflate(decompressed);
    b.insert(b.end(), {'F', 'R', 'A', 'M'});
    b.push_back(uint8_t(method));
    put_be(b, z.size(), 4);
    append(b, z);
    return b;
}

Bytes dxa_file(const std::vector<Bytes> &frames) {
    Bytes b{'D', 'E', 'X', 'A', 0};
    put_be(b, frames.size(), 2);
    put_be(b, 100, 4);
    put_be(b, W, 2);
    put_be(b, H, 2);
    for (const Bytes &f : frames) append(b, f);
    return b;
}

// Vectors are stored as sign and magnitude, not two's complement: bit 3 is the sign and the low
// three bits the distance, so -7 becomes 15 and -1 becomes 9. The range is -7 to 7.
int nibble(int d) { return d >= 0 ? d : 8 - d; }
uint8_t vector_byte(int dx, int dy) { return uint8_t(nibble(dx) << 4 | nibble(dy)); }

// The four streams of a block frame, and the picture they make of `prev`.
struct Blocks {
    // Held by reference, so the picture must stay in place while blocks are added. If it sits in a
    // vector, finish the blocks before the next push_back, which may move it.
    const Pic &prev;
    // Starts as a copy of the previous picture, which is why a skipped block writes no pixels.
    Pic target;
    Bytes codes, data, vectors, masks;
    int bx = 0, by = 0;
    explicit Blocks(const Pic &p) : prev(p), target(p) {}
    // Steps to the next block, left to right and then down. Each block method ends with this call,
    // so the order of calls is the order of blocks in the picture.
    void next() {
        bx += 4;
        if (bx == W) bx = 0, by += 4;
    }
    // Reads from `prev` and never from `target`, so a motion block doesn't see blocks already
    // changed in this frame. The source is in picture coordinates, the destination is an offset
    // within the current block.
    void copy_from(int sx, int sy, int size, int ox, int oy) {
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) target.at(bx + ox + x, by + oy + y) = prev.get(sx + x, sy + y);
    }
    void skip(int type = 0) { codes.push_back(uint8_t(type)), next(); }
    void motion(int dx, int dy) {
        codes.push_back(4);
        vectors.push_back(vector_byte(dx, dy));
        copy_from(bx + dx, by + dy, 4, 0, 0);
        next();
    }
    void fill(uint8_t v) {
        codes.push_back(2);
        data.push_back(v);
        for (int i = 0; i < 16; i++) target.at(bx + i % 4, by + i / 4) = v;
        next();
    }
    void raw(uint32_t seed) {
        codes.push_back(3);
        for (int i = 0; i < 16; i++) {
            const uint8_t v = uint8_t((seed = seed * 69069 + 1) >> 24);
            data.push_back(v);
            target.at(bx + i % 4, by + i / 4) = v;
        }
        next();
    }
    // Pixels whose bit (most significant first) is set take new values.
    void change(uint32_t mask, uint8_t base) {
        // Bit 15 is the top left pixel and bit 0 the bottom right. The new value is base plus
        // position, so a data byte used for the wrong pixel is noticed.
        for (int i = 0; i < 16; i++)
            if (mask & (0x8000u >> i)) {
                data.push_back(uint8_t(base + i));
                target.at(bx + i % 4, by + i / 4) = uint8_t(base + i);
            }
    }
    void masked16(uint16_t mask) {
        codes.push_back(1);
        put_be(masks, mask, 2);
        change(mask, 100);
        next();
    }
    void masked8(int type, uint8_t m) {
        // Shifts that spread the two halves of the mask byte over two of the block's four rows,
        // one pair for each type from 10 to 15. Type 11 with 0xC3 gives 0xC003, the top and bottom
        // rows: pixels 0, 1, 14 and 15 take 110, 111, 124 and 125.
        static const int a[6] = {0, 0, 8, 4, 0, 4}, b[6] = {0, 8, 8, 8, 4, 4};
        codes.push_back(uint8_t(type));
        masks.push_back(m);
        change(uint32_t(m & 15) << a[type - 10] | uint32_t(m & 240) << b[type - 10], uint8_t(type * 10));
        next();
    }
    // This mask is read from the least significant bit, the reverse of change(). 0x8421 has bits
    // 0, 5, 10 and 15 set, so the diagonal takes c1 and the rest c0.
    void two_colour(uint16_t mask, uint8_t c0, uint8_t c1) {
        codes.push_back(32);
        put_be(masks, mask, 2);
        data.insert(data.end(), {c0, c1});
        for (int i = 0; i < 16; i++) target.at(bx + i % 4, by + i / 4) = (mask >> i) & 1 ? c1 : c0;
        next();
    }
    // Type 33 keeps three colours of its own: the fourth is the next data byte.
    void four_colour(int type, uint32_t mask, const uint8_t c[4]) {
        codes.push_back(uint8_t(type));
        put_be(masks, mask, 4);
        // Type 33 writes three colours and type 34 all four. After type 33 the next data byte
        // written must equal c[3], or `target` no longer matches the stream. Indexes are two bits
        // each from the low end: 0xE4 gives 0, 1, 2, 3 along a row.
        data.insert(data.end(), c, c + (type - 30));
        for (int i = 0; i < 16; i++) target.at(bx + i % 4, by + i / 4) = c[(mask >> (2 * i)) & 3];
        next();
    }
    // Two bits choose the operation for each 2x2 quarter, starting from the top bits. 0x1B is 00
    // 01 10 11: the first quarter is kept, the second filled with 7, the third moved by the
    // vector, the fourth written as 212 to 215.
    void sub_blocks(uint8_t m, int dx, int dy) {
        codes.push_back(8);
        masks.push_back(m);
        for (int k = 0; k < 4; k++) {
            const int ox = 2 * (k & 1), oy = 2 * (k >> 1);
            switch ((m >> (6 - 2 * k)) & 3) {
            case 0: copy_from(bx + ox, by + oy, 2, ox, oy); break;
            case 1:
                data.push_back(uint8_t(7 * k));
                for (int i = 0; i < 4; i++) target.at(bx + ox + i % 2, by + oy + i / 2) = uint8_t(7 * k);
                break;
            case 2:
                vectors.push_back(vector_byte(dx, dy));
                copy_from(bx + ox + dx, by + oy + dy, 2, ox, oy);
                break;
            default:
                for (int i = 0; i < 4; i++) {
                    data.push_back(uint8_t(200 + k * 4 + i));
                    target.at(bx + ox + i % 2, by + oy + i / 2) = uint8_t(200 + k * 4 + i);
                }
            }
        }
        next();
    }
    // Three four-byte words come first, so the codes start at byte 12 and, in a full frame, the
    // data at byte 28. The masks come last, with no length given for them.
    Bytes stream() const {
        Bytes b;
        put_be(b, data.size(), 4);
        put_be(b, vectors.size(), 4);
        put_be(b, 0, 4);
        append(b, codes);
        append(b, data);
        append(b, vectors);
        append(b, masks);
        return b;
    }
};

Bytes palette_bytes(int seed) {
    Bytes p;
    for (int i = 0; i < 768; i++) p.push_back(uint8_t(i * seed + 3));
    return p;
}

std::vector<uint32_t> palette_words(const Bytes &p) {
    std::vector<uint32_t> out;
    // Packs each colour as 0x00RRGGBB. The first entry for seed 5 is 3, 8, 13, or 0x03080D.
    for (int i = 0; i < 256; i++) out.push_back(uint32_t(p[3 * i]) << 16 | p[3 * i + 1] << 8 | p[3 * i + 2]);
    return out;
}

// The frames form a chain: each expected picture is built from the one before it, so one wrong
// frame usually makes later comparisons fail too. Look at the first failing frame number.
TEST(DxaDecoderTest, EveryMethodAndBlockTypeGivesTheWrittenPictures) {
    std::vector<Bytes> frames;
    std::vector<Pic> expected;
    const Bytes pal1 = palette_bytes(5), pal2 = palette_bytes(11);
    expected.push_back(noise(1));
    frames.push_back(frame(2, expected[0].px, true, pal1));

    // Method 3 is a bitmap XORed onto the previous picture, so the file carries the flips and the
    // test works out the result.
    const Pic flips = noise(2);
    Pic xored = expected[0];
    for (int i = 0; i < W * H; i++) xored.px[i] ^= flips.px[i];
    expected.push_back(xored);
    frames.push_back(frame(3, flips.px));

    // The sixteen calls below fill the picture exactly, one block each; adding a block means
    // taking another away.
    Blocks m12(expected[1]);
    m12.skip();
    m12.masked16(0xA5C3);
    m12.fill(42);
    m12.raw(7);
    m12.motion(-1, -7);  // vector byte 0x9F
    m12.skip(5);
    m12.sub_blocks(0x1B, 3, -2);
    m12.masked8(10, 0x5A);
    m12.masked8(11, 0xC3);
    m12.masked8(12, 0x99);
    m12.masked8(13, 0x3C);
    m12.masked8(14, 0xF1);
    m12.masked8(15, 0x1F);
    m12.two_colour(0x8421, 9, 250);
    const uint8_t four[4] = {1, 2, 3, 77};
    m12.four_colour(33, 0xE4E4E4E4, four);
    m12.fill(77);  // also the fourth colour of the block before
    expected.push_back(m12.target);
    const Bytes m12_stream = m12.stream();
    frames.push_back(frame(12, m12_stream));

    Blocks m13(expected[2]);
    const uint8_t four_own[4] = {5, 6, 7, 8};
    m13.four_colour(34, 0x1B1B1B1B, four_own);
    m13.motion(7, 0);  // vector byte 0x70
    m13.motion(-4, 3);
    // Even steps change a single column: 0x1111 selects the right-hand one and 0x4444 the second
    // from the left, four data bytes each time. Odd steps skip.
    for (int i = 0; i < 12; i++) i % 2 ? m13.skip() : m13.masked16(uint16_t(0x1111 << (i % 4)));
    m13.raw(9);
    expected.push_back(m13.target);
    const Bytes m13_stream = m13.stream();
    frames.push_back(frame(13, m13_stream));

    expected.push_back(expected.back());
    // Built by hand because frame() always writes a FRAM tag. The palette changes here while the
    // picture repeats.
    frames.push_back(Bytes{'C', 'M', 'A', 'P'});
    append(frames.back(), pal2);
    frames.back().insert(frames.back().end(), {'N', 'U', 'L', 'L'});

    // Method 4 takes the bytes the inflates left: the block frame's stream, then
    // what the bitmaps and block frames left in the buffer.
    Bytes buffer(2 * W * H, 0);
    // Each inflate starts at the front of the same buffer, so the order of this list matters. The
    // last stream is 90 bytes and the one before it 107, so the picture below is 90 bytes of
    // m13_stream, 17 of m12_stream and 149 of `flips`.
    for (const Bytes *inflated : std::initializer_list<const Bytes *>{&expected[0].px, &flips.px, &m12_stream, &m13_stream})
        std::copy(inflated->begin(), inflated->end(), buffer.begin());
    Pic reused;
    std::copy(buffer.begin(), buffer.begin() + W * H, reused.px.begin());
    expected.push_back(reused);
    frames.push_back(frame(4, {}));

    const Pic flips2 = noise(3);
    Pic xored2 = reused;
    for (int i = 0; i < W * H; i++) xored2.px[i] ^= flips2.px[i];
    expected.push_back(xored2);
    frames.push_back(frame(5, flips2.px));

    const DecodeRun run = decode_file(dxa_file(frames), &dxa_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), expected.size());
    // Methods 2 and 4 don't depend on the previous picture and are key frames. The palette flag is
    // set just for the two frames that carry a CMAP.
    const std::vector<int> keys{1, 0, 0, 0, 0, 1, 0}, changes{1, 0, 0, 0, 1, 0, 0};
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, expected[i].px) << "frame " << i;
        EXPECT_EQ(run.pictures[i].is_key, keys[i]) << i;
        EXPECT_EQ(run.pictures[i].palette_has_changed, changes[i]) << i;
        EXPECT_EQ(run.pictures[i].palette, palette_words(i < 4 ? pal1 : pal2)) << i;
    }
}

// Before any picture the reference is black.
TEST(DxaDecoderTest, FirstFramesThatReferToThePreviousStartFromBlack) {
    const Pic flips = noise(4);
    Pic blank;
    // Only the filled block differs from black: the motion block copies black from beyond the
    // corner.
    Blocks blocks(blank);
    blocks.motion(-3, -3);
    blocks.fill(5);
    for (int i = 0; i < 14; i++) blocks.skip();
    for (const auto &[method, stream, want] :
         {std::tuple{3, flips.px, flips.px}, std::tuple{5, flips.px, flips.px}, std::tuple{12, blocks.stream(), blocks.target.px},
          std::tuple{13, blocks.stream(), blocks.target.px}}) {
        const DecodeRun run = decode_file(dxa_file({frame(method, stream)}), &dxa_demuxer);
        ASSERT_EQ(run.pictures.size(), 1u) << method;
        EXPECT_EQ(run.pictures[0].pixels, want) << method;
    }
    const DecodeRun repeat = decode_file(dxa_file({Bytes{'N', 'U', 'L', 'L'}}), &dxa_demuxer);
    ASSERT_EQ(repeat.pictures.size(), 1u);
    EXPECT_EQ(repeat.pictures[0].pixels, Bytes(W * H, 0));
    // With nothing before it to repeat, the NULL frame counts as a key frame, unlike the repeat in
    // the longer test.
    EXPECT_EQ(repeat.pictures[0].is_key, 1);
}

TEST(DxaDecoderTest, DamagedBlockFramesStayInsideTheirStreams) {
    Pic blank;
    // Streams that claim more than the frame holds, and a code stream cut short.
    Blocks b(blank);
    // Raw blocks use 16 data bytes each, which makes the stream 12 + 16 + 256 = 284 bytes.
    for (int i = 0; i < 16; i++) b.raw(uint32_t(i));
    Bytes big = b.stream();
    big[0] = 0x7F;  // data stream of 2 GB
    Bytes cut = b.stream();
    // Leaves the twelve header bytes and eight of the sixteen codes.
    cut.resize(20);
    Bytes unknown = b.stream();
    unknown[12 + 3] = 35;
    // Damage inside a block stream is expected to leave the frame decodable: the result stays
    // positive. Compare the -1 for an unknown method or bad zlib data below.
    for (const Bytes &s : {big, cut, unknown}) {
        const DecodeRun run = decode_file(dxa_file({frame(2, noise(5).px), frame(12, s)}), &dxa_demuxer);
        ASSERT_EQ(run.results.size(), 2u);
        EXPECT_GT(run.results[1], 0);
    }
    // Method 13 knows no type 5; unknown methods and broken zlib fail.
    Blocks five(blank);
    // One code is all this stream holds, so it also ends fifteen blocks early.
    five.skip(5);
    EXPECT_GT(decode_file(dxa_file({frame(13, five.stream())}), &dxa_demuxer).results[0], 0);
    EXPECT_EQ(decode_file(dxa_file({frame(7, noise(1).px)}), &dxa_demuxer).results[0], -1);
    Bytes broken = frame(2, noise(1).px);
    // Byte 12 lies just past the two-byte zlib header that starts at byte 9, so it is the
    // compressed data that breaks.
    broken[12] ^= 0xFF;
    EXPECT_EQ(decode_file(dxa_file({broken}), &dxa_demuxer).results[0], -1);
}

}  // namespace
