/*
 * Checks that the mask has as many low bits set as the clock has, all ones from 64 bits up and
 * none for zero or negative widths.
 */
#include "util/timestamp.h"

#include <gtest/gtest.h>

namespace {

TEST(TimestampTest, WrapMask) {
    struct Case {
        int bits;
        int64_t mask;
    } cases[] = {{33, INT64_C(0x1FFFFFFFF)}, {64, -1}, {65, -1}, {1000, -1}, {63, INT64_MAX},
                 {32, INT64_C(0xFFFFFFFF)},  {1, 1},   {0, 0},   {-3, 0}};
    for (const Case &c : cases) EXPECT_EQ(timestamp_wrap_mask(c.bits), c.mask) << c.bits;
    // A 33-bit clock wraps past 2^33 - 1.
    EXPECT_EQ((INT64_C(0x200000005)) & timestamp_wrap_mask(33), 5);
}

}  // namespace
