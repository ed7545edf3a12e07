// ITU-T G.711 companding of 16-bit samples: A-law and mu-law.
//
// A-law codes 13-bit and mu-law 14-bit linear samples; a 16-bit sample is
// first truncated to that width (arithmetic shift). A negative value is coded
// by the magnitude of its one's complement, so that x and ~x get the same code
// apart from the sign bit: the whole range is mirrored exactly and both codes
// of magnitude zero stand for the smallest steps either side of zero.
// Decoding gives the middle of the code's interval, scaled back to 16 bits:
// A-law 0xD5 -> 8, 0x55 -> -8, 0xAA -> 32256; mu-law 0xFF and 0x7F -> 0,
// 0x80 -> 32124, 0x00 -> -32124.
#pragma once

#include <array>
#include <cstdint>

// Indexed by the code byte.
extern const std::array<int16_t, 256> g711_alaw_to_linear;
extern const std::array<int16_t, 256> g711_mulaw_to_linear;
// Indexed by the truncated sample offset to be non-negative: A-law by
// (sample >> 3) + 4096, mu-law by (sample >> 2) + 8192.
extern const std::array<uint8_t, 8192> g711_alaw_from_13bit;
extern const std::array<uint8_t, 16384> g711_mulaw_from_14bit;

inline int16_t g711_alaw_decode(uint8_t code) { return g711_alaw_to_linear[code]; }
inline int16_t g711_mulaw_decode(uint8_t code) { return g711_mulaw_to_linear[code]; }
inline uint8_t g711_alaw_encode(int16_t sample) { return g711_alaw_from_13bit[(sample >> 3) + 4096]; }
inline uint8_t g711_mulaw_encode(int16_t sample) { return g711_mulaw_from_14bit[(sample >> 2) + 8192]; }
