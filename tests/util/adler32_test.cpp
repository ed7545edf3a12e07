#include "util/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(Adler32Test, MatchesZlib) {
    std::mt19937 rng(1);
    // Lengths around the 5552-byte run that keeps the sums in 32 bits.
    const size_t lengths[] = {0, 1, 2, 15, 16, 255, 5551, 5552, 5553, 11104, 11105, 100000, 1 << 20};
    for (size_t length : lengths) {
        for (int fill : {-1, 0xFF}) {  // random bytes, then the largest sums
            std::vector<uint8_t> data(length);
            for (auto &b : data) b = static_cast<uint8_t>(fill < 0 ? rng() : fill);
            uLong expected = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(length));
            EXPECT_EQ(adler32_update(1, data.data(), length), expected) << length << " fill " << fill;
            // Continued over an arbitrary split.
            size_t cut = length ? rng() % length : 0;
            uint32_t state = adler32_update(1, data.data(), cut);
            EXPECT_EQ(adler32_update(state, data.data() + cut, length - cut), expected) << length;
        }
    }
}

TEST(Adler32Test, KnownValue) {
    const char text[] = "Wikipedia";
    EXPECT_EQ(adler32_update(1, reinterpret_cast<const uint8_t *>(text), 9), 0x11E60398u);
}

}  // namespace
