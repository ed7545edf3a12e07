/*
 * Drives an appending pointer array and two text parsers, checking return values together with the
 * variables they fill. An append reports the new count.
 */
#include "container/container_util.h"

#include <gtest/gtest.h>

#include <climits>

#include "util/common.h"
#include "util/memory.h"

namespace {

TEST(ContainerUtilTest, PointerArrayGrowsAndKeepsEveryElement) {
    int values[100];
    int **array = nullptr;
    int count = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(pointer_array_append(&array, &count, &values[i]), i + 1);
        ASSERT_EQ(count, i + 1);
    }
    // Checked after the last append, so every earlier growth must have carried the stored pointers
    // over.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(array[i], &values[i]);
    memory_free(array);
}

TEST(ContainerUtilTest, PointerArrayRefusesCountsItCannotGrow) {
    int value = 0;
    int **array = nullptr;
    // Neither -3 nor INT_MAX can grow by one. A refused append leaves count and array as they
    // were, so nothing needs freeing here.
    int count = -3;
    EXPECT_EQ(pointer_array_append(&array, &count, &value), ResultCode::Invalid);
    EXPECT_EQ(count, -3);
    EXPECT_EQ(array, nullptr);
    count = INT_MAX;
    EXPECT_EQ(pointer_array_append(&array, &count, &value), ResultCode::Invalid);
    EXPECT_EQ(count, INT_MAX);
    EXPECT_EQ(array, nullptr);
}

TEST(ContainerUtilTest, ParsersPassThrough) {
    int num = -1, den = -1;
    EXPECT_EQ(container_util_parse_frame_rate(&num, &den, "30000/1001"), 0);
    EXPECT_EQ(num, 30000);
    EXPECT_EQ(den, 1001);
    // A result of -1 does not mean untouched outputs: num and den now hold 0 and 1.
    EXPECT_EQ(container_util_parse_frame_rate(&num, &den, "0/1"), -1);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(den, 1);
    int width = 0, height = 0;
    EXPECT_EQ(container_util_parse_image_size(&width, &height, "qcif"), 0);
    EXPECT_EQ(width, 176);
    EXPECT_EQ(height, 144);
    EXPECT_EQ(container_util_parse_image_size(&width, &height, "640"), -1);
}

}  // namespace
