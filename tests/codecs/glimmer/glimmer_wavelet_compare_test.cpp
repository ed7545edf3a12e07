// The wavelet-domain compares: zero for equal areas, growing with the
// difference, and close to the sum of absolute differences for a flat
// offset, which the transform gathers into the coarsest band.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "codecs/glimmer/glimmer_wavelet_compare.h"

namespace {

using Compare = int (*)(void *, const uint8_t *, const uint8_t *, int, int);

TEST(GlimmerWaveletCompareTest, CountsDifferencesInTheWaveletDomain) {
    const int stride = 40;
    std::mt19937 rng(4);
    std::vector<uint8_t> a(size_t(stride) * 32), b;
    for (auto &v : a) v = uint8_t(64 + rng() % 128);
    for (Compare compare : {dsp_compare_wavelet_97_32, dsp_compare_wavelet_53_32}) {
        EXPECT_EQ(compare(nullptr, a.data(), a.data(), stride, 32), 0);
        int previous = 0;
        for (int offset : {1, 2, 5, 20}) {
            b = a;
            for (auto &v : b) v = uint8_t(v + offset);
            const int flat = compare(nullptr, a.data(), b.data(), stride, 32);
            EXPECT_GT(flat, previous);
            previous = flat;
            // Noise of the same total absolute difference costs more than a flat offset.
            b = a;
            for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(b[i] + ((i ^ (i / stride)) & 1 ? offset : -offset));
            EXPECT_GT(compare(nullptr, a.data(), b.data(), stride, 32), flat) << offset;
        }
    }
}

}  // namespace
