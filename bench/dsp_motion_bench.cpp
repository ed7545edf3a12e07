// Motion-compensation routines of the kit in cycles per predicted pixel:
// half- and quarter-sample 16x16 prediction (MPEG-4 eight-tap and H.264
// six-tap), plus the chroma, weighted and four-tap blocks for comparison.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dsp/dsp_kit.h"

namespace {

// Bytes from one row to the next in both planes, and the stride handed to every routine.
constexpr int kStride = 64;
constexpr int kRows = 64;

// Two 64x64 planes of noise from a fixed seed, so every run works on the same samples. Blocks
// start at row 8, column 8 (byte 520), which leaves a 16x16 block 8 samples of margin above and to
// the left and 40 below and to the right for filter taps.
struct Picture {
    std::vector<uint8_t> reference = std::vector<uint8_t>(kStride * kRows);
    std::vector<uint8_t> destination = std::vector<uint8_t>(kStride * kRows);
    Picture() {
        std::mt19937 rng(1);
        for (auto &v : reference) v = static_cast<uint8_t>(rng());
        for (auto &v : destination) v = static_cast<uint8_t>(rng());
    }
    // A block origin well inside, so every routine's border is there.
    const uint8_t *src() const { return reference.data() + 8 * kStride + 8; }
    uint8_t *dst() { return destination.data() + 8 * kStride + 8; }
};

// Built on first use and shared by all benchmarks. The memory is cleared before the init call, so
// a slot that the init leaves alone reads as null and not as garbage.
DspKit &kit() {
    static DspKit k = [] {
        DspKit fresh;
        std::memset(&fresh, 0, sizeof fresh);
        dsp_kit_init_motion(&fresh, nullptr);
        return fresh;
    }();
    return k;
}

// Times one call per iteration with the time-stamp counter.
void run(benchmark::State &state, int pixels, const std::function<void(Picture &)> &call) {
    // Each run gets its own planes, built before the loop and outside the measured span.
    Picture picture;
    uint64_t cycles = 0;
    for (auto _ : state) {
        const uint64_t start = __rdtsc();
        call(picture);
        // Tells the compiler that memory may be read here, so the stores made by the call cannot
        // be dropped or moved past the second counter reading.
        benchmark::ClobberMemory();
        cycles += __rdtsc() - start;
    }
    // Total ticks over all pixels: 512000 ticks in 1000 iterations of 256 pixels give 2.0. The
    // count includes the std::function call around the routine.
    state.counters["cycles_per_pixel"] =
        benchmark::Counter(static_cast<double>(cycles) / (static_cast<double>(state.iterations()) * pixels));
}

// Indexed like the half-sample tables: bit 0 of the index stands for x, bit 1 for y.
const char *half_names[4] = {"full", "x", "y", "xy"};

void register_all() {
    for (int p = 0; p < 4; p++) {
        struct Table {
            const char *name;
            RowPredictionRoutine (*table)[4];
        };
        for (Table t : {Table{"half_pel_store", kit().half_pel_store}, Table{"half_pel_blend", kit().half_pel_blend},
                        Table{"half_pel_store_truncating", kit().half_pel_store_truncating}}) {
            // Row 0 holds the 16-wide routines. The pointer is copied into both lambdas, because
            // they run from main long after this loop and its Table have gone.
            RowPredictionRoutine f = t.table[0][p];
            benchmark::RegisterBenchmark(
                (std::string(t.name) + "/16x16/" + half_names[p]).c_str(),
                [f](benchmark::State &s) { run(s, 256, [f](Picture &pic) { f(pic.dst(), pic.src(), kStride, 16); }); });
        }
    }
    for (int e = 0; e < 16; e++) {
        // The low two bits are the horizontal quarter position and the high two the vertical one:
        // e = 6 is named x2y1.
        const std::string position = "x" + std::to_string(e & 3) + "y" + std::to_string(e >> 2);
        struct Table {
            const char *name;
            FixedPredictionRoutine (*table)[16];
        };
        for (Table t :
             {Table{"quarter_pel_store", kit().quarter_pel_store}, Table{"quarter_pel_blend", kit().quarter_pel_blend},
              Table{"h264_quarter_store", kit().h264_quarter_store},
              Table{"h264_quarter_blend", kit().h264_quarter_blend}}) {
            // These routines have their block size built in, so unlike the half-sample ones above
            // they are called without a height.
            FixedPredictionRoutine f = t.table[0][e];
            benchmark::RegisterBenchmark(
                (std::string(t.name) + "/16x16/" + position).c_str(),
                [f](benchmark::State &s) { run(s, 256, [f](Picture &pic) { f(pic.dst(), pic.src(), kStride); }); });
        }
    }
    benchmark::RegisterBenchmark("chroma_eighth_store/8x8/x3y5", [](benchmark::State &s) {
        run(s, 64, [](Picture &pic) { kit().chroma_eighth_store[0](pic.dst(), pic.src(), kStride, 8, 3, 5); });
    });
    benchmark::RegisterBenchmark("weighted_prediction/16x16", [](benchmark::State &s) {
        // Works in place on the destination, so each call takes the result of the previous one as
        // its input.
        run(s, 256, [](Picture &pic) { kit().weighted_prediction[0](pic.dst(), kStride, 5, 37, -3); });
    });
    benchmark::RegisterBenchmark("bi_weighted_prediction/16x16", [](benchmark::State &s) {
        run(s, 256,
            [](Picture &pic) { kit().bi_weighted_prediction[0](pic.dst(), pic.src(), kStride, 5, 37, 27, -3); });
    });
    for (int e : {2, 5, 6})
        benchmark::RegisterBenchmark(("four_tap_store/8x8/" + std::to_string(e)).c_str(), [e](benchmark::State &s) {
            run(s, 64, [e](Picture &pic) { kit().four_tap_store[e](pic.dst(), pic.src(), kStride); });
        });
}

}  // namespace

// Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
// then. Initialize takes the flags it knows out of argv, so whatever is left over is reported and
// ends the program with 1.
int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
