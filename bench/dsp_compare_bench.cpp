// Block compare metrics of the kit in processor cycles per pixel (time-stamp
// counter per call): 16x16 and 8x8 SAD, SSE and Hadamard, as a motion search
// calls them, at positions spread over a picture-sized reference plane.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp_tables.h"

namespace {

constexpr int kWidth = 720, kHeight = 576, kPositions = 1024;

struct Planes {
    std::vector<uint8_t> source, reference;
    std::vector<int> offsets;

    Planes() : source(kWidth * kHeight), reference(kWidth * kHeight) {
        std::mt19937 rng(7);
        // Smooth content with noise, and a reference shifted against it.
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                source[y * kWidth + x] = static_cast<uint8_t>((x + 2 * y) / 5 + rng() % 24);
                reference[y * kWidth + x] = static_cast<uint8_t>((x + 3 + 2 * y) / 5 + rng() % 24);
            }
        for (int i = 0; i < kPositions; i++)
            offsets.push_back(static_cast<int>(rng() % (kHeight - 17)) * kWidth +
                              static_cast<int>(rng() % (kWidth - 17)));
    }
};

const Planes &planes() {
    static const Planes p;
    return p;
}

template <CompareRoutine Routine, int W, int H>
void compare(benchmark::State &state) {
    const Planes &p = planes();
    uint64_t cycles = 0;
    int i = 0, sink = 0;
    for (auto _ : state) {
        const int offset = p.offsets[i];
        const uint8_t *a = p.source.data() + offset, *b = p.reference.data() + offset;
        uint64_t t0 = __rdtsc();
        int score = Routine(nullptr, a, b, kWidth, H);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(score);
        sink += score;
        i = (i + 1) % kPositions;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["cycles_per_pixel"] = static_cast<double>(cycles) /
                                         (static_cast<double>(state.iterations()) * W * H);
    state.SetItemsProcessed(state.iterations() * W * H);
}

BENCHMARK(compare<dsp_compare_abs_diff_16, 16, 16>)->Name("sad_16x16");
BENCHMARK(compare<dsp_compare_abs_diff_8, 8, 8>)->Name("sad_8x8");
BENCHMARK(compare<dsp_compare_abs_diff_16_xy2, 16, 16>)->Name("sad_16x16_half_both");
BENCHMARK(compare<dsp_compare_squared_diff_16, 16, 16>)->Name("sse_16x16");
BENCHMARK(compare<dsp_compare_squared_diff_8, 8, 8>)->Name("sse_8x8");
BENCHMARK(compare<dsp_compare_hadamard_16, 16, 16>)->Name("satd_16x16");
BENCHMARK(compare<dsp_compare_hadamard_8, 8, 8>)->Name("satd_8x8");

}  // namespace

BENCHMARK_MAIN();
