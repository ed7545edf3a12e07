/*
 * Exercises the allocation wrappers: zero-byte and oversized requests, zeroing, growth, alignment
 * and the release helpers. Blocks obtained from them go back through memory_free or
 * memory_free_and_clear, and both accept null. A failed memory_realloc leaves the old block valid
 * and still owned by the caller.
 */
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// A zero-byte request is not a failure: it yields a real block that must be released, so null can
// keep meaning that allocation failed.
TEST(MemoryTest, ZeroBytesGiveDistinctBlocks) {
    void *a = memory_alloc(0);
    void *b = memory_alloc(0);
    void *z = memory_alloc_zeroed(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_NE(a, b);
    memory_free(a);
    memory_free(b);
    memory_free(z);
}

TEST(MemoryTest, ZeroedAndResized) {
    uint8_t *p = static_cast<uint8_t *>(memory_alloc_zeroed(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    memset(p, 0x5A, 4096);
    p = static_cast<uint8_t *>(memory_realloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0x5A);
    memory_free(p);
    // Resizing a null pointer acts as a fresh allocation.
    void *fresh = memory_realloc(nullptr, 10);
    EXPECT_NE(fresh, nullptr);
    memory_free(fresh);
    memory_free(nullptr);
}

TEST(MemoryTest, OversizedRequestsFailAndKeepTheOldBlock) {
    EXPECT_EQ(memory_alloc(SIZE_MAX), nullptr);
    EXPECT_EQ(memory_alloc_zeroed(SIZE_MAX), nullptr);
    EXPECT_EQ(memory_alloc_zeroed(SIZE_MAX / 2 + 1), nullptr);
    // The limit lies well below SIZE_MAX: one byte more than INT32_MAX is already refused.
    EXPECT_EQ(memory_alloc(static_cast<size_t>(INT32_MAX) + 1), nullptr);
    char *p = static_cast<char *>(memory_alloc(8));
    ASSERT_NE(p, nullptr);
    strcpy(p, "kept");
    // The result is not assigned to p, since the null would lose the only pointer to the block.
    EXPECT_EQ(memory_realloc(p, SIZE_MAX), nullptr);
    EXPECT_STREQ(p, "kept");
    memory_free(p);
}

TEST(MemoryTest, FreeAndClearAndDuplicate) {
    char *copy = text_duplicate("name");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "name");
    memory_free_and_clear(&copy);
    EXPECT_EQ(copy, nullptr);
    memory_free_and_clear(&copy);  // already null
    memory_free_and_clear(nullptr);
    EXPECT_EQ(text_duplicate(nullptr), nullptr);
}

}  // namespace

// Small, odd and large (mmap-backed) sizes, fresh, zeroed and grown: every
// block starts on the 32-byte boundary the widest vector loads assume, and
// a grown block keeps its contents.
TEST(MemoryTest, EveryBlockIsAlignedForVectors) {
    const size_t sizes[] = {1, 17, 100, 4096 + 3, size_t(1) << 20, (size_t(3) << 20) + 5};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        void *a = memory_alloc(n);
        auto *z = static_cast<unsigned char *>(memory_alloc_zeroed(n));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % MEMORY_ALIGNMENT, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % MEMORY_ALIGNMENT, 0u);
        for (size_t i = 0; i < n; i += 997) ASSERT_EQ(z[i], 0) << i;
        z[n - 1] = 9;
        // The order matters for n == 1, where both writes hit the same byte and 7 must win; the
        // check for 9 below is skipped in that case.
        z[0] = 7;
        z = static_cast<unsigned char *>(memory_realloc(z, 2 * n + 33));
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % MEMORY_ALIGNMENT, 0u);
        EXPECT_EQ(z[0], 7);
        if (n > 1) {
            EXPECT_EQ(z[n - 1], 9);
        }
        memory_free(a);
        memory_free(z);
    }
}
