// Saturating narrowing of integers: the one clamp every module shares.
#pragma once

#include <cstdint>

// v limited to lo..hi (lo <= hi).
constexpr int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// v limited to -32768..32767.
constexpr int16_t clamp_int16(int64_t v) {
    return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : (v > INT16_MAX ? INT16_MAX : v));
}

// v limited to 0..255.
constexpr uint8_t clamp_uint8(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// v limited to the int32_t range.
constexpr int32_t clamp_int32(int64_t v) {
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}
