/*
 * Checks the integer rescaling, gcd and ratio functions against exact arithmetic and hand-computed
 * tables. For rescaling, a 128-bit reference computes the unrounded quotient, rounds it by mode
 * and clamps it, and the function under test must agree on edge values and on random ones. For
 * ratio reduction, a search over denominators supplies a candidate that must not be strictly
 * nearer than the returned fraction. The random generators have fixed seeds, so a failing case
 * comes back on the next run.
 */
#include "util/mathematics.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>

namespace {

using i128 = __int128;

// Reference built on floor division of the signed 128-bit product.
int64_t reference_rescale(int64_t a, int64_t b, int64_t c, int mode) {
    // The cast must come before the multiplication: the largest magnitude, INT64_MIN squared, is
    // 2^126, which fits in 128 bits but not in 64.
    i128 p = static_cast<i128>(a) * b;
    i128 q = p / c, r = p % c;
    // C++ division truncates toward zero, so a remainder whose sign differs from the divisor's
    // means q lies one above the floor. For -3 / 2, q = -1 and r = -1 become q = -2 and r = 1.
    if (r != 0 && ((r < 0) != (c < 0))) q -= 1, r += c;  // now q = floor(p / c), 0 <= r / c < 1
    bool inexact = r != 0;
    // Compares the signs of product and divisor. A zero product may land on either side, which
    // does no harm because floor and ceiling are then equal.
    bool positive = (p > 0) == (c > 0);
    i128 floor_q = q, ceil_q = q + inexact;
    i128 result = 0;
    switch (mode) {
    case RoundingMode::Down: result = floor_q; break;
    case RoundingMode::Up: result = ceil_q; break;
    case RoundingMode::Zero: result = positive ? floor_q : ceil_q; break;
    case RoundingMode::Infinity: result = positive ? ceil_q : floor_q; break;
    case RoundingMode::NearInfinity: {
        // Fraction r/c against one half: ties go away from zero.
        i128 twice = 2 * (c > 0 ? r : -r), whole = c > 0 ? static_cast<i128>(c) : -static_cast<i128>(c);
        // For 3 / 2 the floor is 1 and twice == whole == 2, so the positive tie takes the ceiling,
        // 2. For -3 / 2 the floor is -2 with the same tie, and keeping the floor moves away from
        // zero.
        if (twice > whole || (twice == whole && positive))
            result = ceil_q;
        else
            result = floor_q;
        break;
    }
    }
    // Clamping happens after rounding, still in 128 bits. INT64_MIN * -1 / 1 is 2^63, one above
    // INT64_MAX, and becomes INT64_MAX.
    if (result > INT64_MAX) return INT64_MAX;
    if (result < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(result);
}

const int kModes[] = {RoundingMode::Zero, RoundingMode::Infinity, RoundingMode::Down, RoundingMode::Up,
                      RoundingMode::NearInfinity};

TEST(RescaleTest, MatchesExactReferenceOnEdgeValues) {
    const int64_t values[] = {INT64_MIN, INT64_MIN + 1,    -1000000000000000000, -90000,   -3, -2, -1, 0, 1, 2, 3, 1000,
                              90000,     INT64_C(1) << 32, INT64_MAX - 1,        INT64_MAX};
    // Negative divisors are included because the sign of c takes part in rounding. Zero must stay
    // out, since the reference divides by c.
    const int64_t divisors[] = {1, 2, 3, 7, 1000, 90000, INT64_C(1) << 33, INT64_MAX - 1, INT64_MAX, -1, -3, INT64_MIN};
    for (int64_t a : values)
        for (int64_t b : values)
            for (int64_t c : divisors)
                for (int mode : kModes)
                    ASSERT_EQ(rescale_rounded(a, b, c, mode), reference_rescale(a, b, c, mode))
                        << a << " * " << b << " / " << c << " mode " << mode;
}

TEST(RescaleTest, MatchesExactReferenceOnRandomValues) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; i++) {
        // Random shifts spread the magnitudes from a few bits to the full width; unshifted 64-bit
        // draws would almost always be huge, and most results would merely saturate.
        int shift_a = static_cast<int>(rng() % 64), shift_b = static_cast<int>(rng() % 64);
        int64_t a = static_cast<int64_t>(rng()) >> shift_a;
        int64_t b = static_cast<int64_t>(rng()) >> shift_b;
        // The unsigned shift by 1 to 63 clears the top bit, so c is never negative here. It can
        // come out as zero, which the next line replaces.
        int64_t c = static_cast<int64_t>(rng() >> (1 + rng() % 63));
        if (c == 0) c = 1;
        for (int mode : kModes)
            ASSERT_EQ(rescale_rounded(a, b, c, mode), reference_rescale(a, b, c, mode))
                << a << " * " << b << " / " << c << " mode " << mode;
    }
}

TEST(RescaleTest, RoundingOfHalves) {
    struct Case {
        int64_t a;
        int mode;
        int64_t expected;  // a * 1 / 2
    } cases[] = {
        {3, RoundingMode::Zero, 1},         {-3, RoundingMode::Zero, -1},
        {3, RoundingMode::Infinity, 2},     {-3, RoundingMode::Infinity, -2},
        {3, RoundingMode::Down, 1},         {-3, RoundingMode::Down, -2},
        {3, RoundingMode::Up, 2},           {-3, RoundingMode::Up, -1},
        {3, RoundingMode::NearInfinity, 2}, {-3, RoundingMode::NearInfinity, -2},
        {1, RoundingMode::NearInfinity, 1}, {-1, RoundingMode::NearInfinity, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(rescale_rounded(c.a, 1, 2, c.mode), c.expected) << c.a << " mode " << c.mode;
    // The intermediate product needs 126 bits although the result fits in 64, so a plain 64-bit
    // multiplication would fail here.
    EXPECT_EQ(rescale(INT64_MAX, INT64_MAX, INT64_MAX), INT64_MAX);
    EXPECT_EQ(rescale(INT64_MIN, 1, 1), INT64_MIN);
    EXPECT_EQ(rescale(INT64_MIN, -1, 1), INT64_MAX);  // saturates
    EXPECT_EQ(rescale(INT64_MAX, 3, 1), INT64_MAX);
    EXPECT_EQ(rescale(-INT64_MAX, 3, 1), INT64_MIN);
}

// INT64_MIN marks an invalid divisor or mode, but it is also a legitimate or saturated result, as
// in rescale(INT64_MIN, 1, 1). A caller can't detect the error from the value alone.
TEST(RescaleTest, InvalidDivisorOrMode) {
    EXPECT_EQ(rescale(5, 3, 0), INT64_MIN);
    EXPECT_EQ(rescale_rounded(5, 3, 2, 4), INT64_MIN);
    EXPECT_EQ(rescale_rounded(5, 3, 2, 99), INT64_MIN);
}

TEST(RescaleTest, RatioUnits) {
    EXPECT_EQ(rescale_ratio(90000, Ratio{1, 90000}, Ratio{1, 1000000}), 1000000);
    // Three units of 1001/30000 are 3 * 1001 * 90000 / 30000 = 9009 units of 1/90000.
    EXPECT_EQ(rescale_ratio(3, Ratio{1001, 30000}, Ratio{1, 90000}), 9009);
    EXPECT_EQ(rescale_ratio(1, Ratio{1, 3}, Ratio{1, 1000}), 333);
    // The exact value is 666.67, which rounds to 667; the negated input mirrors it to -667. A
    // target unit of zero has no answer and gives INT64_MIN.
    EXPECT_EQ(rescale_ratio(2, Ratio{1, 3}, Ratio{1, 1000}), 667);
    EXPECT_EQ(rescale_ratio(-2, Ratio{1, 3}, Ratio{1, 1000}), -667);
    EXPECT_EQ(rescale_ratio(5, Ratio{1, 3}, Ratio{0, 1}), INT64_MIN);
}

// The result is never negative here, whatever the operand signs, and gcd(0, 0) is 0. INT64_MIN is
// a special case because its magnitude does not fit in int64_t.
TEST(GcdTest, Table) {
    struct Case {
        int64_t a, b, expected;
    } cases[] = {{0, 0, 0},    {0, 7, 7},  {7, 0, 7},         {12, 18, 6},       {-12, 18, 6},
                 {12, -18, 6}, {17, 5, 1}, {INT64_MAX, 1, 1}, {INT64_MIN, 6, 2}, {1001 * 30000, 1001, 1001}};
    for (const Case &c : cases) EXPECT_EQ(gcd(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

// Exact |n/d - p/q| comparisons over all admissible denominators.
struct Best {
    int64_t p, q;
};

// Gives |n/d - p/q| scaled by d * q, which keeps the comparison in integers.
i128 error_numerator(int64_t n, int64_t d, int64_t p, int64_t q) {
    i128 e = static_cast<i128>(n) * q - static_cast<i128>(d) * p;
    return e < 0 ? -e : e;
}

// true when p1/q1 is strictly nearer to n/d than p2/q2 (all positive, q > 0).
bool nearer(int64_t n, int64_t d, int64_t p1, int64_t q1, int64_t p2, int64_t q2) {
    // The errors are e1 / (d * q1) and e2 / (d * q2). The common d cancels, and cross-multiplying
    // by the positive q1 and q2 leaves an exact comparison.
    return error_numerator(n, d, p1, q1) * q2 < error_numerator(n, d, p2, q2) * q1;
}

Best brute_force(int64_t n, int64_t d, int64_t max) {
    Best best{0, 1};
    for (int64_t q = 1; q <= max; q++) {
        // Rounds n * q / d to the nearest integer by adding half of d before dividing. For
        // 30000/1001 and q = 33 this is 1981001 / 2002 = 989.
        int64_t p = static_cast<int64_t>((static_cast<i128>(n) * q * 2 + d) / (2 * static_cast<i128>(d)));
        for (int64_t candidate : {p - 1, p, p + 1}) {
            if (candidate < 0 || candidate > max) continue;
            // The strict comparison keeps the earlier fraction on a tie, and so the one with the
            // smaller denominator.
            if (nearer(n, d, candidate, q, best.p, best.q)) best = {candidate, q};
        }
    }
    return best;
}

// Results are in lowest terms with the sign in the numerator, and a zero denominator becomes 1/0
// or -1/0. The exact flag is 0 when the limit forced an approximation: 1/300 under 255 gives
// 1/255, while 1/1000 is nearer to 0/1.
TEST(RatioReduceTest, Table) {
    struct Case {
        int64_t num, den, max;
        int expected_num, expected_den, exact;
    } cases[] = {
        {10, 20, 100, 1, 2, 1},
        {-6, 4, 100, -3, 2, 1},
        {3, -6, 100, -1, 2, 1},
        {-3, -6, 100, 1, 2, 1},
        {0, 5, 100, 0, 1, 1},
        {5, 0, 100, 1, 0, 1},
        {-5, 0, 100, -1, 0, 1},
        {4, 2, 2, 2, 1, 1},
        {1000, 1, 255, 255, 1, 0},
        {1, 1000, 255, 0, 1, 0},
        {1, 300, 255, 1, 255, 0},
        {30000, 1001, 1000, 989, 33, 0},
        {30000, 1001, 65535, 30000, 1001, 1},
        {INT64_MAX, INT64_MAX - 1, INT_MAX, 1, 1, 0},
        {INT64_MIN, 2, INT_MAX, -INT_MAX, 1, 0},
        {1, 2, INT64_MAX, 1, 2, 1},
    };
    for (const Case &c : cases) {
        // No row expects -99, so an output that was never written shows up as a failure.
        int n = -99, d = -99;
        int exact = ratio_reduce(&n, &d, c.num, c.den, c.max);
        EXPECT_EQ(n, c.expected_num) << c.num << "/" << c.den << " max " << c.max;
        EXPECT_EQ(d, c.expected_den) << c.num << "/" << c.den << " max " << c.max;
        EXPECT_EQ(exact, c.exact) << c.num << "/" << c.den << " max " << c.max;
    }
}

TEST(RatioReduceTest, NearestAgainstBruteForce) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 400; i++) {
        // The first 200 rounds use limits up to 50, where approximation is coarse, and the rest go
        // up to 1000.
        int64_t max = 1 + static_cast<int64_t>(rng() % (i < 200 ? 50 : 1000));
        int64_t n = static_cast<int64_t>(rng() % 1000000007);
        int64_t d = 1 + static_cast<int64_t>(rng() % (i % 2 ? 1000 : 1000000007));
        int p, q;
        ratio_reduce(&p, &q, n, d, max);
        ASSERT_GE(p, 0);
        ASSERT_LE(p, max);
        ASSERT_GE(q, 1);
        ASSERT_LE(q, max);
        Best best = brute_force(n, d, max);
        // No admissible fraction is strictly nearer.
        EXPECT_FALSE(nearer(n, d, best.p, best.q, p, q))
            << n << "/" << d << " max " << max << " gave " << p << "/" << q << ", best " << best.p << "/" << best.q;
    }
}

TEST(RatioFromDoubleTest, Table) {
    struct Case {
        double d;
        int max;
        int num, den;
    } cases[] = {
        {29.97, 0x1000000, 2997, 100},
        {25.0, 255, 25, 1},
        {0.5, 255, 1, 2},
        {-1.5, 255, -3, 2},
        {1.0 / 3, 255, 1, 3},
        {M_PI, 1000, 355, 113},
        {M_PI, 100, 22, 7},
        {30000.0 / 1001, 0x7FFFFFFF, 30000, 1001},
        {1e10, 255, 255, 1},
        {1e30, 255, 255, 1},
        {1e-10, 255, 0, 1},
        {0.0, 255, 0, 1},
        {INFINITY, 255, 1, 0},
        {-INFINITY, 255, -1, 0},
        {5e-324, 0x7FFFFFFF, 0, 1},
    };
    for (const Case &c : cases) {
        Ratio r = ratio_from_double(c.d, c.max);
        EXPECT_EQ(r.num, c.num) << c.d << " max " << c.max;
        EXPECT_EQ(r.den, c.den) << c.d << " max " << c.max;
    }
    // NaN gives 0/0, which keeps it apart from the infinities (1/0 and -1/0) and from zero (0/1).
    Ratio nan = ratio_from_double(NAN, 255);
    EXPECT_EQ(nan.num, 0);
    EXPECT_EQ(nan.den, 0);
}

TEST(RatioFromDoubleTest, NearestForSmallLimits) {
    // Against every fraction of the limit, on the double's exact value.
    for (double d : {M_PI, M_E, std::sqrt(2.0), 0.1, 1.0 / 7, 123.456}) {
        for (int max : {1, 7, 100, 255}) {
            Ratio r = ratio_from_double(d, max);
            double err = std::fabs(d - static_cast<double>(r.num) / r.den);
            for (int q = 1; q <= max; q++)
                for (int p = 0; p <= max; p++)
                    ASSERT_LE(err, std::fabs(d - static_cast<double>(p) / q) * (1 + 1e-12))
                        << d << " max " << max << " gave " << r.num << "/" << r.den << ", " << p << "/" << q
                        << " nearer";
        }
    }
}

TEST(RatioArithmeticTest, SubtractAndDivide) {
    Ratio r = ratio_subtract(Ratio{1, 2}, Ratio{1, 3});
    EXPECT_EQ(r.num, 1);
    EXPECT_EQ(r.den, 6);
    r = ratio_subtract(Ratio{1, 3}, Ratio{1, 2});
    EXPECT_EQ(r.num, -1);
    EXPECT_EQ(r.den, 6);
    // Equal operands must reduce to 0/1 and not keep a product of the denominators.
    r = ratio_subtract(Ratio{30000, 1001}, Ratio{30000, 1001});
    EXPECT_EQ(r.num, 0);
    EXPECT_EQ(r.den, 1);
    r = ratio_divide(Ratio{1, 2}, Ratio{3, 4});
    EXPECT_EQ(r.num, 2);
    EXPECT_EQ(r.den, 3);
    // The quotient is 4/-6; reducing it also moves the sign to the numerator, giving -2/3.
    r = ratio_divide(Ratio{1, 2}, Ratio{-3, 4});
    EXPECT_EQ(r.num, -2);
    EXPECT_EQ(r.den, 3);
}

}  // namespace
