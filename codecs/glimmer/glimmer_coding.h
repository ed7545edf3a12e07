// Glimmer's integer symbol: a zero flag, the exponent in unary, the mantissa
// and (signed) a sign, each bit under one of 32 context states; the header
// and the block tree code every value this way.
#pragma once

#include <cstdint>

#include "codec/range_coder.h"

// Longest exponent a reader accepts: a longer unary run (only a damaged
// stream makes one) sets the coder's invalid mark and reads as 0.
inline constexpr int GLIMMER_SYMBOL_MAX_EXPONENT = 24;

inline int glimmer_log2(unsigned v) { return v ? 31 - __builtin_clz(v) : 0; }

void glimmer_write_symbol(AdaptiveRangeCoder *c, uint8_t *contexts, int value, int is_signed);

inline int glimmer_read_symbol(AdaptiveRangeCoder *c, uint8_t *s, int is_signed) {
    if (range_coder_get_bit(c, s)) return 0;
    int e = 0;
    while (range_coder_get_bit(c, s + 1 + (e < 9 ? e : 9))) {
        if (++e > GLIMMER_SYMBOL_MAX_EXPONENT) {
            c->invalid = 1;
            return 0;
        }
    }
    int a = 1;
    for (int i = e - 1; i >= 0; i--) a = 2 * a + range_coder_get_bit(c, s + 22 + (i < 9 ? i : 9));
    if (is_signed && range_coder_get_bit(c, s + 11 + (e < 10 ? e : 10))) return -a;
    return a;
}
