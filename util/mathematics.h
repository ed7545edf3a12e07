// Exact 64-bit multiply-divide, timestamp rescaling and ratio arithmetic.
#pragma once

#include <cstdint>

#include "util/common.h"

struct RoundingMode {
    enum : int32_t {
        Zero = 0,          // toward zero
        Infinity = 1,      // away from zero
        Down = 2,          // toward minus infinity
        Up = 3,            // toward plus infinity
        NearInfinity = 5,  // nearest, halves away from zero
    };
};

// a * b / c, rounded as asked (RoundingMode), exact for every 64-bit a and b.
// A result beyond the 64-bit range saturates to INT64_MAX / INT64_MIN;
// c == 0 or an unknown mode gives INT64_MIN. A negative c divides as well.
int64_t rescale_rounded(int64_t a, int64_t b, int64_t c, int rounding);
int64_t rescale(int64_t a, int64_t b, int64_t c);  // RoundingMode::NearInfinity
// a in units of from, converted to units of to (nearest).
int64_t rescale_ratio(int64_t a, Ratio from, Ratio to);

// Greatest common divisor of the magnitudes, >= 0; gcd(0, 0) is 0.
int64_t gcd(int64_t a, int64_t b);

// Stores num/den in lowest terms when both terms fit within max (clamped to
// 1..INT32_MAX), else the nearest fraction whose terms do. The sign goes to the
// numerator; a zero den gives +-1/0. Returns 1 when the stored fraction is exact.
int ratio_reduce(int *num_out, int *den_out, int64_t num, int64_t den, int64_t max);
// Nearest fraction to d with terms within max; +-inf gives +-1/0, NaN gives 0/0.
Ratio ratio_from_double(double d, int max);
Ratio ratio_subtract(Ratio a, Ratio b);  // a - b, reduced
Ratio ratio_divide(Ratio a, Ratio b);    // a / b, reduced
