// Inverse and forward 8x8 transforms of the kit in processor cycles per
// pixel (time-stamp counter per iteration), over a ring of realistic blocks:
// sparse quantised coefficients for the inverse transforms, random samples
// for the forward ones.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/dct.h"
#include "dsp/h264_transform.h"
#include "dsp/idct.h"

namespace {

// 256 blocks of 64 coefficients take 32 KiB as 16-bit values. The benchmarks walk through them in
// turn and wrap round.
constexpr int kBlocks = 256;

// nonzero is the number of draws per block, not a guaranteed count: a draw may be 0, and positions
// repeat after twenty. The fixed seed gives the same ring each time.
std::vector<int16_t> coefficient_ring(int range, int nonzero) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> value(-range, range);
    std::vector<int16_t> ring(kBlocks * 64, 0);
    for (int b = 0; b < kBlocks; b++) {
        // Low frequencies first, as after quantisation.
        for (int k = 0; k < nonzero; k++) {
            // Steps of 7 visit all twenty places of the top-left area, four rows of five, before
            // any repeats, and b shifts the start from block to block. For k = 2 and b = 3 pos is
            // 17: row 3, column 2, index 26.
            int pos = (k * 7 + b) % 20;
            ring[b * 64 + (pos / 5) * 8 + pos % 5] = static_cast<int16_t>(value(rng));
        }
        // Replaces whatever the loop put in the first coefficient with a large one: 740 to 860 for
        // a range of 60, 500 to 1100 for 300.
        ring[b * 64] = static_cast<int16_t>(800 + value(rng));
    }
    return ring;
}

std::vector<int16_t> sample_ring() {
    std::mt19937 rng(43);
    std::vector<int16_t> ring(kBlocks * 64);
    // The remainder runs from 0 to 510, so the samples span -255 to 255, the range of a difference
    // between two 8-bit pixels.
    for (auto &v : ring) v = static_cast<int16_t>(rng() % 511) - 255;
    return ring;
}

// Shared end of every benchmark here: averages the ticks over all pixels and reports the pixel
// count as items, from which the library derives a rate.
void report(benchmark::State &state, uint64_t cycles, int pixels_per_call) {
    state.counters["cycles_per_pixel"] = static_cast<double>(cycles) /
                                         (static_cast<double>(state.iterations()) * pixels_per_call);
    state.SetItemsProcessed(state.iterations() * pixels_per_call);
}

// The routine is a template argument, so the call inside the timed span names it directly and
// needs no run-time function pointer.
template <void (*Transform)(int16_t *)>
void in_place(benchmark::State &state, const std::vector<int16_t> &ring) {
    int16_t block[64];
    int b = 0;
    uint64_t cycles = 0;
    for (auto _ : state) {
        // The transform overwrites its input, so it gets a fresh copy each time. The copy is made
        // before the first counter reading and is not counted.
        std::memcpy(block, &ring[b * 64], sizeof block);
        uint64_t t0 = __rdtsc();
        Transform(block);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(block);
        b = (b + 1) % kBlocks;
    }
    report(state, cycles, 64);
}

template <void (*Transform)(uint8_t *, int, int16_t *)>
void to_picture(benchmark::State &state) {
    const std::vector<int16_t> ring = coefficient_ring(60, 10);
    alignas(16) uint8_t picture[8 * 32];
    // Set to mid-grey once, not per iteration: a routine that adds to the picture builds on what
    // earlier blocks left there. Rows are 32 bytes apart, though a block covers only 8 of them.
    std::memset(picture, 128, sizeof picture);
    int16_t block[64];
    int b = 0;
    uint64_t cycles = 0;
    for (auto _ : state) {
        std::memcpy(block, &ring[b * 64], sizeof block);
        uint64_t t0 = __rdtsc();
        Transform(picture, 32, block);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(picture);
        b = (b + 1) % kBlocks;
    }
    report(state, cycles, 64);
}

void BM_IdctDefault(benchmark::State &s) { in_place<idct_default>(s, coefficient_ring(60, 10)); }
// Draws 64 times per block over the wider range, so all twenty places are drawn at least three
// times; the figure shows how much the routine's speed depends on its input.
void BM_IdctDefaultDense(benchmark::State &s) { in_place<idct_default>(s, coefficient_ring(300, 64)); }
void BM_IdctAlternative(benchmark::State &s) { in_place<idct_alternative>(s, coefficient_ring(60, 10)); }
void BM_IdctVp3(benchmark::State &s) { in_place<idct_vp3>(s, coefficient_ring(60, 10)); }
void BM_IdctDefaultAdd(benchmark::State &s) { to_picture<idct_default_add>(s); }
void BM_IdctVp3Add(benchmark::State &s) { to_picture<idct_vp3_add>(s); }
// The forward transforms take sample differences in place of coefficients but run through the same
// loop as the inverse ones.
void BM_FdctDefault(benchmark::State &s) { in_place<dct_forward_default>(s, sample_ring()); }
void BM_FdctAlternativeA(benchmark::State &s) { in_place<dct_forward_alternative_a>(s, sample_ring()); }
void BM_FdctAlternativeB(benchmark::State &s) { in_place<dct_forward_alternative_b>(s, sample_ring()); }
void BM_FdctDefaultSecond(benchmark::State &s) { in_place<dct_forward_second_default>(s, sample_ring()); }

void BM_H264Transform8Add(benchmark::State &state) {
    // Coefficients up to 300 in size, five times the range used for most of the inverse transforms
    // above.
    const std::vector<int16_t> ring = coefficient_ring(300, 10);
    uint8_t picture[8 * 32];
    std::memset(picture, 128, sizeof picture);
    int b = 0;
    uint64_t cycles = 0;
    for (auto _ : state) {
        uint64_t t0 = __rdtsc();
        h264_transform8_add_plain(picture, const_cast<int16_t *>(&ring[b * 64]), 32);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(picture);
        b = (b + 1) % kBlocks;
    }
    report(state, cycles, 64);
}

void BM_H264Transform4Add(benchmark::State &state) {
    const std::vector<int16_t> ring = coefficient_ring(300, 6);
    uint8_t picture[4 * 32];
    std::memset(picture, 128, sizeof picture);
    int b = 0;
    uint64_t cycles = 0;
    for (auto _ : state) {
        uint64_t t0 = __rdtsc();
        h264_transform4_add_plain(picture, const_cast<int16_t *>(&ring[b * 64]), 32);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(picture);
        b = (b + 1) % kBlocks;
    }
    // A 4x4 block, so the ticks are divided by 16 pixels and not by 64.
    report(state, cycles, 16);
}

BENCHMARK(BM_IdctDefault);
BENCHMARK(BM_IdctDefaultDense);
BENCHMARK(BM_IdctAlternative);
BENCHMARK(BM_IdctVp3);
BENCHMARK(BM_IdctDefaultAdd);
BENCHMARK(BM_IdctVp3Add);
BENCHMARK(BM_FdctDefault);
BENCHMARK(BM_FdctAlternativeA);
BENCHMARK(BM_FdctAlternativeB);
BENCHMARK(BM_FdctDefaultSecond);
BENCHMARK(BM_H264Transform4Add);
BENCHMARK(BM_H264Transform8Add);

}  // namespace

BENCHMARK_MAIN();
