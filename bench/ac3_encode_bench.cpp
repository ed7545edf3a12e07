// AC-3 encoding speed: three minutes of 5.1 audio at 48 kHz coded at 448
// kbit/s through the codec layer, as the converter runs it. Prints the time
// of the best of three runs and the real-time factor (seconds of audio coded
// per second).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/ac3_encoder.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 6;
constexpr int kSeconds = 180;

// Tones with vibrato and noise, other notes in every channel: exponents
// change from block to block as in music, so the strategy choice and the
// offset search do their usual work.
std::vector<int16_t> make_input() {
    const size_t periods = size_t(kRate) * kSeconds;
    std::vector<int16_t> out(periods * kChannels);
    uint32_t seed = 1;
    for (int ch = 0; ch < kChannels; ch++) {
        double phase = 0.0;
        for (size_t i = 0; i < periods; i++) {
            const double t = double(i) / kRate;
            const double f = (ch == 5 ? 50.0 : 150.0 * (ch + 1)) * (1.0 + 0.01 * std::sin(2 * M_PI * 0.7 * t));
            phase += 2 * M_PI * f / kRate;
            seed = seed * 1664525u + 1013904223u;
            const double noise = double(int32_t(seed >> 8) - (1 << 23)) / (1 << 23);
            const double v = 0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase) + 0.02 * noise;
            out[i * kChannels + size_t(ch)] = int16_t(std::lround(v * 32767.0));
        }
    }
    return out;
}

}  // namespace

int main() {
    const std::vector<int16_t> input = make_input();
    const size_t frame = size_t(AC3_SAMPLES_PER_FRAME) * kChannels;
    std::vector<uint8_t> out(AC3_MAX_FRAME_BYTES);
    double best = 1e30;
    size_t bytes = 0;
    for (int run = 0; run < 3; run++) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
        s->sample_rate = kRate;
        s->channels = kChannels;
        s->bit_rate = 448000;
        if (codec_session_open(s, &ac3_encoder) != 0) {
            std::fprintf(stderr, "the AC-3 encoder did not open\n");
            return 1;
        }
        bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at + frame <= input.size(); at += frame) {
            const int n = codec_session_encode_audio(s, out.data(), int(out.size()), input.data() + at);
            if (n <= 0) {
                std::fprintf(stderr, "frame at %zu failed\n", at / frame);
                return 1;
            }
            bytes += size_t(n);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
        codec_session_close(s);
        std::free(s);
    }
    std::printf("ac3 encode: %d s of 5.1 at 48 kHz, 448 kbit/s: %.3f s, real-time factor %.1f (%zu bytes)\n",
                kSeconds, best, kSeconds / best, bytes);
    return 0;
}
