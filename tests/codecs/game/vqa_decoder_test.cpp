// Westwood VQA pictures from files written here: LCW data using every
// operation, full and partial codebooks, both vector heights, versions 1 and
// 2 with their solid colours, palettes, and damaged packets.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec_id.h"
#include "codecs/game/game_sample_helpers.h"
#include "codecs/game/vqa.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"
#include "game_codec_helpers.h"

namespace {

using game_test::Bytes;
using game_test::DecodedPicture;
using game_test::VideoDecoder;

// The tests build Westwood VQA data from nested chunks and compare what is decoded with pictures
// drawn here from the same codebooks. Lcw writes compressed code and its plain result together,
// chunk and vqa_file wrap such data into a file, and decode_file takes the packets from the
// demuxer and feeds them to a separately opened decoder. Chunk sizes are stored high byte first,
// while the numbers inside the payloads are low byte first. Codebooks and palettes last from one
// picture to the next, so the packets of a file must go through one decoder in order.
void put_be32(Bytes &b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
void put_le16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void append(Bytes &a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); }

// An odd payload gets a padding byte that the size does not count, so that the next chunk starts
// at an even distance.
Bytes chunk(const char *id, const Bytes &payload) {
    Bytes b(id, id + 4);
    put_be32(b, uint32_t(payload.size()));
    append(b, payload);
    if (payload.size() & 1) b.push_back(0);
    return b;
}

// LCW data and the bytes it stands for, written side by side.
struct Lcw {
    Bytes code, plain;
    Lcw &literal(const Bytes &bytes) {
        // Six bits hold the length, so longer data is split: 70 bytes become 0xBF with 63 bytes
        // and 0x87 with 7. Empty input writes nothing, which matters because a length of 0 would
        // be the end code 0x80.
        for (size_t at = 0; at < bytes.size(); at += 63) {
            const size_t n = std::min<size_t>(63, bytes.size() - at);
            code.push_back(uint8_t(0x80 | n));
            code.insert(code.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
            plain.insert(plain.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
        }
        return *this;
    }
    Lcw &fill(int count, uint8_t value) {
        code.push_back(0xFE);
        put_le16(code, uint32_t(count));
        code.push_back(value);
        plain.insert(plain.end(), size_t(count), value);
        return *this;
    }
    // Copies one byte at a time, so a range running past the present end repeats bytes this same
    // copy has just written. The position must lie inside what is already there.
    void copy_from(int position, int count) {
        for (int i = 0; i < count; i++) plain.push_back(plain[size_t(position + i)]);
    }
    // The position counts from the start of the output, not back from its end as in short_copy.
    Lcw &long_copy(int position, int count) {
        code.push_back(0xFF);
        put_le16(code, uint32_t(count));
        put_le16(code, uint32_t(position));
        copy_from(position, count);
        return *this;
    }
    Lcw &medium_copy(int position, int count) {  // 3..64: 0xFE and 0xFF are other operations
        // Count 64 gives 0xFD, the last code free for this operation; 65 would give 0xFE, which is
        // a fill.
        code.push_back(uint8_t(0xC0 | (count - 3)));
        put_le16(code, uint32_t(position));
        copy_from(position, count);
        return *this;
    }
    Lcw &short_copy(int distance, int count) {  // 3..10 bytes, distance below 4096
        // The clear top bit marks this form: three bits of count, then twelve bits of distance.
        // Distance 0x1C3 with count 3 is written as 01 C3, and distance 5 with count 10 as 70 05.
        code.push_back(uint8_t(((count - 3) << 4) | (distance >> 8)));
        code.push_back(uint8_t(distance));
        copy_from(int(plain.size()) - distance, count);
        return *this;
    }
    // Adds the end code to a copy, so the object can still be extended afterwards.
    Bytes end() {
        Bytes b = code;
        b.push_back(0x80);
        return b;
    }
};

Bytes pattern(int n, int seed) {
    Bytes b;
    for (int i = 0; i < n; i++) b.push_back(uint8_t((i * 29 + seed * 71) ^ (i >> 3)));
    return b;
}

TEST(VqaLcw, EveryOperation) {
    Lcw l;
    // The 300-byte copy starts at 3 with only 79 bytes written, so most of it reads its own
    // output. Copying ten bytes from distance 5 overlaps in the same way.
    l.literal(pattern(70, 1)).fill(9, 0xAB).long_copy(3, 300).medium_copy(10, 64).short_copy(5, 10).short_copy(
        0x1C3, 3);
    const Bytes code = l.end();
    Bytes out(l.plain.size() + 10, 0xEE);
    EXPECT_EQ(vqa_lcw_unpack(code.data(), int(code.size()), out.data(), int(out.size()), true), int(l.plain.size()));
    EXPECT_TRUE(std::equal(l.plain.begin(), l.plain.end(), out.begin()));
}

TEST(VqaLcw, RefusesReferencesOutsideTheWrittenPartAndTruncation) {
    // The number is the count of bytes written before the bad operation, which must itself add
    // nothing. In the first case position 3 is the first unwritten byte, and in the last the fill
    // asks for 0x1000 = 4096 bytes where 16 are allowed.
    const struct {
        const char *what;
        Bytes code;
        int written;
    } cases[] = {
        {"long copy from ahead", {0x83, 1, 2, 3, 0xFF, 4, 0, 3, 0}, 3},
        {"medium copy from far ahead", {0x82, 1, 2, 0xC1, 0xFF, 0xFF}, 2},
        {"short copy before the start", {0x81, 9, 0x00, 0x05}, 1},
        {"truncated literal", {0x85, 1, 2}, 0},
        {"truncated long copy", {0x81, 1, 0xFF, 1}, 1},
        {"run past the end", {0xFE, 0x00, 0x10, 7}, 0},
    };
    for (const auto &c : cases) {
        game_test::GuardedBytes src(c.code);
        // The buffer is larger than the 16 bytes the unpacker is told about, so the limit under
        // test is the one passed in.
        Bytes out(64, 0);
        EXPECT_EQ(vqa_lcw_unpack(src.data(), src.size(), out.data(), 16, false), c.written) << c.what;
    }
}

// Byte 10 is the vector width, 4 in all these files, and byte 11 the height. The partial count
// says how many codebook parts must arrive before the gathered book replaces the current one.
Bytes header(int version, int width, int height, int vector_height, int partial_count) {
    Bytes h(42, 0);
    h[0] = uint8_t(version);
    h[6] = uint8_t(width), h[7] = uint8_t(width >> 8);
    h[8] = uint8_t(height), h[9] = uint8_t(height >> 8);
    h[10] = 4;
    h[11] = uint8_t(vector_height);
    h[13] = uint8_t(partial_count);
    return h;
}

Bytes vqa_file(const Bytes &vqhd, const std::vector<Bytes> &frames) {
    // The outer size covers everything after itself, including the four letters WVQA. Each frame
    // is a chunk whose payload is again a row of chunks.
    Bytes body(Bytes{'W', 'V', 'Q', 'A'});
    append(body, chunk("VQHD", vqhd));
    append(body, chunk("FINF", Bytes(4 * frames.size(), 0)));
    for (const Bytes &f : frames) append(body, chunk("VQFR", f));
    Bytes file{'F', 'O', 'R', 'M'};
    put_be32(file, uint32_t(body.size()));
    append(file, body);
    return file;
}

struct Expected {
    Bytes pixels;
    std::vector<uint32_t> palette;
};

std::vector<DecodedPicture> decode_file(const Bytes &file, int width, int height) {
    keep_sample_file(file, "wsvqa.vqa");
    MemoryInput in(file, &wsvqa_demuxer);
    EXPECT_EQ(in.result, 0);
    std::vector<DecodedPicture> out;
    if (in.result < 0) return out;
    // Only the header bytes are taken from the demuxer's session; the decoder is opened on its own
    // with the size given by the caller, which has to agree with that header.
    CodecSession *demuxed = in.c->streams[0]->codec_session;
    const Bytes extra(demuxed->extra_data, demuxed->extra_data + demuxed->extra_data_size);
    VideoDecoder d(CodecIdentifier::WestwoodVqa, width, height, extra);
    EXPECT_TRUE(d.opened());
    for (const ReadPacket &p : in.packets()) {
        DecodedPicture pic;
        int got = 0;
        EXPECT_EQ(d.decode(p.payload, &pic, &got), int(p.payload.size()));
        EXPECT_EQ(got, 1);
        out.push_back(pic);
    }
    return out;
}

// Draws blocks of 4 x vh from a codebook by their vector numbers (-1 - c: solid colour c).
Bytes draw(const Bytes &codebook, const std::vector<int> &vectors, int width, int height, int vh) {
    Bytes px(size_t(width) * height, 0);
    const int columns = width / 4;
    for (size_t k = 0; k < vectors.size(); k++) {
        const int bx = int(k) % columns, by = int(k) / columns;
        for (int r = 0; r < vh; r++)
            for (int c = 0; c < 4; c++)
                px[size_t(by * vh + r) * width + bx * 4 + c] =
                    vectors[k] < 0 ? uint8_t(-1 - vectors[k]) : codebook[size_t(vectors[k]) * 4 * vh + r * 4 + c];
    }
    return px;
}

TEST(VqaDecoder, Version2PackedAndPartialCodebooksThroughTheDemuxer) {
    constexpr int W = 16, H = 8, VH = 2, BLOCKS = (W / 4) * (H / VH);
    Bytes palette;
    // Every seventh byte has its two top bits set, to show that the decoder drops them before
    // scaling the six-bit value by four.
    for (int i = 0; i < 768; i++) palette.push_back(uint8_t((i * 5) & 0x3F) | (i % 7 == 0 ? 0xC0 : 0));
    std::vector<uint32_t> want_palette(256);
    for (int i = 0; i < 256; i++)
        want_palette[size_t(i)] = uint32_t((palette[3 * i] & 0x3F) * 4) << 16 |
                                  uint32_t((palette[3 * i + 1] & 0x3F) * 4) << 8 | uint32_t((palette[3 * i + 2] & 0x3F) * 4);

    // Full codebook of 40 vectors, packed with every operation.
    Lcw book;
    // The sizes add up as 80, 104, 204, 244, 252 and 320 bytes, which is 40 vectors of 4 x 2.
    book.literal(pattern(80, 2)).fill(24, 0x31).long_copy(7, 100).medium_copy(20, 40).short_copy(9, 8).literal(
        pattern(68, 3));
    ASSERT_EQ(book.plain.size(), 320u);
    // The next codebook, plain, in two parts.
    const Bytes next = pattern(320, 4);
    // The parts are 150 and 170 bytes, so neither the split nor the decoder's joining may rely on
    // equal parts or whole vectors.
    const Bytes part1(next.begin(), next.begin() + 150), part2(next.begin() + 150, next.end());

    // Version 2 stores the low bytes of all the blocks first and then all the high bytes. Solid
    // colour 200 is 0xF00 + 200 = 0xFC8, giving C8 in the first half and 0F in the second.
    auto indexes = [](const std::vector<int> &vectors) {
        Bytes lo, hi;
        for (int v : vectors) {
            const int index = v < 0 ? 0xF00 + (-1 - v) : v;  // solid colours sit at 0xF00.. for height 2
            lo.push_back(uint8_t(index));
            hi.push_back(uint8_t(index >> 8));
        }
        Lcw l;
        l.literal(lo).literal(hi);
        return l.end();
    };
    std::vector<std::vector<int>> vectors(3);
    for (int k = 0; k < BLOCKS; k++) {
        vectors[0].push_back(k % 5 == 4 ? -1 - (k * 17 & 255) : (k * 7) % 40);
        vectors[1].push_back((k * 3 + 1) % 40);
        vectors[2].push_back(k % 3 == 0 ? -1 - 200 : (k * 11) % 40);
    }
    std::vector<Bytes> frames(3);
    append(frames[0], chunk("CPL0", palette));
    append(frames[0], chunk("CBFZ", book.end()));
    append(frames[0], chunk("VPTZ", indexes(vectors[0])));
    // The first part already arrives with picture 1 and must not disturb the book in use, so
    // pictures 1 and 2 are both expected from the packed one.
    append(frames[0], chunk("CBP0", part1));
    append(frames[1], chunk("VPTZ", indexes(vectors[1])));
    append(frames[1], chunk("CBP0", part2));
    append(frames[2], chunk("VPTZ", indexes(vectors[2])));

    const std::vector<DecodedPicture> got = decode_file(vqa_file(header(2, W, H, VH, 2), frames), W, H);
    ASSERT_EQ(got.size(), 3u);
    const Bytes *books[3] = {&book.plain, &book.plain, &next};  // the gathered book applies after picture 2
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].planes[0].samples, draw(*books[i], vectors[i], W, H, VH)) << "picture " << i;
        // Only the first frame carries a palette, so this also checks that it stays in force for
        // the later pictures.
        EXPECT_EQ(got[i].palette, want_palette) << "picture " << i;
    }
}

TEST(VqaDecoder, Version1PlainCodebookAndSolidColours) {
    constexpr int W = 12, H = 8, VH = 4;
    const Bytes book = pattern(16 * 10, 5);
    // Version 1 numbers a vector n as 8n, lo byte first; 0xFFxx is solid 255 - xx.
    const std::vector<int> vectors = {3, -1 - 248, 9, 0, -1 - 255, 5};
    Bytes idx;
    for (int v : vectors) {
        // Vector 9 becomes 72, written 48 00. Solid 248 becomes 0xFF00 + 7 = 0xFF07, and solid 255
        // becomes 0xFF00. The two bytes of an index stay together here, unlike in version 2.
        const int index = v < 0 ? 0xFF00 | (255 - (-1 - v)) : v * 8;
        put_le16(idx, uint32_t(index));
    }
    Lcw l;
    l.literal(idx);
    Bytes frame = chunk("CBF0", book);
    append(frame, chunk("VPTZ", l.end()));
    const std::vector<DecodedPicture> got = decode_file(vqa_file(header(1, W, H, VH, 0), {frame}), W, H);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].planes[0].samples, draw(book, vectors, W, H, VH));
}

TEST(VqaDecoder, HeaderMustMatchTheStreamAndVersionsAreKnown) {
    // Each refused header has one thing wrong: its size differs from the stream's 16 x 16, its
    // version is 7, or its vectors are 3 rows high. The last header shows that version 3 is
    // accepted.
    EXPECT_FALSE(VideoDecoder(CodecIdentifier::WestwoodVqa, 16, 16, header(2, 64, 64, 4, 0)).opened());
    EXPECT_FALSE(VideoDecoder(CodecIdentifier::WestwoodVqa, 16, 16, header(7, 16, 16, 4, 0)).opened());
    EXPECT_FALSE(VideoDecoder(CodecIdentifier::WestwoodVqa, 16, 16, header(2, 16, 16, 3, 0)).opened());
    EXPECT_TRUE(VideoDecoder(CodecIdentifier::WestwoodVqa, 16, 16, header(3, 16, 16, 4, 0)).opened());
}

// With a partial count of 0 the parts never apply; they must not be gathered
// past the buffer.
TEST(VqaDecoder, EndlessCodebookPartsStayBounded) {
    VideoDecoder d(CodecIdentifier::WestwoodVqa, 16, 16, header(2, 16, 16, 4, 0));
    ASSERT_TRUE(d.opened());
    // The index data is a fill of 32 bytes of 1 and the end code: two bytes for each of the 16
    // blocks of 4 x 4.
    Bytes packet = chunk("VPTZ", {0xFE, 0x20, 0x00, 0x01, 0x80});
    append(packet, chunk("CBP0", Bytes(300000, 0x5A)));
    // Eight packets bring 2,400,000 bytes of parts in all, and each must still be consumed whole.
    for (int i = 0; i < 8; i++) {
        int got = 0;
        DecodedPicture pic;
        ASSERT_EQ(d.decode(packet, &pic, &got), int(packet.size()));
    }
}

TEST(VqaDecoder, PaletteOfMoreThan256ColoursIsRefused) {
    VideoDecoder d(CodecIdentifier::WestwoodVqa, 16, 16, header(2, 16, 16, 4, 0));
    ASSERT_TRUE(d.opened());
    Bytes frame = chunk("CPL0", Bytes(768, 0x3F));
    DecodedPicture pic;
    int got = 0;
    d.decode(frame, &pic, &got);
    EXPECT_EQ(pic.palette[255], 0xFCFCFCu);
    // 771 bytes are 257 colours. If any of them were taken, entry 0 would become 0x040404 instead
    // of keeping the 63 * 4 = 0xFC components of the first palette.
    frame = chunk("CPL0", Bytes(771, 0x01));
    d.decode(frame, &pic, &got);
    EXPECT_EQ(pic.palette[0], 0xFCFCFCu);
}

}  // namespace
