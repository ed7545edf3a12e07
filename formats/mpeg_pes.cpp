#include "formats/mpeg_pes.h"

int64_t mpeg_pes_timestamp_decode(const uint8_t *p) {
    return int64_t((p[0] >> 1) & 7) << 30 | int64_t((unsigned{p[1]} << 8 | p[2]) >> 1) << 15 |
           int64_t((unsigned{p[3]} << 8 | p[4]) >> 1);
}

void mpeg_pes_timestamp_encode(uint8_t *p, int prefix, int64_t ts) {
    uint64_t v = uint64_t(ts);
    p[0] = uint8_t((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    unsigned hi = unsigned(((v >> 15) & 0x7FFF) << 1 | 1);
    unsigned lo = unsigned((v & 0x7FFF) << 1 | 1);
    p[1] = uint8_t(hi >> 8);
    p[2] = uint8_t(hi);
    p[3] = uint8_t(lo >> 8);
    p[4] = uint8_t(lo);
}
