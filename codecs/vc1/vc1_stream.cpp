/*
 * Locates start codes by a plain byte scan and strips the escape bytes from the data behind them.
 */
#include "codecs/vc1/vc1_stream.h"

const uint8_t *vc1_find_start_code(const uint8_t *from, const uint8_t *end) {
    if (!from || end - from < 4) return end;
    for (const uint8_t *p = from; p + 3 < end; p++)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    return end;
}

int vc1_unescape(const uint8_t *src, int size, uint8_t *dst) {
    if (size <= 0) return 0;
    int out = 0, zeros = 0;
    for (int i = 0; i < size; i++) {
        const uint8_t b = src[i];
        // A 3 that ends the input is kept, since no following byte confirms it as an escape.
        if (zeros >= 2 && b == 3 && i + 1 < size && src[i + 1] < 4) {
            zeros = 0;  // the escape byte goes; the byte after it starts a new count
            continue;
        }
        dst[out++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}
