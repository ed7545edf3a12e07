/*
 * Exposes the bit patterns of floats and doubles, and converts doubles to and from ten big-endian
 * extended-precision bytes. Writing keeps finite values exact; reading rounds the 64-bit mantissa
 * to a double's 53 bits.
 */
#include "util/float_bits.h"

#include <bit>
#include <cmath>

uint64_t double_to_bits(double d) { return std::bit_cast<uint64_t>(d); }

double bits_to_double(uint64_t bits) { return std::bit_cast<double>(bits); }

uint32_t float_to_bits(float f) { return std::bit_cast<uint32_t>(f); }

float bits_to_float(uint32_t bits) { return std::bit_cast<float>(bits); }

static constexpr int EXTENDED_BIAS = 16383;

void double_to_extended(uint8_t out[10], double d) {
    // signbit also catches -0.0, which a comparison with 0 would miss.
    int sign = std::signbit(d) ? 0x8000 : 0;
    int exponent = 0;
    uint64_t mantissa = 0;
    if (std::isnan(d)) {
        exponent = 0x7FFF;
        mantissa = UINT64_C(0xC000000000000000);  // quiet NaN
    } else if (std::isinf(d)) {
        exponent = 0x7FFF;
        mantissa = UINT64_C(0x8000000000000000);
    } else if (d != 0) {
        // frexp normalises doubles' subnormals too; the extended range holds them all.
        int e;
        double fraction = std::frexp(std::fabs(d), &e);  // [0.5, 1)
        mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
        // The explicit integer bit has weight 1 while frexp's fraction starts at 0.5, hence e - 1.
        // For 44100, e is 16, giving exponent 0x400E and a mantissa beginning AC 44.
        exponent = e - 1 + EXTENDED_BIAS;
    }
    int head = sign | exponent;
    out[0] = static_cast<uint8_t>(head >> 8);
    out[1] = static_cast<uint8_t>(head);
    for (int i = 0; i < 8; i++) out[2 + i] = static_cast<uint8_t>(mantissa >> (56 - 8 * i));
}

double extended_to_double(const uint8_t in[10]) {
    bool negative = in[0] & 0x80;
    int exponent = ((in[0] & 0x7F) << 8) | in[1];
    uint64_t mantissa = 0;
    for (int i = 0; i < 8; i++) mantissa = (mantissa << 8) | in[2 + i];
    double value;
    if (exponent == 0x7FFF) {
        value = (mantissa << 1) ? NAN : INFINITY;  // the integer bit does not count
    } else if (mantissa == 0) {
        value = 0;
    } else {
        // Exponent 0 is the denormal range, scaled like exponent 1.
        int scale = (exponent ? exponent : 1) - EXTENDED_BIAS - 63;
        // The mantissa is taken as an integer, hence the extra 63 in scale: 44100 has scale -48.
        // Values beyond a double's range become infinity.
        value = std::ldexp(static_cast<double>(mantissa), scale);
    }
    return negative ? -value : value;
}
