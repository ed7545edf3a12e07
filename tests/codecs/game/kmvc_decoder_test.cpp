// KMVC streams written here from block decisions into AVI files, decoded
// through the AVI reader; the writer keeps the pictures its blocks draw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/game/game_decode_helpers.h"
#include "formats/avi.h"

namespace {

// Builds small KMVC packets bit by bit, wraps them in an in-memory AVI file, and compares what the
// reader and decoder return with pictures drawn during the writing. A Writer emits decision bits
// and value bytes and applies the same fills and copies to its own 320-wide buffer, from which the
// visible 32x16 corner is cut. Blocks must therefore be written in stream order: 8x8 blocks row by
// row, then their quarters left to right and top to bottom. An inter picture takes the buffer of
// the picture before it as its source. The second test feeds unsuitable sizes and broken blocks
// and expects failure.
constexpr int W = 32, H = 16, PITCH = 320;

void put_tag(Bytes &b, const char *tag) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(tag[i]));
}

void put_chunk(Bytes &b, const char *tag, const Bytes &data) {
    put_tag(b, tag);
    // The length is taken before padding: an odd chunk gets one zero byte after its data which the
    // size field does not count, so that the next chunk starts on an even offset.
    put_le(b, data.size(), 4);
    append(b, data);
    if (data.size() & 1) b.push_back(0);
}

Bytes kmvc_avi(const Bytes &extra, const std::vector<Bytes> &frames, int width = W, int height = H) {
    Bytes avih;
    put_le(avih, 40000, 4);
    for (int i = 0; i < 5; i++) put_le(avih, 0, 4);
    put_le(avih, 1, 4);
    put_le(avih, 0, 4);
    put_le(avih, width, 4);
    put_le(avih, height, 4);
    for (int i = 0; i < 4; i++) put_le(avih, 0, 4);
    Bytes strh;
    put_tag(strh, "vids");
    put_tag(strh, "KMVC");
    for (int i = 0; i < 3; i++) put_le(strh, 0, 4);
    put_le(strh, 1, 4);
    put_le(strh, 15, 4);
    put_le(strh, 0, 4);
    put_le(strh, frames.size(), 4);
    for (int i = 0; i < 3; i++) put_le(strh, 0, 4);
    put_le(strh, 0, 8);
    Bytes strf;
    // The size field covers the 40 fixed bytes plus the codec's extra data, which is how a reader
    // learns that extra data follows the header.
    put_le(strf, 40 + extra.size(), 4);
    put_le(strf, width, 4);
    put_le(strf, height, 4);
    put_le(strf, 1, 2);
    put_le(strf, 8, 2);
    put_tag(strf, "KMVC");
    for (int i = 0; i < 5; i++) put_le(strf, 0, 4);
    append(strf, extra);
    Bytes strl;
    put_tag(strl, "strl");
    put_chunk(strl, "strh", strh);
    put_chunk(strl, "strf", strf);
    Bytes hdrl;
    put_tag(hdrl, "hdrl");
    put_chunk(hdrl, "avih", avih);
    put_chunk(hdrl, "LIST", strl);
    Bytes movi;
    put_tag(movi, "movi");
    for (const Bytes &f : frames) put_chunk(movi, "00dc", f);
    Bytes body;
    put_tag(body, "AVI ");
    // Lists are built from the inside out, because a chunk's size precedes its data and so the
    // content must be complete before it is wrapped.
    put_chunk(body, "LIST", hdrl);
    put_chunk(body, "LIST", movi);
    Bytes file;
    put_chunk(file, "RIFF", body);
    return file;
}

// Bits and values in one stream, the next bit byte placed as soon as the
// last bit of the one before is written; the pictures are drawn alongside.
struct Writer {
    // The first byte is reserved for bits from the start, so a value written after the first
    // decision lands behind it.
    Bytes out{0};
    size_t bit_byte = 0;
    int bits = 0;
    // Parentheses are needed here: braces would make a list of two elements instead of a zeroed
    // 320x200 buffer.
    Bytes cur = Bytes(PITCH * 200, 0);
    // Held by reference, so the buffer passed in must outlive the Writer and stay unchanged while
    // inter blocks are drawn.
    const Bytes &prev;
    explicit Writer(const Bytes &p) : prev(p) {}
    void bit(int b) {
        // Bits fill a byte from the top down: decisions 1, 0, 1 give 0xA0.
        out[bit_byte] |= uint8_t(b << (7 - bits));
        // The new bit byte is reserved right after the eighth bit, before a value belonging to
        // that bit is written. Reserving it later, when the ninth bit comes, would put it behind
        // that value and shift the stream.
        if (++bits == 8) bit_byte = out.size(), out.push_back(0), bits = 0;
    }
    void bits2(int a, int b) { bit(a), bit(b); }
    void value(uint8_t v) { out.push_back(v); }
    void fill(int x, int y, int size, uint8_t v) {
        value(v);
        for (int j = 0; j < size; j++)
            for (int i = 0; i < size; i++) cur[(y + j) * PITCH + x + i] = v;
    }
    // A source outside the picture (streams the decoder must refuse) draws nothing.
    void copy(int x, int y, int size, const Bytes &from, int dx, int dy) {
        // Pixels are copied one at a time in row order, so an intra copy whose source overlaps its
        // target picks up pixels it has just written.
        for (int j = 0; j < size; j++)
            for (int i = 0; i < size; i++) {
                // Signed arithmetic keeps a source above the first row negative, so the test below
                // can reject it before the index becomes unsigned.
                const long at = long(y + j + dy) * PITCH + x + i + dx;
                if (at >= 0 && size_t(at) < from.size()) cur[(y + j) * PITCH + x + i] = from[size_t(at)];
            }
    }
    // A copy at the 4x4 or 2x2 level: intra from cur up and left, inter from prev.
    void offset_copy(bool inter, int x, int y, int size, int dx, int dy) {
        bits2(0, 1);
        // Both offsets share one byte, dy in the high half. Inter offsets run from -8 to 7 with 8
        // added, so (7, 7) gives 0xFF; intra offsets run from -15 to 0 with the sign dropped, so
        // (-4, 0) gives 0x04.
        value(inter ? uint8_t((dy + 8) << 4 | (dx + 8)) : uint8_t(-dy << 4 | -dx));
        copy(x, y, size, inter ? prev : cur, dx, dy);
    }
    void four(int x, int y, uint8_t base) {
        bit(1);
        for (int k = 0; k < 4; k++) {
            value(uint8_t(base + k));
            cur[(y + k / 2) * PITCH + x + k % 2] = uint8_t(base + k);
        }
    }
    Bytes picture() const {
        Bytes p;
        for (int y = 0; y < H; y++) p.insert(p.end(), cur.begin() + y * PITCH, cur.begin() + y * PITCH + W);
        return p;
    }
};

Bytes packet(int header, const Bytes &palette_block, const Writer &w) {
    Bytes b{uint8_t(header)};
    append(b, palette_block);
    // This byte is the block size, and the bit stream begins directly after it.
    b.push_back(8);
    append(b, w.out);
    return b;
}

TEST(KmvcDecoderTest, IntraInterAndPaletteEventsGiveTheWrittenPictures) {
    const int palsize = 4;
    Bytes extra(10, 0);
    // The palette size sits at offset 10 of the extra data, followed by 256 colours of four bytes.
    // It also fixes how many colour triples a palette block inside a packet holds.
    put_le(extra, palsize, 2);
    std::vector<uint32_t> palette(256);
    for (int i = 0; i < 256; i++) {
        palette[i] = uint32_t(i * 0x010203) & 0xFFFFFF;
        put_le(extra, palette[i], 4);
    }
    const Bytes none(PITCH * 200, 0);
    std::vector<Bytes> frames, pictures;
    std::vector<std::vector<uint32_t>> palettes;

    Writer a(none);
    a.bit(0), a.fill(0, 0, 8, 0x11);
    a.bit(1);  // block (8, 0) in quarters
    a.bits2(0, 0), a.fill(8, 0, 4, 0x22);
    a.offset_copy(false, 12, 0, 4, -4, 0);
    a.bit(1);  // 2x2 quarters
    a.bits2(0, 0), a.fill(8, 4, 2, 0x33);
    a.offset_copy(false, 10, 4, 2, -2, 0);
    a.four(8, 6, 0x40);
    a.four(10, 6, 0x50);
    a.bit(1), a.four(12, 4, 0x60), a.four(14, 4, 0x64), a.offset_copy(false, 12, 6, 2, -4, -2), a.bits2(0, 0), a.fill(14, 6, 2, 9);
    a.bit(0), a.fill(16, 0, 8, 0x77);
    a.bit(1);
    // The left quarters use -15, the furthest an offset nibble reaches, and copy from x = 9; the
    // right ones use -11 and copy from x = 28 - 11 = 17.
    for (int k = 0; k < 4; k++) a.offset_copy(false, 24 + 4 * (k & 1), 4 * (k >> 1), 4, -15 + 4 * (k & 1), 0);
    for (int x = 0; x < W; x += 8) {
        a.bit(1);
        for (int k = 0; k < 4; k++) a.offset_copy(false, x + 4 * (k & 1), 8 + 4 * (k >> 1), 4, -(x % 16) / 2, -8);
    }
    frames.push_back(packet(0x83, {}, a));
    pictures.push_back(a.picture());
    palettes.push_back(palette);

    // The new buffer starts at zero rather than as a copy of the last picture, so all eight blocks
    // must be written, unchanged ones included.
    Writer b(a.cur);
    b.bits2(0, 0), b.fill(0, 0, 8, 0xAA);
    // At the 8x8 level of an inter picture, bits 0, 1 copy the block from the same place and carry
    // no offset byte.
    b.bits2(0, 1), b.copy(8, 0, 8, a.cur, 0, 0);
    b.bit(1);
    b.offset_copy(true, 16, 0, 4, 0, 0);  // 0x88: the same place
    b.offset_copy(true, 20, 0, 4, 7, 7);
    b.bit(1), b.offset_copy(true, 16, 4, 2, 1, -1), b.four(18, 4, 0x90), b.bits2(0, 0), b.fill(16, 6, 2, 3),
        b.offset_copy(true, 18, 6, 2, -8, 5);
    b.bits2(0, 0), b.fill(20, 4, 4, 0x55);
    b.bits2(0, 1), b.copy(24, 0, 8, a.cur, 0, 0);
    b.bit(1);
    b.offset_copy(true, 0, 8, 4, 0, -8);
    b.offset_copy(true, 4, 8, 4, 0, -8);
    b.offset_copy(true, 0, 12, 4, 7, -8);
    b.bits2(0, 0), b.fill(4, 12, 4, 0xEE);
    for (int x = 8; x < W; x += 8) {
        b.bit(1);
        for (int k = 0; k < 4; k++) b.offset_copy(true, x + 4 * (k & 1), 8 + 4 * (k >> 1), 4, -8, -8);  // 0x00
    }
    frames.push_back(packet(0x04, {}, b));
    pictures.push_back(b.picture());
    palettes.push_back(palette);

    // Method 0 repeats the picture; its palette block sets entries 1 to 4.
    Bytes block;
    for (int i = 1; i <= palsize; i++) {
        block.insert(block.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
        palette[i] = uint32_t(i) << 16 | uint32_t(2 * i) << 8 | uint32_t(3 * i);
    }
    frames.push_back(Bytes{0x40});
    append(frames.back(), block);
    frames.back().push_back(8);
    pictures.push_back(pictures.back());
    palettes.push_back(palette);

    // A palette event rewrites entries 129 to 255; the packet then goes on
    // from its second byte, where 127 is a block size.
    Bytes event{0x81, 127, 0, 0};
    for (int i = 0; i < 127; i++) {
        event.insert(event.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 2), 0});
        palette[129 + i] = uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i * 2 & 255);
    }
    frames.push_back(event);
    pictures.push_back(pictures.back());
    palettes.push_back(palette);
    frames.push_back(Bytes{0x02, 8, 0});  // method 2: refused

    const DecodeRun run = decode_file(kmvc_avi(extra, frames), &avi_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.results.size(), frames.size());
    // The refused packet still yields a result but no picture, so there is one more result than
    // there are pictures.
    EXPECT_EQ(run.results.back(), -1);
    ASSERT_EQ(run.pictures.size(), pictures.size());
    const std::vector<int> keys{1, 0, 0, 1}, changes{1, 0, 1, 0};
    for (size_t i = 0; i < pictures.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, pictures[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].palette, palettes[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].is_key, keys[i]) << i;
        EXPECT_EQ(run.pictures[i].palette_has_changed, changes[i]) << i;
    }
}

TEST(KmvcDecoderTest, OversizedPalettesPicturesAndDamagedBlocksAreRefused) {
    Bytes big_palette(10, 0);
    // 256 is one more than the largest palette size accepted; 255 opens below, even without a
    // colour table after it.
    put_le(big_palette, 256, 2);
    EXPECT_LT(decode_file(kmvc_avi(big_palette, {Bytes{0x80, 8, 0}}), &avi_demuxer).open_result, 0);
    Bytes fine(10, 0);
    put_le(fine, 255, 2);
    EXPECT_EQ(decode_file(kmvc_avi(fine, {Bytes{0x80, 8, 0}}), &avi_demuxer).open_result, 0);
    EXPECT_LT(decode_file(kmvc_avi(fine, {Bytes{0x80, 8, 0}}, 321, 200), &avi_demuxer).open_result, 0);
    // Intra copies from above the first row, inter copies from below the last,
    // and blocks that need more bytes than the packet has.
    const Bytes none(PITCH * 200, 0);
    Writer up(none);
    // The offset byte is 0x30, which puts the source's first row at -3.
    up.bit(1), up.offset_copy(false, 0, 0, 4, 0, -3);
    Writer cut(none);
    cut.bit(1);
    // Three set bits lead from the 8x8 block down to four literal pixels, and the packet ends
    // before the first of them.
    for (int k = 0; k < 4; k++) cut.bit(1);
    for (const Bytes &p : {packet(0x83, {}, up), packet(0x83, {}, cut), Bytes{0x84, 8, 0xFF, 0xFF}}) {
        const DecodeRun run = decode_file(kmvc_avi(fine, {p}, 16, 200), &avi_demuxer);
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_EQ(run.results[0], -1);
    }
}

}  // namespace
