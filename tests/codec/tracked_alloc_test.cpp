/*
 * Tests an allocator that hands out zeroed blocks and keeps a record of them, so that one call can
 * free them all. The record outlives a single call and is shared by the tests, so the fixture
 * empties it before and after each one and the counts can be checked as absolute numbers. The
 * cases cover growth of the record, reallocation and failed requests, none of which may leave the
 * count wrong.
 */
#include "codec/tracked_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class TrackedAlloc : public testing::Test {
protected:
    void SetUp() override { tracked_alloc_free_all(); }
    void TearDown() override { tracked_alloc_free_all(); }
};

TEST_F(TrackedAlloc, RecordsZeroedBlocksAndFreesThemAll) {
    std::vector<uint8_t *> blocks;
    for (int i = 0; i < 1000; i++) {  // enough to grow the record many times
        auto *b = static_cast<uint8_t *>(tracked_alloc_zeroed(uint32_t(1 + i % 50)));
        ASSERT_NE(b, nullptr);
        for (int j = 0; j < 1 + i % 50; j++) ASSERT_EQ(b[j], 0);
        // Writes the full requested size, so a block that is too short shows up under the
        // sanitizers.
        std::memset(b, 0xAB, size_t(1 + i % 50));
        blocks.push_back(b);
    }
    EXPECT_EQ(tracked_alloc_count(), 1000);
    tracked_alloc_free_all();  // the sanitizers report any block left behind
    EXPECT_EQ(tracked_alloc_count(), 0);
    ASSERT_NE(tracked_alloc_zeroed(8), nullptr);  // usable again
    EXPECT_EQ(tracked_alloc_count(), 1);
    // The second release function must empty the record just as the first does.
    tracked_alloc_free_all_copy();
    EXPECT_EQ(tracked_alloc_count(), 0);
}

TEST_F(TrackedAlloc, ReallocKeepsTheRecordTrue) {
    auto *a = static_cast<uint8_t *>(tracked_alloc_realloc(nullptr, 16));  // as a zeroed allocation
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[15], 0);
    EXPECT_EQ(tracked_alloc_count(), 1);
    // Eight bytes take the seven letters and the terminating zero.
    std::memcpy(a, "tracked", 8);
    // The block may move, so the record has to follow the new address; a must not be used after
    // this succeeds.
    auto *b = static_cast<uint8_t *>(tracked_alloc_realloc(a, 100000));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(b), "tracked");
    EXPECT_EQ(tracked_alloc_count(), 1);

    // A stack array is not in the record, so it must be refused and left alone.
    uint8_t unrecorded[4];
    EXPECT_EQ(tracked_alloc_realloc(unrecorded, 8), nullptr);
    EXPECT_EQ(tracked_alloc_count(), 1);

    // A failed reallocation keeps the old block recorded; free_all releases it.
    EXPECT_EQ(tracked_alloc_realloc(b, 0x80000000u), nullptr);
    EXPECT_EQ(tracked_alloc_count(), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(b), "tracked");
}

TEST_F(TrackedAlloc, FailedAllocationIsNotRecorded) {
    // A request of 2^31 bytes is refused, and the record must not gain an entry for the null
    // result.
    EXPECT_EQ(tracked_alloc_zeroed(0x80000000u), nullptr);
    EXPECT_EQ(tracked_alloc_count(), 0);
}

}  // namespace
