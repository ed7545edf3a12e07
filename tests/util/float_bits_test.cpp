/*
 * Checks conversions between floating-point values and their bit patterns, and between double and
 * the 10-byte extended format stored most significant byte first. A table of worked patterns is
 * run in both directions, then values that a double cannot hold are read, and finally random and
 * extreme doubles must survive the trip out and back unchanged.
 */
#include "util/float_bits.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(FloatBitsTest, Patterns) {
    EXPECT_EQ(double_to_bits(1.0), UINT64_C(0x3FF0000000000000));
    // -2.5 is -1.25 times 2: the exponent field 1024 with the sign bit gives 0xC00, and the
    // fraction 0.25 gives the 4.
    EXPECT_EQ(double_to_bits(-2.5), UINT64_C(0xC004000000000000));
    EXPECT_EQ(bits_to_double(UINT64_C(0x400921FB54442D18)), M_PI);
    EXPECT_EQ(bits_to_float(0x3F800000), 1.0f);
    EXPECT_EQ(bits_to_float(0xC0490FDB), -3.14159274f);
    EXPECT_EQ(float_to_bits(0.5f), 0x3F000000u);
    EXPECT_TRUE(std::isnan(bits_to_double(UINT64_C(0x7FF8000000000000))));
}

// One value and its encoding, used in both directions. For 44100, or 0xAC44, the top bit is worth
// 2^15, so the exponent field is 16383 + 15 = 0x400E and the mantissa begins AC 44.
struct ExtendedCase {
    double value;
    uint8_t bytes[10];
};

// Worked out from the format: sign and biased 15-bit exponent (bias 16383), then
// the 64-bit mantissa with its integer bit.
const ExtendedCase kExtended[] = {
    {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {8000, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
    {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {0.5, {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {-44100, {0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {-0.0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {1.0 / 3, {0x3F, 0xFD, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xA8, 0x00}},
    // Smallest subnormal double, 2^-1074: normalised, exponent 16383 - 1074.
    {4.9406564584124654e-324, {0x3B, 0xCD, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {INFINITY, {0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {-INFINITY, {0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
};

TEST(FloatBitsTest, ExtendedBothWays) {
    for (const ExtendedCase &c : kExtended) {
        uint8_t out[10];
        double_to_extended(out, c.value);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 10), std::vector<uint8_t>(c.bytes, c.bytes + 10)) << c.value;
        double back = extended_to_double(c.bytes);
        EXPECT_EQ(back, c.value);
        // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.value;
    }
}

TEST(FloatBitsTest, ExtendedSpecialAndOutOfRangeValues) {
    uint8_t out[10];
    double_to_extended(out, NAN);
    // The mask leaves the sign of the NaN open; only the all-ones exponent is required.
    EXPECT_EQ(out[0] & 0x7F, 0x7F);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_TRUE(std::isnan(extended_to_double(out)));
    const uint8_t nan_pattern[10] = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(std::isnan(extended_to_double(nan_pattern)));
    const uint8_t huge[10] = {0x7F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};  // 2^16383
    // Doubles end below 2^1024, so a larger finite extended value becomes infinity.
    EXPECT_EQ(extended_to_double(huge), INFINITY);
    const uint8_t tiny[10] = {0x00, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0};  // 2^-16382
    EXPECT_EQ(extended_to_double(tiny), 0.0);
    const uint8_t denormal[10] = {0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(extended_to_double(denormal), 0.0);
    // A zero mantissa under a non-zero exponent (unnormal) reads as zero.
    const uint8_t unnormal_zero[10] = {0x40, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(extended_to_double(unnormal_zero), 0.0);
}

TEST(FloatBitsTest, ExtendedRoundTripsEveryDouble) {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 100000; i++) {
        double d = bits_to_double(rng());
        // NaN never equals itself, and its payload bits are not held to a round trip here.
        if (std::isnan(d)) continue;
        uint8_t out[10];
        double_to_extended(out, d);
        // Comparing bits also catches a lost sign of zero. The 53 significant bits of a double fit
        // in the 64-bit mantissa, so nothing may be rounded.
        ASSERT_EQ(double_to_bits(extended_to_double(out)), double_to_bits(d)) << d;
    }
    for (double d : {DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN * 3, DBL_MIN / 2}) {
        uint8_t out[10];
        double_to_extended(out, d);
        EXPECT_EQ(extended_to_double(out), d);
    }
}

}  // namespace
