#include "util/adler32.h"

static constexpr uint32_t ADLER_MODULUS = 65521;
// Most bytes that can be summed before the 32-bit sums could overflow.
static constexpr size_t ADLER_RUN = 5552;

uint32_t adler32_update(uint32_t state, const uint8_t *data, size_t size) {
    uint32_t a = state & 0xFFFF;
    uint32_t b = state >> 16;
    while (size > 0) {
        size_t run = size < ADLER_RUN ? size : ADLER_RUN;
        size -= run;
        for (size_t i = 0; i < run; i++) {
            a += data[i];
            b += a;
        }
        data += run;
        a %= ADLER_MODULUS;
        b %= ADLER_MODULUS;
    }
    return (b << 16) | a;
}
