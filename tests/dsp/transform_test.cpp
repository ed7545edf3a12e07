/*
 * Runs the forward and inverse DCT routines and the VP3 and H.264 residual transforms on generated
 * blocks and compares them with slow references written out here. The floating-point references
 * serve the tests that allow an error, while the integer ones must be matched bit for bit. Blocks
 * are int16_t arrays in raster order that the DCT routines transform in place, so a test keeps a
 * copy of its input or refills the block before the next call. The store and add forms write
 * clamped bytes to a separate buffer with its own stride. Random generators start from constant
 * seeds, so a failing block number can be reproduced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "dsp/dct.h"
#include "dsp/h264_transform.h"
#include "dsp/idct.h"

namespace {

const double kPi = 3.14159265358979323846;

// The cosine of frequency 0 is constant and its vector is sqrt(2) longer than the others. This
// factor evens that out, which makes reference_idct the exact inverse of reference_fdct apart from
// floating-point error.
double basis_c(int u) { return u == 0 ? 1.0 / std::sqrt(2.0) : 1.0; }

// The two-dimensional DCT as defined for IEEE 1180-1990:
// F(u, v) = 1/4 C(u) C(v) sum f(x, y) cos((2x + 1) u pi / 16) cos((2y + 1) v pi / 16),
// with u horizontal (column) and v vertical (row) frequency, both in raster order.
void reference_fdct(const double in[64], double out[64]) {
    // Each coefficient is summed directly over all 64 samples, with no factorisation whose
    // rounding could hide in the reference. A flat block of p gives a DC of 0.25 x 0.5 x 64 p = 8
    // p, the scale the inverse tests rely on.
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    s += in[8 * y + x] * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
            out[8 * v + u] = 0.25 * basis_c(u) * basis_c(v) * s;
        }
}

// Sums all 64 coefficients for each sample. The basis_c factors sit inside the sum, unlike in
// reference_fdct, because they depend on the frequencies being summed. A lone DC of 8 p comes back
// as 0.25 x 0.5 x 8 p = p.
void reference_idct(const double in[64], double out[64]) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double s = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++)
                    s += basis_c(u) * basis_c(v) * in[8 * v + u] * std::cos((2 * x + 1) * u * kPi / 16) *
                         std::cos((2 * y + 1) * v * kPi / 16);
            out[8 * y + x] = 0.25 * s;
        }
}

// The 2-4-8 DCT: rows by the 8-point DCT, the line-pair sums and differences
// by the 4-point one; sums to row 2v, differences to row 2v + 1; scaled by 8
// like the 8-8 forward transforms.
void reference_fdct248(const double in[64], double out[64]) {
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 8; u++)
            for (int half = 0; half < 2; half++) {
                double s = 0;
                for (int z = 0; z < 4; z++)
                    for (int x = 0; x < 8; x++) {
                        double p = half ? in[8 * (2 * z) + x] - in[8 * (2 * z + 1) + x]
                                        : in[8 * (2 * z) + x] + in[8 * (2 * z + 1) + x];
                        s += p * std::cos((2 * z + 1) * v * kPi / 8) * std::cos((2 * x + 1) * u * kPi / 16);
                    }
                // The factor 8 is already included here, so callers must not apply it again as
                // they do for reference_fdct. A flat block of p has pair sums of 2 p, and 32 of
                // them times 8 x 0.25 x 0.5 give a DC of 64 p.
                out[8 * (2 * v + half) + u] = 8 * 0.25 * basis_c(u) * basis_c(v) * s;
            }
}

// Random numbers of IEEE 1180-1990 Annex A: a 32-bit linear congruential
// generator scaled to L..H.
struct IeeeRandom {
    // The state carries over from call to call, so the sequence depends on how many numbers were
    // drawn before. The unsigned type makes the multiplication wrap modulo 2^32 as the generator
    // needs.
    uint32_t randx = 1;
    // The lower bound is passed as a magnitude: next(256, 255) scales to 512 steps and subtracts
    // 256, giving -256..255.
    int next(int low_magnitude, int high) {
        randx = randx * 1103515245u + 12345u;
        // The mask drops the sign bit and the lowest bit, so i is at most 0x7ffffffe. Divided by
        // 0x7fffffff it stays below 1, which keeps the result from ever reaching high + 1.
        int32_t i = static_cast<int32_t>(randx & 0x7ffffffe);
        double x = static_cast<double>(i) / static_cast<double>(0x7fffffff);
        x *= low_magnitude + high + 1;
        int j = static_cast<int>(x);
        return j - low_magnitude;
    }
};

// low is the magnitude passed to IeeeRandom::next, and sign multiplies the drawn samples, so {256,
// 255, -1} covers -255..256.
struct IeeeCase {
    int low, high, sign;
};

class Ieee1180Test : public ::testing::TestWithParam<IeeeCase> {};

void check_ieee1180(const IeeeCase &c, void (*idct)(int16_t *));

TEST_P(Ieee1180Test, DefaultInverseMeetsAccuracyLimits) { check_ieee1180(GetParam(), idct_default); }

TEST_P(Ieee1180Test, FastInverseMeetsAccuracyLimits) { check_ieee1180(GetParam(), idct_fast); }

// Turns random samples into coefficients with the double-precision forward transform, then gives
// the same rounded coefficients to reference_idct and to the routine. Errors are gathered per
// position over all blocks: the signed sum shows a bias, the squared sum the overall noise and the
// peak the worst single sample.
void check_ieee1180(const IeeeCase &c, void (*idct)(int16_t *)) {
    IeeeRandom rng;
    const int blocks = 10000;
    double sum_err[64] = {}, sum_sq[64] = {};
    int peak[64] = {};
    for (int b = 0; b < blocks; b++) {
        double pixels[64], coefficients[64], ref[64];
        for (int i = 0; i < 64; i++) pixels[i] = rng.next(c.low, c.high) * c.sign;
        reference_fdct(pixels, coefficients);
        int16_t block[64];
        for (int i = 0; i < 64; i++) {
            double r = std::floor(coefficients[i] + 0.5);
            r = std::clamp(r, -2048.0, 2047.0);
            // The rounded value goes back into the reference's input as well, so the rounding of
            // coefficients is not counted as an error of the inverse under test.
            coefficients[i] = r;
            block[i] = static_cast<int16_t>(r);
        }
        reference_idct(coefficients, ref);
        idct(block);
        for (int i = 0; i < 64; i++) {
            // Both results are limited to the same range before they are compared, so a difference
            // that lies wholly beyond -256..255 does not count.
            int expect = static_cast<int>(std::clamp(std::floor(ref[i] + 0.5), -256.0, 255.0));
            int got = std::clamp<int>(block[i], -256, 255);
            int err = got - expect;
            sum_err[i] += err;
            sum_sq[i] += err * err;
            peak[i] = std::max(peak[i], std::abs(err));
        }
    }
    double total_err = 0, total_sq = 0;
    for (int i = 0; i < 64; i++) {
        // With a peak of 1, a squared error counts wrong samples. Over 10000 blocks the limit of
        // 0.06 allows 600 off-by-one samples at one position, and 0.015 allows a surplus of 150 in
        // one direction. The limits over all 640000 samples below are tighter: 12800 wrong samples
        // and a surplus of 960.
        EXPECT_LE(peak[i], 1) << "position " << i;
        EXPECT_LE(sum_sq[i] / blocks, 0.06) << "position " << i;
        EXPECT_LE(std::fabs(sum_err[i] / blocks), 0.015) << "position " << i;
        total_err += sum_err[i];
        total_sq += sum_sq[i];
    }
    EXPECT_LE(total_sq / (64.0 * blocks), 0.02);
    EXPECT_LE(std::fabs(total_err / (64.0 * blocks)), 0.0015);
    // These maxima are not tested again; they go into the test report as properties, so that the
    // margin to the limits can be read even when the test passes.
    double worst_mse = 0, worst_me = 0;
    for (int i = 0; i < 64; i++) {
        worst_mse = std::max(worst_mse, sum_sq[i] / blocks);
        worst_me = std::max(worst_me, std::fabs(sum_err[i] / blocks));
    }
    ::testing::Test::RecordProperty("peak_mse", std::to_string(worst_mse));
    ::testing::Test::RecordProperty("overall_mse", std::to_string(total_sq / (64.0 * blocks)));
    ::testing::Test::RecordProperty("peak_mean_error", std::to_string(worst_me));
    ::testing::Test::RecordProperty("overall_mean_error", std::to_string(total_err / (64.0 * blocks)));
}

INSTANTIATE_TEST_SUITE_P(Ranges, Ieee1180Test,
                         ::testing::Values(IeeeCase{256, 255, 1}, IeeeCase{256, 255, -1}, IeeeCase{5, 5, 1},
                                           IeeeCase{5, 5, -1}, IeeeCase{300, 300, 1}, IeeeCase{300, 300, -1}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // minus is spelled out. The suffix is needed for uniqueness, because
                             // the cases come in pairs that differ only in sign.
                             return "FromMinus" + std::to_string(info.param.low) + "To" +
                                    std::to_string(info.param.high) + (info.param.sign > 0 ? "" : "Negated");
                         });

TEST(InverseTransformTest, ZeroBlockGivesZeros) {
    using Routine = void (*)(int16_t *);
    // All 64 entries are checked for the reduced sizes too, so a non-zero value written outside
    // their small result would also fail.
    for (Routine r : {idct_default, idct_fast, idct_alternative, idct_vp3, idct_4x4, idct_2x2, idct_1x1}) {
        int16_t block[64] = {};
        r(block);
        for (int i = 0; i < 64; i++) EXPECT_EQ(block[i], 0);
    }
}

// Random 8x8 blocks of samples and their rounded coefficients.
void random_coefficients(std::mt19937 &rng, int lo, int hi, int16_t block[64], double ref_pixels[64]) {
    std::uniform_int_distribution<int> dist(lo, hi);
    double pixels[64], coefficients[64];
    for (int i = 0; i < 64; i++) pixels[i] = dist(rng);
    reference_fdct(pixels, coefficients);
    for (int i = 0; i < 64; i++) {
        double r = std::clamp(std::floor(coefficients[i] + 0.5), -2048.0, 2047.0);
        block[i] = static_cast<int16_t>(r);
        coefficients[i] = r;
    }
    reference_idct(coefficients, ref_pixels);
}

TEST(InverseTransformTest, AlternativeReadsRowInterleavedOrderWithinOne) {
    std::mt19937 rng(7);
    double sq = 0;
    for (int n = 0; n < 2000; n++) {
        // Storing puts the even columns of a row first and the odd ones after them: column 6 moves
        // to 3 and column 3 to 4 + 1 = 5, while the row stays the same.
        int16_t natural[64], stored[64];
        double ref[64];
        random_coefficients(rng, -256, 255, natural, ref);
        // Column k of each row is stored at 4 (k & 1) + (k >> 1).
        for (int i = 0; i < 64; i++) stored[(i & 0x38) | (4 * (i & 1) + ((i & 7) >> 1))] = natural[i];
        // Only the input order differs; the output is compared in plain raster order.
        idct_alternative(stored);
        for (int i = 0; i < 64; i++) {
            double err = stored[i] - ref[i];
            ASSERT_LE(std::fabs(err), 1.0) << "block " << n << " position " << i;
            sq += err * err;
        }
    }
    // The reference is not rounded here, so even a perfect integer result has a mean square error
    // of about 1/12 = 0.083. The limit leaves little above that.
    EXPECT_LT(sq / (2000 * 64), 0.1);
}

// The accurate transform is one fixed function: rows then columns of the basis
// 0.5 C(u) cos((2x + 1) u pi / 16) in 1/2^20, every 64-bit sum kept, one
// rounding at the end. Its shortcuts for zero rows and for rows and blocks
// whose upper coefficients are zero must give exactly its samples.
TEST(InverseTransformTest, DefaultIsExactForSparseAndDenseBlocks) {
    int64_t basis[8][8];  // [u][x]
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 8; x++)
            basis[u][x] = std::llround(1048576.0 * 0.5 * (u ? 1.0 : 1.0 / std::sqrt(2.0)) *
                                       std::cos((2 * x + 1) * u * kPi / 16));
    // 64 bits are enough for the whole sum. Inputs are within 2^15 and basis entries below 2^19,
    // so eight products stay within 2^37 after the rows and 2^59 after the columns. The two
    // factors of 2^20 are removed together by the shift of 40, and adding 2^39 first rounds halves
    // up.
    auto reference = [&](const int16_t in[64], int16_t out[64]) {
        int64_t rows[64];
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                int64_t s = 0;
                for (int u = 0; u < 8; u++) s += in[8 * y + u] * basis[u][x];
                rows[8 * y + x] = s;
            }
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++) {
                int64_t s = 0;
                for (int v = 0; v < 8; v++) s += rows[8 * v + x] * basis[v][y];
                out[8 * y + x] = static_cast<int16_t>(std::clamp<int64_t>((s + (int64_t{1} << 39)) >> 40, -32768, 32767));
            }
    };
    std::mt19937 rng(11);
    for (int n = 0; n < 40000; n++) {
        int16_t block[64] = {}, expected[64];
        // Odd blocks use the full 16-bit range and even ones -2048..2047. The dense blocks, every
        // fiftieth, have even numbers and so stay in the smaller range.
        const int limit = n & 1 ? 32768 : 2048;
        const int corner = 1 + int(rng() % 8);  // non-zero coefficients in the top-left corner x corner
        const int count = n % 50 == 0 ? 64 : int(rng() % 10);
        for (int k = 0; k < count; k++) {
            // Sparse positions are drawn independently and may coincide, in which case the later
            // value wins. A block can thus hold fewer than count non-zero coefficients, and none
            // at all when count is 0.
            const int i = count == 64 ? k : int(rng() % corner) * 8 + int(rng() % corner);
            block[i] = static_cast<int16_t>(int(rng() % (2 * limit)) - limit);
        }
        reference(block, expected);
        idct_default(block);
        for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], expected[i]) << "block " << n << " position " << i;
    }
}

TEST(InverseTransformTest, StoreAndAddClampAndLeaveOutput) {
    // DC 8 p gives a flat block of p.
    struct Case {
        // stored is the clamped sample on its own, added the clamped sum with pred. For a DC of 8
        // x -20 the sample is -20: storing gives 0, and adding to 10 gives -10, which also clamps
        // to 0.
        int dc, pred, stored, added;
    };
    const Case cases[] = {{8 * 100, 50, 100, 150}, {8 * -20, 10, 0, 0}, {8 * 300, 200, 255, 255}, {0, 77, 0, 77}};
    for (const Case &c : cases) {
        int16_t block[64] = {};
        block[0] = static_cast<int16_t>(c.dc);
        uint8_t out[9 * 12];
        std::memset(out, 0xAA, sizeof out);
        // Starting one row of 12 bytes in, the eight rows occupy bytes 12 to 103 of the 108.
        idct_default_store(out + 12, 12, block);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) ASSERT_EQ(out[12 + 12 * y + x], c.stored) << c.dc;
        EXPECT_EQ(block[63], c.dc / 8);  // the transform's output stays in the block
        std::memset(out, c.pred, sizeof out);
        // The store call left samples in the block, so it has to be cleared and given its DC again
        // before the add call.
        std::memset(block, 0, sizeof block);
        block[0] = static_cast<int16_t>(c.dc);
        idct_default_add(out, 12, block);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) ASSERT_EQ(out[12 * y + x], c.added) << c.dc;
    }
}

TEST(InverseTransformTest, ExtremeCoefficientsSaturateWithoutOverflow) {
    for (int16_t v : {int16_t{32767}, int16_t{-32768}}) {
        int16_t block[64];
        for (int i = 0; i < 64; i++) block[i] = v;
        uint8_t out[64];
        idct_default_store(out, 8, block);
        // The preceding call transformed the block in place, so the extreme values must be written
        // again before the next routine sees them. The same holds for the refills below.
        for (int i = 0; i < 64; i++) block[i] = v;
        idct_alternative(block);
        for (int i = 0; i < 64; i++) block[i] = v;
        idct_4x4(block);
        for (int i = 0; i < 64; i++) block[i] = v;
        idct_2x2(block);
        for (int i = 0; i < 64; i++) block[i] = v;
        idct_4x4_second_add(out, 8, block);
        for (int i = 0; i < 64; i++) block[i] = v;
        idct_vp3_add(out, 8, block);
    }
}

// Reduced sizes: the reduced transform of a block's low-frequency corner
// approximates the block shrunk by averaging (each sample the mean of an
// N x N area).
struct ReducedCase {
    const char *name;
    int size;  // samples per side of the result
    void (*transform)(int16_t *);
    double tolerance;
};

class ReducedInverseTest : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(ReducedInverseTest, MatchesAveragedSamplesOfSmoothBlocks) {
    const ReducedCase c = GetParam();
    std::mt19937 rng(11);
    // Side of the square of samples that one reduced sample stands for: 2, 4 or 8 for sizes 4, 2
    // and 1.
    const int area = 8 / c.size;
    for (int n = 0; n < 200; n++) {
        // Smooth blocks: a plane plus a gentle bend, where the dropped
        // frequencies carry little energy.
        std::uniform_real_distribution<double> d(-6, 6);
        double base = 64 + 128 * std::uniform_real_distribution<double>(0, 1)(rng), gx = d(rng), gy = d(rng);
        double pixels[64], coefficients[64];
        // base is the value at the centre of the block, at 3.5, 3.5. With slopes up to 6 in each
        // direction a corner lies at most 42 away, so samples stay within 22..234.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) pixels[8 * y + x] = base + gx * (x - 3.5) + gy * (y - 3.5);
        reference_fdct(pixels, coefficients);
        int16_t block[64];
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(std::lrint(coefficients[i]));
        c.transform(block);
        // The reduced result lies in the top-left corner of the block and still has eight entries
        // per row. For size 2, the sample at x 1, y 0 is compared with the mean over columns 4..7
        // of rows 0..3.
        for (int y = 0; y < c.size; y++)
            for (int x = 0; x < c.size; x++) {
                double mean = 0;
                for (int yy = 0; yy < area; yy++)
                    for (int xx = 0; xx < area; xx++) mean += pixels[8 * (y * area + yy) + x * area + xx];
                mean /= area * area;
                ASSERT_NEAR(block[8 * y + x], mean, c.tolerance) << c.name << " block " << n;
            }
    }
}

// The prefix makes this the suite Sizes/ReducedInverseTest, separate from the plain tests below
// that share the name but do not use the fixture.
INSTANTIATE_TEST_SUITE_P(Sizes, ReducedInverseTest,
                         ::testing::Values(ReducedCase{"4x4", 4, idct_4x4, 2.0}, ReducedCase{"2x2", 2, idct_2x2, 2.0},
                                           ReducedCase{"1x1", 1, idct_1x1, 1.0}),
                         [](const auto &info) { return std::string("Size") + std::to_string(info.param.size); });

TEST(ReducedInverseTest, SecondFourByFourAgreesWithFirstOnSmoothBlocks) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-40, 40);
    for (int n = 0; n < 500; n++) {
        int16_t a[64] = {}, b[64] = {};
        // The DC alone gives samples of 88..168 and the other three coefficients are small. The
        // values stay well away from 0 and 255, where clamping could hide a disagreement between
        // the two transforms.
        a[0] = static_cast<int16_t>(1024 + 8 * d(rng));
        a[1] = static_cast<int16_t>(d(rng));
        a[8] = static_cast<int16_t>(d(rng));
        a[9] = static_cast<int16_t>(d(rng) / 4);
        std::memcpy(b, a, sizeof a);
        uint8_t first[4 * 4], second[4 * 4];
        idct_4x4(a);
        // The first transform leaves unclamped values in the block with eight entries per row.
        // They are clamped and packed here to match the bytes that the second one stores with a
        // stride of 4.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) first[4 * y + x] = static_cast<uint8_t>(std::clamp<int>(a[8 * y + x], 0, 255));
        idct_4x4_second_store(second, 4, b);
        for (int i = 0; i < 16; i++) ASSERT_NEAR(first[i], second[i], 2) << "block " << n;
    }
}

TEST(ReducedInverseTest, OneByOneRoundsTheDcByEight) {
    struct Case {
        int dc, expect;
    };
    // The expected values follow (dc + 4) >> 3, which rounds halves up: -4 gives 0, and -13 gives
    // -9 >> 3 = -2. The result is not limited to a sample's range, as 2044 gives 2048 >> 3 = 256.
    for (Case c : {Case{-4, 0}, Case{4, 1}, Case{100, 13}, Case{-13, -2}, Case{2044, 256}}) {
        int16_t block[64] = {};
        block[0] = static_cast<int16_t>(c.dc);
        idct_1x1(block);
        EXPECT_EQ(block[0], c.expect) << c.dc;
    }
}

// Forward transforms against the double-precision definition.
struct ForwardCase {
    const char *name;
    void (*transform)(int16_t *);
    bool second;         // 2-4-8
    bool scaled;         // output times dct_alternative_a_scale / 16384
    // Measured against the reference rounded to an integer, whereas mean_square is measured
    // against the unrounded one. Perfect rounding alone costs about 0.083, so a limit of 0.084
    // asks for a nearly ideal transform.
    int peak;            // largest error allowed
    double mean_square;  // per coefficient
};

class ForwardTransformTest : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardTransformTest, MatchesDoublePrecisionDefinition) {
    const ForwardCase c = GetParam();
    std::mt19937 rng(3);
    double sq = 0;
    int worst = 0;
    const int blocks = 4000;
    for (int n = 0; n < blocks; n++) {
        // Samples, differences and the extremes.
        int lo = n % 3 == 0 ? 0 : -255, hi = 255;
        std::uniform_int_distribution<int> dist(lo, hi);
        double pixels[64], ref[64];
        int16_t block[64];
        for (int i = 0; i < 64; i++) {
            // Every seventh block holds only the two bounds, picked at random per sample, which
            // drives the coefficients much further than evenly spread values do.
            int v = n % 7 == 6 ? (dist(rng) & 1 ? hi : lo) : dist(rng);
            pixels[i] = v;
            block[i] = static_cast<int16_t>(v);
        }
        // Both references must end up at 8 times the orthonormal scale. reference_fdct248 has that
        // factor built in, reference_fdct does not.
        if (c.second) {
            reference_fdct248(pixels, ref);
        } else {
            reference_fdct(pixels, ref);
            for (int i = 0; i < 64; i++) ref[i] *= 8;
        }
        // A scaled routine leaves a factor per coefficient in its output. The reference is
        // multiplied by the same factors, so the output itself is tested as it is.
        if (c.scaled)
            for (int i = 0; i < 64; i++) ref[i] *= dct_alternative_a_scale[i] / 16384.0;
        c.transform(block);
        for (int i = 0; i < 64; i++) {
            double err = block[i] - ref[i];
            worst = std::max(worst, std::abs(block[i] - static_cast<int>(std::lrint(ref[i]))));
            sq += err * err;
        }
    }
    EXPECT_LE(worst, c.peak) << c.name;
    EXPECT_LE(sq / (64.0 * blocks), c.mean_square) << c.name;
}

// Of the two AlternativeA routines only the first leaves the scale factors in its output; its
// 2-4-8 partner is compared without them.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ForwardTransformTest,
    ::testing::Values(ForwardCase{"Default", dct_forward_default, false, false, 1, 0.084},
                      ForwardCase{"DefaultSecond", dct_forward_second_default, true, false, 1, 0.084},
                      ForwardCase{"AlternativeA", dct_forward_alternative_a, false, true, 2, 0.2},
                      ForwardCase{"AlternativeASecond", dct_forward_second_alternative_a, true, false, 2, 0.1},
                      ForwardCase{"AlternativeB", dct_forward_alternative_b, false, false, 1, 0.084},
                      ForwardCase{"AlternativeBSecond", dct_forward_second_alternative_b, true, false, 1, 0.09}),
    [](const auto &info) { return std::string(info.param.name); });

// The factor is 1 for k = 0 and also for k = 4, where sqrt(2) cos(pi / 4) = 1, so those entries
// are 16384. For u 1, v 0 it is 1.38704, giving 22725.
TEST(ForwardTransformTest, ScaleFactorsFollowTheirDefinition) {
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            auto a = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * kPi / 16); };
            EXPECT_EQ(dct_alternative_a_scale[8 * v + u], std::lrint(16384 * a(u) * a(v)));
        }
}

TEST(ForwardTransformTest, FlatBlockGivesDcOnly) {
    for (auto t : {dct_forward_default, dct_forward_alternative_b, dct_forward_alternative_a,
                   dct_forward_second_default, dct_forward_second_alternative_a, dct_forward_second_alternative_b}) {
        int16_t block[64];
        for (int i = 0; i < 64; i++) block[i] = 200;
        t(block);
        // 8 times the plain DC of 8 x 200. The scaled variant meets the same value because its
        // factor for the DC is 16384 / 16384.
        EXPECT_EQ(block[0], 64 * 200);
        for (int i = 1; i < 64; i++) EXPECT_EQ(block[i], 0) << i;
    }
}

TEST(ForwardTransformTest, DefaultPairRoundTripsThroughInverse) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> dist(0, 255);
    for (int n = 0; n < 500; n++) {
        int16_t block[64], original[64];
        for (int i = 0; i < 64; i++) original[i] = block[i] = static_cast<int16_t>(dist(rng));
        dct_forward_default(block);
        // Takes out the forward transform's factor of 8. Division truncates towards zero, so the 4
        // needs the sign of the value: 12 gives 16 / 8 = 2 and -12 gives -2.
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>((block[i] + (block[i] >= 0 ? 4 : -4)) / 8);
        idct_default(block);
        for (int i = 0; i < 64; i++) ASSERT_NEAR(block[i], original[i], 1);
    }
}

// The VP3 / Theora inverse transform as the Theora I format document defines it
// (section 7.9.3): 16-bit cosine constants Ci = round(65536 cos(i pi / 16)),
// Si = C(8 - i); 1-D steps on T[0..7] with 32-bit products shifted by 16 and
// the sums fed to C4 truncated to 16 bits; rows then columns, each output
// truncated to 16 bits; then (x + 8) >> 4.
int32_t trunc16(int32_t v) { return static_cast<int16_t>(v); }

void theora_idct1d(const int32_t y[8], int32_t x[8]) {
    // The inputs must fit in 16 bits for the products to fit in 32: 32768 x 64277 is just under
    // 2^31. That is also why the sums multiplied by C4 are truncated first.
    const int32_t C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785;
    const int32_t S3 = C5, S6 = C2, S7 = C1;
    int32_t t[8], r;
    // The truncation is part of the definition and wraps instead of saturating: 20000 + 20000
    // enters the product as -25536.
    t[0] = (C4 * trunc16(y[0] + y[4])) >> 16;
    t[1] = (C4 * trunc16(y[0] - y[4])) >> 16;
    t[2] = ((C6 * y[2]) >> 16) - ((S6 * y[6]) >> 16);
    t[3] = ((S6 * y[2]) >> 16) + ((C6 * y[6]) >> 16);
    t[4] = ((C7 * y[1]) >> 16) - ((S7 * y[7]) >> 16);
    t[5] = ((C3 * y[5]) >> 16) - ((S3 * y[3]) >> 16);
    t[6] = ((S3 * y[5]) >> 16) + ((C3 * y[3]) >> 16);
    t[7] = ((S7 * y[1]) >> 16) + ((C7 * y[7]) >> 16);
    // r holds the new t[4] until t[5] has been formed from the old pair; storing it earlier would
    // spoil the difference. The steps below use r in the same way.
    r = t[4] + t[5];
    t[5] = (C4 * trunc16(t[4] - t[5])) >> 16;
    t[4] = r;
    r = t[7] + t[6];
    t[6] = (C4 * trunc16(t[7] - t[6])) >> 16;
    t[7] = r;
    r = t[0] + t[3];
    t[3] = t[0] - t[3];
    t[0] = r;
    r = t[1] + t[2];
    t[2] = t[1] - t[2];
    t[1] = r;
    r = t[6] + t[5];
    t[5] = t[6] - t[5];
    t[6] = r;
    // Outputs mirror each other: x[i] and x[7 - i] are the sum and difference of the same two
    // terms. Truncating them keeps the second pass within the 16-bit input that its products need.
    x[0] = trunc16(t[0] + t[7]);
    x[1] = trunc16(t[1] + t[6]);
    x[2] = trunc16(t[2] + t[5]);
    x[3] = trunc16(t[3] + t[4]);
    x[4] = trunc16(t[3] - t[4]);
    x[5] = trunc16(t[2] - t[5]);
    x[6] = trunc16(t[1] - t[6]);
    x[7] = trunc16(t[0] - t[7]);
}

// Transforms the rows into tmp and then the columns of tmp. The order cannot be swapped freely,
// because each one-dimensional step drops low bits and a different order would drop different
// ones.
void theora_idct2d(const int16_t dqc[64], int32_t res[64]) {
    int32_t tmp[64];
    for (int i = 0; i < 8; i++) {
        int32_t y[8], x[8];
        for (int j = 0; j < 8; j++) y[j] = dqc[8 * i + j];
        theora_idct1d(y, x);
        for (int j = 0; j < 8; j++) tmp[8 * i + j] = x[j];
    }
    for (int j = 0; j < 8; j++) {
        int32_t y[8], x[8];
        for (int i = 0; i < 8; i++) y[i] = tmp[8 * i + j];
        theora_idct1d(y, x);
        // Rounds only after the column pass, with halves going up: 24 gives 32 >> 4 = 2, and 23
        // gives 31 >> 4 = 1.
        for (int i = 0; i < 8; i++) res[8 * i + j] = (x[i] + 8) >> 4;
    }
}

TEST(Vp3InverseTest, BitExactWithTheoraReference) {
    std::mt19937 rng(1);
    for (int n = 0; n < 20000; n++) {
        int16_t block[64] = {};
        // Sparse blocks like decoded ones, dense ones, and wide values that
        // exercise the 16-bit truncations.
        int range = n % 4 == 0 ? 32767 : n % 4 == 1 ? 4096 : 512;
        int density = n % 3 == 0 ? 64 : 1 + static_cast<int>(rng() % 12);
        std::uniform_int_distribution<int> dist(-range, range);
        // The first value goes to the DC and later ones to random positions, possibly the same one
        // twice. Even a density of 64 therefore usually leaves some zeros.
        for (int k = 0; k < density; k++) block[k == 0 ? 0 : rng() % 64] = static_cast<int16_t>(dist(rng));
        int32_t expect[64];
        theora_idct2d(block, expect);
        int16_t copy[64];
        std::memcpy(copy, block, sizeof copy);
        uint8_t stored[64], added[64], pred[64];
        for (int i = 0; i < 64; i++) pred[i] = added[i] = static_cast<uint8_t>(rng());
        idct_vp3(copy);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(copy[i], static_cast<int16_t>(expect[i])) << "block " << n << " at " << i;
        std::memcpy(copy, block, sizeof copy);
        idct_vp3_store(stored, 8, copy);
        std::memcpy(copy, block, sizeof copy);
        idct_vp3_add(added, 8, copy);
        for (int i = 0; i < 64; i++) {
            // The reference has shifted a 16-bit value right by 4, so it lies within -2048..2047
            // and the cast loses nothing. Storing adds 128 to centre the residual in the byte
            // range, while adding uses the prediction instead.
            int16_t r = static_cast<int16_t>(expect[i]);
            ASSERT_EQ(stored[i], std::clamp(r + 128, 0, 255)) << "intra block " << n;
            ASSERT_EQ(added[i], std::clamp(pred[i] + r, 0, 255)) << "inter block " << n;
        }
    }
}

// Low-frequency corners, as decoded blocks mostly are: every shape of zero
// rows and zero high halves the transform may shorten its work for.
TEST(Vp3InverseTest, CornerBlocksBitExactWithTheoraReference) {
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; n++) {
        // Rows change with each block and columns every eight blocks, so 64 blocks in a row run
        // through all 64 corner shapes. About a third of the entries inside the corner are left at
        // zero as well.
        const int rows = 1 + n % 8, columns = 1 + (n / 8) % 8;
        const int range = n % 3 == 0 ? 32767 : 2048;
        std::uniform_int_distribution<int> dist(-range, range);
        int16_t block[64] = {};
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < columns; x++)
                if (rng() % 3 != 0) block[8 * y + x] = static_cast<int16_t>(dist(rng));
        int32_t expect[64];
        theora_idct2d(block, expect);
        idct_vp3(block);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(block[i], static_cast<int16_t>(expect[i])) << "block " << n << " at " << i;
    }
}

TEST(Vp3InverseTest, DcOnlyBlockIsFlat) {
    // C4 twice on the DC, then (x + 8) >> 4.
    for (int dc : {1, 16, -16, 100, 1000, -2047}) {
        int16_t block[64] = {};
        block[0] = static_cast<int16_t>(dc);
        idct_vp3(block);
        // Each product is floored by its shift, so signs do not mirror. A DC of 16 goes to 11,
        // then 7, and (7 + 8) >> 4 = 0; a DC of -16 goes to -12, then -9, and (-9 + 8) >> 4 = -1.
        int once = (46341 * dc) >> 16;
        int twice = (46341 * once) >> 16;
        for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], (twice + 8) >> 4) << dc;
    }
}

// H.264 8.5.12: the 4x4 and 8x8 residual transforms with horizontal (row)
// transforms first, r = (h + 32) >> 6, then u = Clip1(pred + r).
void h264_reference4(const int16_t c[16], const uint8_t pred[16], uint8_t out[16]) {
    int d[4][4], f[4][4], h[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) d[i][j] = c[4 * i + j];
    // The row pass must come first. The halvings by >> 1 drop bits, so with a lone coefficient of
    // 1 at row 1, column 1 the other order gives the transpose of h, which is a different result.
    for (int i = 0; i < 4; i++) {
        int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
        int e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
        f[i][0] = e0 + e3;
        f[i][1] = e1 + e2;
        f[i][2] = e1 - e2;
        f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; j++) {
        int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
    }
    // A DC of 64 reaches every h unchanged and adds (64 + 32) >> 6 = 1 to the prediction.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<uint8_t>(std::clamp(pred[4 * i + j] + ((h[i][j] + 32) >> 6), 0, 255));
}

// One pass of eight values by additions and shifts alone. The even inputs feed e0, e2, e4 and e6,
// the odd ones the rest, and the outputs i and 7 - i are the sum and difference of one pair of f
// terms. An input with only d[0] set gives that value in all eight outputs.
void h264_reference8_1d(const int d[8], int out[8]) {
    int e0 = d[0] + d[4], e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int e2 = d[0] - d[4], e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int e4 = (d[2] >> 1) - d[6], e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int e6 = d[2] + (d[6] >> 1), e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    int f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    out[0] = f0 + f7;
    out[1] = f2 + f5;
    out[2] = f4 + f3;
    out[3] = f6 + f1;
    out[4] = f6 - f1;
    out[5] = f4 - f3;
    out[6] = f2 - f5;
    out[7] = f0 - f7;
}

// Applies the one-dimensional pass to the rows and then to the columns, keeping full int precision
// between them. Rounding and clamping happen once at the end.
void h264_reference8(const int16_t c[64], const uint8_t pred[64], uint8_t out[64]) {
    int g[8][8], m[8][8];
    for (int i = 0; i < 8; i++) {
        int d[8], o[8];
        for (int j = 0; j < 8; j++) d[j] = c[8 * i + j];
        h264_reference8_1d(d, o);
        for (int j = 0; j < 8; j++) g[i][j] = o[j];
    }
    for (int j = 0; j < 8; j++) {
        int d[8], o[8];
        for (int i = 0; i < 8; i++) d[i] = g[i][j];
        h264_reference8_1d(d, o);
        for (int i = 0; i < 8; i++) m[i][j] = o[i];
    }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            out[8 * i + j] = static_cast<uint8_t>(std::clamp(pred[8 * i + j] + ((m[i][j] + 32) >> 6), 0, 255));
}

TEST(H264TransformTest, FourByFourMatchesStandard) {
    std::mt19937 rng(2);
    for (int n = 0; n < 20000; n++) {
        // Up to the full 16-bit level range too, where the sums need 20 bits.
        int range = n % 3 == 2 ? 32767 : (n % 2 ? 2048 : 200);
        std::uniform_int_distribution<int> dist(-range, range);
        int16_t c[16], copy[16];
        uint8_t pred[16 * 3], expect[16];
        // Every fifth block keeps only its DC.
        for (int i = 0; i < 16; i++) copy[i] = c[i] = static_cast<int16_t>(n % 5 == 0 && i ? 0 : dist(rng));
        // Every ninth prediction consists of 0 and 255 only, so that almost any residual has to
        // clamp.
        for (auto &p : pred) p = n % 9 == 0 ? 255 * (rng() & 1) : static_cast<uint8_t>(rng());
        // The routine works on a prediction with a stride of 12, while the reference expects 4
        // samples per row, so the block is gathered before the routine overwrites it.
        uint8_t compact[16];
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) compact[4 * y + x] = pred[12 * y + x];
        h264_reference4(c, compact, expect);
        h264_transform4_add_plain(pred, copy, 12);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) ASSERT_EQ(pred[12 * y + x], expect[4 * y + x]) << "block " << n;
    }
}

TEST(H264TransformTest, EightByEightMatchesStandard) {
    std::mt19937 rng(4);
    for (int n = 0; n < 10000; n++) {
        int range = n % 2 ? 2048 : 200;
        std::uniform_int_distribution<int> dist(-range, range);
        int16_t c[64], copy[64];
        uint8_t pred[64], expect[64];
        // Every fifth block keeps only coefficients 0..9: the first row and two entries of the
        // second.
        for (int i = 0; i < 64; i++) copy[i] = c[i] = static_cast<int16_t>(n % 5 == 0 && i > 9 ? 0 : dist(rng));
        for (auto &p : pred) p = n % 9 == 0 ? 255 * (rng() & 1) : static_cast<uint8_t>(rng());
        h264_reference8(c, pred, expect);
        h264_transform8_add_plain(pred, copy, 8);
        for (int i = 0; i < 64; i++) ASSERT_EQ(pred[i], expect[i]) << "block " << n;
    }
}

TEST(H264TransformTest, DcAddsRoundedDcEverywhere) {
    struct Case {
        int dc, pred, expect;
    };
    // The DC contributes (dc + 32) >> 6. That puts the step from 0 to 1 between 31 and 32, and -33
    // gives -1 >> 6 = -1. 6400 gives 100 and -6400 gives -100, which clamp against the chosen
    // predictions.
    const Case cases[] = {{64, 10, 11}, {31, 10, 10}, {32, 10, 11}, {-33, 10, 9}, {6400, 200, 255}, {-6400, 50, 0}};
    for (const Case &c : cases) {
        for (int size : {4, 8}) {
            uint8_t pix[8 * 8];
            std::memset(pix, c.pred, sizeof pix);
            int16_t block[64] = {};
            block[0] = static_cast<int16_t>(c.dc);
            (size == 4 ? h264_dc4_add_plain : h264_dc8_add_plain)(pix, block, 8);
            // For size 4 the other 48 samples of the buffer must still hold the prediction.
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(pix[8 * y + x], x < size && y < size ? c.expect : c.pred) << c.dc << " size " << size;
            // A DC-only block through the full transform gives the same.
            uint8_t full[64];
            // The block is not refilled, so the comparison below relies on the DC add leaving the
            // DC in it.
            std::memset(full, c.pred, sizeof full);
            (size == 4 ? h264_transform4_add_plain : h264_transform8_add_plain)(full, block, 8);
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++) ASSERT_EQ(full[8 * y + x], c.expect) << c.dc;
        }
    }
}

// Every rounded DC over samples that differ from lane to lane (0 and 255
// among them), against the full transforms: each sample clamps on its own.
TEST(H264TransformTest, DcAddClampsEachSampleOnItsOwn) {
    std::mt19937 rng(6);
    // A rounded DC changes once in 64 steps, so steps of 13 reach each of its values.
    for (int value = -32768; value <= 32767; value += 13) {
        for (int size : {4, 8}) {
            uint8_t pix[3 * 64], full[3 * 64];
            for (auto &p : pix) {
                const uint32_t r = rng();
                // A fifth of the samples are 0 and a fifth 255; the rest take bits above the ones
                // that mostly decide the choice.
                p = static_cast<uint8_t>(r % 5 == 0 ? 0 : (r % 5 == 1 ? 255 : r >> 8));
            }
            std::memcpy(full, pix, sizeof pix);
            int16_t block[64] = {}, copy[64] = {};
            block[0] = copy[0] = static_cast<int16_t>(value);
            (size == 4 ? h264_dc4_add_plain : h264_dc8_add_plain)(pix + 24, block, 20);
            (size == 4 ? h264_transform4_add_plain : h264_transform8_add_plain)(full + 24, copy, 20);
            // The whole buffer is compared, not just the block. At offset 24 and stride 20 an 8x8
            // block ends at byte 171 of 192, so stray writes before, between and after the rows
            // would show.
            for (int i = 0; i < 3 * 64; i++) ASSERT_EQ(pix[i], full[i]) << "dc " << value << " size " << size << " at " << i;
        }
    }
}

// Both chroma planes' DC-only blocks in one pass, against each block through
// the full 4x4 transform: every sample clamps on its own, a zero DC leaves its
// block alone, nothing outside the two 8x8 blocks is written.
TEST(H264TransformTest, ChromaDcAddOfBothPlanesMatchesTheTransformOfEachBlock) {
    std::mt19937 rng(8);
    constexpr int kStride = 24;
    // The first row must change nothing. The second mixes the 16-bit extremes with values on both
    // sides of a rounding step, and the third has one non-zero DC in each plane.
    const int fixed[][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {32767, -32768, 31, 32, -33, 0, 6400, -6400},
        {64, 0, 0, 0, 0, 0, 0, -64},
    };
    for (int n = 0; n < 3000; n++) {
        int16_t dc[8];
        for (int k = 0; k < 8; k++) {
            const uint32_t r = rng();
            const int v = n < 3 ? fixed[n][k] : (r % 4 == 0 ? 0 : static_cast<int>(r % 65536) - 32768);
            // From the fourth case on, about a quarter of the DCs are zero, a quarter lie below
            // 2000 in magnitude, where fewer samples clamp, and the rest span the 16-bit range.
            dc[k] = static_cast<int16_t>(n >= 3 && r % 4 == 1 ? v % 2000 : v);
        }
        uint8_t cb[10 * kStride], cr[10 * kStride];
        for (auto *plane : {cb, cr})
            for (int i = 0; i < 10 * kStride; i++) {
                const uint32_t r = rng();
                plane[i] = static_cast<uint8_t>(r % 5 == 0 ? 0 : (r % 5 == 1 ? 255 : r >> 8));
            }
        uint8_t want_cb[sizeof cb], want_cr[sizeof cr];
        std::memcpy(want_cb, cb, sizeof cb);
        std::memcpy(want_cr, cr, sizeof cr);
        // Entries 0..3 of dc belong to Cb and 4..7 to Cr. Within a plane the lowest bit of k
        // selects the right column and the next bit the lower row, so k = 6 is the lower left
        // block of Cr.
        for (int k = 0; k < 8; k++) {
            if (!dc[k]) continue;
            int16_t block[16] = {};
            block[0] = dc[k];
            uint8_t *plane = k < 4 ? want_cb : want_cr;
            h264_transform4_add_plain(plane + kStride + 4 + 4 * (k & 1) + 4 * ((k >> 1) & 1) * kStride, block, kStride);
        }
        // Both 8x8 areas start at row 1, column 4 of their planes, which leaves a border on every
        // side for the comparison below to check.
        h264_chroma_dc_add_plain(cb + kStride + 4, cr + kStride + 4, dc, kStride);
        for (int i = 0; i < 10 * kStride; i++) {
            ASSERT_EQ(cb[i], want_cb[i]) << "case " << n << " Cb at " << i;
            ASSERT_EQ(cr[i], want_cr[i]) << "case " << n << " Cr at " << i;
        }
    }
}

}  // namespace

// The default pair's first transform is exact fixed point: constants
// sqrt(2) C(u) cos((2x + 1) u pi / 16) in 1/2^18, products summed exactly over
// both dimensions and rounded once (half up) by 2^36. Any reordering of that
// sum must give the same integers for every 16-bit block, the residual range
// of the encoders and the blocks just past where its 32-bit stage stops.
TEST(ForwardTransformTest, DefaultIsTheExactFixedPointSum) {
    // The constants for u = 0 are exactly 2^18, as sqrt(2) and C(0) cancel. A flat block of p
    // therefore sums to 64 p x 2^36, and the shift returns exactly 64 p.
    int64_t k[8][8];
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 8; x++)
            k[u][x] = std::llround(262144.0 * std::sqrt(2.0) * basis_c(u) * std::cos((2 * x + 1) * u * kPi / 16));
    std::mt19937 rng(62);
    for (int limit : {0, 1, 255, 510, 511, 512, 1023, 32767}) {
        for (int trial = 0; trial < 3000; trial++) {
            int16_t block[64], in[64];
            std::uniform_int_distribution<int> value(-limit, limit);
            const int kind = trial % 4;
            for (int i = 0; i < 64; i++) {
                // Random, then the extremes: all at one bound, and a checkerboard of both.
                int v = value(rng);
                if (kind == 1) v = limit;
                if (kind == 2) v = ((i ^ (i >> 3)) & 1) ? limit : -limit;
                // -32768 lies outside -limit..limit, so the checkerboard that uses the lowest
                // 16-bit value needs a case of its own. At the other limits this kind of trial
                // stays random.
                if (kind == 3 && limit == 32767) v = ((i ^ (i >> 3)) & 1) ? 32767 : -32768;
                in[i] = block[i] = static_cast<int16_t>(v);
            }
            dct_forward_default(block);
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    // A product stays below 2^52 and the sum of 64 below 2^58, so the reference
                    // cannot overflow.
                    __int128 sum = 0;
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++) sum += __int128(in[8 * y + x]) * k[v][y] * k[u][x];
                    int64_t r = static_cast<int64_t>((sum + (__int128(1) << 35)) >> 36);
                    // The routine has to saturate: a flat block of 511 gives 64 x 511 = 32704,
                    // which fits, but 512 gives 32768 and must come out as 32767.
                    r = std::clamp<int64_t>(r, -32768, 32767);
                    ASSERT_EQ(block[8 * v + u], r) << "limit " << limit << " trial " << trial << " at " << 8 * v + u;
                }
        }
    }
}
