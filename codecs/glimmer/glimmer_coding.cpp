// Writing Glimmer's integer symbol.
#include "codecs/glimmer/glimmer_coding.h"

// Codes a value as a zero flag, a unary exponent, the bits below its leading one and, if signed, a
// sign: 5 gives 0, then 110, then 01, then 0.
void glimmer_write_symbol(AdaptiveRangeCoder *c, uint8_t *s, int value, int is_signed) {
    if (value == 0) {
        range_coder_put_bit(c, s, 1);
        return;
    }
    const unsigned a = value < 0 ? 0u - unsigned(value) : unsigned(value);
    const int e = glimmer_log2(a);
    range_coder_put_bit(c, s, 0);
    for (int k = 0; k < e; k++) range_coder_put_bit(c, s + 1 + (k < 9 ? k : 9), 1);
    range_coder_put_bit(c, s + 1 + (e < 9 ? e : 9), 0);
    for (int i = e - 1; i >= 0; i--) range_coder_put_bit(c, s + 22 + (i < 9 ? i : 9), (a >> i) & 1);
    if (is_signed) range_coder_put_bit(c, s + 11 + (e < 10 ? e : 10), value < 0);
}
