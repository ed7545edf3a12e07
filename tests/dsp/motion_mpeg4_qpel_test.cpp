// MPEG-4 quarter-sample prediction against the interpolation of ISO/IEC
// 14496-2 7.6.2.1 written from its definition (the half samples in
// motion_test_support.h); quarter samples (A + B + 1 - rounding_control) / 2;
// horizontal interpolation first, the vertical one on its result.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_test_support.h"

namespace {

using namespace motion_test;

// The operands are samples in 0..255, so the sum is not negative and the division rounds down. For
// 4 and 3 the result is 8 / 2 = 4, or 7 / 2 = 3 with rounding control 1.
int quarter_average(int a, int b, int rounding_control) { return (a + b + 1 - rounding_control) / 2; }

// The n x n prediction at quarter position (x, y) of the block at the origin of s.
std::vector<int> mpeg4_prediction(Window &s, int n, int x, int y, int rc) {
    // The vertical pass needs samples 0..n of each column, hence the extra row. For y = 0 it is
    // left out, because the window built by member_window has no row n to read.
    const int rows = y ? n + 1 : n;
    std::vector<int> q(static_cast<size_t>(rows) * n), out(static_cast<size_t>(n) * n);
    for (int r = 0; r < rows; r++)
        for (int k = 0; k < n; k++) {
            // At x = 0 the full samples pass through unfiltered, so column n, which is missing
            // from the window for (0, 0), is not read.
            if (x == 0) {
                q[r * n + k] = s.at(k, r);
                continue;
            }
            const int h = mpeg4_half_sample([&](int c) { return s.at(c, r); }, k, n, rc);
            // x = 1 averages the half sample with its left neighbour and x = 3 with its right one,
            // while x = 2 keeps the half sample alone.
            q[r * n + k] = x == 2 ? h : quarter_average(s.at(k + (x == 3), r), h, rc);
        }
    for (int r = 0; r < n; r++)
        for (int k = 0; k < n; k++) {
            if (y == 0) {
                out[r * n + k] = q[r * n + k];
                continue;
            }
            // The filter runs over q, which for odd x already holds rounded quarter averages.
            // Swapping the two passes would round and clip at different points and could change
            // the result.
            const int v = mpeg4_half_sample([&](int c) { return q[c * n + k]; }, r, n, rc);
            out[r * n + k] = y == 2 ? v : quarter_average(q[(r + (y == 3)) * n + k], v, rc);
        }
    return out;
}

// Runs the call twice from copies of the same start block. The first run is checked against the
// expected samples and for untouched bytes between rows; the second follows a scramble of the
// bytes outside the source window and must give identical output. The call has to read src through
// its live buffer, since the scramble happens in place between the runs.
template <typename Call>
void check_block(const std::string &what, Window &src, const Block &start, const Block &expected, Call call,
                 std::mt19937 &rng) {
    Block got(start);
    call(got.data());
    EXPECT_EQ(got.difference(expected), "") << what;
    EXPECT_TRUE(got.same_outside(start)) << what << ": wrote outside the block";
    src.scramble_outside(rng);
    Block again(start);
    call(again.data());
    EXPECT_TRUE(again.same_bytes(got)) << what << ": depends on samples outside its window";
}

// Samples a member may read: the block for (0, 0); rows 0..n-1 and columns
// 0..n for y = 0; the whole (n+1) x (n+1) window otherwise.
Window member_window(int n, int x, int y, int pad) { return Window(n, n, 0, 0, (x || y) ? 1 : 0, y ? 1 : 0, pad); }

// Covers all 16 positions of both block sizes in three tables. Each window holds exactly the
// samples its position may use, so an entry that reads an extra row or column leaves the
// allocation or picks up scrambled bytes.
TEST(MotionMpeg4QpelTest, EveryMemberMatchesTheStandard) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(107);
    struct TableCase {
        const char *name;
        const FixedPredictionRoutine (*table)[16];
        int rounding_control;
        bool blend;
    };
    const TableCase tables[] = {
        {"quarter_pel_store", kit.quarter_pel_store, 0, false},
        {"quarter_pel_store_truncating", kit.quarter_pel_store_truncating, 1, false},
        {"quarter_pel_blend", kit.quarter_pel_blend, 0, true},
    };
    for (const TableCase &t : tables)
        for (int row = 0; row < 2; row++)
            for (int e = 0; e < 16; e++)
                for (int pad : paddings)
                    for (Fill fill : all_fills)
                        for (int trial = 0; trial < 2; trial++) {
                            const int n = row ? 8 : 16, x = e & 3, y = e >> 2;
                            Window src = member_window(n, x, y, pad);
                            src.fill(fill, rng);
                            // The start block gets random content too, which the blend entries
                            // average with and the store entries must overwrite completely.
                            Block start(n, n, src.stride());
                            start.fill(fill, rng);
                            const std::vector<int> p = mpeg4_prediction(src, n, x, y, t.rounding_control);
                            Block expected(start);
                            for (int r = 0; r < n; r++)
                                for (int k = 0; k < n; k++)
                                    expected.at(k, r) = static_cast<uint8_t>(
                                        t.blend ? (start.at(k, r) + p[r * n + k] + 1) / 2 : p[r * n + k]);
                            const std::string what = std::string(t.name) + "[" + std::to_string(row) + "][" +
                                                     std::to_string(e) + "] pad " + std::to_string(pad) + " " +
                                                     fill_name(fill);
                            FixedPredictionRoutine f = t.table[row][e];
                            // This has to be fatal, since the next step calls through the pointer.
                            ASSERT_NE(f, nullptr) << what;
                            check_block(
                                what, src, start, expected, [&](uint8_t *d) { f(d, src.origin(), src.stride()); }, rng);
                        }
}

// Tests the one-dimensional filters directly, without the tables. Here source and destination have
// separate strides, and the test keeps them different so that mixing them up shows.
TEST(MotionMpeg4QpelTest, LowpassFiltersMatchTheStandard) {
    std::mt19937 rng(1071);
    using Horizontal = void (*)(uint8_t *, const uint8_t *, int, int, int);
    using Vertical = void (*)(uint8_t *, const uint8_t *, int, int);
    const struct {
        Horizontal f;
        int n, rc;
    } horizontal[] = {{dsp_qpel_lowpass_horizontal16, 16, 0},
                      {dsp_qpel_lowpass_horizontal8, 8, 0},
                      {dsp_qpel_lowpass_horizontal16_truncating, 16, 1},
                      {dsp_qpel_lowpass_horizontal8_truncating, 8, 1}};
    for (const auto &c : horizontal)
        for (int rows : {1, c.n, c.n + 1})
            for (Fill fill : all_fills) {
                // One column more than the output width and no extra row. With two bytes of
                // padding the source stride is n + 3, against n for the tightly packed output.
                Window src(c.n, rows, 0, 0, 1, 0, 2);
                src.fill(fill, rng);
                std::vector<uint8_t> out(static_cast<size_t>(rows) * c.n);
                c.f(out.data(), src.origin(), c.n, src.stride(), rows);
                for (int r = 0; r < rows; r++)
                    for (int k = 0; k < c.n; k++)
                        ASSERT_EQ(out[r * c.n + k],
                                  mpeg4_half_sample([&](int j) { return src.at(j, r); }, k, c.n, c.rc))
                            << c.n << " rc " << c.rc << " (" << k << ", " << r << ")";
            }
    // The vertical filters have no row count and produce n rows from n + 1. The two blend variants
    // are listed with rc 0, and the loop below models their second rounding step, the average with
    // the destination.
    const struct {
        Vertical f;
        int n, rc;
        bool blend;
    } vertical[] = {{dsp_qpel_lowpass_vertical16, 16, 0, false},
                    {dsp_qpel_lowpass_vertical8, 8, 0, false},
                    {dsp_qpel_lowpass_vertical16_truncating, 16, 1, false},
                    {dsp_qpel_lowpass_vertical8_truncating, 8, 1, false},
                    {dsp_qpel_lowpass_vertical16_blend, 16, 0, true},
                    {dsp_qpel_lowpass_vertical8_blend, 8, 0, true}};
    for (const auto &c : vertical)
        for (Fill fill : all_fills) {
            Window src(c.n, c.n, 0, 0, 0, 1, 3);
            src.fill(fill, rng);
            Block dst(c.n, c.n, c.n);
            dst.fill(fill, rng);
            // The copy is taken before the filter runs, because the blend variants need the old
            // destination samples to compute what is expected.
            Block expected(dst);
            for (int r = 0; r < c.n; r++)
                for (int k = 0; k < c.n; k++) {
                    int v = mpeg4_half_sample([&](int j) { return src.at(k, j); }, r, c.n, c.rc);
                    expected.at(k, r) = static_cast<uint8_t>(c.blend ? (dst.at(k, r) + v + 1) / 2 : v);
                }
            c.f(dst.data(), src.origin(), c.n, src.stride());
            EXPECT_EQ(dst.difference(expected), "") << c.n << " rc " << c.rc << " blend " << c.blend;
        }
}

// Horizontal half samples of one row given as (column, value) pairs, zeros elsewhere.
std::vector<int> lowpass_row(int n, bool truncating, std::initializer_list<std::pair<int, int>> samples) {
    // The window starts zeroed and includes column n, so a caller can set the last input sample,
    // one past the last output position.
    Window src(n, 1, 0, 0, 1, 0, 0);
    for (auto [column, value] : samples) src.at(column, 0) = static_cast<uint8_t>(value);
    std::vector<uint8_t> out(n);
    (n == 16 ? (truncating ? dsp_qpel_lowpass_horizontal16_truncating : dsp_qpel_lowpass_horizontal16)
             : (truncating ? dsp_qpel_lowpass_horizontal8_truncating : dsp_qpel_lowpass_horizontal8))(
        out.data(), src.origin(), n, src.stride(), 1);
    return std::vector<int>(out.begin(), out.end());
}

TEST(MotionMpeg4QpelTest, MirroredEndsInteriorTapsAndRounding) {
    std::vector<int> expected(16, 0);
    // Mirroring makes sample -1 equal to sample 0, so the 255 is weighted twice near the edge.
    // Position 0 gets 160 - 48 = 112, and (112 * 255 + 128) / 256 = 112. Position 1 gets 24 - 48 =
    // -24, which clips to 0, and position 2 gets 24 - 8 = 16, which gives 16.
    expected[0] = 112, expected[2] = 16;  // sums 3570, -765, 510
    EXPECT_EQ(lowpass_row(16, false, {{0, 255}}), expected);
    // The right edge behaves the same way: sample 9 mirrors to sample 8, so positions 7 and 5 get
    // 112 and 16.
    EXPECT_EQ(lowpass_row(8, false, {{8, 255}}), (std::vector<int>{0, 0, 0, 0, 0, 16, 0, 112}));
    // Far from both ends each tap acts once: 160 * 255 gives 159, 24 * 255 gives 24, and the
    // negative taps clip to 0.
    EXPECT_EQ(lowpass_row(16, false, {{8, 255}}),
              (std::vector<int>{0, 0, 0, 0, 0, 24, 0, 159, 159, 0, 24, 0, 0, 0, 0, 0}));
    // The value 4 lands exactly on a tie, 160 * 4 / 256 = 2.5. Rounding gives 768 / 256 = 3 and
    // truncating gives 767 / 256 = 2.
    std::vector<int> rounded = lowpass_row(16, false, {{8, 4}}), truncated = lowpass_row(16, true, {{8, 4}});
    EXPECT_EQ(rounded[7], 3);
    EXPECT_EQ(rounded[8], 3);
    EXPECT_EQ(truncated[7], 2);
    EXPECT_EQ(truncated[8], 2);
}

// Entry 1 is position (1, 0), the average of a sample with the half sample to its right. Around
// the column of fours the half samples are 3, or 2 when truncating, so rounding control acts both
// in the filter and in the average.
TEST(MotionMpeg4QpelTest, QuarterAveragesRoundPerTable) {
    const DspKit kit = motion_kit();
    Window src(16, 16, 0, 0, 1, 0, 0);
    for (int r = 0; r < 16; r++) src.at(8, r) = 4;
    struct Case {
        FixedPredictionRoutine f;
        int dst;
        int at7, at8, elsewhere;
    };
    // At column 7 the store gives (0 + 3 + 1) / 2 = 2 and at column 8 (4 + 3 + 1) / 2 = 4;
    // truncating gives 2 / 2 = 1 and 6 / 2 = 3. Blending 2 and 4 into 0 gives 1 and 2, and into
    // 255 it gives 258 / 2 = 129 and 260 / 2 = 130.
    const Case cases[] = {
        {kit.quarter_pel_store[0][1], 0, 2, 4, 0},
        {kit.quarter_pel_store_truncating[0][1], 0, 1, 3, 0},
        {kit.quarter_pel_blend[0][1], 0, 1, 2, 0},
        {kit.quarter_pel_blend[0][1], 255, 129, 130, 128},
    };
    for (const Case &c : cases) {
        Block dst(16, 16, src.stride());
        dst.fill_value(static_cast<uint8_t>(c.dst));
        c.f(dst.data(), src.origin(), src.stride());
        for (int r = 0; r < 16; r++)
            for (int k = 0; k < 16; k++)
                ASSERT_EQ(dst.at(k, r), k == 7 ? c.at7 : (k == 8 ? c.at8 : c.elsewhere)) << k << ", " << r;
    }
}

// Shows that the horizontal result is clipped before the vertical filter sees it. Entry 10 is
// position (2, 2), where two adjacent columns of 255 drive the horizontal sum well past the sample
// range.
TEST(MotionMpeg4QpelTest, CentreFiltersTheClampedHalfSamples) {
    const DspKit kit = motion_kit();
    Window src(8, 8, 0, 0, 1, 1, 0);
    for (int r = 2; r <= 5; r++) src.at(3, r) = src.at(4, r) = 255;
    Block dst(8, 8, src.stride());
    kit.quarter_pel_store[1][10](dst.data(), src.origin(), src.stride());
    // Rows 2 to 5 become 16, 0, 112, 255, 112, 0, 16, 0 after the first pass. At row 3 the
    // vertical taps on them add up to 160 + 160 - 48 - 48 = 224, so 255 becomes (57120 + 128) /
    // 256 = 223. Without the clip column 3 would enter as about 319 and come out as 255.
    const int row3[8] = {14, 0, 98, 223, 98, 0, 14, 0};
    for (int k = 0; k < 8; k++) EXPECT_EQ(dst.at(k, 3), row3[k]) << k;
}

TEST(MotionMpeg4QpelTest, FlatWindowsGiveTheirValue) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(5);
    for (int v : {0, 1, 128, 254, 255})
        for (int row = 0; row < 2; row++)
            for (int e = 0; e < 16; e++) {
                const int n = row ? 8 : 16;
                Window src(n, n, 0, 0, 1, 1, 1);
                src.fill_value(static_cast<uint8_t>(v), rng);
                for (const auto *table : {kit.quarter_pel_store, kit.quarter_pel_store_truncating}) {
                    Block dst(n, n, src.stride());
                    table[row][e](dst.data(), src.origin(), src.stride());
                    // The copy only supplies a block of the right size and stride, since
                    // fill_value then overwrites all its bytes.
                    Block expected(dst);
                    expected.fill_value(static_cast<uint8_t>(v));
                    EXPECT_EQ(dst.difference(expected), "") << v << " " << row << " " << e;
                }
                Block dst(n, n, src.stride());
                // A start value of 100 makes the blend differ from a plain store: v = 0 gives 50,
                // v = 1 gives 51 and v = 255 gives 178.
                dst.fill_value(100);
                kit.quarter_pel_blend[row][e](dst.data(), src.origin(), src.stride());
                Block expected(dst);
                expected.fill_value(static_cast<uint8_t>((100 + v + 1) / 2));
                EXPECT_EQ(dst.difference(expected), "") << "blend " << v << " " << row << " " << e;
            }
}

TEST(MotionMpeg4QpelTest, NinetySixDistinctMembersAndNoRoundingDownBlend) {
    const DspKit kit = motion_kit();
    std::vector<const void *> all;
    // Starting at the first entry, 32 pointers cover both rows of 16, which lie next to each other
    // in the array. Three tables make the 96 entries that are compared pairwise.
    collect(all, &kit.quarter_pel_store[0][0], 32);
    collect(all, &kit.quarter_pel_store_truncating[0][0], 32);
    collect(all, &kit.quarter_pel_blend[0][0], 32);
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_NE(all[i], nullptr) << i;
        for (size_t j = i + 1; j < all.size(); j++) EXPECT_NE(all[i], all[j]) << i << " " << j;
    }
    for (int row = 0; row < 2; row++)
        for (int e = 0; e < 16; e++) EXPECT_EQ(kit.quarter_pel_blend_truncating[row][e], nullptr);
}

}  // namespace
