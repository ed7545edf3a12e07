// IEEE 754 bit patterns of floats and doubles, and the 80-bit extended format.
#pragma once

#include <cstdint>

uint64_t double_to_bits(double d);
double bits_to_double(uint64_t bits);
uint32_t float_to_bits(float f);
float bits_to_float(uint32_t bits);

// 80-bit extended precision, big-endian (sign and 15-bit exponent, then a
// 64-bit mantissa with explicit integer bit), as AIFF stores sample rates.
void double_to_extended(uint8_t out[10], double d);
double extended_to_double(const uint8_t in[10]);
