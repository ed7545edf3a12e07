/*
 * Checks the bit writer, which collects bits most significant first in a 32-bit word and stores
 * that word as it fills up. Tests write fields, flush the partial word and compare the stored
 * bytes with values worked out by hand or with a bit-by-bit copy. Guard bytes after the buffer
 * show that a full writer records an overflow and doesn't store past its limit. Appending long bit
 * strings is tried at several offsets and within a single buffer.
 */
#include "codec/bit_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Bit k of a most-significant-bit-first byte string.
int bit_of(const uint8_t *bytes, int k) { return (bytes[k >> 3] >> (7 - (k & 7))) & 1; }

// Covers only what has been stored; bits still pending in the word are missing until the writer is
// flushed.
std::vector<uint8_t> written(const BitWriter &w) { return std::vector<uint8_t>(w.start, w.write_pointer); }

TEST(BitWriterTest, HandCheckedBytesAndCounts) {
    uint8_t buf[16] = {};
    BitWriter w;
    bitwriter_init(&w, buf, sizeof buf);
    bitwriter_put_bits(&w, 3, 5);      // 101
    bitwriter_put_bits(&w, 7, 0x14);   // 0010100
    bitwriter_put_bit(&w, 1);          // 1
    bitwriter_put_signed(&w, 4, -4);   // 1100
    bitwriter_put_bits(&w, 9, 0x1FF);  // 111111111
    bitwriter_put_bits(&w, 5, 0xE1);   // only the low 5 bits: 00001
    // The fields add up to 3 + 7 + 1 + 4 + 9 + 5 = 29 bits, which the byte count rounds up to 4.
    EXPECT_EQ(bitwriter_bit_count(&w), 29);
    EXPECT_EQ(bitwriter_byte_count(&w), 4);
    bitwriter_align(&w);
    EXPECT_EQ(bitwriter_bit_count(&w), 32);
    bitwriter_align(&w);
    EXPECT_EQ(bitwriter_bit_count(&w), 32);
    bitwriter_put_bits(&w, 32, 0xDEADBEEF);
    // A width of 0 adds nothing, whatever the value holds.
    bitwriter_put_bits(&w, 0, 0xFFFF);
    bitwriter_flush(&w);
    // 1010 0101 0011 1001 1111 1111 0000 1 | 000, then DE AD BE EF
    std::vector<uint8_t> expect = {0xA5, 0x39, 0xFF, 0x08, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(written(w), expect);
    EXPECT_FALSE(bitwriter_overflowed(&w));
    EXPECT_EQ(bitwriter_bytes_left(&w), 8);
}

TEST(BitWriterTest, WordCompletionAndFlushEdges) {
    uint8_t buf[8] = {};
    BitWriter w;
    bitwriter_init(&w, buf, sizeof buf);
    bitwriter_put_bits(&w, 20, 0xABCDE);
    // Tells how many bits still fit in the current word; an empty word has 32.
    ASSERT_EQ(w.free_bits, 12);
    bitwriter_put_bits(&w, 12, 0x123);  // exactly free_bits: the word is stored
    EXPECT_EQ(w.free_bits, 32);
    EXPECT_EQ(w.write_pointer, buf + 4);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[3], 0x23);

    bitwriter_flush(&w);  // nothing pending: nothing stored
    EXPECT_EQ(w.write_pointer, buf + 4);

    // Presets the next byte with ones, so the flush has to store the zero padding and can't merely
    // merge its three bits.
    buf[4] = 0xFF;
    bitwriter_put_bits(&w, 3, 7);
    bitwriter_flush(&w);  // 3 pending bits: one byte, low 5 bits 0
    EXPECT_EQ(w.write_pointer, buf + 5);
    EXPECT_EQ(buf[4], 0xE0);
    EXPECT_EQ(w.free_bits, 32);
    EXPECT_EQ(w.pending, 0u);
}

TEST(BitWriterTest, NeverStoresPastTheLimit) {
    std::mt19937 rng(8);
    // Sizes 0 to 11 include areas that end in the middle of a 32-bit word, where only some of its
    // bytes may be stored.
    for (int size = 0; size < 12; ++size) {
        std::vector<uint8_t> buf(size + 8, 0x5A);  // guard bytes after the area
        BitWriter w;
        bitwriter_init(&w, buf.data(), size);
        std::vector<int> bits;
        for (int i = 0; i < 40; ++i) {
            int n = 1 + (int)(rng() % 32);
            uint32_t v = rng();
            bitwriter_put_bits(&w, n, v);
            // Keeps the intended bits in stream order, so whatever fitted can be compared below.
            for (int k = n - 1; k >= 0; --k) bits.push_back((v >> k) & 1);
        }
        bitwriter_flush(&w);
        EXPECT_TRUE(bitwriter_overflowed(&w)) << size;
        EXPECT_EQ(w.write_pointer, buf.data() + size);
        for (int i = size; i < size + 8; ++i) EXPECT_EQ(buf[i], 0x5A) << "guard " << i;
        // Running over must not damage what came before: with 5 bytes of room, the first 40 bits
        // have to be right.
        for (int k = 0; k < size * 8; ++k) ASSERT_EQ(bit_of(buf.data(), k), bits[k]) << "prefix bit " << k;
        std::vector<uint8_t> more(38, 0xC3);
        // The writer is already full; appending a block or text must respect the limit as well.
        // The 300 bits lie within the 38 source bytes.
        bitwriter_append_bits(&w, more.data(), 300);
        bitwriter_write_text(&w, "more", 1);
        bitwriter_flush(&w);
        for (int i = size; i < size + 8; ++i) EXPECT_EQ(buf[i], 0x5A);
    }

    BitWriter null_area;
    uint8_t byte;
    bitwriter_init(&null_area, &byte, -1);
    EXPECT_EQ(null_area.start, nullptr);
    EXPECT_EQ(null_area.write_pointer, nullptr);
    EXPECT_EQ(null_area.limit, nullptr);
    // 310 bits complete nine words, and with null pointers none of them may be stored.
    for (int i = 0; i < 10; ++i) bitwriter_put_bits(&null_area, 31, 0x1234567);
    bitwriter_flush(&null_area);
    EXPECT_TRUE(bitwriter_overflowed(&null_area));
    EXPECT_EQ(null_area.write_pointer, nullptr);
}

TEST(BitWriterTest, ExpGolombCodes) {
    uint8_t buf[8] = {};
    BitWriter w;
    bitwriter_init(&w, buf, sizeof buf);
    for (uint32_t v : {0u, 1u, 2u, 3u, 7u}) bitwriter_put_ue(&w, v);
    bitwriter_put_se(&w, -2);  // k = 4: 00101
    bitwriter_flush(&w);
    // 1 010 011 00100 0001000 00101
    std::vector<uint8_t> expect = {0xA6, 0x41, 0x05};
    EXPECT_EQ(written(w), expect);
}

// append_bits against a bit-by-bit copy, on every path: short strings,
// writers off a byte boundary, and the block copy of long aligned runs.
TEST(BitWriterTest, AppendBitsMatchesABitwiseCopy) {
    std::mt19937 rng(77);
    std::vector<uint8_t> src(200);
    for (auto &b : src) b = (uint8_t)rng();
    // Leads of 3 and 13 put the writer off a byte boundary, 8 and 40 on a byte but not a word
    // boundary, and 0 and 32 at the start of a word.
    for (int lead : {0, 3, 8, 13, 32, 40}) {
        // The lengths sit on both sides of 16 and 256 bits; 1599 is one bit short of the whole
        // source.
        for (int n : {0, 1, 15, 16, 17, 255, 256, 257, 1000, 1599}) {
            std::vector<uint8_t> out(400, 0);
            BitWriter w;
            bitwriter_init(&w, out.data(), (int64_t)out.size());
            // One call writes at most 32 bits, so a lead of 40 is split into 32 and 8.
            bitwriter_put_bits(&w, lead > 32 ? 32 : lead, 0xF0F0F0F0u);
            if (lead > 32) bitwriter_put_bits(&w, lead - 32, 0xFF);
            // Exactly the bytes holding n bits, so a read past them is seen.
            std::vector<uint8_t> piece(src.begin(), src.begin() + (n + 7) / 8);
            bitwriter_append_bits(&w, piece.data(), n);
            ASSERT_EQ(bitwriter_bit_count(&w), lead + n);
            bitwriter_flush(&w);
            std::vector<int> expect;
            int head = lead > 32 ? 32 : lead;
            for (int k = 0; k < lead; ++k) expect.push_back(k < head ? (0xF0F0F0F0u >> (head - 1 - k)) & 1 : 1);
            for (int k = 0; k < n; ++k) expect.push_back(bit_of(src.data(), k));
            for (int k = 0; k < lead + n; ++k)
                ASSERT_EQ(bit_of(out.data(), k), expect[k]) << lead << "/" << n << " bit " << k;
        }
    }
}

TEST(BitWriterTest, AppendMergesTowardsTheStartOfOneBuffer) {
    // Slice output sitting later in the same buffer moves up behind the
    // main writer's bits, as the slice merge does.
    std::mt19937 rng(3);
    std::vector<uint8_t> buf(1200);
    std::vector<uint8_t> original(600);
    for (auto &b : original) b = (uint8_t)rng();
    for (int lead_bits : {0, 8, 24, 5}) {
        // The source is restored in each round because the previous append has overwritten part of
        // it.
        std::copy(original.begin(), original.end(), buf.begin() + 500);
        BitWriter w;
        bitwriter_init(&w, buf.data(), (int64_t)buf.size());
        for (int i = 0; i < lead_bits; ++i) bitwriter_put_bit(&w, 1);
        int n = 600 * 8 - 3;
        // The 600 source bytes start at 500 and the output reaches to about 600, so the two ranges
        // overlap. Writing stays behind reading, which works only if the copy runs from front to
        // back.
        bitwriter_append_bits(&w, buf.data() + 500, n);
        bitwriter_flush(&w);
        for (int k = 0; k < lead_bits; ++k) ASSERT_EQ(bit_of(buf.data(), k), 1);
        for (int k = 0; k < n; ++k) ASSERT_EQ(bit_of(buf.data(), lead_bits + k), bit_of(original.data(), k)) << k;
    }
}

TEST(BitWriterTest, WritesText) {
    uint8_t buf[8] = {};
    BitWriter w;
    bitwriter_init(&w, buf, sizeof buf);
    bitwriter_put_bits(&w, 4, 0xF);
    bitwriter_write_text(&w, "ab", 1);
    bitwriter_write_text(&w, "c", 0);
    bitwriter_flush(&w);
    // The four leading ones shift all later bytes by half a byte: F, 61, 62, 00, 63 and four
    // padding bits. The 00 comes from the last argument of 1 after "ab"; with 0 no terminator is
    // written.
    std::vector<uint8_t> expect = {0xF6, 0x16, 0x20, 0x06, 0x30};
    EXPECT_EQ(written(w), expect);
}

}  // namespace
