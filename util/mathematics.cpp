#include "util/mathematics.h"

#include <climits>
#include <cmath>

using u128 = unsigned __int128;

namespace {

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

int64_t apply_sign(u128 value, bool negative) {
    if (negative)
        return value > static_cast<u128>(INT64_MAX) + 1 ? INT64_MIN
                                                        : static_cast<int64_t>(0 - static_cast<uint64_t>(value));
    return value > static_cast<u128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

uint64_t gcd_unsigned(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

int64_t rescale_rounded(int64_t a, int64_t b, int64_t c, int rounding) {
    if (c == 0) return INT64_MIN;
    bool negative = (a < 0) != (b < 0) && a != 0 && b != 0;
    if (c < 0) negative = !negative;
    // |a * b| < 2^126 and the quotient's magnitude is computed exactly.
    u128 product = static_cast<u128>(magnitude(a)) * magnitude(b);
    uint64_t divisor = magnitude(c);
    u128 quotient = product / divisor;
    u128 remainder = product % divisor;
    if (product == 0) negative = false;
    switch (rounding) {
    case RoundingMode::Zero: break;
    case RoundingMode::Infinity: quotient += remainder != 0; break;
    case RoundingMode::Down: quotient += negative && remainder != 0; break;
    case RoundingMode::Up: quotient += !negative && remainder != 0; break;
    case RoundingMode::NearInfinity: quotient += 2 * remainder >= divisor; break;
    default: return INT64_MIN;
    }
    return apply_sign(quotient, negative);
}

int64_t rescale(int64_t a, int64_t b, int64_t c) { return rescale_rounded(a, b, c, RoundingMode::NearInfinity); }

int64_t rescale_ratio(int64_t a, Ratio from, Ratio to) {
    int64_t b = static_cast<int64_t>(from.num) * to.den;
    int64_t c = static_cast<int64_t>(from.den) * to.num;
    return rescale_rounded(a, b, c, RoundingMode::NearInfinity);
}

int64_t gcd(int64_t a, int64_t b) { return static_cast<int64_t>(gcd_unsigned(magnitude(a), magnitude(b))); }

int ratio_reduce(int *num_out, int *den_out, int64_t num, int64_t den, int64_t max) {
    if (max > INT_MAX) max = INT_MAX;
    if (max < 1) max = 1;
    const uint64_t limit = static_cast<uint64_t>(max);
    bool negative = (num < 0) != (den < 0) && num != 0;
    uint64_t n = magnitude(num);
    uint64_t d = magnitude(den);
    uint64_t g = gcd_unsigned(n, d);
    if (g > 1) {
        n /= g;
        d /= g;
    }
    const uint64_t target_n = n, target_d = d;

    uint64_t p0 = 0, q0 = 1;  // previous convergent
    uint64_t p1 = 1, q1 = 0;  // last convergent within the limit
    bool exact;
    if (n <= limit && d <= limit) {
        p1 = n;
        q1 = d;
        exact = true;
    } else {
        exact = false;
        // Continued fraction of n/d; stop at the first convergent past the limit.
        uint64_t x_n = n, x_d = d;
        while (x_d != 0) {
            uint64_t a = x_n / x_d;
            u128 p2 = static_cast<u128>(a) * p1 + p0;
            u128 q2 = static_cast<u128>(a) * q1 + q0;
            if (p2 > limit || q2 > limit) {
                // The best fraction within the limit is the last convergent or the
                // largest semiconvergent toward the next one.
                uint64_t k = p1 ? (limit - p0) / p1 : UINT64_MAX;
                uint64_t k_d = q1 ? (limit - q0) / q1 : UINT64_MAX;
                if (k_d < k) k = k_d;
                if (k >= 1) {
                    uint64_t ps = k * p1 + p0, qs = k * q1 + q0;
                    bool better;
                    if (q1 == 0) {
                        better = true;  // 1/0 is never nearer than a finite fraction
                    } else {
                        // |n/d - p/q| compared exactly: |n*q - d*p| / q.
                        auto error = [&](uint64_t p, uint64_t q) {
                            u128 lhs = static_cast<u128>(target_n) * q;
                            u128 rhs = static_cast<u128>(target_d) * p;
                            return lhs > rhs ? lhs - rhs : rhs - lhs;
                        };
                        // error(ps,qs)/qs < error(p1,q1)/q1; both errors < 2^95
                        // and both q < 2^31, so the products fit.
                        better = error(ps, qs) * q1 < error(p1, q1) * qs;
                    }
                    if (better) {
                        p1 = ps;
                        q1 = qs;
                    }
                }
                break;
            }
            p0 = p1;
            q0 = q1;
            p1 = static_cast<uint64_t>(p2);
            q1 = static_cast<uint64_t>(q2);
            uint64_t r = x_n - a * x_d;
            x_n = x_d;
            x_d = r;
        }
    }
    *num_out = negative ? -static_cast<int>(p1) : static_cast<int>(p1);
    *den_out = static_cast<int>(q1);
    return exact;
}

Ratio ratio_from_double(double d, int max) {
    Ratio r;
    if (std::isnan(d)) return Ratio{0, 0};
    if (std::isinf(d)) return Ratio{d < 0 ? -1 : 1, 0};
    // Below 2^62 a double is taken as m / 2^k with m <= 2^62 (exact unless it is
    // tiny); larger ones are beyond every limit and come out as the largest
    // allowed integer.
    double magnitude_d = std::fabs(d);
    int64_t n, den;
    if (magnitude_d >= 0x1p62) {
        n = INT64_C(1) << 62;
        den = 1;
    } else {
        int e;
        std::frexp(magnitude_d, &e);  // magnitude_d < 2^e, e <= 62
        int shift = 62 - e;           // keeps the scaled value within 2^62
        if (shift > 62) shift = 62;   // tiny values: 2^-62 is finer than any 31-bit fraction
        n = static_cast<int64_t>(std::llround(std::ldexp(magnitude_d, shift)));
        den = INT64_C(1) << shift;
    }
    ratio_reduce(&r.num, &r.den, d < 0 ? -n : n, den, max);
    return r;
}

Ratio ratio_subtract(Ratio a, Ratio b) {
    Ratio r;
    ratio_reduce(&r.num, &r.den, static_cast<int64_t>(a.num) * b.den - static_cast<int64_t>(b.num) * a.den,
                 static_cast<int64_t>(a.den) * b.den, INT_MAX);
    return r;
}

Ratio ratio_divide(Ratio a, Ratio b) {
    Ratio r;
    ratio_reduce(&r.num, &r.den, static_cast<int64_t>(a.num) * b.den, static_cast<int64_t>(a.den) * b.num, INT_MAX);
    return r;
}
