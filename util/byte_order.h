// Little- and big-endian integers read from and written to bytes in memory
// (headers held in a buffer); the caller has checked that the bytes are there.
#pragma once

#include <cstdint>

inline constexpr uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline constexpr uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline constexpr uint64_t load_le64(const uint8_t *p) { return load_le32(p) | uint64_t{load_le32(p + 4)} << 32; }
inline constexpr uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline constexpr uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline constexpr void store_le16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline constexpr void store_le32(uint8_t *p, uint32_t v) { store_le16(p, v), store_le16(p + 2, v >> 16); }
inline constexpr void store_be16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline constexpr void store_be32(uint8_t *p, uint32_t v) { store_be16(p, v >> 16), store_be16(p + 2, v); }
// A four-character code as load_be32 reads it from the file.
inline constexpr uint32_t fourcc_be(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}
