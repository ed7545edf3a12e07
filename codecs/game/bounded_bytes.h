#pragma once

#include <cstdint>

// Bytes of a packet or unpack buffer read without passing its end: a read
// past it sets overrun and gives 0 (or no pointer), so a decoder checks once
// per block instead of before every byte.
struct BoundedBytes {
    const uint8_t *p, *end;
    bool overrun = false;
    int u8() {
        if (p >= end) {
            overrun = true;
            return 0;
        }
        return *p++;
    }
    const uint8_t *take(int n) {
        if (end - p < n) {
            overrun = true;
            return nullptr;
        }
        const uint8_t *at = p;
        p += n;
        return at;
    }
    uint32_t le(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= uint32_t(u8()) << (8 * i);
        return v;
    }
};
