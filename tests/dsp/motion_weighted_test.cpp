// Weighted prediction against the explicit weighted sample prediction of
// ITU-T H.264 8.4.2.3.2, as written there (rounding term and offset apart);
// the routine's single offset of the two-reference form is o0 + o1.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dsp/dsp_kit.h"
#include "dsp/motion_test_support.h"

namespace {

using namespace motion_test;

struct Size {
    int w, h;
};
// The index of a size here is also the index of its routine in kit.weighted_prediction and
// kit.bi_weighted_prediction, so the order has to follow those tables.
const Size sizes[10] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};

int clip1(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// 8-270: logWD >= 1: Clip1(((x w + 2^(logWD-1)) >> logWD) + o); else Clip1(x w + o).
int h264_one_reference(int x, int log_wd, int w, int o) {
    // A denominator of 0 needs the other branch, since the rounding term here would shift by -1.
    // The right shift has to floor negative sums: x 100, log_wd 2, w -4 gives (-400 + 2) >> 2 =
    // -100, which an offset of 200 lifts to 100. The offset goes in after the shift, so the
    // denominator does not scale it.
    if (log_wd >= 1) return clip1(((x * w + (1 << (log_wd - 1))) >> log_wd) + o);
    return clip1(x * w + o);
}

// 8-272: Clip1(((x0 w0 + x1 w1 + 2^logWD) >> (logWD + 1)) + ((o0 + o1 + 1) >> 1)).
int h264_two_references(int x0, int x1, int log_wd, int w0, int w1, int o0_plus_o1) {
    // The weighted sum and the offset round separately. Samples 10 and 12 with unit weights and
    // log_wd 0 give (22 + 1) >> 1 = 11; an offset sum of -1 then adds 0, sums of 1 and 2 both add
    // 1, and sums of -2 and -3 both take 1 away.
    return clip1(((x0 * w0 + x1 * w1 + (1 << log_wd)) >> (log_wd + 1)) + ((o0_plus_o1 + 1) >> 1));
}

// The routine works in place, so it gets one copy of the start block while the reference writes
// into another. log_wd repeats every 8 trials and the padding every 3, so 24 trials pair every
// denominator with both a tight and a padded stride.
TEST(MotionWeightedTest, OneReferenceMatchesH264) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(106);
    for (int k = 0; k < 10; k++)
        for (int trial = 0; trial < 60; trial++)
            for (Fill fill : all_fills) {
                const int w = sizes[k].w, h = sizes[k].h;
                // The ranges of the H.264 syntax: log2 denominators 0..7, weights and offsets -128..127.
                const int log_wd = trial % 8;
                // The generator returns unsigned values, so the cast comes first and the
                // subtraction can go below zero.
                const int weight = static_cast<int>(rng() % 256) - 128;
                const int offset = static_cast<int>(rng() % 256) - 128;
                const int pad = trial % 3 ? 3 : 0;
                Block start(w, h, w + pad);
                start.fill(fill, rng);
                Block expected(start), got(start);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        expected.at(x, y) =
                            static_cast<uint8_t>(h264_one_reference(start.at(x, y), log_wd, weight, offset));
                kit.weighted_prediction[k](got.data(), w + pad, log_wd, weight, offset);
                EXPECT_EQ(got.difference(expected), "") << w << "x" << h << " logWD " << log_wd << " w " << weight
                                                        << " o " << offset << " " << fill_name(fill);
                EXPECT_TRUE(got.same_outside(start));
            }
}

TEST(MotionWeightedTest, TwoReferencesMatchH264) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(1062);
    for (int k = 0; k < 10; k++)
        for (int trial = 0; trial < 60; trial++)
            for (Fill fill : all_fills) {
                const int w = sizes[k].w, h = sizes[k].h;
                const int log_wd = trial % 8;
                const int w0 = static_cast<int>(rng() % 256) - 128, w1 = static_cast<int>(rng() % 256) - 128;
                // Two draws of -128..127 are added because the routine takes o0 + o1 as one
                // number, here -256..254.
                const int offset = static_cast<int>(rng() % 256) - 128 + static_cast<int>(rng() % 256) - 128;
                const int pad = trial % 3 ? 5 : 0;
                Window src(w, h, 0, 0, 0, 0, pad);
                src.fill(fill, rng);
                // The routine takes a single stride for both blocks, so the destination is built
                // with the stride of the source window.
                Block start(w, h, src.stride());
                start.fill(fill, rng);
                Block expected(start), got(start);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        expected.at(x, y) = static_cast<uint8_t>(
                            h264_two_references(start.at(x, y), src.at(x, y), log_wd, w0, w1, offset));
                kit.bi_weighted_prediction[k](got.data(), src.origin(), src.stride(), log_wd, w0, w1, offset);
                EXPECT_EQ(got.difference(expected), "") << w << "x" << h << " logWD " << log_wd << " w " << w0 << ","
                                                        << w1 << " o " << offset << " " << fill_name(fill);
                EXPECT_TRUE(got.same_outside(start));
            }
}

TEST(MotionWeightedTest, EdgeCases) {
    const DspKit kit = motion_kit();
    struct OneCase {
        int sample, log_wd, weight, offset, expected;
    };
    // The last two rows tell wrapped 16-bit sums from wider ones. 255 x 200 + 64 = 51064 shifts to
    // 398 and clips to 255; wrapped to -14472 it would clip to 0. 255 x -200 + 64 = -50936 shifts
    // to -398 and clips to 0 even with the offset of 100; wrapped to 14600 it would give 114 + 100
    // = 214.
    const OneCase one[] = {
        {200, 0, 1, 0, 200},  {200, 3, 8, 0, 200},    {17, 7, 128, 0, 17},  // unit weight leaves the block alone
        {200, 0, 1, -300, 0}, {200, 0, 2, 0, 255},    {100, 5, 33, 0, 103},
        {100, 2, -4, 0, 0},   {100, 2, -4, 200, 100}, {255, 1, 1, 0, 128},
        // Products at the ends of the syntax ranges, and weights past them
        // (where 16-bit sums would wrap: 255 x 200 and 255 x -200).
        {255, 0, -128, -128, 0}, {255, 0, 127, 127, 255}, {255, 7, 200, 0, 255}, {255, 7, -200, 100, 0},
    };
    for (const OneCase &c : one)
        for (int k = 0; k < 10; k++) {
            Block b(sizes[k].w, sizes[k].h, sizes[k].w);
            b.fill_value(static_cast<uint8_t>(c.sample));
            kit.weighted_prediction[k](b.data(), sizes[k].w, c.log_wd, c.weight, c.offset);
            for (int y = 0; y < sizes[k].h; y++)
                for (int x = 0; x < sizes[k].w; x++)
                    ASSERT_EQ(b.at(x, y), c.expected) << "entry " << k << " sample " << c.sample << " logWD "
                                                      << c.log_wd << " w " << c.weight << " o " << c.offset;
        }

    struct TwoCase {
        int d, e, log_wd, wd, we, offset, expected;
    };
    // d and wd belong to the destination's own samples, e and we to the source. The last two rows
    // reach both clips: -1000 + 100 + 4 = -896, >> 3 = -112, gives 0; 255 x 128 + 32 = 32672, >> 6
    // = 510, plus 127, gives 255.
    const TwoCase two[] = {
        {10, 13, 0, 1, 1, 0, 12},   {10, 11, 0, 1, 1, 0, 11},                                   // rounding-up average
        {10, 12, 0, 1, 1, -1, 11},  {10, 12, 0, 1, 1, 1, 12},        {10, 12, 0, 1, 1, 2, 12},  // offsets -1, 1, 2
        {10, 12, 0, 1, 1, -2, 10},  {10, 12, 0, 1, 1, -3, 10},                                  // offsets -2, -3
        {200, 100, 2, -5, 1, 0, 0}, {255, 255, 5, 64, 64, 254, 255},
    };
    for (const TwoCase &c : two)
        for (int k = 0; k < 10; k++) {
            const int w = sizes[k].w, h = sizes[k].h;
            Block dst(w, h, w), src(w, h, w);
            dst.fill_value(static_cast<uint8_t>(c.d));
            src.fill_value(static_cast<uint8_t>(c.e));
            kit.bi_weighted_prediction[k](dst.data(), src.data(), w, c.log_wd, c.wd, c.we, c.offset);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(dst.at(x, y), c.expected)
                        << "entry " << k << " d " << c.d << " e " << c.e << " offset " << c.offset;
        }
}

}  // namespace
