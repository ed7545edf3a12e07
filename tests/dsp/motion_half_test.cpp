// Half-sample prediction against the bilinear interpolation of ITU-T H.263
// (6.1.2, with RCONTROL 0 for the rounding and 1 for the truncating tables),
// the two-source average, third-sample prediction against its weight table,
// and the eighth-sample chroma prediction against ITU-T H.264 8.4.2.2.2.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dsp/dsp_kit.h"
#include "dsp/motion_test_support.h"

namespace {

using namespace motion_test;

// Indexed by table row: row 0 predicts blocks 16 wide and row 3 blocks 2 wide.
const int widths[] = {16, 8, 4, 2};

// H.263 6.1.2: a = A, b = (A + B + 1 - RCONTROL) / 2, c = (A + C + 1 - RCONTROL) / 2,
// d = (A + B + C + D + 2 - RCONTROL) / 4; B right of A, C below, D diagonal.
int h263_half_sample(Window &s, int x, int y, int position, int rcontrol) {
    // Bit 0 of position is the half step to the right and bit 1 the half step down. Each case
    // reads just the neighbours it uses, which lets the caller give the window a margin on those
    // sides alone.
    int a = s.at(x, y);
    switch (position) {
    case 0: return a;
    case 1: return (a + s.at(x + 1, y) + 1 - rcontrol) / 2;
    case 2: return (a + s.at(x, y + 1) + 1 - rcontrol) / 2;
    // The four samples are summed before a single division. Averaging two rounded pairs could
    // differ: 1, 0, 0, 0 gives 3 / 4 = 0 here, but rounding up twice would give 1.
    default: return (a + s.at(x + 1, y) + s.at(x, y + 1) + s.at(x + 1, y + 1) + 2 - rcontrol) / 4;
    }
}

// Rounds up whichever table is under test: the truncating tables truncate while interpolating, not
// while blending with the old destination.
int bidirectional_average(int p, int v) { return (p + v + 1) / 2; }

// Runs a routine on a copy of start, compares with the expected block,
// checks nothing outside the block was written, and runs it again after the
// bytes outside the source window changed: the result must not change.
template <typename Call>
void check_block(const std::string &what, Window &src, const Block &start, const Block &expected, Call call,
                 std::mt19937 &rng) {
    // The routine writes in place, so it gets a copy, and start remains available both for the
    // check outside the block and for the second run.
    Block got(start);
    call(got.data());
    EXPECT_EQ(got.difference(expected), "") << what;
    EXPECT_TRUE(got.same_outside(start)) << what << ": wrote outside the block";
    src.scramble_outside(rng);
    // Starts from the original bytes again, because a blend run on got would mix in the prediction
    // a second time.
    Block again(start);
    call(again.data());
    EXPECT_TRUE(again.same_bytes(got)) << what << ": depends on samples outside its window";
}

// Compares the four half-sample tables with the per-sample formula for the filled widths, several
// heights, paddings and fill patterns. The blend flag selects whether the old destination takes
// part.
TEST(MotionHalfTest, HalfSampleTablesMatchH263Interpolation) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(105);
    struct TableCase {
        const char *name;
        // Points at the first row of a table inside the local kit, so a case is valid only while
        // that kit exists.
        const RowPredictionRoutine (*table)[4];
        int rows;  // width classes filled
        // Subtracted from the rounding term: 0 for the rounding tables, 1 for the truncating ones.
        int rcontrol;
        bool blend;
    };
    const TableCase tables[] = {
        {"half_pel_store", kit.half_pel_store, 4, 0, false},
        {"half_pel_blend", kit.half_pel_blend, 4, 0, true},
        {"half_pel_store_truncating", kit.half_pel_store_truncating, 2, 1, false},
        {"half_pel_blend_truncating", kit.half_pel_blend_truncating, 2, 1, true},
    };
    for (const TableCase &t : tables)
        for (int row = 0; row < t.rows; row++)
            for (int position = 0; position < 4; position++)
                for (int h : {2, 5, 8, 16})
                    for (int pad : paddings)
                        for (Fill fill : all_fills) {
                            // Of the heights tried, this drops just 5. The diagonal position is
                            // specified for even heights, so an odd one is no valid call.
                            if (position == 3 && (h & 1)) continue;  // two rows a step
                            const int w = widths[row];
                            // The margin follows the position: one column on the right for 1, one
                            // row below for 2, both for 3 and none for 0. A routine that reads a
                            // neighbour it has no use for gives itself away when the bytes outside
                            // are scrambled, provided the value reaches the result.
                            Window src(w, h, 0, 0, position & 1, position >> 1, pad);
                            src.fill(fill, rng);
                            Block start(w, h, src.stride());
                            start.fill(fill, rng);
                            Block expected(start);
                            for (int y = 0; y < h; y++)
                                for (int x = 0; x < w; x++) {
                                    int v = h263_half_sample(src, x, y, position, t.rcontrol);
                                    // The old sample is read from start and the result goes to a
                                    // separate copy, so a blend always averages with the value the
                                    // routine will see.
                                    expected.at(x, y) =
                                        static_cast<uint8_t>(t.blend ? bidirectional_average(start.at(x, y), v) : v);
                                }
                            const std::string what = std::string(t.name) + "[" + std::to_string(row) + "][" +
                                                     std::to_string(position) + "] h " + std::to_string(h) + " pad " +
                                                     std::to_string(pad) + " " + fill_name(fill);
                            RowPredictionRoutine f = t.table[row][position];
                            ASSERT_NE(f, nullptr) << what;
                            check_block(
                                what, src, start, expected, [&](uint8_t *d) { f(d, src.origin(), src.stride(), h); },
                                rng);
                        }
}

// Hand-computed cases around the points where the roundings part. Samples 0 and 1 give (0 + 1 + 1)
// / 2 = 1 when rounding and (0 + 1) / 2 = 0 when truncating; four samples with sum 2 give 4 / 4 =
// 1 and 3 / 4 = 0.
TEST(MotionHalfTest, HalfSampleRoundingEdgeCases) {
    const DspKit kit = motion_kit();
    struct Case {
        const char *name;
        RowPredictionRoutine f;
        int w;
        int s0, s1, s2, s3;  // the sample, right of it, below it, diagonal
        int dst;             // before a blend
        int expected;
    };
    // The last case shows both steps: 7 and 9 truncate to 8, then 8 over 11 gives (11 + 8 + 1) / 2
    // = 10. In the blend of 0 over 1 the interpolation truncates to 0, but the blend still rounds
    // up to 1.
    const Case cases[] = {
        {"store x", kit.half_pel_store[1][1], 8, 0, 1, 0, 0, 0, 1},
        {"truncating x", kit.half_pel_store_truncating[1][1], 8, 0, 1, 0, 0, 0, 0},
        {"store xy sum 2", kit.half_pel_store[0][3], 16, 1, 1, 0, 0, 0, 1},
        {"truncating xy sum 2", kit.half_pel_store_truncating[0][3], 16, 1, 1, 0, 0, 0, 0},
        {"store xy sum 1", kit.half_pel_store[2][3], 4, 0, 0, 1, 0, 0, 0},
        {"truncating xy sum 1", kit.half_pel_store_truncating[1][3], 8, 0, 0, 1, 0, 0, 0},
        {"store xy sum 3", kit.half_pel_store[3][3], 2, 1, 1, 1, 0, 0, 1},
        {"truncating xy sum 3", kit.half_pel_store_truncating[0][3], 16, 0, 1, 1, 1, 0, 1},
        {"truncating blend of 0 over 1", kit.half_pel_blend_truncating[1][1], 8, 0, 1, 0, 0, 1, 1},
        {"blend of 255 over 0", kit.half_pel_blend[0][0], 16, 255, 0, 0, 0, 0, 128},
        {"blend equal to dst", kit.half_pel_blend[3][2], 2, 7, 0, 9, 0, 8, 8},
        {"blend over other dst", kit.half_pel_blend_truncating[0][2], 16, 7, 0, 9, 0, 11, 10},
    };
    for (const Case &c : cases) {
        // Two rows are the least that the diagonal position allows. Both margins are present for
        // all cases so that the four samples can be set without regard to the position.
        Window src(c.w, 2, 0, 0, 1, 1, 0);
        src.at(0, 0) = static_cast<uint8_t>(c.s0);
        src.at(1, 0) = static_cast<uint8_t>(c.s1);
        src.at(0, 1) = static_cast<uint8_t>(c.s2);
        src.at(1, 1) = static_cast<uint8_t>(c.s3);
        Block dst(c.w, 2, src.stride());
        dst.fill_value(static_cast<uint8_t>(c.dst));
        c.f(dst.data(), src.origin(), src.stride(), 2);
        // Only the first sample is compared, as its four inputs are the ones the case sets.
        EXPECT_EQ(dst.at(0, 0), c.expected) << c.name;
    }
}

// At position 0 there is nothing to interpolate and hence nothing to round, so the rounding and
// truncating entries must agree, blended or not. Just rows 0 and 1 are compared, since the
// truncating tables are null below them.
TEST(MotionHalfTest, TruncatingPositionZeroIsTheSameCopy) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(7);
    for (int row = 0; row < 2; row++)
        for (bool blend : {false, true}) {
            const int w = widths[row];
            Window src(w, 4, 0, 0, 0, 0, 3);
            src.fill(Fill::Random, rng);
            Block start(w, 4, src.stride());
            start.fill(Fill::Random, rng);
            Block a(start), b(start);
            (blend ? kit.half_pel_blend : kit.half_pel_store)[row][0](a.data(), src.origin(), src.stride(), 4);
            (blend ? kit.half_pel_blend_truncating : kit.half_pel_store_truncating)[row][0](b.data(), src.origin(),
                                                                                            src.stride(), 4);
            EXPECT_TRUE(a.same_bytes(b)) << row << " " << blend;
        }
}

// Unlike the blends, this average drops the half: 5 and 6 give 5. The destination is only written,
// so its starting bytes must not influence the result.
TEST(MotionHalfTest, TwoSourceAverageRoundsDown) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(2);
    for (int k = 0; k < 2; k++)
        for (int h : {1, 3, 8, 16})
            for (int pad : paddings)
                for (Fill fill : all_fills) {
                    const int w = k ? 8 : 16;
                    // Both sources get the same size and padding and therefore the same stride,
                    // because the routine takes one stride for the destination and both sources.
                    Window a(w, h, 0, 0, 0, 0, pad), b(w, h, 0, 0, 0, 0, pad);
                    a.fill(fill, rng);
                    b.fill(fill, rng);
                    Block start(w, h, a.stride());
                    start.fill(fill, rng);
                    Block expected(start);
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++)
                            expected.at(x, y) = static_cast<uint8_t>((a.at(x, y) + b.at(x, y)) / 2);
                    Block got(start);
                    kit.two_source_average_truncating[k](got.data(), a.origin(), b.origin(), a.stride(), h);
                    EXPECT_EQ(got.difference(expected), "") << w << "x" << h << " " << fill_name(fill);
                    EXPECT_TRUE(got.same_outside(start));
                }
}

// Third-sample weights of s0, s1, s2, s3 by entry x + 4y, and the divisor.
struct ThirdWeights {
    // Zero weights matter beyond the arithmetic: they mark the neighbours that may not be read at
    // this position.
    int w[4];
    int divisor;
};
// x and y are in thirds, 0..2. In each entry the weights add up to the divisor, so a flat area
// keeps its value.
ThirdWeights third_weights(int x, int y) {
    const ThirdWeights table[3][3] = {
        {{{1, 0, 0, 0}, 1}, {{2, 1, 0, 0}, 3}, {{1, 2, 0, 0}, 3}},
        {{{2, 0, 1, 0}, 3}, {{4, 3, 3, 2}, 12}, {{3, 4, 2, 3}, 12}},
        {{{1, 0, 2, 0}, 3}, {{3, 2, 4, 3}, 12}, {{2, 3, 3, 4}, 12}},
    };
    return table[y][x];
}

int third_sample(Window &s, int i, int j, int x, int y) {
    const ThirdWeights t = third_weights(x, y);
    // The whole-sample position is a plain copy and reads no neighbour.
    if (t.divisor == 1) return s.at(i, j);
    int sum = t.w[0] * s.at(i, j);
    // Each neighbour is read only if it has a weight, because the test's window has no column on
    // the right when x is 0 and no row below when y is 0.
    if (t.w[1]) sum += t.w[1] * s.at(i + 1, j);
    if (t.w[2]) sum += t.w[2] * s.at(i, j + 1);
    if (t.w[3]) sum += t.w[3] * s.at(i + 1, j + 1);
    // Rounds to nearest by adding half the divisor, 1 for 3 and 6 for 12. A sum of 4 over 3 gives
    // 5 / 3 = 1, and a sum of 5 gives 6 / 3 = 2.
    return (sum + t.divisor / 2) / t.divisor;
}

// Width and height are call arguments here, not fixed by the table row, so odd widths such as 3
// and 5 are tried as well. Entry 0 is the exception and is limited to its own widths.
TEST(MotionHalfTest, ThirdSampleTablesMatchTheirWeights) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(3);
    for (bool blend : {false, true})
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 3; x++)
                for (int w : {2, 3, 4, 5, 8, 16})
                    for (int h : {1, 4, 7, 16})
                        for (int pad : paddings)
                            for (Fill fill : all_fills) {
                                if (x == 0 && y == 0 && (w == 3 || w == 5)) continue;  // below
                                // Rows of the table are four entries apart although there are
                                // three positions across, so entries 3 and 7 are gaps. x = 1, y =
                                // 2 is entry 9.
                                const int entry = x + 4 * y;
                                ThirdPelRoutine f = (blend ? kit.third_pel_blend : kit.third_pel_store)[entry];
                                ASSERT_NE(f, nullptr);
                                // The comparisons turn into margins of 0 or 1: a column on the
                                // right for a horizontal fraction, a row below for a vertical one.
                                Window src(w, h, 0, 0, x > 0, y > 0, pad);
                                src.fill(fill, rng);
                                Block start(w, h, src.stride());
                                start.fill(fill, rng);
                                Block expected(start);
                                for (int j = 0; j < h; j++)
                                    for (int i = 0; i < w; i++) {
                                        int v = third_sample(src, i, j, x, y);
                                        expected.at(i, j) =
                                            static_cast<uint8_t>(blend ? bidirectional_average(start.at(i, j), v) : v);
                                    }
                                const std::string what = std::string(blend ? "blend" : "store") + " entry " +
                                                         std::to_string(entry) + " " + std::to_string(w) + "x" +
                                                         std::to_string(h) + " " + fill_name(fill);
                                check_block(
                                    what, src, start, expected,
                                    [&](uint8_t *d) { f(d, src.origin(), src.stride(), w, h); }, rng);
                            }
}

TEST(MotionHalfTest, ThirdSampleEdgeCases) {
    const DspKit kit = motion_kit();
    struct Case {
        int entry;
        int s0, s1, s2, s3;
        int expected;
    };
    // Entry 1 with 255 on the right gives (255 + 1) / 3 = 85 and entry 2 gives (510 + 1) / 3 =
    // 170. Entry 10 with 12 on the diagonal gives (4 * 12 + 6) / 12 = 4. The flat 255 cases show
    // that the weighted sum does not overflow or lose a unit.
    const Case cases[] = {
        {1, 0, 255, 0, 0, 85}, {2, 0, 255, 0, 0, 170}, {5, 255, 255, 255, 255, 255}, {10, 0, 0, 0, 12, 4},
        {4, 0, 0, 255, 0, 85}, {8, 0, 0, 255, 0, 170}, {6, 255, 255, 255, 255, 255}, {9, 255, 255, 255, 255, 255},
    };
    for (const Case &c : cases) {
        Window src(2, 1, 0, 0, 1, 1, 0);
        // Column 2 is the right neighbour of the block's second sample. It is filled to complete
        // the input, though only the first sample is checked.
        src.at(0, 0) = src.at(2, 0) = static_cast<uint8_t>(c.s0);
        src.at(1, 0) = static_cast<uint8_t>(c.s1);
        src.at(0, 1) = src.at(2, 1) = static_cast<uint8_t>(c.s2);
        src.at(1, 1) = static_cast<uint8_t>(c.s3);
        Block dst(2, 1, src.stride());
        kit.third_pel_store[c.entry](dst.data(), src.origin(), src.stride(), 2, 1);
        EXPECT_EQ(dst.at(0, 0), c.expected) << "entry " << c.entry;
    }
    // Entry 0 knows widths 2, 4, 8 and 16 only.
    for (bool blend : {false, true})
        for (int w : {1, 3, 5, 6, 12}) {
            // For these widths entry 0 must do nothing at all, not even copy the part that a
            // supported width would cover.
            Window src(w, 2, 0, 0, 0, 0, 0);
            std::mt19937 rng(w);
            src.fill(Fill::Random, rng);
            Block dst(w, 2, src.stride());
            // A known value that random source bytes will hardly reproduce throughout, so a copy
            // would be noticed.
            dst.fill_value(77);
            Block start(dst);
            (blend ? kit.third_pel_blend : kit.third_pel_store)[0](dst.data(), src.origin(), src.stride(), w, 2);
            EXPECT_TRUE(dst.same_bytes(start)) << "width " << w;
        }
}

// ITU-T H.264 8.4.2.2.2: ((8 - xFrac)(8 - yFrac) A + xFrac (8 - yFrac) B +
// (8 - xFrac) yFrac C + xFrac yFrac D + 32) >> 6, with 28 for the rounding-down form.
int chroma_sample(Window &s, int i, int j, int x, int y, int rounder) {
    // The four weights add up to 64 and nothing is negative, so dividing by 64 equals a shift by
    // 6. All four samples are read even where a weight is 0, so the window needs its extra column
    // and row at every position.
    return ((8 - x) * (8 - y) * s.at(i, j) + x * (8 - y) * s.at(i + 1, j) + (8 - x) * y * s.at(i, j + 1) +
            x * y * s.at(i + 1, j + 1) + rounder) /
           64;
}

// Goes through all 64 combinations of x and y in eighths for the store, blend and truncating
// tables. The rounder changes the interpolation only; the blend that may follow rounds up.
TEST(MotionHalfTest, EighthSampleChromaMatchesH264) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(8);
    struct TableCase {
        const char *name;
        const ChromaEighthRoutine *table;
        // The truncating table has a single entry, for width 8, so its loop must stop after the
        // first.
        int entries;
        int rounder;
        bool blend;
    };
    const TableCase tables[] = {
        {"chroma_eighth_store", kit.chroma_eighth_store, 3, 32, false},
        {"chroma_eighth_blend", kit.chroma_eighth_blend, 3, 32, true},
        {"chroma_eighth_store_truncating", kit.chroma_eighth_store_truncating, 1, 28, false},
    };
    const int w_of[] = {8, 4, 2};
    for (const TableCase &t : tables)
        for (int k = 0; k < t.entries; k++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    for (int h : {1, 2, 4, 8})
                        for (Fill fill : all_fills) {
                            const int w = w_of[k];
                            // Padding depends on the position rather than on a loop of its own, so
                            // tight and padded strides both occur without multiplying the number
                            // of runs.
                            const int pad = (x + y) % 3 == 0 ? 0 : 3;
                            // The column right and the row below are read even at x or y 0.
                            Window src(w, h, 0, 0, 1, 1, pad);
                            src.fill(fill, rng);
                            Block start(w, h, src.stride());
                            start.fill(fill, rng);
                            Block expected(start);
                            for (int j = 0; j < h; j++)
                                for (int i = 0; i < w; i++) {
                                    int v = chroma_sample(src, i, j, x, y, t.rounder);
                                    expected.at(i, j) =
                                        static_cast<uint8_t>(t.blend ? bidirectional_average(start.at(i, j), v) : v);
                                }
                            const std::string what = std::string(t.name) + "[" + std::to_string(k) + "] x " +
                                                     std::to_string(x) + " y " + std::to_string(y) + " h " +
                                                     std::to_string(h) + " " + fill_name(fill);
                            ChromaEighthRoutine f = t.table[k];
                            check_block(
                                what, src, start, expected,
                                [&](uint8_t *d) { f(d, src.origin(), src.stride(), h, x, y); }, rng);
                        }
}

// The pair tables predict Cb and Cr of one block in one call: each plane as
// the single-plane routine would, from its own window, with one stride.
TEST(MotionHalfTest, EighthSampleChromaPairsPredictBothPlanes) {
    // Random fills give the two planes different contents, so swapped sources or destinations
    // would show up as a mismatch.
    const DspKit kit = motion_kit();
    std::mt19937 rng(88);
    const int w_of[] = {8, 4, 2};
    for (bool blend : {false, true})
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    for (int h : {1, 2, 4, 8})
                        for (Fill fill : all_fills) {
                            const int w = w_of[k], pad = (x + 2 * y + h) % 3 == 0 ? 0 : 5;
                            // The call has one stride for two sources and two destinations. Equal
                            // window shapes make cb.stride() right for cr as well, and the blocks
                            // below are built with it too.
                            Window cb(w, h, 0, 0, 1, 1, pad), cr(w, h, 0, 0, 1, 1, pad);
                            cb.fill(fill, rng);
                            cr.fill(fill, rng);
                            Block start_cb(w, h, cb.stride()), start_cr(w, h, cb.stride());
                            start_cb.fill(fill, rng);
                            start_cr.fill(fill, rng);
                            Block expected_cb(start_cb), expected_cr(start_cr);
                            for (int j = 0; j < h; j++)
                                for (int i = 0; i < w; i++) {
                                    // Both planes use the same fraction and the
                                    // rounding-to-nearest term 32. Each is computed from its own
                                    // window, exactly as two separate calls would do.
                                    const int u = chroma_sample(cb, i, j, x, y, 32),
                                              v = chroma_sample(cr, i, j, x, y, 32);
                                    expected_cb.at(i, j) =
                                        static_cast<uint8_t>(blend ? bidirectional_average(start_cb.at(i, j), u) : u);
                                    expected_cr.at(i, j) =
                                        static_cast<uint8_t>(blend ? bidirectional_average(start_cr.at(i, j), v) : v);
                                }
                            const ChromaEighthPairRoutine f =
                                (blend ? kit.chroma_eighth_pair_blend : kit.chroma_eighth_pair_store)[k];
                            ASSERT_NE(f, nullptr);
                            Block got_cb(start_cb), got_cr(start_cr);
                            // Argument order is both destinations, both sources, the shared
                            // stride, the height and the fraction, with Cb ahead of Cr in each
                            // pair.
                            f(got_cb.data(), got_cr.data(), cb.origin(), cr.origin(), cb.stride(), h, x, y);
                            const std::string what = std::string(blend ? "blend[" : "store[") + std::to_string(k) +
                                                     "] x " + std::to_string(x) + " y " + std::to_string(y) + " h " +
                                                     std::to_string(h) + " " + fill_name(fill);
                            EXPECT_EQ(got_cb.difference(expected_cb), "") << what << " Cb";
                            EXPECT_EQ(got_cr.difference(expected_cr), "") << what << " Cr";
                            // Checked for both planes, because a write past the end of one block
                            // would go unnoticed if only the other were examined.
                            EXPECT_TRUE(got_cb.same_outside(start_cb) && got_cr.same_outside(start_cr))
                                << what << ": wrote outside the blocks";
                        }
}

TEST(MotionHalfTest, EighthSampleRoundingEdgeCases) {
    const DspKit kit = motion_kit();
    Window src(8, 1, 0, 0, 1, 1, 0);
    // Columns alternate 0 and 1, and both rows are alike so the vertical fraction has no effect.
    // The loop runs to 8 to fill the extra column that the last sample reads.
    for (int x = 0; x <= 8; x++) src.at(x, 0) = src.at(x, 1) = static_cast<uint8_t>(x & 1);
    Block dst(8, 1, src.stride());
    // x = y = 0 gives s0 exactly with either rounder.
    kit.chroma_eighth_store[0](dst.data(), src.origin(), src.stride(), 1, 0, 0);
    // 64 * 1 + 32 = 96 and 64 * 1 + 28 = 92 both divide down to 1, so a whole-sample position is
    // unaffected by the choice of rounder.
    EXPECT_EQ(dst.at(1, 0), 1);
    kit.chroma_eighth_store_truncating[0](dst.data(), src.origin(), src.stride(), 1, 0, 0);
    EXPECT_EQ(dst.at(1, 0), 1);
    // Half way between 0 and 1: 1 with +32, 0 with +28.
    kit.chroma_eighth_store[0](dst.data(), src.origin(), src.stride(), 1, 4, 0);
    // The weighted sum is 32 * 0 + 32 * 1 = 32: adding 32 gives 64 / 64 = 1, adding 28 gives 60 /
    // 64 = 0.
    EXPECT_EQ(dst.at(0, 0), 1);
    kit.chroma_eighth_store_truncating[0](dst.data(), src.origin(), src.stride(), 1, 4, 0);
    EXPECT_EQ(dst.at(0, 0), 0);
}

// A height of 0 must be accepted and leave the destination alone. A loop that tests its counter
// after the first row would write one row and fail here.
TEST(MotionHalfTest, ZeroRowsWriteNothing) {
    const DspKit kit = motion_kit();
    std::mt19937 rng(0);
    Window src(16, 1, 0, 0, 1, 1, 0);
    src.fill(Fill::Random, rng);
    // One block of width 16 serves all the routines, as none of them predicts anything wider.
    Block dst(16, 1, src.stride());
    dst.fill_value(99);
    const Block start(dst);
    // The null check is needed for the truncating tables, whose rows 2 and 3 are empty.
    for (int row = 0; row < 4; row++)
        for (int p = 0; p < 4; p++)
            for (const auto *table :
                 {kit.half_pel_store, kit.half_pel_blend, kit.half_pel_store_truncating, kit.half_pel_blend_truncating})
                if (table[row][p]) table[row][p](dst.data(), src.origin(), src.stride(), 0);
    for (int k = 0; k < 2; k++) kit.two_source_average_truncating[k](dst.data(), src.origin(), src.origin(), 17, 0);
    // Runs over the whole index range 0..10 and skips the gaps at 3 and 7 by their null pointers.
    for (int e = 0; e < 11; e++) {
        if (kit.third_pel_store[e]) kit.third_pel_store[e](dst.data(), src.origin(), src.stride(), 16, 0);
        if (kit.third_pel_blend[e]) kit.third_pel_blend[e](dst.data(), src.origin(), src.stride(), 16, 0);
    }
    for (int k = 0; k < 3; k++) {
        // With both fractions nonzero, the routine cannot leave early through a plain-copy or
        // one-direction path, should it have one.
        kit.chroma_eighth_store[k](dst.data(), src.origin(), src.stride(), 0, 3, 5);
        kit.chroma_eighth_blend[k](dst.data(), src.origin(), src.stride(), 0, 3, 5);
    }
    kit.chroma_eighth_store_truncating[0](dst.data(), src.origin(), src.stride(), 0, 3, 5);
    EXPECT_TRUE(dst.same_bytes(start));
}

// Pins down which slots motion_kit() leaves null, since callers have to test those before calling,
// and then that the filled slots all hold different functions.
TEST(MotionHalfTest, NullEntriesStayNullAndFilledOnesAreDistinct) {
    const DspKit kit = motion_kit();
    // Rows 2 and 3 are widths 4 and 2, for which there is no truncating form.
    for (int row = 2; row < 4; row++)
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(kit.half_pel_store_truncating[row][p], nullptr);
            EXPECT_EQ(kit.half_pel_blend_truncating[row][p], nullptr);
        }
    // With entries numbered x + 4y, these would be x = 3, a step that thirds do not have.
    for (int e : {3, 7}) {
        EXPECT_EQ(kit.third_pel_store[e], nullptr);
        EXPECT_EQ(kit.third_pel_blend[e], nullptr);
    }
    EXPECT_EQ(kit.chroma_eighth_store_truncating[1], nullptr);
    EXPECT_EQ(kit.chroma_eighth_store_truncating[2], nullptr);

    std::vector<const void *> all;
    collect(all, &kit.half_pel_store[0][0], 16);
    collect(all, &kit.half_pel_blend[0][0], 16);
    // Eight entries are the two filled rows; collecting 16 would bring in the nulls checked above.
    collect(all, &kit.half_pel_store_truncating[0][0], 8);
    collect(all, &kit.half_pel_blend_truncating[0][0], 8);
    collect(all, kit.two_source_average_truncating, 2);
    // The nine positions with x and y in 0..2. They are collected one at a time because the gaps
    // break up the table.
    for (int e : {0, 1, 2, 4, 5, 6, 8, 9, 10}) {
        collect(all, &kit.third_pel_store[e], 1);
        collect(all, &kit.third_pel_blend[e], 1);
    }
    collect(all, kit.chroma_eighth_store, 3);
    collect(all, kit.chroma_eighth_blend, 3);
    collect(all, kit.chroma_eighth_store_truncating, 1);
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_NE(all[i], nullptr) << i;
        // Position 0 of the truncating tables behaves like its rounding counterpart yet has to be
        // a separate function. A linker set to fold identical functions into one address would
        // make this comparison fail.
        for (size_t j = i + 1; j < all.size(); j++) EXPECT_NE(all[i], all[j]) << i << " " << j;
    }
}

}  // namespace
