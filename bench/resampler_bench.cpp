// Audio resampler throughput: interleaved 16-bit stereo from 44.1 kHz to
// 48 kHz in decoder-sized blocks, counted in input samples (both channels).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/resampler.h"

namespace {

// Converts a looped stereo signal block by block through one resampler, which is kept for the
// whole run. The input is 64 blocks of two sine tones, made before timing starts, and the output
// buffer is overwritten on each pass. The three benchmarks differ only in rates and output
// channels; the input stays stereo, even with six channels out.
void convert_stereo(benchmark::State &state, int in_rate, int out_rate, int out_channels) {
    const int block = int(state.range(0));
    const int blocks = 64;
    std::vector<int16_t> in(size_t(block) * blocks * 2);
    for (size_t i = 0; i < in.size() / 2; ++i) {
        in[2 * i] = int16_t(std::lrint(12000 * std::sin(2 * M_PI * 440.0 * double(i) / in_rate)));
        in[2 * i + 1] = int16_t(std::lrint(9000 * std::sin(2 * M_PI * 1000.0 * double(i) / in_rate)));
    }
    // Output comes before input in both pairs of arguments, channels and rates.
    AudioResampler *r = audio_resampler_create(out_channels, 2, out_rate, in_rate);
    if (!r) {
        state.SkipWithError("resampler not created");
        return;
    }
    // The room is asked for one block and multiplied by the channel count, so it is counted in
    // frames.
    std::vector<int16_t> out(size_t(audio_resampler_output_room(r, block)) * size_t(out_channels));
    int64_t produced = 0;
    int next = 0;
    for (auto _ : state) {
        produced += audio_resampler_convert(r, out.data(), in.data() + size_t(next) * size_t(block) * 2, block);
        benchmark::DoNotOptimize(out.data());
        // Wraps to the first block after the 64th, so the read offset stays inside the input.
        next = (next + 1) % blocks;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * block * 2);
    state.counters["out_frames"] = benchmark::Counter(double(produced), benchmark::Counter::kIsRate);
    audio_resampler_free(r);
}

void BM_Stereo44100To48000(benchmark::State &state) { convert_stereo(state, 44100, 48000, 2); }
void BM_Stereo48000To22050(benchmark::State &state) { convert_stereo(state, 48000, 22050, 2); }
void BM_Stereo44100To48000SixOut(benchmark::State &state) { convert_stereo(state, 44100, 48000, 6); }

BENCHMARK(BM_Stereo44100To48000)->Arg(1152)->Arg(4096);
BENCHMARK(BM_Stereo48000To22050)->Arg(1152);
BENCHMARK(BM_Stereo44100To48000SixOut)->Arg(1152);

}  // namespace

BENCHMARK_MAIN();
