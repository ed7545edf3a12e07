// What libdv's 8-8 inverse transform does, found by calling it: its
// prescale, the order and exactness of its passes, its first pass's halves,
// and that our fixed-point model of it gives the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "codecs/blockvideo/dv_fixed_inverse.h"
#include "codecs/blockvideo/dv_inverse.h"
#include "codecs/blockvideo/dv_tables.h"
#include "codecs/blockvideo/libdv_helpers.h"
#include "codecs/blockvideo/libdv_idct_helpers.h"

namespace {

using libdvtest::libdv_first_pass_line0;
using libdvtest::libdv_idct_88;
using libdvtest::libdv_idct_prescale;

int high_half(int a, int k) { return (a * libdv_idct_prescale()[k]) >> 16; }

// Our 8-8 path on libdv's input block: coefficient (h, v) of libdv is ours
// at natural index 8v + h; samples are libdv's + 128.
bool ours_from_libdv_input(const int16_t in[64], uint8_t out[64]) {
    int32_t c[64];
    unsigned rows = 0;
    for (int h = 0; h < 8; h++)
        for (int v = 0; v < 8; v++) {
            c[8 * v + h] = in[8 * h + v];
            if ((h || v) && in[8 * h + v]) rows |= 1u << v;
        }
    return dv_fixed_inverse_88_store(out, 8, c, rows);
}

// libdv's samples of its input block, as bytes.
void libdv_samples(const int16_t in[64], uint8_t out[64]) {
    int16_t b[64];
    std::memcpy(b, in, sizeof b);
    libdv_idct_88(b);
    for (int i = 0; i < 64; i++) out[i] = (uint8_t)std::clamp(b[i] + 128, 0, 255);
}

// Flat blocks of every DC value: ours as libdv's, also where libdv lands
// two steps from the block's value.
TEST(DvLibdvIdct, DcBlocksComeOutAsLibdvs) {
    int two_off = 0;
    for (int dc = -256; dc < 256; dc++) {
        int16_t b[64] = {};
        b[0] = (int16_t)(64 * dc);
        uint8_t ours[64], theirs[64];
        ASSERT_TRUE(ours_from_libdv_input(b, ours));
        libdv_samples(b, theirs);
        const int exact = (int)std::floor(dc / 2.0 + 128.5);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(ours[i], theirs[i]) << "dc " << dc << " sample " << i;
            two_off += std::abs(theirs[i] - std::clamp(exact, 0, 255)) > 1;
        }
    }
    EXPECT_GT(two_off, 0);
}

// Each coefficient is first multiplied by its prescale entry keeping the
// high 16 bits: inputs with the same product give the same samples.
TEST(DvLibdvIdct, PrescaleKeepsTheHighHalfOfTheProduct) {
    for (int k = 0; k < 64; k++) {
        std::map<int, std::array<int16_t, 64>> seen;
        for (int a = -4000; a <= 4000; a++) {
            std::array<int16_t, 64> b{};
            b[k] = (int16_t)a;
            libdv_idct_88(b.data());
            auto [it, inserted] = seen.emplace(high_half(a, k), b);
            ASSERT_TRUE(inserted || it->second == b) << "coefficient " << k << " input " << a;
        }
    }
}

// Line 0's first-pass outputs exist (one value per column that explains all
// eight rows over a DC sweep) for any line-0 input: the first pass runs along
// the horizontal frequency, and the second is exact on a DC-only column.
TEST(DvLibdvIdct, FirstPassRunsAlongTheHorizontalFrequency) {
    std::mt19937 random(3);
    for (int t = 0; t < 2000; t++) {
        int16_t in[8];
        const int amplitude = t % 2 ? 300 : 3000;
        for (int h = 0; h < 8; h++) in[h] = (int16_t)((int)(random() % (2 * amplitude + 1)) - amplitude);
        int out[8];
        ASSERT_TRUE(libdv_first_pass_line0(in, out)) << "trial " << t;
    }
}

// The even half (horizontal frequencies 0, 2, 4, 6) in 1/16 of a sample:
// frequency 6 is prescaled twice over, the sqrt(2) product is taken at a
// quarter of the scale.
TEST(DvLibdvIdct, FirstPassEvenHalfMatchesItsModel) {
    std::mt19937 random(4);
    for (int t = 0; t < 3000; t++) {
        int16_t in[8] = {};
        const int amplitude = t % 3 == 0 ? 40 : t % 3 == 1 ? 400 : 3000;
        for (int h = 0; h < 8; h += 2) in[h] = (int16_t)((int)(random() % (2 * amplitude + 1)) - amplitude);
        const int p0 = high_half(in[0], 0), p2 = high_half(in[2], 16), p4 = high_half(in[4], 32),
                  p6 = high_half(in[6], 48);
        const int t10 = (p0 + p4) >> 1, t11 = (p0 - p4) >> 1, t13 = (2 * p2 + p6) >> 2;
        const int t12 = 2 * ((((p2 - (p6 >> 1)) * 23170) >> 16) - ((2 * p2 + p6) >> 3));
        const int model[8] = {t10 + t13, t11 + t12, t11 - t12, t10 - t13, t10 - t13, t11 - t12, t11 + t12, t10 + t13};
        int out[8];
        ASSERT_TRUE(libdv_first_pass_line0(in, out));
        for (int x = 0; x < 8; x++) ASSERT_EQ(out[x], model[x]) << "trial " << t << " column " << x;
    }
}

// The odd half's outer outputs (columns 0 and 7): frequency 7 is prescaled
// four times over, and the sums 1 + 7 and 3 + 5 are halved before they add.
// Its inner outputs take at least three separately truncated products each
// and are not modelled here.
TEST(DvLibdvIdct, FirstPassOddHalfOuterColumnsMatchTheirModel) {
    std::mt19937 random(7);
    for (int t = 0; t < 3000; t++) {
        int16_t in[8] = {};
        const int amplitude = t % 2 ? 300 : 3000;
        for (int h = 1; h < 8; h += 2) in[h] = (int16_t)((int)(random() % (2 * amplitude + 1)) - amplitude);
        const int p1 = high_half(in[1], 8), p3 = high_half(in[3], 24), p5 = high_half(in[5], 40),
                  p7 = high_half(in[7], 56);
        const int outer = ((p1 + (p7 >> 2)) >> 1) + ((p3 + p5) >> 1);
        int out[8];
        ASSERT_TRUE(libdv_first_pass_line0(in, out));
        ASSERT_EQ(out[0], outer) << "trial " << t;
        ASSERT_EQ(out[7], -outer) << "trial " << t;
    }
}

// With frequency 7 matching frequency 1 (their difference zero) the odd half
// has a single product: sqrt(2) at a quarter of the scale. It shows how the
// inner columns come out: columns 1, 2, 5 and 6 are rounded up to an even
// value, 3 and 4 are not.
TEST(DvLibdvIdct, FirstPassOddHalfRoundsItsInnerColumnsUpToEven) {
    const auto up_to_even = [](int v) { return -2 * ((-v) >> 1); };
    int checked = 0;
    for (int a1 = -3000; a1 <= 3000; a1 += 7) {
        const int p1 = high_half(a1, 8);
        int a7 = -1 << 20;
        for (int c = -14000; c < 14000 && a7 == -1 << 20; c++)
            if (high_half(c, 56) == 4 * p1) a7 = c;
        if (a7 == -1 << 20) continue;
        const int16_t in[8] = {0, (int16_t)a1, 0, 0, 0, 0, 0, (int16_t)a7};
        const int t5 = 4 * ((p1 * 23170) >> 16) + p1;
        const int model[8] = {p1, up_to_even(-p1), up_to_even(t5), -t5, t5, up_to_even(-t5), up_to_even(p1), -p1};
        int out[8];
        ASSERT_TRUE(libdv_first_pass_line0(in, out));
        for (int x = 0; x < 8; x++) ASSERT_EQ(out[x], model[x]) << "input " << a1 << " column " << x;
        checked++;
    }
    EXPECT_GT(checked, 800);
}

// The odd half adds to the even half at the end of the first pass.
TEST(DvLibdvIdct, FirstPassHalvesAdd) {
    std::mt19937 random(5);
    for (int t = 0; t < 1000; t++) {
        int16_t even[8] = {}, odd[8] = {}, both[8];
        for (int h = 0; h < 8; h++) (h & 1 ? odd : even)[h] = (int16_t)((int)(random() % 2001) - 1000);
        for (int h = 0; h < 8; h++) both[h] = (int16_t)(even[h] + odd[h]);
        int e[8], o[8], b[8];
        ASSERT_TRUE(libdv_first_pass_line0(even, e) && libdv_first_pass_line0(odd, o) &&
                    libdv_first_pass_line0(both, b));
        for (int x = 0; x < 8; x++) ASSERT_EQ(b[x], e[x] + o[x]) << "trial " << t << " column " << x;
    }
}

// Every coefficient alone, over its whole modelled range, with a DC term.
TEST(DvLibdvIdct, EveryCoefficientAloneComesOutAsLibdvs) {
    for (int k = 1; k < 64; k++)
        for (int a = -16384; a < 16384; a += 5) {
            int16_t b[64] = {};
            b[0] = (int16_t)(64 * ((a / 5) % 256));
            b[k] = (int16_t)a;
            uint8_t ours[64], theirs[64];
            ASSERT_TRUE(ours_from_libdv_input(b, ours));
            libdv_samples(b, theirs);
            ASSERT_EQ(0, std::memcmp(ours, theirs, 64)) << "coefficient " << k << " input " << a;
        }
}

struct RandomCase {
    const char *name;
    int coefficients;  // at most this many AC terms
    int first_line;    // on lines first_line .. first_line + lines - 1
    int lines;
    bool dv_levels;    // levels shifted by quantiser steps, or any value
    int amplitude;
};

class DvLibdvRandomBlocks : public ::testing::TestWithParam<RandomCase> {};

// Random blocks: ours gives libdv's samples exactly.
TEST_P(DvLibdvRandomBlocks, ComeOutAsLibdvs) {
    const RandomCase c = GetParam();
    std::mt19937 random(6);
    for (int t = 0; t < 20000; t++) {
        int16_t b[64] = {};
        b[0] = (int16_t)(64 * ((int)(random() % 512) - 256));
        const int count = 1 + (int)(random() % c.coefficients);
        for (int i = 0; i < count; i++) {
            const int k = 8 * (int)(random() % 8) + c.first_line + (int)(random() % c.lines);
            if (!k) continue;
            int value;
            if (c.dv_levels) {
                const int shift = 6 + (int)(random() % 4);
                const int level = (int)(random() % 2 ? 1 + random() % 4 : 1 + random() % 40) * (random() % 2 ? 1 : -1);
                value = level * (1 << shift);
            } else {
                value = (int)(random() % (2 * c.amplitude + 1)) - c.amplitude;
            }
            b[k] = (int16_t)std::clamp(value, -16384, 16383);
        }
        uint8_t ours[64], theirs[64];
        ASSERT_TRUE(ours_from_libdv_input(b, ours));
        libdv_samples(b, theirs);
        ASSERT_EQ(0, std::memcmp(ours, theirs, 64)) << "trial " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, DvLibdvRandomBlocks,
                         ::testing::Values(RandomCase{"dv_levels", 12, 0, 8, true, 0},
                                           RandomCase{"first_four_lines", 12, 0, 4, true, 0},
                                           RandomCase{"last_four_lines", 12, 4, 4, true, 0},
                                           RandomCase{"dense_small", 63, 0, 8, false, 300},
                                           RandomCase{"dense_large", 63, 0, 8, false, 16383},
                                           RandomCase{"sparse_large", 4, 0, 8, false, 16383}),
                         [](const auto &info) { return std::string(info.param.name); });

// How far apart two sets of samples are: the largest difference and how many
// samples differ by 1, by 2 and by 3 or more.
struct Spread {
    long samples = 0, by[4] = {};
    int largest = 0;
    void add(int a, int b) {
        const int d = std::abs(a - b);
        samples++;
        by[std::min(d, 3)]++;
        largest = std::max(largest, d);
    }
    double percent(int d) const { return 100.0 * by[d] / samples; }
    void print(const char *name, const char *pair) const {
        std::printf("%s %s: largest %d, %.3f%% at 1, %.4f%% at 2, %.4f%% at 3 or more\n", name, pair, largest,
                    percent(1), percent(2), percent(3));
    }
};

struct NaturalCase {
    const char *name;
    int height;
    int frame;
};

class DvNaturalBlocks : public ::testing::TestWithParam<NaturalCase> {};

// Blocks of a natural-looking picture, transformed and quantised as DV does
// at every quantiser row and class, then inverse transformed by our 8-8 path
// (the coefficients taken to libdv's scale as the decoder takes them), by
// libdv, by our floating-point transform and in double precision (rounded to
// nearest). Ours gives libdv's samples exactly, although libdv strays up to
// three steps from the exact transform; the floating-point transform, left
// for blocks beyond libdv's range, stays within one step of it.
TEST_P(DvNaturalBlocks, OursComesOutAsLibdvsAndTheFloatTransformNearTheExactOne) {
    const NaturalCase c = GetParam();
    const DvSharedTables *tables = dv_shared_tables();
    ASSERT_NE(tables, nullptr);
    double basis[8][8];
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 8; x++)
            basis[u][x] = (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16);
    // Forward or inverse separable transform of an 8 x 8 array (index 8 x row + column).
    const auto transform = [&](const double in[64], double out[64], bool inverse) {
        double t[64];
        for (int r = 0; r < 8; r++)
            for (int k = 0; k < 8; k++) {
                double sum = 0;
                for (int j = 0; j < 8; j++) sum += in[8 * r + j] * (inverse ? basis[j][k] : basis[k][j]);
                t[8 * r + k] = sum;
            }
        for (int k = 0; k < 8; k++)
            for (int col = 0; col < 8; col++) {
                double sum = 0;
                for (int j = 0; j < 8; j++) sum += t[8 * j + col] * (inverse ? basis[j][k] : basis[k][j]);
                out[8 * k + col] = sum;
            }
    };
    const std::vector<uint8_t> rgb = libdvtest::natural_rgb(720, c.height, c.frame);
    Spread ours_libdv, ours_exact, libdv_exact, float_exact;
    for (int by = 0; by < c.height / 8; by++)
        for (int bx = 0; bx < 90; bx++) {
            const int channel = (bx + by) % 3, row = (bx * 7 + by * 3) % 22, class3 = (bx ^ by) & 1;
            double samples[64], spectrum[64];
            for (int i = 0; i < 64; i++)
                samples[i] = rgb[((size_t)(8 * by + i / 8) * 720 + 8 * bx + i % 8) * 3 + channel];
            transform(samples, spectrum, false);
            float ours_in[64] = {};
            double exact_in[64] = {};
            int16_t libdv_in[64] = {};
            unsigned rows = 0;
            const int dc = std::clamp((int)std::lround((spectrum[0] - 1024) / 4), -256, 255);
            ours_in[0] = (float)(dc * 4 + 1024);
            exact_in[0] = ours_in[0];
            libdv_in[0] = (int16_t)(64 * dc);
            for (int p = 1; p < 64; p++) {
                const int i = dv_scan_88[p];
                const float step = tables->steps[0][class3][row][p];
                const int level = std::clamp((int)std::lround(spectrum[i] / step), -255, 255);
                if (!level) continue;
                ours_in[i] = (float)level * step;
                exact_in[i] = ours_in[i];
                rows |= 1u << (i >> 3);
                libdv_in[8 * (i & 7) + (i >> 3)] = (int16_t)std::lround(ours_in[i] * 64.0 * dv_weights_88_by_scan[p]);
            }
            int32_t fixed[64];
            fixed[0] = (int32_t)std::lround((ours_in[0] - 1024.0f) * 16.0f);
            for (int i = 1; i < 64; i++) fixed[i] = (int32_t)std::lround(ours_in[i] * tables->fixed_scales[i]);
            uint8_t ours[64], floating[64];
            ASSERT_TRUE(dv_fixed_inverse_88_store(ours, 8, fixed, rows));
            dv_inverse_88_store(floating, 8, ours_in, rows);
            double exact[64];
            transform(exact_in, exact, true);
            libdv_idct_88(libdv_in);
            for (int i = 0; i < 64; i++) {
                const int e = std::clamp((int)std::lround(exact[i]), 0, 255);
                const int l = std::clamp(libdv_in[i] + 128, 0, 255);
                ours_libdv.add(ours[i], l);
                ours_exact.add(ours[i], e);
                libdv_exact.add(l, e);
                float_exact.add(floating[i], e);
            }
        }
    ours_libdv.print(c.name, "ours against libdv");
    ours_exact.print(c.name, "ours against the exact transform");
    libdv_exact.print(c.name, "libdv against the exact transform");
    float_exact.print(c.name, "the float transform against the exact transform");
    EXPECT_EQ(ours_libdv.largest, 0);
    EXPECT_LE(float_exact.largest, 1);
    EXPECT_GT(libdv_exact.by[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, DvNaturalBlocks,
                         ::testing::Values(NaturalCase{"pal_still", 576, 0}, NaturalCase{"pal_moved", 576, 8},
                                           NaturalCase{"ntsc_still", 480, 0}, NaturalCase{"ntsc_moved", 480, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
