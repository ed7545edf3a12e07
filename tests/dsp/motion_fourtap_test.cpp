// Four-tap (-1, 9, 9, -1) prediction of 8x8 blocks, and the translational and
// affine global motion routines (bilinear in 1/16 and in 1/2^shift samples,
// the affine one clamping every position to the reference plane).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_test_support.h"

namespace {

using namespace motion_test;

int clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Scalar reference for the predictions. It holds the window by reference and reads it at each
// call, so the window must outlive it and keep its samples until the expected block is filled.
struct FourTap {
    Window &s;
    // The inner samples weigh 9 and the outer ones -1, 16 in total, so adding 8 before the shift
    // rounds to nearest. Samples 10, 20, 30, 40 give (450 - 50 + 8) >> 4 = 25. The clip is needed
    // because the negative taps can push the result below 0 or above 255.
    static int f(int p, int q, int t, int u) { return clip255((9 * (q + t) - p - u + 8) >> 4); }
    int h(int i, int j) const { return f(s.at(i - 1, j), s.at(i, j), s.at(i + 1, j), s.at(i + 2, j)); }
    int v(int i, int j) const { return f(s.at(i, j - 1), s.at(i, j), s.at(i, j + 1), s.at(i, j + 2)); }
    // The horizontal results are already rounded and clipped to 0..255 when the vertical filter
    // takes them. Keeping full precision between the passes, or swapping them, could change the
    // result.
    int hv(int i, int j) const { return f(h(i, j - 1), h(i, j), h(i, j + 1), h(i, j + 2)); }
    static int avg(int m, int n) { return (m + n + 1) >> 1; }
    // The low two bits of the entry pick the horizontal step and bit 2 adds the vertical filter.
    // Odd entries average two neighbouring predictions, rounding up: 1 and 5 lean to column i, 3
    // and 7 to column i + 1.
    int sample(int entry, int i, int j) const {
        switch (entry) {
        case 0: return s.at(i, j);
        case 1: return avg(s.at(i, j), h(i, j));
        case 2: return h(i, j);
        case 3: return avg(h(i, j), s.at(i + 1, j));
        case 4: return v(i, j);
        case 5: return avg(v(i, j), hv(i, j));
        case 6: return hv(i, j);
        default: return avg(v(i + 1, j), hv(i, j));
        }
    }
};

// Reads: entry 0 the block; 1-3 columns -1..9; 4 rows -1..9; 5-7 both.
Window four_tap_window(int entry, int pad) {
    // The filter at i reads i - 1 to i + 2, so a filtered direction needs one sample before the
    // block and two after. An unfiltered direction gets no margin, so a stray read there falls
    // outside the window.
    const bool across = entry & 3, down = entry >= 4;
    return Window(8, 8, across, down, across ? 2 : 0, down ? 2 : 0, pad);
}

// Each entry runs twice on the same window. The first run is compared with the reference, the
// second shows that bytes outside the window have no influence.
TEST(MotionFourTapTest, EveryEntryMatchesTheFilter) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(115);
    for (int entry = 0; entry < 8; entry++)
        for (int pad : paddings)
            for (Fill fill : all_fills)
                for (int trial = 0; trial < 3; trial++) {
                    Window src = four_tap_window(entry, pad);
                    src.fill(fill, rng);
                    // The routines take a single stride for source and destination, so the block
                    // has to be built with the window's stride.
                    Block start(8, 8, src.stride());
                    start.fill(fill, rng);
                    const FourTap ref{src};
                    Block expected(start);
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 8; i++) expected.at(i, j) = static_cast<uint8_t>(ref.sample(entry, i, j));
                    const std::string what = "four_tap_store[" + std::to_string(entry) + "] " + fill_name(fill);
                    // Stops the test here, since the next step calls through this pointer.
                    ASSERT_NE(kit.four_tap_store[entry], nullptr);
                    Block got(start);
                    kit.four_tap_store[entry](got.data(), src.origin(), src.stride());
                    EXPECT_EQ(got.difference(expected), "") << what;
                    EXPECT_TRUE(got.same_outside(start)) << what;
                    // Only bytes outside the window change, so a routine that keeps to its window
                    // must repeat its first output exactly.
                    src.scramble_outside(rng);
                    Block again(start);
                    kit.four_tap_store[entry](again.data(), src.origin(), src.stride());
                    EXPECT_TRUE(again.same_bytes(got)) << what << ": reads outside its window";
                }
}

TEST(MotionFourTapTest, PassesAndEdgeCases) {
    const DspKit kit = motion_kit();
    // 0, 255, 255, 0 gives 287 clamped to 255; 255, 0, 0, 255 gives -32 clamped to 0.
    for (auto [p, expected] : {std::make_pair(0, 255), std::make_pair(255, 0)}) {
        Window src(8, 8, 1, 0, 2, 0, 0);
        // Columns 0 and 1 get 255 - p and the others p, so the filter at column 0 sees p, 255 - p,
        // 255 - p, p, the patterns that overshoot the range most.
        for (int j = 0; j < 8; j++)
            for (int i = -1; i <= 9; i++) src.at(i, j) = static_cast<uint8_t>((i == 0 || i == 1) ? 255 - p : p);
        Block dst(8, 8, src.stride());
        kit.four_tap_store[2](dst.data(), src.origin(), src.stride());
        EXPECT_EQ(dst.at(0, 0), expected);
    }
    // A flat source gives its value everywhere.
    std::mt19937 rng(1);
    for (int v : {0, 77, 255})
        for (int entry = 0; entry < 8; entry++) {
            // One window with margins in both directions serves all eight entries, as it covers
            // the widest reach among them.
            Window src(8, 8, 1, 1, 2, 2, 0);
            src.fill_value(static_cast<uint8_t>(v), rng);
            Block dst(8, 8, src.stride()), expected(8, 8, src.stride());
            // With all samples equal to v the filter gives (16v + 8) >> 4 = v and averaging gives
            // (2v + 1) >> 1 = v, so rounding must not shift the level. For 77 that is 1240 >> 4 =
            // 77.
            expected.fill_value(static_cast<uint8_t>(v));
            kit.four_tap_store[entry](dst.data(), src.origin(), src.stride());
            EXPECT_EQ(dst.difference(expected), "") << entry;
        }
    // The named passes, over other row and column counts.
    Window src(8, 11, 1, 1, 2, 2, 4);
    src.fill(Fill::Random, rng);
    const FourTap ref{src};
    uint8_t out[11 * 8];
    // These passes take separate strides, so the output is packed at 8 bytes a row. Eleven rows
    // are what a vertical pass over 8 rows needs, -1 to 9.
    dsp_four_tap_horizontal8(out, src.origin(), 8, src.stride(), 11);
    for (int j = 0; j < 11; j++)
        for (int i = 0; i < 8; i++) ASSERT_EQ(out[j * 8 + i], ref.h(i, j)) << i << ", " << j;
    uint8_t columns[8 * 5];
    // Here the rows stay at 8 and the column count varies; five columns packed at stride 5 leave
    // no gap, so a write past the fifth column would spoil the next row.
    dsp_four_tap_vertical8(columns, src.origin(), 5, src.stride(), 5);
    for (int j = 0; j < 8; j++)
        for (int i = 0; i < 5; i++) ASSERT_EQ(columns[j * 5 + i], ref.v(i, j)) << i << ", " << j;
}

// Bilinear blend in 1/16 samples. The four weights add up to 256, hence the shift by 8, and with a
// rounder below 256 the result cannot pass 255. Samples 10 and 30 at x16 = 4, y16 = 0 give (3840 +
// 128) >> 8 = 15.
int translate_sample(Window &s, int i, int j, int x16, int y16, int rounder) {
    return ((16 - x16) * (16 - y16) * s.at(i, j) + x16 * (16 - y16) * s.at(i + 1, j) +
            (16 - x16) * y16 * s.at(i, j + 1) + x16 * y16 * s.at(i + 1, j + 1) + rounder) >>
           8;
}

TEST(MotionFourTapTest, TranslationalGlobalMotion) {
    const DspKit kit = motion_kit();
    ASSERT_EQ(kit.global_motion_translate, dsp_global_motion_translate);
    std::mt19937 rng(1151);
    for (int y16 = 0; y16 < 16; y16++)
        for (int x16 = 0; x16 < 16; x16++)
            for (int h : {1, 8, 16})
                for (int rounder : {127, 128}) {
                    // The fill changes with each step of either offset, which spreads the fills
                    // over the offsets without another loop.
                    const Fill fill = all_fills[(x16 + y16) % 3];
                    // The blend reaches one column right and one row down, so the window has just
                    // that margin; odd x16 values also run with padding.
                    Window src(8, h, 0, 0, 1, 1, (x16 & 1) ? 3 : 0);
                    src.fill(fill, rng);
                    Block start(8, h, src.stride());
                    start.fill(fill, rng);
                    Block expected(start), got(start);
                    for (int j = 0; j < h; j++)
                        for (int i = 0; i < 8; i++)
                            expected.at(i, j) = static_cast<uint8_t>(translate_sample(src, i, j, x16, y16, rounder));
                    kit.global_motion_translate(got.data(), src.origin(), src.stride(), h, x16, y16, rounder);
                    EXPECT_EQ(got.difference(expected), "") << x16 << " " << y16 << " h " << h << " r " << rounder;
                    EXPECT_TRUE(got.same_outside(start));
                }
    // x16 = 8 between 0 and 1: 0 with rounder 127, 1 with 128; no offset copies.
    Window src(8, 1, 0, 0, 1, 1, 0);
    // Column 8 and row 1 are filled too, because the blend refers to i + 1 and j + 1 even where
    // their weight is zero.
    for (int i = 0; i <= 8; i++) src.at(i, 0) = src.at(i, 1) = static_cast<uint8_t>(i & 1);
    Block dst(8, 1, src.stride());
    // The weighted sum is 8 * 16 * 1 = 128, so 127 makes 255 >> 8 = 0 and 128 makes 256 >> 8 = 1.
    kit.global_motion_translate(dst.data(), src.origin(), src.stride(), 1, 8, 0, 127);
    EXPECT_EQ(dst.at(0, 0), 0);
    kit.global_motion_translate(dst.data(), src.origin(), src.stride(), 1, 8, 0, 128);
    EXPECT_EQ(dst.at(0, 0), 1);
    kit.global_motion_translate(dst.data(), src.origin(), src.stride(), 1, 0, 0, 128);
    for (int i = 0; i < 8; i++) EXPECT_EQ(dst.at(i, 0), i & 1);
}

// The affine warp, position by position; X and Y wrap as 32-bit integers.
int affine_sample(Window &plane, int width, int height, int i, int j, int ox, int oy, int dxx, int dxy, int dyx,
                  int dyy, int shift, int r) {
    const int64_t s = int64_t{1} << shift;
    // The sum is formed in 64 bits and then cut to 32, which gives the wrap without signed
    // overflow.
    const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(int64_t{ox} + int64_t{j} * dxy + int64_t{i} * dxx));
    const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(int64_t{oy} + int64_t{j} * dyy + int64_t{i} * dyx));
    // The low 16 bits are dropped, the next shift bits are the fraction and the rest is the sample
    // index. The right shift rounds down, so negative positions keep a non-negative fraction: with
    // shift 1, -1.5 samples is -3, giving index -2 and fraction 1.
    const int64_t xi = (x >> 16) >> shift, yi = (y >> 16) >> shift;
    const int64_t fx = (x >> 16) & (s - 1), fy = (y >> 16) & (s - 1);
    // Inside means that the next sample exists as well, so the last column and the last row
    // already count as outside.
    const bool column_inside = xi >= 0 && xi < width - 1, row_inside = yi >= 0 && yi < height - 1;
    const int xc = static_cast<int>(xi < 0 ? 0 : (xi > width - 1 ? width - 1 : xi));
    const int yc = static_cast<int>(yi < 0 ? 0 : (yi > height - 1 ? height - 1 : yi));
    // When one direction is outside, the other is interpolated alone and multiplied by s. The
    // weights then still total s * s, so the same r and the same shift by 2 * shift apply. With
    // both outside, the sample is taken without rounding.
    int64_t v;
    if (column_inside && row_inside)
        v = (r + (s - fy) * ((s - fx) * plane.at(xc, yc) + fx * plane.at(xc + 1, yc)) +
             fy * ((s - fx) * plane.at(xc, yc + 1) + fx * plane.at(xc + 1, yc + 1))) >>
            (2 * shift);
    else if (column_inside)
        v = (r + s * ((s - fx) * plane.at(xc, yc) + fx * plane.at(xc + 1, yc))) >> (2 * shift);
    else if (row_inside)
        v = (r + s * ((s - fy) * plane.at(xc, yc) + fy * plane.at(xc, yc + 1))) >> (2 * shift);
    else
        v = plane.at(xc, yc);
    return static_cast<int>(v & 255);
}

TEST(MotionFourTapTest, AffineGlobalMotionStaysInsideThePlane) {
    const DspKit kit = motion_kit();
    ASSERT_EQ(kit.global_motion_affine, dsp_global_motion_affine);
    std::mt19937 rng(1152);
    // Both ends are included, so uniform(0, 4) can return 4.
    auto uniform = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    for (int trial = 0; trial < 3000; trial++) {
        const int width = uniform(8, 24), height = uniform(2, 20), shift = uniform(0, 4);
        const int h = uniform(1, 16);
        // The plane is allocated exactly: any read outside it is caught. The
        // destination shares its stride, in a separate block.
        Window plane(width, height, 0, 0, 0, 0, 0);
        plane.fill(all_fills[trial % 3], rng);
        // One whole sample in position units: 16 dropped bits plus shift fraction bits.
        const int one = 1 << (16 + shift);
        // The start lies up to about 12 samples beyond either edge, so the trials can reach the
        // interpolated as well as the clamped cases.
        const int ox = uniform(-12, width + 12) * one + uniform(0, one - 1);
        const int oy = uniform(-12, height + 12) * one + uniform(0, one - 1);
        // Every fourth trial lets the steps vary by a whole sample, so dxx runs from 0 to 2
        // samples per pixel; the others stay within a quarter sample of the identity.
        const int spread = trial % 4 == 0 ? one : one / 4;
        const int dxx = one + uniform(-spread, spread), dyy = one + uniform(-spread, spread);
        const int dxy = uniform(-spread, spread), dyx = uniform(-spread, spread);
        // Keeping r below the total weight of 1 << (2 * shift) ensures that rounding cannot lift a
        // result above 255.
        const int r = uniform(0, (1 << (2 * shift)) - 1);
        Block start(8, h, plane.stride());
        start.fill(Fill::Random, rng);
        Block expected(start), got(start);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < 8; i++)
                expected.at(i, j) = static_cast<uint8_t>(
                    affine_sample(plane, width, height, i, j, ox, oy, dxx, dxy, dyx, dyy, shift, r));
        kit.global_motion_affine(got.data(), plane.origin(), plane.stride(), h, ox, oy, dxx, dxy, dyx, dyy, shift, r,
                                 width, height);
        ASSERT_EQ(got.difference(expected), "")
            << "trial " << trial << " plane " << width << "x" << height << " shift " << shift;
        ASSERT_TRUE(got.same_outside(start));
    }
}

TEST(MotionFourTapTest, AffineEdgeCases) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(3);
    // A pure translation inside the plane equals the translational routine.
    for (int fy = 0; fy < 16; fy += 5)
        for (int fx = 0; fx < 16; fx += 3) {
            Window plane(24, 24, 0, 0, 0, 0, 0);
            plane.fill(Fill::Random, rng);
            // Shift 4 gives the affine routine 1/16 sample fractions and a final shift of 8, so
            // with r = 128 its arithmetic matches the translational blend.
            const int shift = 4, one = 1 << (16 + shift);
            Block a(8, 16, plane.stride()), b(8, 16, plane.stride());
            // From here the block reads up to column 13 and row 19, within the 24 x 24 plane, so
            // no position is clamped.
            const int x0 = 5, y0 = 3;
            kit.global_motion_affine(a.data(), plane.origin(), plane.stride(), 16, x0 * one + (fx << 16),
                                     y0 * one + (fy << 16), one, 0, 0, one, shift, 128, 24, 24);
            kit.global_motion_translate(b.data(), &plane.at(x0, y0), plane.stride(), 16, fx, fy, 128);
            EXPECT_EQ(a.difference(b), "") << fx << " " << fy;
        }
    const int width = 10, height = 6, shift = 1, one = 1 << (16 + shift), half = one / 2;
    Window plane(width, height, 0, 0, 0, 0, 0);
    // Each value spells its position, row in the tens and column in the units, so 39 is column 9
    // of row 3.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) plane.at(x, y) = static_cast<uint8_t>(10 * y + x);
    // All steps are zero in the calls below, so the whole row samples one position and checking
    // the first pixel is enough.
    Block dst(8, 1, plane.stride());
    // On the last column with the row inside: vertical only, (r + 2 (1 * 39 + 1 * 49)) >> 2 at y 3.5.
    kit.global_motion_affine(dst.data(), plane.origin(), plane.stride(), 1, (width - 1) * one, 3 * one + half, 0, 0, 0,
                             0, shift, 1, width, height);
    EXPECT_EQ(dst.at(0, 0), (1 + 2 * (39 + 49)) >> 2);
    // Left of the plane, row inside: column 0 interpolated vertically.
    kit.global_motion_affine(dst.data(), plane.origin(), plane.stride(), 1, -3 * one, 2 * one + half, 0, 0, 0, 0, shift,
                             2, width, height);
    EXPECT_EQ(dst.at(0, 0), (2 + 2 * (20 + 30)) >> 2);
    // Outside in both directions: the nearest corner, unchanged.
    kit.global_motion_affine(dst.data(), plane.origin(), plane.stride(), 1, -5 * one, (height + 3) * one + half, 0, 0,
                             0, 0, shift, 3, width, height);
    // The result is 50, from column 0 of row 5; r = 3 and the half sample in y have no effect
    // here.
    EXPECT_EQ(dst.at(0, 0), plane.at(0, height - 1));
    // Below the plane, column inside: the last row interpolated horizontally.
    kit.global_motion_affine(dst.data(), plane.origin(), plane.stride(), 1, 4 * one + half, height * one, 0, 0, 0, 0,
                             shift, 0, width, height);
    // Row 6 is clamped to row 5, and with r = 0 the half is cut off: 218 >> 2 = 54.
    EXPECT_EQ(dst.at(0, 0), (2 * (54 + 55)) >> 2);
}

}  // namespace
