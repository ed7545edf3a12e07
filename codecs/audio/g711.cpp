#include "codecs/audio/g711.h"

#include <cstddef>

namespace {

// Index of the highest set bit; value > 0.
constexpr int top_bit(int value) {
    int bit = 0;
    while (value >>= 1) bit++;
    return bit;
}

// Chords of 16 equal steps: the first two A-law chords step by 2 from 0,
// each further one doubles the step.
constexpr uint8_t alaw_code(int v13) {
    const int positive = v13 >= 0;
    const int magnitude = positive ? v13 : ~v13;  // 0..4095
    int chord = 0, step = magnitude >> 1;
    if (magnitude >= 32) {
        chord = top_bit(magnitude) - 4;
        step = (magnitude >> chord) & 15;
    }
    // Sign bit set for positive values; the even bits are inverted on the line.
    return static_cast<uint8_t>(((positive << 7) | (chord << 4) | step) ^ 0x55);
}

constexpr int16_t alaw_value(uint8_t code) {
    const int t = code ^ 0x55;
    const int chord = (t >> 4) & 7, step = t & 15;
    const int magnitude = chord == 0 ? (step << 1) + 1 : ((16 + step) << chord) + (1 << (chord - 1));
    return static_cast<int16_t>((t & 0x80 ? magnitude : -magnitude) * 8);
}

// Mu-law chords are equal steps of the magnitude biased by 33: chord c
// covers biased values 32 << c up to 64 << c.
constexpr uint8_t mulaw_code(int v14) {
    const int positive = v14 >= 0;
    int magnitude = positive ? v14 : ~v14;  // 0..8191
    if (magnitude > 8158)                   // the top of the last interval
        magnitude = 8158;
    const int biased = magnitude + 33;
    const int chord = top_bit(biased) - 5;
    const int step = (biased >> (chord + 1)) & 15;
    // Sign bit set for positive values; every other bit inverted on the line.
    return static_cast<uint8_t>((positive << 7) | (0x7F ^ ((chord << 4) | step)));
}

constexpr int16_t mulaw_value(uint8_t code) {
    const int t = ~code & 0xFF;
    const int chord = (t >> 4) & 7, step = t & 15;
    const int magnitude = ((2 * step + 33) << chord) - 33;
    return static_cast<int16_t>((t & 0x80 ? -magnitude : magnitude) * 4);
}

template <typename T, std::size_t N, typename F>
constexpr std::array<T, N> build(F value_at) {
    std::array<T, N> table{};
    for (std::size_t i = 0; i < N; i++) table[i] = value_at(static_cast<int>(i));
    return table;
}

}  // namespace

constinit const std::array<int16_t, 256> g711_alaw_to_linear =
    build<int16_t, 256>([](int i) { return alaw_value(static_cast<uint8_t>(i)); });
constinit const std::array<int16_t, 256> g711_mulaw_to_linear =
    build<int16_t, 256>([](int i) { return mulaw_value(static_cast<uint8_t>(i)); });
constinit const std::array<uint8_t, 8192> g711_alaw_from_13bit =
    build<uint8_t, 8192>([](int i) { return alaw_code(i - 4096); });
constinit const std::array<uint8_t, 16384> g711_mulaw_from_14bit =
    build<uint8_t, 16384>([](int i) { return mulaw_code(i - 8192); });
