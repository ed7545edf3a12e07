/*
 * Checks the bit reader in both bit orders, first on bytes whose bits are written out by hand,
 * then against the bit writer's output and against simple models that fetch one bit at a time.
 * Tests build a reader with reader_over and compare values, position and remaining bits after the
 * reads. They also pin down what happens at the edges: reads past the end give zero bits and are
 * reported, checked calls refuse without consuming, and refused or empty readers still answer with
 * zeros.
 */
#include "codec/bit_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/bit_writer.h"

namespace {

// Buffers are exactly as long as their data, so the address sanitizer sees
// any byte the reader touches past the end.
BitReader reader_over(const std::vector<uint8_t> &bytes) {
    // The reader points into the vector instead of copying it, so the vector must outlive the
    // reader and must not be resized meanwhile.
    BitReader br;
    EXPECT_EQ(bitreader_init(&br, bytes.data(), (int64_t)bytes.size()), 0);
    return br;
}

TEST(BitReaderTest, MsbFirstFieldsOfHandWrittenBytes) {
    // 1010 0101 0011 1100 1111 1111 0000 0001
    std::vector<uint8_t> bytes = {0xA5, 0x3C, 0xFF, 0x01};
    BitReader br = reader_over(bytes);
    EXPECT_EQ(bitreader_read(&br, 3), 5u);     // 101
    EXPECT_EQ(bitreader_read(&br, 7), 0x14u);  // 0010100
    EXPECT_EQ(bitreader_read1(&br), 1u);
    // Peeking leaves the position alone, so the 13-bit read below starts with the same 11100.
    EXPECT_EQ(bitreader_peek(&br, 5), 0x1Cu);     // 11100
    EXPECT_EQ(bitreader_read(&br, 13), 0x1CFFu);  // 11100 11111111
    EXPECT_EQ(bitreader_read(&br, 8), 0x01u);
    EXPECT_EQ(bitreader_bits_left(&br), 0);
    EXPECT_FALSE(bitreader_overread(&br));

    BitReader whole = reader_over(bytes);
    EXPECT_EQ(bitreader_read(&whole, 32), 0xA53CFF01u);
    BitReader sign = reader_over(bytes);
    // The top bit of the field is its sign: 1010 is 10 - 16 = -6, while 0101 stays 5.
    EXPECT_EQ(bitreader_read_signed(&sign, 4), -6);  // 1010
    EXPECT_EQ(bitreader_read_signed(&sign, 4), 5);   // 0101
    EXPECT_EQ(bitreader_read_signed(&sign, 24), 0x3CFF01);
}

TEST(BitReaderTest, LsbFirstFieldsOfHandWrittenBytes) {
    // Byte 0xB4 = 1011 0100: its bits in stream order are 0,0,1,0,1,1,0,1.
    std::vector<uint8_t> bytes = {0xB4, 0x01, 0x80, 0xC3};
    BitReader br = reader_over(bytes);
    // In this order the first bit of the stream gets the lowest weight, so 0,0,1 is 4 and not 1.
    EXPECT_EQ(bitreader_read_lsb(&br, 3), 4u);  // 0,0,1
    EXPECT_EQ(bitreader_read1_lsb(&br), 0u);
    // Crosses a byte boundary: 1,1,0,1 gives 1 + 2 + 8 = 11 and the low half of 0x01 adds 16,
    // which makes 27 or 0x1B.
    EXPECT_EQ(bitreader_read_lsb(&br, 8), 0x1Bu);    // 1,1,0,1 then 1,0,0,0
    EXPECT_EQ(bitreader_peek_lsb(&br, 4), 0u);       // rest of 0x01
    // The four zeros left of 0x01 become the low bits and 0x80 sits above them, shifted by 4.
    EXPECT_EQ(bitreader_read_lsb(&br, 12), 0x800u);  // 0000 then 0x80
    EXPECT_EQ(bitreader_read_lsb(&br, 8), 0xC3u);
    EXPECT_EQ(bitreader_bits_left(&br), 0);

    BitReader whole = reader_over(bytes);
    // A full 32-bit read in this order equals the four bytes taken as a little-endian number.
    EXPECT_EQ(bitreader_read_lsb(&whole, 32), 0xC38001B4u);
}

TEST(BitReaderTest, ExpGolombAndUnaryOfHandWrittenBits) {
    // ue: 1 | 010 | 011 | 00100 | 0001000 -> 0, 1, 2, 3, 7
    std::vector<uint8_t> bytes = {0xA6, 0x41, 0x00};
    BitReader br = reader_over(bytes);
    EXPECT_EQ(bitreader_read_ue(&br), 0u);
    EXPECT_EQ(bitreader_read_ue(&br), 1u);
    EXPECT_EQ(bitreader_read_ue(&br), 2u);
    EXPECT_EQ(bitreader_read_ue(&br), 3u);
    EXPECT_EQ(bitreader_read_ue(&br), 7u);
    // The five codes take 1 + 3 + 3 + 5 + 7 bits.
    EXPECT_EQ(bitreader_position(&br), 19);

    // Signed codes alternate around zero: an odd k gives (k + 1) / 2 and an even k gives -k / 2,
    // so 3 becomes 2 and 7 becomes 4.
    BitReader se = reader_over(bytes);  // se of the same codes: 0, 1, -1, 2, 4
    EXPECT_EQ(bitreader_read_se(&se), 0);
    EXPECT_EQ(bitreader_read_se(&se), 1);
    EXPECT_EQ(bitreader_read_se(&se), -1);
    EXPECT_EQ(bitreader_read_se(&se), 2);
    EXPECT_EQ(bitreader_read_se(&se), 4);

    BitReader te = reader_over(bytes);
    // With a maximum of 1 the code is a single inverted bit; with a larger maximum it is read as
    // an ordinary ue code.
    EXPECT_EQ(bitreader_read_te(&te, 1), 0u);  // inverted 1
    EXPECT_EQ(bitreader_read_te(&te, 1), 1u);  // inverted 0
    EXPECT_EQ(bitreader_read_te(&te, 5), 0u);  // ue "1"
    // 1110 1000 0000 0111 1111 1111
    std::vector<uint8_t> unary = {0xE8, 0x07, 0xFF};
    BitReader u = reader_over(unary);
    // The second argument is the bit value being counted and the third the most to count. The bit
    // that ends the run is consumed too, so the position moves by 4 here.
    EXPECT_EQ(bitreader_read_unary(&u, 1, 8), 3);  // 111 then the 0
    EXPECT_EQ(bitreader_read_unary(&u, 1, 8), 1);  // 1 then 0
    EXPECT_EQ(bitreader_read_unary(&u, 0, 2), 2);  // max reached, stop bit not consumed
    EXPECT_EQ(bitreader_position(&u), 8);
    EXPECT_EQ(bitreader_read_unary(&u, 0, 16), 5);   // 00000 then 1
    EXPECT_EQ(bitreader_read_unary(&u, 1, 64), 10);  // ten 1s to the end, then zeros past it
    // Fourteen bits were used before the last run; ten ones reach bit 24 and the stop bit is a
    // zero supplied from beyond the end.
    EXPECT_EQ(bitreader_position(&u), 25);
    EXPECT_TRUE(bitreader_overread(&u));
}

TEST(BitReaderTest, LongExpGolombCodes) {
    // 65534 takes 31 bits and 65535 takes 33, so the list crosses the point where a code no longer
    // fits in one 32-bit word. 0xFFFFFFFE is the longest, with 31 zeros and 32 more bits.
    std::vector<uint32_t> values = {0, 65534, 65535, 65536, 0x12345678, 0x7FFFFFFF, 0xFFFFFFFE};
    std::vector<uint8_t> buf(64);
    BitWriter w;
    bitwriter_init(&w, buf.data(), (int64_t)buf.size());
    for (uint32_t v : values) bitwriter_put_ue(&w, v);
    bitwriter_put_se(&w, -0x40000000);
    bitwriter_put_bits(&w, 32, 0);  // 32 leading zeros: no valid code
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_flush(&w);
    // Must follow the flush, which stores the last partial word; the buffer then ends exactly
    // where the data does.
    buf.resize((size_t)(w.write_pointer - w.start));

    BitReader br = reader_over(buf);
    for (uint32_t v : values) EXPECT_EQ(bitreader_read_ue(&br), v);
    EXPECT_EQ(bitreader_read_se(&br), -0x40000000);
    EXPECT_EQ(bitreader_read_ue(&br), BITREADER_UE_INVALID);
    // The one-bit right after the 32 zeros is still there, so an invalid code consumes the zeros
    // and no more.
    EXPECT_EQ(bitreader_read1(&br), 1u);
}

TEST(BitReaderTest, RandomFieldsRoundTripThroughTheWriter) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        int fields = 1 + (int)(rng() % 300);
        std::vector<std::pair<int, uint32_t>> list;
        for (int i = 0; i < fields; ++i) {
            int n = 1 + (int)(rng() % 32);
            // The shift is done in 64 bits because n may be 32, and shifting a 32-bit value by its
            // full width is undefined.
            uint32_t v = rng() & (uint32_t)((uint64_t{1} << n) - 1);
            list.push_back({n, v});
        }
        // Four bytes per field hold even a list made of 32-bit fields only, so the writer can't
        // run out of room.
        std::vector<uint8_t> buf((size_t)fields * 4 + 4);
        BitWriter w;
        bitwriter_init(&w, buf.data(), (int64_t)buf.size());
        int64_t total = 0;
        for (auto [n, v] : list) {
            bitwriter_put_bits(&w, n, v);
            total += n;
        }
        ASSERT_EQ(bitwriter_bit_count(&w), total);
        bitwriter_flush(&w);
        ASSERT_FALSE(bitwriter_overflowed(&w));
        buf.resize((size_t)(w.write_pointer - w.start));
        ASSERT_EQ((int64_t)buf.size(), (total + 7) / 8);

        BitReader br = reader_over(buf);
        for (size_t i = 0; i < list.size(); ++i) {
            auto [n, v] = list[i];
            // Takes turns between a plain read, a peek followed by a skip, and a checked read, so
            // all three have to leave the same position for the next field.
            switch (i % 3) {
            case 0: ASSERT_EQ(bitreader_read(&br, n), v) << "field " << i; break;
            case 1:
                ASSERT_EQ(bitreader_peek(&br, n), v);
                bitreader_skip(&br, n);
                break;
            default: {
                uint32_t got;
                ASSERT_EQ(bitreader_read_checked(&br, n, &got), 0);
                ASSERT_EQ(got, v);
            }
            }
        }
        // What remains is the padding of the flush, 0 to 7 bits.
        EXPECT_EQ(bitreader_bits_left(&br), (int)(buf.size() * 8 - total));
        EXPECT_FALSE(bitreader_overread(&br));
    }
}

TEST(BitReaderTest, LsbFieldsAgainstABitByBitModel) {
    std::mt19937 rng(99);
    std::vector<uint8_t> bytes(37);
    for (auto &b : bytes) b = (uint8_t)rng();
    auto bit_at = [&](int k) { return (bytes[k >> 3] >> (k & 7)) & 1; };
    BitReader br = reader_over(bytes);
    int pos = 0;
    while (pos < (int)bytes.size() * 8) {
        int n = 1 + (int)(rng() % 32);
        uint32_t expect = 0;
        // Bit i of the field is stream bit pos + i; positions past the 296 real bits count as 0,
        // as the reader is expected to treat them.
        for (int i = 0; i < n; ++i) expect |= (uint32_t)(pos + i < (int)bytes.size() * 8 ? bit_at(pos + i) : 0) << i;
        ASSERT_EQ(bitreader_read_lsb(&br, n), expect) << "at " << pos;
        pos += n;
    }
    // The last field may end exactly at the end of the data or run over it, depending on the
    // random widths, so both outcomes are accepted.
    EXPECT_TRUE(bitreader_overread(&br) || bitreader_bits_left(&br) == 0);
}

TEST(BitReaderTest, OverReadGivesZerosAndIsReported) {
    std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF};
    BitReader br = reader_over(bytes);
    EXPECT_EQ(bitreader_read(&br, 20), 0xFFFFFu);
    EXPECT_EQ(bitreader_bits_left(&br), 4);
    EXPECT_EQ(bitreader_read(&br, 8), 0xF0u);  // 4 real bits, then zeros
    EXPECT_TRUE(bitreader_overread(&br));
    // The position goes on past the end: 28 bits read out of 24 leaves -4.
    EXPECT_EQ(bitreader_bits_left(&br), -4);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(bitreader_read(&br, 25), 0u);
    EXPECT_LT(bitreader_bits_left(&br), 0);
    EXPECT_EQ(bitreader_read_ue(&br), BITREADER_UE_INVALID);

    // The checked forms refuse what the buffer cannot hold and consume nothing.
    BitReader c = reader_over(bytes);
    uint32_t v = 7;
    EXPECT_EQ(bitreader_read_checked(&c, 25, &v), ResultCode::Invalid);
    // v started as 7, so this shows that a refused read also sets its output to 0.
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(bitreader_read_checked(&c, -1, &v), ResultCode::Invalid);
    EXPECT_EQ(bitreader_read_checked(&c, 33, &v), ResultCode::Invalid);
    EXPECT_EQ(bitreader_read_checked(&c, 0, &v), 0);
    EXPECT_EQ(bitreader_read_checked_lsb(&c, 24, &v), 0);
    EXPECT_EQ(v, 0xFFFFFFu);
    EXPECT_EQ(bitreader_read_checked(&c, 1, &v), ResultCode::Invalid);
    // The refused one-bit read at the end has not moved the position.
    EXPECT_EQ(bitreader_position(&c), 24);
    BitReader s = reader_over(bytes);
    EXPECT_EQ(bitreader_skip_checked(&s, 25), ResultCode::Invalid);
    EXPECT_EQ(bitreader_skip_checked(&s, -1), ResultCode::Invalid);
    EXPECT_EQ(bitreader_skip_checked(&s, 24), 0);
    EXPECT_EQ(bitreader_bits_left(&s), 0);

    // Huge skips keep the position bounded; reading on stays safe.
    BitReader h = reader_over(bytes);
    // The position is held at a fixed upper bound instead of wrapping, and below a skip far
    // backwards stops at 0, from where real data can be read again.
    bitreader_skip(&h, int64_t{1} << 40);
    EXPECT_EQ(bitreader_position(&h), BITREADER_MAX_BITS);
    EXPECT_EQ(bitreader_read(&h, 32), 0u);
    EXPECT_EQ(bitreader_read_lsb(&h, 32), 0u);
    bitreader_skip(&h, -(int64_t{1} << 40));
    EXPECT_EQ(bitreader_position(&h), 0);
    EXPECT_EQ(bitreader_read(&h, 4), 0xFu);
}

TEST(BitReaderTest, PositionChangesCopiesAndMixedOrdersStayConsistent) {
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes(50);
    for (auto &b : bytes) b = (uint8_t)rng();
    // Reference value built one bit at a time, most significant first, with zeros beyond the 400
    // bits of the buffer.
    auto msb = [&](int pos, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            int k = pos + i;
            int bit = k < 400 ? (bytes[k >> 3] >> (7 - (k & 7))) & 1 : 0;
            v = (v << 1) | (uint32_t)bit;
        }
        return v;
    };
    BitReader br = reader_over(bytes);
    for (int i = 0; i < 2000; ++i) {
        int pos = (int)(rng() % 400);
        int n = 1 + (int)(rng() % 32);
        switch (rng() % 4) {
        // The read below must follow this field at once, so a reader may not depend on bits
        // fetched earlier for another position.
        case 0: br.bit_position = pos; break;  // set directly, as some decoders do
        case 1: bitreader_seek(&br, pos); break;
        case 2: {
            BitReader copy = br;
            br = copy;
            bitreader_seek(&br, pos);
            break;
        }
        // A read in the other bit order in between must not affect the most-significant-first read
        // that follows the second seek.
        default:
            bitreader_seek(&br, pos);
            (void)bitreader_read_lsb(&br, 5);
            bitreader_seek(&br, pos);
        }
        ASSERT_EQ(bitreader_read(&br, n), msb(pos, n)) << pos << " " << n;
    }
    // Aligning, and the byte pointer.
    bitreader_seek(&br, 13);
    bitreader_align(&br);
    EXPECT_EQ(bitreader_position(&br), 16);
    EXPECT_EQ(bitreader_byte_pointer(&br), bytes.data() + 2);
    // Already on a byte boundary, so aligning again moves nothing.
    bitreader_align(&br);
    EXPECT_EQ(bitreader_position(&br), 16);
}

TEST(BitReaderTest, EmptyAndRefusedReaders) {
    // A zeroed reader without init has no data at all: it gives zeros and reports the over-read.
    BitReader zero{};
    EXPECT_EQ(bitreader_read(&zero, 32), 0u);
    EXPECT_EQ(bitreader_read_lsb(&zero, 9), 0u);
    EXPECT_TRUE(bitreader_overread(&zero));

    uint8_t byte = 0xFF;
    BitReader br;
    EXPECT_EQ(bitreader_init(&br, &byte, -1), ResultCode::Invalid);
    // A refused init leaves an empty reader and not a half-filled one, so the read below gives 0
    // and doesn't touch the byte.
    EXPECT_EQ(br.data, nullptr);
    EXPECT_EQ(br.bit_count, 0);
    EXPECT_EQ(bitreader_read(&br, 8), 0u);
    EXPECT_EQ(bitreader_init(&br, nullptr, 4), ResultCode::Invalid);
    EXPECT_EQ(bitreader_init(&br, &byte, int64_t{1} << 31), ResultCode::Invalid);
    // A null pointer is accepted together with a length of 0, and refused above with a length of
    // 4.
    EXPECT_EQ(bitreader_init(&br, nullptr, 0), 0);
    EXPECT_EQ(bitreader_read(&br, 3), 0u);

    // A payload of 5 bits: the byte is read, the count says where it ends.
    EXPECT_EQ(bitreader_init_bits(&br, &byte, 5), 0);
    EXPECT_EQ(br.data_end, &byte + 1);
    EXPECT_EQ(bitreader_read(&br, 5), 0x1Fu);
    EXPECT_EQ(bitreader_bits_left(&br), 0);
    EXPECT_EQ(bitreader_init_bits(&br, &byte, -3), ResultCode::Invalid);
}

}  // namespace
