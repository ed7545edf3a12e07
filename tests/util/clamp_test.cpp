/*
 * Checks the clamp functions at, just beyond and inside the limits of their ranges.
 */
#include <gtest/gtest.h>

#include <climits>

#include "util/clamp.h"

namespace {

TEST(Clamp, LimitsToEachRangeAndPassesValuesInside) {
    // Being in a static_assert, this also requires clamp_int16 to be usable in constant
    // expressions.
    static_assert(clamp_int16(40000) == 32767 && clamp_int16(-40000) == -32768);
    EXPECT_EQ(clamp_int16(32767), 32767);
    EXPECT_EQ(clamp_int16(32768), 32767);
    EXPECT_EQ(clamp_int16(-32768), -32768);
    EXPECT_EQ(clamp_int16(-32769), -32768);
    EXPECT_EQ(clamp_int16(-5), -5);
    // The comparison has to come before narrowing: the low 16 bits of INT64_MAX alone would read
    // as -1.
    EXPECT_EQ(clamp_int16(INT64_MAX), 32767);
    EXPECT_EQ(clamp_int16(INT64_MIN), -32768);
    EXPECT_EQ(clamp_uint8(-1), 0);
    EXPECT_EQ(clamp_uint8(256), 255);
    EXPECT_EQ(clamp_uint8(128), 128);
    EXPECT_EQ(clamp_int32(int64_t(INT_MAX) + 1), INT_MAX);
    EXPECT_EQ(clamp_int32(int64_t(INT_MIN) - 1), INT_MIN);
    EXPECT_EQ(clamp_int32(-7), -7);
    EXPECT_EQ(clamp_int(5, 0, 3), 3);
    EXPECT_EQ(clamp_int(-5, 0, 3), 0);
    EXPECT_EQ(clamp_int(2, 0, 3), 2);
}

}  // namespace
