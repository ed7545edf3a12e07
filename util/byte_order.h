// Little-endian integers read from bytes in memory (headers already held in
// a buffer); the caller has checked that the bytes are there.
#pragma once

#include <cstdint>

inline constexpr uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline constexpr uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline constexpr uint64_t load_le64(const uint8_t *p) { return load_le32(p) | uint64_t{load_le32(p + 4)} << 32; }
