// Timestamp wrap-around helpers.
#pragma once

#include <cstdint>

// Mask of the low bits of a timestamp that wraps at bits bits:
// all ones from 64 bits on, 0 for bits <= 0.
inline int64_t timestamp_wrap_mask(int bits) {
    if (bits <= 0) return 0;
    if (bits >= 64) return -1;
    return static_cast<int64_t>((UINT64_C(1) << bits) - 1);
}
