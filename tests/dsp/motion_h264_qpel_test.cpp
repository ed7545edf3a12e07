// H.264 quarter-sample prediction against the luma sample interpolation of
// ITU-T H.264 8.4.2.2.1, written per sample with the letters of the standard:
// b1 and h1 along the row and the column, j1 from the intermediate h1 values
// of the six columns around (the form that filters columns first), the
// quarter positions of Table 8-12 as averages of two of G, H, M, b, h, j, m, s.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_test_support.h"

namespace {

using namespace motion_test;

// Reached after the rounding shift, so a negative filter sum arrives here as a negative number and
// becomes 0, while a sum past 8 bits becomes 255.
int clip1(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Reference model that computes one predicted sample at a time from the window it refers to. It
// holds no samples of its own, so the window must outlive it and any change to the window shows in
// the next call.
struct H264Luma {
    Window &s;
    // The weights add up to 32, which is why one pass is undone by a shift of 5 and two passes by
    // a shift of 10. For byte inputs the sum lies between -10 * 255 = -2550 and 42 * 255 = 10710.
    int tap6(int e, int f, int g, int h, int i, int j) const { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }
    int b1(int x, int y) const {
        return tap6(s.at(x - 2, y), s.at(x - 1, y), s.at(x, y), s.at(x + 1, y), s.at(x + 2, y), s.at(x + 3, y));
    }
    int h1(int x, int y) const {
        return tap6(s.at(x, y - 2), s.at(x, y - 1), s.at(x, y), s.at(x, y + 1), s.at(x, y + 2), s.at(x, y + 3));
    }
    // Adding 16 before the shift rounds to nearest, and the clamp has to come last because the
    // negative taps can push the result out of 0..255 on either side.
    int b(int x, int y) const { return clip1((b1(x, y) + 16) >> 5); }
    int h(int x, int y) const { return clip1((h1(x, y) + 16) >> 5); }
    // Works on the unrounded column sums, so nothing is lost between the passes and filtering rows
    // first would give the same j1. The value can reach 42 * 10710 + 10 * 2550 = 475320, which
    // needs more than 16 bits.
    int j(int x, int y) const {
        // j1 = cc - 5 dd + 20 h1 + 20 m1 - 5 ee + ff
        int j1 = tap6(h1(x - 2, y), h1(x - 1, y), h1(x, y), h1(x + 1, y), h1(x + 2, y), h1(x + 3, y));
        return clip1((j1 + 512) >> 10);
    }
    // The half sample b of the row below. The underscore keeps the name apart from the window
    // member s.
    int s_(int x, int y) const { return b(x, y + 1); }
    int m(int x, int y) const { return h(x + 1, y); }
    // Rounds halves up: 10 and 11 give 11.
    static int avg(int p, int q) { return (p + q + 1) >> 1; }

    // Takes fractions 0..3 in quarter samples, and the switch value is also the entry number in
    // the kit's tables. x_frac 1 with y_frac 2 gives 9, the average of h and j.
    int sample(int x, int y, int x_frac, int y_frac) const {
        const int G = s.at(x, y);
        // H and M are read on demand because the window for a zero fraction has no margin on that
        // side. Reading them up front at the last column or row of the block would step outside
        // it.
        auto H = [&] { return s.at(x + 1, y); };
        auto M = [&] { return s.at(x, y + 1); };
        switch (x_frac + 4 * y_frac) {
        case 0: return G;
        case 1: return avg(G, b(x, y));          // a
        case 2: return b(x, y);                  // b
        case 3: return avg(H(), b(x, y));        // c
        case 4: return avg(G, h(x, y));          // d
        case 5: return avg(b(x, y), h(x, y));    // e
        case 6: return avg(b(x, y), j(x, y));    // f
        case 7: return avg(b(x, y), m(x, y));    // g
        case 8: return h(x, y);                  // h
        case 9: return avg(h(x, y), j(x, y));    // i
        case 10: return j(x, y);                 // j
        case 11: return avg(j(x, y), m(x, y));   // k
        case 12: return avg(M(), h(x, y));       // n
        case 13: return avg(h(x, y), s_(x, y));  // p
        case 14: return avg(j(x, y), s_(x, y));  // q
        default: return avg(m(x, y), s_(x, y));  // r
        }
    }
};

// What a member may read: the block at (0, 0); columns -2..W+2 for y = 0;
// rows -2..W+2 for x = 0; the (W+5) x (W+5) window otherwise.
Window member_window(int w, int x, int y, int pad) {
    // The six taps reach two samples back and three ahead, hence margins of 2 and 3. With both
    // fractions set the corners belong to the window too, even for entry 5, whose b and h never
    // read them.
    const bool across = x != 0, down = y != 0;
    return Window(w, w, across ? 2 : 0, down ? 2 : 0, across ? 3 : 0, down ? 3 : 0, pad);
}

// Runs the routine twice from the same starting block, the second time after the bytes around the
// source window have changed. Equal results show that the prediction depends on the window alone.
template <typename Call>
void check_block(const std::string &what, Window &src, const Block &start, const Block &expected, Call call,
                 std::mt19937 &rng) {
    Block got(start);
    call(got.data());
    EXPECT_EQ(got.difference(expected), "") << what;
    EXPECT_TRUE(got.same_outside(start)) << what << ": wrote outside the block";
    src.scramble_outside(rng);
    // The second run needs a fresh copy of start. Running on got would make a blend average the
    // prediction in twice.
    Block again(start);
    call(again.data());
    EXPECT_TRUE(again.same_bytes(got)) << what << ": depends on samples outside its window";
}

// Covers the store and blend tables entry by entry, with different paddings and fill patterns,
// against the per-sample model. Blending stops at row 2 because the width 2 row of that table is
// null.
TEST(MotionH264QpelTest, EveryMemberMatchesTheStandard) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(108);
    const int widths[] = {16, 8, 4, 2};
    for (bool blend : {false, true})
        for (int row = 0; row < (blend ? 3 : 4); row++)
            for (int e = 0; e < 16; e++)
                for (int pad : paddings)
                    for (Fill fill : all_fills)
                        for (int trial = 0; trial < 2; trial++) {
                            // Splits the entry number back into quarter steps: e = 6 gives x = 2
                            // and y = 1, the average of b and j.
                            const int w = widths[row], x = e & 3, y = e >> 2;
                            Window src = member_window(w, x, y, pad);
                            src.fill(fill, rng);
                            // The routines take a single stride for source and destination, so the
                            // destination block has to adopt the stride of the window.
                            Block start(w, w, src.stride());
                            start.fill(fill, rng);
                            const H264Luma luma{src};
                            Block expected(start);
                            for (int r = 0; r < w; r++)
                                for (int k = 0; k < w; k++) {
                                    int v = luma.sample(k, r, x, y);
                                    // A blend averages the finished prediction with the old
                                    // destination, rounding up a second time. The old value comes
                                    // from start, which stays unmodified.
                                    expected.at(k, r) = static_cast<uint8_t>(blend ? (start.at(k, r) + v + 1) >> 1 : v);
                                }
                            const std::string what =
                                std::string(blend ? "h264_quarter_blend[" : "h264_quarter_store[") +
                                std::to_string(row) + "][" + std::to_string(e) + "] pad " + std::to_string(pad) + " " +
                                fill_name(fill);
                            FixedPredictionRoutine f =
                                (blend ? kit.h264_quarter_blend : kit.h264_quarter_store)[row][e];
                            // Stops the test at a missing entry, since the next step calls through
                            // the pointer.
                            ASSERT_NE(f, nullptr) << what;
                            check_block(
                                what, src, start, expected, [&](uint8_t *d) { f(d, src.origin(), src.stride()); }, rng);
                        }
}

// Calls the filter functions directly instead of through the kit. They take separate destination
// and source strides, and the centre filters also take a scratch buffer with its own pitch.
TEST(MotionH264QpelTest, FilterPlanesMatchTheStandard) {
    std::mt19937 rng(1081);
    using OnePass = void (*)(uint8_t *, const uint8_t *, int, int);
    using Centre = void (*)(uint8_t *, int16_t *, const uint8_t *, int, int, int);
    enum Plane { B, H, J };
    const struct {
        // In each case one of the two pointers is null, and the other selects the call signature
        // used below.
        OnePass one;
        Centre centre;
        int w;
        Plane plane;
        bool blend;
    } cases[] = {
        {dsp_h264_filter8_horizontal_store, nullptr, 8, B, false},
        {dsp_h264_filter8_vertical_store, nullptr, 8, H, false},
        {nullptr, dsp_h264_filter8_centre_store, 8, J, false},
        {dsp_h264_filter8_horizontal_blend, nullptr, 8, B, true},
        {dsp_h264_filter8_vertical_blend, nullptr, 8, H, true},
        {nullptr, dsp_h264_filter8_centre_blend, 8, J, true},
        {dsp_h264_filter16_horizontal_store, nullptr, 16, B, false},
        {dsp_h264_filter16_vertical_store, nullptr, 16, H, false},
        {nullptr, dsp_h264_filter16_centre_store, 16, J, false},
        {nullptr, dsp_h264_filter4_centre_store, 4, J, false},
        {nullptr, dsp_h264_filter2_centre_store, 2, J, false},
    };
    for (const auto &c : cases)
        for (Fill fill : all_fills) {
            // The comparisons stand in for the fractions: B needs side margins, H needs margins
            // above and below, and J needs both.
            Window src = member_window(c.w, c.plane != H, c.plane != B, 1);
            src.fill(fill, rng);
            const H264Luma luma{src};
            // The destination stride is chosen independently of the source stride, so a filter
            // that mixed up the two arguments would put its rows in the wrong place.
            Block dst(c.w, c.w, c.w + 2);
            dst.fill(fill, rng);
            Block expected(dst);
            for (int r = 0; r < c.w; r++)
                for (int k = 0; k < c.w; k++) {
                    int v = c.plane == B ? luma.b(k, r) : (c.plane == H ? luma.h(k, r) : luma.j(k, r));
                    // dst still holds its starting values at this point, so it can supply the old
                    // samples for a blend. The filter must not run before this loop.
                    expected.at(k, r) = static_cast<uint8_t>(c.blend ? (dst.at(k, r) + v + 1) >> 1 : v);
                }
            if (c.one) {
                c.one(dst.data(), src.origin(), c.w + 2, src.stride());
            } else {
                // The scratch holds W + 5 rows of W sums at a pitch of the caller's choice.
                std::vector<int16_t> scratch(static_cast<size_t>(c.w + 5) * (c.w + 1));
                // A width of 8 gives 13 rows at a pitch of 9, or 117 entries. First-pass sums lie
                // in -2550..10710 and so fit the signed 16-bit elements.
                c.centre(dst.data(), scratch.data(), src.origin(), c.w + 2, c.w + 1, src.stride());
            }
            EXPECT_EQ(dst.difference(expected), "") << c.w << " plane " << c.plane << " blend " << c.blend;
        }
}

// One row around the origin, p-2..p3 given, read by entry 2 at column 0.
int half_of_row(const DspKit &kit, std::initializer_list<int> p) {
    Window src(4, 4, 2, 0, 3, 0, 0);
    int column = -2;
    for (int v : p) {
        // The rows are all alike, so the result at row 0 doesn't depend on which row the routine
        // reads. The six values fill columns -2..3, the full reach of the filter for column 0.
        for (int r = 0; r < 4; r++) src.at(column, r) = static_cast<uint8_t>(v);
        column++;
    }
    Block dst(4, 4, src.stride());
    kit.h264_quarter_store[2][2](dst.data(), src.origin(), src.stride());
    return dst.at(0, 0);
}

TEST(MotionH264QpelTest, ClampingAndRoundingEdgeCases) {
    const DspKit kit = motion_kit();
    // (10200 + 16) >> 5 is 319, which clamps to 255. The next case comes to -80 and clamps to 0.
    EXPECT_EQ(half_of_row(kit, {0, 0, 255, 255, 0, 0}), 255);  // sum 10200
    EXPECT_EQ(half_of_row(kit, {0, 255, 0, 0, 255, 0}), 0);    // sum -2550

    // The centre filters unrounded sums: 60 here, where filtering the rounded
    // half samples again would give 80.
    {
        // With 0 elsewhere, columns 0 and 1 sum to 40 * 128 - 10 * 255 = 2570 and the other four
        // to 5120. The centre is then 40 * 2570 - 8 * 5120 = 61840, and (61840 + 512) >> 10 = 60.
        // Filtering rows first with rounding would clip the 255 pairs to 255, and 2570 would then
        // round to 80.
        Window src(8, 8, 2, 2, 3, 3, 0);
        for (int c = -2; c <= 10; c++) {
            src.at(c, 0) = src.at(c, 1) = 128;
            if (c == 0 || c == 1) src.at(c, -1) = src.at(c, 2) = 255;
        }
        Block dst(8, 8, src.stride());
        kit.h264_quarter_store[1][10](dst.data(), src.origin(), src.stride());
        EXPECT_EQ(dst.at(0, 0), 60);
    }
    // Quarter averages round halves up; a blended quarter rounds twice.
    {
        Window src(4, 4, 2, 0, 3, 0, 0);
        for (int r = 0; r < 4; r++) src.at(1, r) = 1;  // row 0, 0, 0, 1, 0, 0 around the origin: b = 1
        Block dst(4, 4, src.stride());
        // G = 0 and b = 1 average to 1, and 1 over a destination of 0 rounds up to 1 again. One
        // combined rounding, (2 * 0 + 0 + 1 + 2) >> 2, would give 0.
        kit.h264_quarter_blend[2][1](dst.data(), src.origin(), src.stride());
        EXPECT_EQ(dst.at(0, 0), 1);
        // Row 10, 10, 10, 12, 10, 10 around the origin: G = 10, b = (360 + 16) >> 5 = 11, a = 11.
        for (int c = -2; c <= 6; c++)
            for (int r = 0; r < 4; r++) src.at(c, r) = static_cast<uint8_t>(c == 1 ? 12 : 10);
        kit.h264_quarter_store[2][1](dst.data(), src.origin(), src.stride());
        EXPECT_EQ(dst.at(0, 0), 11);
    }
}

// The centre's second pass at the extremes of the first-pass sums: each of
// the six rows around output row 0 carries, at column 0, the run giving the
// largest sum (10710) or the smallest (-2550), in every combination. Pair
// sums then reach their bounds together, where an intermediate step of the
// filter leaving 16 bits would show.
TEST(MotionH264QpelTest, CentreIsExactAtTheExtremesOfItsSums) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(1010);
    const int largest[] = {255, 0, 255, 255, 0, 255}, smallest[] = {0, 255, 0, 0, 255, 0};
    const int widths[] = {16, 8, 4};
    // The five entries below are the ones whose value involves j, so they are the ones that run
    // the second pass.
    for (int row = 0; row < 3; row++)
        for (int e : {6, 9, 10, 11, 14})
            for (bool blend : {false, true})
                for (int mask = 0; mask < 64; mask++) {
                    const int w = widths[row];
                    Window src(w, w, 2, 2, 3, 3, 0);
                    src.fill(Fill::Random, rng);
                    // Bit r + 2 of the mask picks the run for row r. Mask 45 puts the largest sum
                    // on the rows with positive weights and gives 475320, which clamps to 255;
                    // mask 18 gives the opposite extreme, -214200, which clamps to 0.
                    for (int r = -2; r <= 3; r++)
                        for (int c = -2; c <= 3; c++)
                            src.at(c, r) = static_cast<uint8_t>((mask >> (r + 2) & 1 ? largest : smallest)[c + 2]);
                    Block start(w, w, src.stride());
                    start.fill(Fill::Random, rng);
                    const H264Luma luma{src};
                    Block expected(start), got(start);
                    for (int r = 0; r < w; r++)
                        for (int k = 0; k < w; k++) {
                            const int v = luma.sample(k, r, e & 3, e >> 2);
                            expected.at(k, r) = static_cast<uint8_t>(blend ? (start.at(k, r) + v + 1) >> 1 : v);
                        }
                    (blend ? kit.h264_quarter_blend : kit.h264_quarter_store)[row][e](got.data(), src.origin(),
                                                                                      src.stride());
                    EXPECT_EQ(got.difference(expected), "")
                        << "width " << w << " entry " << e << (blend ? " blend" : " store") << " rows " << mask;
                }
}

// Because the taps sum to 32, a flat source gives (32v + 16) >> 5 = v, and the centre and the
// averages keep v as well. A wrong weight or rounding term is likely to show here without any
// reference model.
TEST(MotionH264QpelTest, FlatSourcesGiveTheirValue) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(9);
    const int widths[] = {16, 8, 4, 2};
    for (int v : {0, 1, 200, 255})
        for (int row = 0; row < 4; row++)
            for (int e = 0; e < 16; e++) {
                const int w = widths[row];
                Window src(w, w, 2, 2, 3, 3, 2);
                src.fill_value(static_cast<uint8_t>(v), rng);
                Block dst(w, w, src.stride());
                kit.h264_quarter_store[row][e](dst.data(), src.origin(), src.stride());
                Block expected(dst);
                expected.fill_value(static_cast<uint8_t>(v));
                EXPECT_EQ(dst.difference(expected), "") << v << " " << row << " " << e;
                // The width 2 row has no blend entries, so it is checked for storing only.
                if (!kit.h264_quarter_blend[row][e]) continue;
                dst.fill_value(50);
                kit.h264_quarter_blend[row][e](dst.data(), src.origin(), src.stride());
                // Old value 50 with v = 255 gives 306 >> 1 = 153, and with v = 200 gives 251 >> 1
                // = 125.
                expected.fill_value(static_cast<uint8_t>((50 + v + 1) >> 1));
                EXPECT_EQ(dst.difference(expected), "") << "blend " << v << " " << row << " " << e;
            }
}

TEST(MotionH264QpelTest, OneHundredTwelveDistinctMembersAndNoWidthTwoBlend) {
    const DspKit kit = motion_kit();
    std::vector<const void *> all;
    collect(all, &kit.h264_quarter_store[0][0], 64);
    // 48 entries are three rows of 16, which stops just before the null width 2 row.
    collect(all, &kit.h264_quarter_blend[0][0], 48);
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_NE(all[i], nullptr) << i;
        // Comparing all pairs catches one routine wired into two slots, which the sample checks
        // would report only as a wrong prediction.
        for (size_t j = i + 1; j < all.size(); j++) EXPECT_NE(all[i], all[j]) << i << " " << j;
    }
    for (int e = 0; e < 16; e++) EXPECT_EQ(kit.h264_quarter_blend[3][e], nullptr);
    // The bilinear pair is the initialiser's to fill; this filler leaves it alone.
    for (int row = 0; row < 4; row++)
        for (int e = 0; e < 16; e++) {
            EXPECT_EQ(kit.bilinear_quarter_store[row][e], nullptr);
            EXPECT_EQ(kit.bilinear_quarter_blend[row][e], nullptr);
        }
}

}  // namespace
