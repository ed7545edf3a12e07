// The checking harness of the quantisers' x86 members
// (codecs/blockvideo/x86/quantise_x86.h): random and extreme blocks,
// reciprocal tables and thresholds (negative and past 32 bits too), judged
// beside the plain test coefficient by coefficient; the levels, last index
// and OR of the whole quantiser beside the plain one, over the scans and the
// biases it takes; the H.263 dequantiser's levels beside the plain loop.
// Exit status 0 when they always agree.
//
//   checkasm_quantise [--seed N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "codecs/blockvideo/block_video_quantise_internal.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/dsp_tables.h"
#include "codecs/blockvideo/x86/dequantise_x86.h"
#include "codecs/blockvideo/x86/quantise_x86.h"
#include "platform/cpu_features.h"

int main(int argc, char **argv) {
    uint64_t seed = 62;
    if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) seed = std::strtoull(argv[2], nullptr, 0);
    std::mt19937_64 dequantise_rng(seed);
    int dequantise_failures = 0;
    if (cpu_features_usable(-1) & CpuFeature::Sse2) {
        // The H.263 dequantiser over every quantiser, ranges first..end of
        // either block kind, levels small, large and extreme (-32768 too).
        for (int trial = 0; trial < 200000; trial++) {
            int16_t block[64];
            const int kind = trial % 4;
            for (int j = 0; j < 64; j++) {
                int v = int(dequantise_rng() % 9) - 4;
                if (kind == 1) v = int(dequantise_rng() % 4097) - 2048;
                if (kind == 2) v = int16_t(dequantise_rng());
                if (kind == 3) v = (j & 1) ? 32767 : -32768;
                if (dequantise_rng() % 3 == 0) v = 0;
                block[j] = int16_t(v);
            }
            const int q = 1 + trial % 31, first = (trial >> 5) & 1;
            const int end = int(dequantise_rng() % 66) - 2;
            int16_t plain[64], simd[64], wide[64];
            std::memcpy(plain, block, sizeof block);
            std::memcpy(simd, block, sizeof block);
            std::memcpy(wide, block, sizeof block);
            block_video_dequantise_h263_levels(plain, first, end, 2 * q, (q - 1) | 1);
            block_video_dequantise_h263_levels_sse2(simd, first, end, 2 * q, (q - 1) | 1);
            if (std::memcmp(plain, simd, sizeof plain) != 0 && dequantise_failures++ < 5)
                std::printf("dequantise_h263 sse2: mismatch at trial %d (q %d, %d..%d)\n", trial, q, first, end);
            if (cpu_features_usable(-1) & CpuFeature::Avx2) {
                block_video_dequantise_h263_levels_avx2(wide, first, end, 2 * q, (q - 1) | 1);
                if (std::memcmp(plain, wide, sizeof plain) != 0 && dequantise_failures++ < 5)
                    std::printf("dequantise_h263 avx2: mismatch at trial %d (q %d, %d..%d)\n", trial, q, first, end);
            }
        }
        std::printf("dequantise_h263 sse2 and avx2: 200000 blocks, %d failures\n", dequantise_failures);
    }
    if (!(cpu_features_usable(-1) & CpuFeature::Avx2)) {
        std::printf("any_significant avx2: not runnable here, skipped\n");
        return dequantise_failures ? 1 : 0;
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

    // The whole quantiser: zigzag and a shuffled scan, both block kinds,
    // biases over the range the x86 member takes (ends included).
    uint8_t identity[64];
    for (int j = 0; j < 64; j++) identity[j] = uint8_t(j);
    uint8_t shuffled[64];
    std::memcpy(shuffled, dsp_zigzag_direct, 64);
    for (int j = 63; j > 1; j--) std::swap(shuffled[j], shuffled[1 + rng() % uint64_t(j)]);  // 0 stays the DC
    CoefficientScan scans[2];
    coefficient_scan_init(&scans[0], identity, dsp_zigzag_direct);
    coefficient_scan_init(&scans[1], identity, shuffled);
    const int64_t biases[] = {0, -64 << 14, 96 << 14, BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MIN,
                              BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MAX};
    int level_failures = 0, coded = 0, empty = 0;
    for (int trial = 0; trial < trials; trial++) {
        int16_t block[64];
        int32_t table[64];
        const int kind = trial % 7;
        for (int j = 0; j < 64; j++) {
            // Transform outputs of residuals (mostly small), of intra blocks,
            // extremes, then blocks of a large DC over levels that round to
            // nothing (the first look settles those), then extremes whose
            // products lie about 2^31 (32-bit lanes just hold them or not).
            int v = kind == 0 ? int(rng() % 41) - 20 : int(rng() % 2001) - 1000;
            if (kind == 2) v = int16_t(rng());
            if (kind == 3) v = (j & 1) ? 32767 : -32768;
            if (kind == 4 && rng() % 8) v = 0;
            if (kind == 5) v = j ? int(rng() % 5) - 2 : -32768 + int(rng() % 65536);
            if (kind == 6) v = rng() % 4 ? int16_t(rng()) : (j & 1 ? 32767 : -32768);
            block[j] = int16_t(v);
            table[j] = kind == 3 && (j & 2) ? int32_t(rng() >> 33)
                                            : int32_t((int64_t{1} << 22) / (1 + int(rng() % (kind == 1 ? 992 : 62))));
            if (kind == 6) table[j] = 65534 + int32_t(rng() % 3);
        }
        int64_t bias = biases[trial % 5];
        if (trial % 7 == 0)
            bias = BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MIN +
                   int64_t(rng() % uint64_t(BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MAX - BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MIN + 1));
        for (int start = 0; start < 2; start++) {
            const CoefficientScan &scan = scans[(trial >> 1) & 1];
            int16_t plain[64], simd[64];
            std::memcpy(plain, block, sizeof block);
            std::memcpy(simd, block, sizeof block);
            int64_t plain_or = -1, simd_or = -1;
            const int plain_last = block_video_quantise_levels(plain, table, scan.rank, start, bias, &plain_or);
            const int simd_last = block_video_quantise_levels_avx2(simd, table, scan.rank, start, bias, &simd_or);
            coded += plain_last >= start;
            empty += plain_or == 0;
            if ((plain_last != simd_last || plain_or != simd_or || std::memcmp(plain, simd, sizeof plain) != 0) &&
                level_failures++ < 5)
                std::printf("quantise_levels avx2: mismatch at trial %d, start %d (last %d / %d, or %lld / %lld)\n",
                            trial, start, plain_last, simd_last, (long long)plain_or, (long long)simd_or);
        }
    }
    std::printf("quantise_levels avx2: %d blocks, %d with levels, %d without, %d failures\n", 2 * trials, coded, empty,
                level_failures);
    return failures || level_failures || dequantise_failures ? 1 : 0;
}
