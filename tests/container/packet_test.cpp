/*
 * Checks how a packet takes hold of its payload and gives it up. The release field carries the
 * ownership: packet_init marks the payload as borrowed, while packet_alloc_payload and
 * packet_make_payload_owned put packet_free_payload there, and packet_release acts on whichever it
 * finds. Byte stream reads fill packets over in-memory streams and report short reads by a smaller
 * payload_size. Payloads the packet functions allocate are followed by PACKET_PADDING_SIZE zero
 * bytes, which the tests look at right behind payload_size.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "container/bytestream.h"
#include "container/container.h"
#include "util/memory.h"

namespace {

// Reads past payload_size, so the packet must hold a block from the packet functions; a borrowed
// array has no such bytes behind it.
bool padding_is_zero(const Packet &p) {
    for (int i = 0; i < PACKET_PADDING_SIZE; i++)
        if (p.payload[p.payload_size + i] != 0) return false;
    return true;
}

TEST(PacketTest, InitKeepsPayloadAndUserWord) {
    uint8_t data[4] = {1, 2, 3, 4};
    Packet p;
    // A non-zero fill makes every field packet_init has to reset visibly wrong beforehand. The
    // three fields set after it are the ones that must survive.
    std::memset(&p, 0x77, sizeof p);
    p.payload = data;
    p.payload_size = 4;
    p.user_word = 1234;
    packet_init(&p);
    EXPECT_EQ(p.pts, TIMESTAMP_NONE);
    EXPECT_EQ(p.dts, TIMESTAMP_NONE);
    EXPECT_EQ(p.byte_position, -1);
    EXPECT_EQ(p.duration, 0);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.stream_number, 0);
    EXPECT_EQ(p.release, packet_release_borrowed);
    EXPECT_EQ(p.payload, data);
    EXPECT_EQ(p.payload_size, 4);
    EXPECT_EQ(p.user_word, 1234u);

    packet_release(&p);  // borrowed: forgotten, not freed
    EXPECT_EQ(p.payload, nullptr);
    EXPECT_EQ(p.payload_size, 0);
}

TEST(PacketTest, ReleaseWithoutRoutineDoesNothing) {
    uint8_t data[1] = {9};
    Packet p{};
    p.payload = data;
    p.payload_size = 1;
    // With no routine the payload stays attached instead of being cleared, unlike the borrowed
    // case. A null packet is accepted as well.
    p.release = nullptr;
    packet_release(&p);
    EXPECT_EQ(p.payload, data);
    packet_release(nullptr);
}

TEST(PacketTest, AllocationsCarryZeroPadding) {
    for (int size : {0, 1, 7, 8, 100, 4096, 100000}) {
        SCOPED_TRACE(size);
        Packet p{};
        // Allocation also resets the other fields, so these values must be gone afterwards.
        p.stream_number = 5;
        p.pts = 42;
        ASSERT_EQ(packet_alloc_payload(&p, size), 0);
        ASSERT_NE(p.payload, nullptr);
        EXPECT_EQ(p.payload_size, size);
        EXPECT_TRUE(padding_is_zero(p));
        EXPECT_EQ(p.release, packet_free_payload);
        EXPECT_EQ(p.pts, TIMESTAMP_NONE);
        EXPECT_EQ(p.stream_number, 0);
        EXPECT_EQ(p.byte_position, -1);
        std::memset(p.payload, 0xFF, static_cast<size_t>(size));  // whole payload is writable
        packet_release(&p);
        EXPECT_EQ(p.payload, nullptr);
        EXPECT_EQ(p.payload_size, 0);
    }
}

TEST(PacketTest, NegativeSizesAreRefused) {
    // The two casts give -8 and -1, the form a huge unsigned 32-bit size takes once it is held in
    // an int.
    for (int size : {-1, -8, INT_MIN, static_cast<int>(0xFFFFFFF8u), static_cast<int>(0xFFFFFFFFu)}) {
        SCOPED_TRACE(size);
        uint8_t keep[1];
        Packet p{};
        p.payload = keep;
        p.payload_size = 1;
        EXPECT_EQ(packet_alloc_payload(&p, size), ResultCode::Invalid);
        EXPECT_EQ(p.payload, keep);  // nothing allocated, nothing touched

        ByteStream s;
        uint8_t data[4] = {1, 2, 3, 4};
        ASSERT_EQ(bytestream_init_memory(&s, data, sizeof data, 0), 0);
        EXPECT_EQ(packet_read_from_bytestream(&s, &p, size), ResultCode::Invalid);
        // The refusal comes before any input is consumed.
        EXPECT_EQ(bytestream_tell(&s), 0);
    }
}

TEST(PacketTest, MakeOwnedCopiesBorrowedPayload) {
    uint8_t data[5] = {10, 20, 30, 40, 50};
    Packet p{};
    packet_init(&p);
    p.payload = data;
    p.payload_size = 5;
    p.pts = 7;
    ASSERT_EQ(packet_make_payload_owned(&p), 0);
    EXPECT_NE(p.payload, data);
    EXPECT_EQ(std::memcmp(p.payload, data, 5), 0);
    EXPECT_TRUE(padding_is_zero(p));
    EXPECT_EQ(p.release, packet_free_payload);
    EXPECT_EQ(p.pts, 7);

    uint8_t *owned = p.payload;
    ASSERT_EQ(packet_make_payload_owned(&p), 0);
    EXPECT_EQ(p.payload, owned);  // already owned: same block
    packet_release(&p);

    // A null payload of size 0 is valid and still gets a real block, made of padding alone.
    Packet empty{};
    packet_init(&empty);
    ASSERT_EQ(packet_make_payload_owned(&empty), 0);
    ASSERT_NE(empty.payload, nullptr);
    EXPECT_TRUE(padding_is_zero(empty));
    packet_release(&empty);

    Packet broken{};
    packet_init(&broken);
    broken.payload_size = -3;
    EXPECT_EQ(packet_make_payload_owned(&broken), ResultCode::Invalid);
    broken.payload_size = 3;  // a size without data
    EXPECT_EQ(packet_make_payload_owned(&broken), ResultCode::Invalid);
}

TEST(PacketTest, ReadFromByteStream) {
    std::vector<uint8_t> data(50);
    for (int i = 0; i < 50; i++) data[i] = static_cast<uint8_t>(0xA0 + i);
    ByteStream s;
    ASSERT_EQ(bytestream_init_memory(&s, data.data(), 50, 0), 0);

    // The return value is the number of bytes delivered. The -1 in the last step is not compared,
    // because a read at the end leaves the packet empty and takes the other branch.
    struct Step {
        int ask;
        int expected;
        int64_t position;
    };
    // Full read, a short read at the end, then the end itself.
    const Step steps[] = {{10, 10, 0}, {100, 40, 10}, {3, 0, -1}};
    int offset = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.ask);
        // Leave dirty memory of the payload's size for the allocator to hand out.
        void *dirty = memory_alloc(static_cast<size_t>(step.ask) + PACKET_PADDING_SIZE);
        // If the allocator hands this block out again, padding that was not cleared shows up as
        // 0xFF.
        std::memset(dirty, 0xFF, static_cast<size_t>(step.ask) + PACKET_PADDING_SIZE);
        memory_free(dirty);

        Packet p{};
        p.stream_number = 3;
        int n = packet_read_from_bytestream(&s, &p, step.ask);
        ASSERT_EQ(n, step.expected);
        if (n > 0) {
            EXPECT_EQ(p.payload_size, n);
            EXPECT_EQ(p.byte_position, step.position);
            EXPECT_EQ(p.stream_number, 0);
            EXPECT_EQ(std::memcmp(p.payload, data.data() + offset, static_cast<size_t>(n)), 0);
            // The padding follows the bytes actually read, also after a short read.
            EXPECT_TRUE(padding_is_zero(p));
            offset += n;
            packet_release(&p);
        } else {
            EXPECT_EQ(p.payload, nullptr);
            EXPECT_EQ(p.payload_size, 0);
        }
    }
}

// A size read from a file may be far beyond the input (a damaged sample
// table, a pipe of unknown length): the bytes that are there come back, and
// memory grows with them rather than with the size asked for, across steps
// of growth as well.
TEST(PacketTest, ReadAskingForMoreThanTheInputHoldsGivesWhatIsThere) {
    std::vector<uint8_t> data(3 << 20);
    // The i * 7 part repeats every 256 bytes; i / 4096 shifts it by one per 4096-byte block, so
    // byte 0 is 0 and byte 4096 is 1. Neighbouring blocks copied to the wrong place therefore
    // differ.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    // Two sizes beyond the 3 MiB of input and one that matches it exactly. INT32_MAX plus the
    // padding no longer fits in an int.
    for (int ask : {INT32_MAX, 5 << 20, 3 << 20}) {
        SCOPED_TRACE(ask);
        ByteStream s;
        ASSERT_EQ(bytestream_init_memory(&s, data.data(), int(data.size()), 0), 0);
        Packet p{};
        ASSERT_EQ(packet_read_from_bytestream(&s, &p, ask), int(data.size()));
        EXPECT_EQ(std::memcmp(p.payload, data.data(), data.size()), 0);
        EXPECT_TRUE(padding_is_zero(p));
        packet_release(&p);
    }
}

TEST(PacketTest, ReadOfZeroBytesHoldsNoPayload) {
    uint8_t data[3] = {1, 2, 3};
    ByteStream s;
    ASSERT_EQ(bytestream_init_memory(&s, data, 3, 0), 0);
    Packet p{};
    // Unlike packet_alloc_payload with size 0, which gives a block, a read of nothing leaves no
    // payload, even with input waiting.
    EXPECT_EQ(packet_read_from_bytestream(&s, &p, 0), 0);
    EXPECT_EQ(p.payload, nullptr);
    EXPECT_EQ(p.payload_size, 0);
}

}  // namespace
