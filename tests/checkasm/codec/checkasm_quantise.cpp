// The checking harness of the quantisers' x86 first look
// (codecs/blockvideo/x86/quantise_x86.h): random and extreme blocks,
// reciprocal tables and thresholds (negative and past 32 bits too), judged
// beside the plain test coefficient by coefficient. Exit status 0 when they
// always agree.
//
//   checkasm_quantise [--seed N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "codecs/blockvideo/block_video_quantise_internal.h"
#include "codecs/blockvideo/x86/quantise_x86.h"
#include "platform/cpu_features.h"

int main(int argc, char **argv) {
    uint64_t seed = 62;
    if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) seed = std::strtoull(argv[2], nullptr, 0);
    if (!(cpu_features_usable(-1) & CpuFeature::Avx2)) {
        std::printf("any_significant avx2: not runnable here, skipped\n");
        return 0;
    }
    std::mt19937_64 rng(seed);
    int failures = 0, significant = 0;
    const int trials = 200000;
    for (int trial = 0; trial < trials; trial++) {
        int16_t block[64];
        int32_t table[64];
        const int kind = trial % 6;
        for (int j = 0; j < 64; j++) {
            // Mostly small coefficients near the threshold, as residuals are; then extremes.
            int v = kind == 0 ? int(rng() % 3) - 1 : int(rng() % 9) - 4;
            if (kind == 1) v = int16_t(rng());
            if (kind == 2) v = (j & 1) ? 32767 : -32768;
            if (kind == 3 && rng() % 16 == 0) v = int(rng() % 61) - 30;
            block[j] = int16_t(v);
            table[j] = kind == 4 ? int32_t(rng() >> 33)
                                 : int32_t((int64_t{1} << 22) / (1 + int(rng() % (kind == 0 ? 400 : 62))));
        }
        int64_t threshold = (int64_t{1} << 22) - 1 - int64_t(int(rng() % 129) - 64) * (1 << 14);
        if (kind == 5) threshold = int64_t(rng() % 3) - 1 + (rng() & 1 ? int64_t{1} << 40 : 0);
        for (int start = 0; start < 2; start++) {
            bool expected = false;
            for (int j = start; j < 64; j++) expected |= quantise_significant(int64_t(block[j]) * table[j], threshold);
            significant += expected;
            if (block_video_any_significant_avx2(block, table, start, threshold) != expected && failures++ < 5)
                std::printf("any_significant avx2: mismatch at trial %d, start %d\n", trial, start);
        }
    }
    std::printf("any_significant avx2: %d blocks, %d significant, %d failures\n", 2 * trials, significant, failures);
    return failures ? 1 : 0;
}
