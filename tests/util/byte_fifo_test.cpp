/*
 * Drives a ring buffer of bytes through fills, reads, in-place looks and resizes, mostly with data
 * that runs past the end of the buffer. The bytes written are counting sequences, so a lost or
 * misplaced one shows as a wrong value. The last test runs random operations beside a std::deque
 * that serves as the reference. Each test initialises its own ring first and frees it last.
 */
#include "util/byte_fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

struct Pieces {
    std::vector<std::vector<uint8_t>> list;
};

// Each call becomes a separate entry, so a test sees where a read was split and not just the
// joined bytes.
void collect(void *dest, const uint8_t *data, int len) {
    static_cast<Pieces *>(dest)->list.emplace_back(data, data + len);
}

std::vector<uint8_t> sequence(int start, int n) {
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

TEST(ByteFifoTest, WrapAroundReadToPassesContiguousPieces) {
    ByteFifo f;
    ASSERT_EQ(byte_fifo_init(&f, 16), 0);
    EXPECT_EQ(byte_fifo_space(&f), 15);  // one byte tells full from empty
    auto first = sequence(0, 10);
    EXPECT_EQ(byte_fifo_write(&f, first.data(), 10), 10);
    uint8_t out[16];
    ASSERT_EQ(byte_fifo_read(&f, out, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), sequence(0, 6));
    auto second = sequence(10, 10);
    EXPECT_EQ(byte_fifo_write(&f, second.data(), 10), 10);  // wraps: 6 at the end, 4 at the start
    EXPECT_EQ(byte_fifo_size(&f), 14);
    EXPECT_EQ(f.write_pointer, f.buffer + 4);

    // In place: byte n behind the read pointer, less the ring length past the end.
    ASSERT_NE(byte_fifo_peek(&f, 9), nullptr);
    EXPECT_EQ(*byte_fifo_peek(&f, 9), 15);
    EXPECT_EQ(byte_fifo_peek(&f, 9), f.buffer + 15);
    EXPECT_EQ(byte_fifo_peek(&f, 10), f.buffer);
    EXPECT_EQ(*byte_fifo_peek(&f, 10), 16);
    // With 14 bytes stored the valid offsets are 0 to 13; an offset equal to the size already
    // gives null.
    EXPECT_EQ(byte_fifo_peek(&f, 14), nullptr);

    Pieces pieces;
    ASSERT_EQ(byte_fifo_read_to(&f, 14, collect, &pieces), 0);
    ASSERT_EQ(pieces.list.size(), 2u);
    // The read pointer stands at slot 6, so the first piece is slots 6 to 15 and the second slots
    // 0 to 3.
    EXPECT_EQ(pieces.list[0], sequence(6, 10));
    EXPECT_EQ(pieces.list[1], sequence(16, 4));
    EXPECT_EQ(byte_fifo_size(&f), 0);
    byte_fifo_free(&f);
    EXPECT_EQ(f.buffer, nullptr);
}

TEST(ByteFifoTest, NeverOverreadsOrOverfills) {
    ByteFifo f;
    ASSERT_EQ(byte_fifo_init(&f, 8), 0);
    auto data = sequence(0, 20);
    EXPECT_EQ(byte_fifo_write(&f, data.data(), 20), 7);  // the rest is dropped
    EXPECT_EQ(byte_fifo_space(&f), 0);
    EXPECT_EQ(byte_fifo_write(&f, data.data(), 1), 0);
    uint8_t out[20] = {};
    EXPECT_NE(byte_fifo_read(&f, out, 8), 0);  // fewer stored: nothing removed
    EXPECT_EQ(byte_fifo_size(&f), 7);
    Pieces pieces;
    // A request for 8 of 7 stored bytes is refused before the callback runs, so no partial piece
    // is passed on.
    EXPECT_NE(byte_fifo_read_to(&f, 8, collect, &pieces), 0);
    EXPECT_TRUE(pieces.list.empty());
    EXPECT_NE(byte_fifo_read(&f, out, -1), 0);
    byte_fifo_drain(&f, 100);  // clamped to what is stored
    EXPECT_EQ(byte_fifo_size(&f), 0);
    EXPECT_EQ(byte_fifo_read(&f, out, 0), 0);
    byte_fifo_free(&f);
}

TEST(ByteFifoTest, ReallocKeepsWrappedContents) {
    ByteFifo f;
    ASSERT_EQ(byte_fifo_init(&f, 8), 0);
    auto a = sequence(0, 6);
    byte_fifo_write(&f, a.data(), 6);
    byte_fifo_drain(&f, 5);
    auto b = sequence(6, 6);
    // Value 5 is left in slot 5; the new bytes take slots 6 and 7, then 0 to 3, and slot 4 stays
    // unused.
    byte_fifo_write(&f, b.data(), 6);        // wrapped, 7 stored
    ASSERT_EQ(byte_fifo_realloc(&f, 4), 0);  // smaller: unchanged
    EXPECT_EQ(byte_fifo_size(&f), 7);
    ASSERT_EQ(byte_fifo_realloc(&f, 32), 0);
    EXPECT_EQ(byte_fifo_size(&f), 7);
    EXPECT_EQ(byte_fifo_space(&f), 24);
    uint8_t out[7];
    ASSERT_EQ(byte_fifo_read(&f, out, 7), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), sequence(5, 7));
    byte_fifo_free(&f);
}

TEST(ByteFifoTest, RandomOperationsMatchAQueue) {
    std::mt19937 rng(11);
    ByteFifo f;
    ASSERT_EQ(byte_fifo_init(&f, 37), 0);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; step++) {
        // n reaches 39 while the ring holds at most 36, so requests for too much occur as well.
        int n = static_cast<int>(rng() % 40);
        switch (rng() % 5) {
        case 0:
        case 1: {
            std::vector<uint8_t> data(n);
            for (auto &v : data) v = next++;
            int stored = byte_fifo_write(&f, data.data(), n);
            int expected = std::min<int>(n, 36 - static_cast<int>(model.size()));
            ASSERT_EQ(stored, expected);
            model.insert(model.end(), data.begin(), data.begin() + stored);
            // Takes back the values that did not fit, so stored bytes stay consecutive: with n 10
            // and 4 stored, next steps back by 6, modulo 256.
            next = static_cast<uint8_t>(next - (n - stored));
            break;
        }
        case 2: {
            std::vector<uint8_t> out(n);
            int result = byte_fifo_read(&f, out.data(), n);
            if (n > static_cast<int>(model.size())) {
                ASSERT_NE(result, 0);
            } else {
                ASSERT_EQ(result, 0);
                for (int i = 0; i < n; i++, model.pop_front()) ASSERT_EQ(out[i], model.front());
            }
            break;
        }
        case 3: {
            byte_fifo_drain(&f, n);
            for (int i = 0; i < n && !model.empty(); i++) model.pop_front();
            break;
        }
        case 4:
            // An empty model would make the modulo divide by zero. The offset stays below the
            // size, so the peek has a byte to point to.
            if (!model.empty()) {
                int offset = n % static_cast<int>(model.size());
                ASSERT_EQ(*byte_fifo_peek(&f, offset), model[offset]);
            }
            break;
        }
        ASSERT_EQ(byte_fifo_size(&f), static_cast<int>(model.size()));
    }
    byte_fifo_free(&f);
}

}  // namespace
