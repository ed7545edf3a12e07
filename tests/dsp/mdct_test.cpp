// The fast inverse MDCT against the cosine sum it stands for, summed in
// double precision, for every plan size the audio decoders use and a small
// one, with coefficients that light every output pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/mdct.h"

namespace {

std::vector<double> direct_inverse(const std::vector<float> &in, int n) {
    const double pi = 3.14159265358979323846;
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) {
        double sum = 0;
        for (int k = 0; k < n / 2; ++k) sum += in[k] * std::cos(2 * pi / n * (i + n / 4.0 + 0.5) * (k + 0.5));
        out[i] = sum;
    }
    return out;
}

TEST(MdctTest, InverseMatchesTheCosineSum) {
    for (int log2 : {3, 5, 9, 10}) {
        const int n = 1 << log2;
        MdctPlan plan{};
        ASSERT_EQ(mdct_plan_init(&plan, log2), 0);
        uint32_t seed = 12345u + (uint32_t)log2;
        std::vector<float> in(n / 2), out(n), scratch(n / 2);
        for (float &v : in) {
            seed = seed * 1664525u + 1013904223u;
            v = (float)((int)(seed >> 16) - 32768) / 1024.0f;
        }
        mdct_inverse(&plan, out.data(), in.data(), scratch.data());
        const std::vector<double> want = direct_inverse(in, n);
        double peak = 0, worst = 0;
        for (int i = 0; i < n; ++i) {
            peak = std::max(peak, std::fabs(want[i]));
            worst = std::max(worst, std::fabs(want[i] - out[i]));
        }
        EXPECT_LT(worst, peak * 1e-5) << "size " << n;
        mdct_plan_free(&plan);
    }
}

TEST(MdctTest, SingleCoefficientGivesItsCosine) {
    // Coefficient 3 alone: the output is exactly its basis function.
    MdctPlan plan{};
    ASSERT_EQ(mdct_plan_init(&plan, 9), 0);
    std::vector<float> in(256, 0.0f), out(512), scratch(256);
    in[3] = 2.0f;
    mdct_inverse(&plan, out.data(), in.data(), scratch.data());
    for (int i = 0; i < 512; ++i)
        EXPECT_NEAR(out[i], 2.0 * std::cos(2 * 3.14159265358979323846 / 512 * (i + 128.5) * 3.5), 1e-5) << i;
    mdct_plan_free(&plan);
}

TEST(MdctTest, RefusesSizesOutsideItsRange) {
    MdctPlan plan{};
    EXPECT_NE(mdct_plan_init(&plan, 2), 0);
    EXPECT_NE(mdct_plan_init(&plan, 17), 0);
    EXPECT_EQ(plan.twiddle, nullptr);
}

}  // namespace
