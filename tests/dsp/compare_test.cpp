// Block compare metrics against references written from their definitions,
// on exactly sized blocks (positive and negative strides, strides wider than
// the block), random contents and 0/255 extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dsp/block_ops.h"
#include "dsp/compare.h"
#include "dsp/compare_coding.h"
#include "dsp/dct.h"
#include "dsp/dsp_kit.h"
#include "dsp/dsp_tables.h"
#include "dsp/idct.h"

namespace {

// rows x cols samples with row distance |stride| in a buffer of exactly the
// bytes they span, so that any read outside them is caught by the sanitizer.
struct Plane {
    // Declared before origin because members are initialised in declaration order, and origin is
    // computed from storage.data().
    std::vector<uint8_t> storage;
    // Address of row 0, column 0, pointing into this object's own storage. A copied Plane would
    // still point into the buffer of its source, so planes are handed around by reference.
    uint8_t *origin;
    int stride;

    // With a negative stride row 0 is the last row in memory. For 8 rows of 8 columns at distance
    // 45 the buffer has 7 * 45 + 8 = 323 bytes, origin sits at offset 315, and row 7 lands on
    // offset 0. The last row has no padding after it, so one sample too many there leaves the
    // buffer.
    Plane(int rows, int cols, int row_distance, bool negative)
        : storage(static_cast<size_t>((rows - 1) * row_distance + cols)),
          origin(storage.data() + (negative ? (rows - 1) * row_distance : 0)),
          stride(negative ? -row_distance : row_distance) {}
    uint8_t &at(int y, int x) { return origin[y * stride + x]; }
    int at(int y, int x) const { return origin[y * stride + x]; }
};

// Random and SmallNoise draw from the generator, SmallNoise staying within 120..135. Checker and
// Flat depend on the phase given to fill(), and Zero and Full are constant.
enum class Pattern { Random, Zero, Full, Checker, SmallNoise, Flat };

// The phase matters only to Checker and Flat: phases 0 and 1 give opposite checkerboards, and flat
// blocks of 100 and 110. Random patterns use one draw per sample in row order, so adding or
// reordering fills changes the contents of the blocks filled later in the same test.
void fill(Plane &p, int rows, int cols, Pattern pattern, std::mt19937 &rng, int phase) {
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            switch (pattern) {
            case Pattern::Random: p.at(y, x) = static_cast<uint8_t>(rng()); break;
            case Pattern::Zero: p.at(y, x) = 0; break;
            case Pattern::Full: p.at(y, x) = 255; break;
            case Pattern::Checker: p.at(y, x) = ((x + y + phase) & 1) ? 255 : 0; break;
            case Pattern::SmallNoise: p.at(y, x) = static_cast<uint8_t>(120 + rng() % 16); break;
            case Pattern::Flat: p.at(y, x) = static_cast<uint8_t>(100 + 10 * phase); break;
            }
        }
}

// Pairs of contents for a and b: random, the extremes both ways, opposite
// checkerboards, and two flat blocks apart (a difference with only a DC term).
const std::pair<Pattern, Pattern> content_pairs[] = {
    {Pattern::Random, Pattern::Random},   {Pattern::Zero, Pattern::Full},         {Pattern::Full, Pattern::Zero},
    {Pattern::Checker, Pattern::Checker}, {Pattern::SmallNoise, Pattern::Random}, {Pattern::Full, Pattern::Full},
    {Pattern::Flat, Pattern::Flat},
};

// ---- References from the definitions --------------------------------------------------

using Reference = std::function<int(const Plane &a, const Plane &b, int h)>;

// down: the truncating averages of rounding control.
int ref_abs(int width, const Plane &a, const Plane &b, int h, int half, int down = 0) {
    // Bit 0 of half selects the horizontal half-sample position and bit 1 the vertical one, so 3
    // means both. For those forms b must hold one more column or row than the block; a is read
    // only inside the block.
    int sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < width; x++) {
            int pred = b.at(y, x);
            // For neighbours 10 and 13 the rounded average is (23 + 1) / 2 = 12 and the truncating
            // one is 23 / 2 = 11.
            if (half == 1) pred = (b.at(y, x) + b.at(y, x + 1) + 1 - down) / 2;
            if (half == 2) pred = (b.at(y, x) + b.at(y + 1, x) + 1 - down) / 2;
            // Lowering the bias from 2 to 1 still does not make this a plain floor: a sum of 6
            // gives (6 + 2) / 4 = 2 rounded and (6 + 1) / 4 = 1 truncating, while a sum of 7 gives
            // 2 both ways.
            if (half == 3) pred = (b.at(y, x) + b.at(y, x + 1) + b.at(y + 1, x) + b.at(y + 1, x + 1) + 2 - down) / 4;
            sum += std::abs(a.at(y, x) - pred);
        }
    return sum;
}

int ref_squared(int width, const Plane &a, const Plane &b, int h) {
    // An int is wide enough: the largest block, 16x16 with differences of 255, adds up to 256 *
    // 65025 = 16646400.
    int sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < width; x++) sum += (a.at(y, x) - b.at(y, x)) * (a.at(y, x) - b.at(y, x));
    return sum;
}

// Sylvester Hadamard matrix: H[i][j] = (-1)^popcount(i & j). C = H D H^T.
int hadamard_matrix_abs_sum(const int d[8][8], bool drop_dc) {
    // Each of the 64 outputs is summed directly from all 64 inputs, with no butterflies to share a
    // mistake with the tested routine. As only absolute values are added, the order in which a
    // fast transform emits its outputs, and their signs, make no difference to the result.
    int sum = 0, dc = 0;
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            int c = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // The parities of the row and column parts are added, which multiplies the two
                    // signs. For u = 3, y = 1 and v = 0 the counts are 1 and 0, so the sample
                    // enters with -1.
                    int sign =
                        ((std::popcount(static_cast<unsigned>(u & y)) + std::popcount(static_cast<unsigned>(v & x))) &
                         1)
                            ? -1
                            : 1;
                    c += sign * d[y][x];
                }
            sum += std::abs(c);
            // At u = v = 0 every sign is +1, so c is the plain sum of the block. Its absolute
            // value is kept because that is what went into sum and has to be taken out again.
            if (u == 0 && v == 0) dc = std::abs(c);
        }
    return drop_dc ? sum - dc : sum;
}

// The 8x8 block origins a 16-wide metric built from an 8x8 core scores.
std::vector<std::pair<int, int>> sixteen_wide_blocks(int h) {
    // Offsets are (y, x) pairs. Only a height of exactly 16 adds the lower two blocks; for other
    // heights, such as 4 or 9, the upper two are scored over their full 8 rows.
    if (h == 16) return {{0, 0}, {0, 8}, {8, 0}, {8, 8}};
    return {{0, 0}, {0, 8}};
}

// The difference is taken as b - a, but the order is irrelevant: negating the input of this exact
// linear transform only negates outputs whose absolute values are summed.
int ref_hadamard_block(const Plane &a, const Plane &b, int y0, int x0) {
    int d[8][8];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y][x] = b.at(y0 + y, x0 + x) - a.at(y0 + y, x0 + x);
    return hadamard_matrix_abs_sum(d, false);
}

// Scores the samples of a alone. Dropping the DC removes the block's mean level, so a flat block
// scores 0 whatever its brightness.
int ref_hadamard_intra_block(const Plane &a, int y0, int x0) {
    int d[8][8];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y][x] = a.at(y0 + y, x0 + x);
    return hadamard_matrix_abs_sum(d, true);
}

// Passing null for b gives the intra form, which scores a by itself. Otherwise the rows of the
// difference a - b are compared with the row above, so a constant offset between the blocks costs
// nothing. Differences of 1 and then 4 in a column add 3, or 9 when squared.
int ref_vertical(const Plane &a, const Plane *b, int h, bool squared) {
    int sum = 0;
    // Starting at row 1 keeps y - 1 inside the block and makes a height of 1 score 0.
    for (int y = 1; y < h; y++)
        for (int x = 0; x < 16; x++) {
            int upper = a.at(y - 1, x) - (b ? b->at(y - 1, x) : 0);
            int lower = a.at(y, x) - (b ? b->at(y, x) : 0);
            sum += squared ? (upper - lower) * (upper - lower) : std::abs(upper - lower);
        }
    return sum;
}

int ref_noise_preserving(int width, const Plane &a, const Plane &b, int h, int weight) {
    // Running total of a's texture minus b's over 2x2 neighbourhoods. The absolute value is taken
    // once at the end, so extra texture in one place can cancel missing texture in another.
    int texture = 0;
    // The bounds stop one row and one column early because the term reads y + 1 and x + 1. A
    // single-row block therefore has no texture term and reduces to the squared difference.
    for (int y = 0; y + 1 < h; y++)
        for (int x = 0; x + 1 < width; x++) {
            texture += std::abs(a.at(y, x) - a.at(y, x + 1) - a.at(y + 1, x) + a.at(y + 1, x + 1));
            texture -= std::abs(b.at(y, x) - b.at(y, x + 1) - b.at(y + 1, x) + b.at(y + 1, x + 1));
        }
    return ref_squared(width, a, b, h) + std::abs(texture) * weight;
}

// ---- State-free metrics: every installed entry against its reference ----------------

struct PlainCase {
    // Used only in failure messages, to tell which routine disagreed with its reference.
    const char *name;
    CompareRoutine routine;
    int width;
    int extra_cols, extra_rows;  // beyond the block: the half-sample forms read one more
    bool eight_by_eight_core;    // reads 8 rows (16 when h is 16) whatever h is
    Reference reference;
};

std::vector<PlainCase> plain_cases() {
    std::vector<PlainCase> cases;
    // Captures cases by reference, which is fine because the lambda is not used after this
    // function returns. The reference is taken by value and moved into the new case.
    auto add = [&](const char *name, CompareRoutine r, int width, int ec, int er, bool core, Reference ref) {
        cases.push_back({name, r, width, ec, er, core, std::move(ref)});
    };
    // The index runs through whole-sample, x2, y2 and xy2, the same order as the routine and name
    // tables below and the half argument of ref_abs().
    for (int half = 0; half < 4; half++) {
        static const CompareRoutine r16[] = {dsp_compare_abs_diff_16, dsp_compare_abs_diff_16_x2,
                                             dsp_compare_abs_diff_16_y2, dsp_compare_abs_diff_16_xy2};
        static const CompareRoutine r8[] = {dsp_compare_abs_diff_8, dsp_compare_abs_diff_8_x2,
                                            dsp_compare_abs_diff_8_y2, dsp_compare_abs_diff_8_xy2};
        static const char *n16[] = {"abs_diff_16", "abs_diff_16_x2", "abs_diff_16_y2", "abs_diff_16_xy2"};
        static const char *n8[] = {"abs_diff_8", "abs_diff_8_x2", "abs_diff_8_y2", "abs_diff_8_xy2"};
        // Extra column for the odd positions and extra row for 2 and 3: x2 gives (1, 0), y2 gives
        // (0, 1) and xy2 gives (1, 1). The planes are sized from these, so a routine that reads
        // further than its form needs leaves the buffer.
        int ec = half & 1, er = half >> 1;
        // half is captured by value because the stored lambdas run long after this loop has ended.
        add(n16[half], r16[half], 16, ec, er, false,
            [half](const Plane &a, const Plane &b, int h) { return ref_abs(16, a, b, h, half); });
        add(n8[half], r8[half], 8, ec, er, false,
            [half](const Plane &a, const Plane &b, int h) { return ref_abs(8, a, b, h, half); });
    }
    // Starts at 1 because a whole-sample position averages nothing and so has no truncating form.
    // Slot 0 of each table only keeps the indices aligned with half and is not used.
    for (int half = 1; half < 4; half++) {
        static const CompareRoutine r16[] = {nullptr, dsp_compare_abs_diff_16_x2_truncating,
                                             dsp_compare_abs_diff_16_y2_truncating,
                                             dsp_compare_abs_diff_16_xy2_truncating};
        static const CompareRoutine r8[] = {nullptr, dsp_compare_abs_diff_8_x2_truncating,
                                            dsp_compare_abs_diff_8_y2_truncating, dsp_compare_abs_diff_8_xy2_truncating};
        static const char *n16[] = {"", "abs_diff_16_x2_truncating", "abs_diff_16_y2_truncating",
                                    "abs_diff_16_xy2_truncating"};
        static const char *n8[] = {"", "abs_diff_8_x2_truncating", "abs_diff_8_y2_truncating",
                                   "abs_diff_8_xy2_truncating"};
        int ec = half & 1, er = half >> 1;
        add(n16[half], r16[half], 16, ec, er, false,
            [half](const Plane &a, const Plane &b, int h) { return ref_abs(16, a, b, h, half, 1); });
        add(n8[half], r8[half], 8, ec, er, false,
            [half](const Plane &a, const Plane &b, int h) { return ref_abs(8, a, b, h, half, 1); });
    }
    add("squared_diff_16", dsp_compare_squared_diff_16, 16, 0, 0, false,
        [](const Plane &a, const Plane &b, int h) { return ref_squared(16, a, b, h); });
    add("squared_diff_8", dsp_compare_squared_diff_8, 8, 0, 0, false,
        [](const Plane &a, const Plane &b, int h) { return ref_squared(8, a, b, h); });
    add("squared_diff_4", dsp_compare_squared_diff_4, 4, 0, 0, false,
        [](const Plane &a, const Plane &b, int h) { return ref_squared(4, a, b, h); });
    // The height is ignored here because this routine scores a full 8x8 block for any h; the core
    // flag set to true makes the test allocate those 8 rows.
    add("hadamard_8", dsp_compare_hadamard_8, 8, 0, 0, true,
        [](const Plane &a, const Plane &b, int) { return ref_hadamard_block(a, b, 0, 0); });
    add("hadamard_16", dsp_compare_hadamard_16, 16, 0, 0, true, [](const Plane &a, const Plane &b, int h) {
        int s = 0;
        for (auto [y, x] : sixteen_wide_blocks(h)) s += ref_hadamard_block(a, b, y, x);
        return s;
    });
    // The second block is unnamed because the intra form must not depend on it. The test still
    // passes a filled b, so a routine that mixed it in would give a different score.
    add("hadamard_intra_16", dsp_compare_hadamard_intra_16, 16, 0, 0, true, [](const Plane &a, const Plane &, int h) {
        int s = 0;
        for (auto [y, x] : sixteen_wide_blocks(h)) s += ref_hadamard_intra_block(a, y, x);
        return s;
    });
    add("vertical_abs_16", dsp_compare_vertical_abs_16, 16, 0, 0, false,
        [](const Plane &a, const Plane &b, int h) { return ref_vertical(a, &b, h, false); });
    add("vertical_squared_16", dsp_compare_vertical_squared_16, 16, 0, 0, false,
        [](const Plane &a, const Plane &b, int h) { return ref_vertical(a, &b, h, true); });
    add("vertical_abs_intra_16", dsp_compare_vertical_abs_intra_16, 16, 0, 0, false,
        [](const Plane &a, const Plane &, int h) { return ref_vertical(a, nullptr, h, false); });
    add("vertical_squared_intra_16", dsp_compare_vertical_squared_intra_16, 16, 0, 0, false,
        [](const Plane &a, const Plane &, int h) { return ref_vertical(a, nullptr, h, true); });
    add("zero", dsp_compare_zero, 16, 0, 0, false, [](const Plane &, const Plane &, int) { return 0; });
    return cases;
}

class CompareTest : public ::testing::Test {
protected:
    // The fixed seed makes a failure repeatable. Google Test builds a new fixture for each test,
    // so the sequence restarts and the contents do not depend on which tests ran before.
    std::mt19937 rng{20240611};
};

// Layouts: tight, wide, negative and negative wide row distances.
struct Layout {
    // Bytes between the end of one row and the start of the next; the tests add it to the column
    // count to get the row distance.
    int extra_distance;
    bool negative;
};
const Layout layouts[] = {{0, false}, {37, false}, {0, true}, {1000, true}};

TEST_F(CompareTest, StateFreeMetricsMatchTheirDefinitions) {
    for (const PlainCase &c : plain_cases()) {
        // Heights that are odd or not a multiple of 8 are included, so routines that work on
        // several rows at a time must also handle the remainder.
        for (int h : {1, 2, 4, 7, 8, 9, 16}) {
            // For h = 7 a Hadamard case gets 8 rows, an xy2 case gets 7 + 1 = 8, and a plain
            // difference exactly 7.
            const int rows = (c.eight_by_eight_core ? (h == 16 ? 16 : 8) : h) + c.extra_rows;
            const int cols = c.width + c.extra_cols;
            for (const Layout &layout : layouts) {
                for (auto [pa, pb] : content_pairs) {
                    Plane a(rows, cols, cols + layout.extra_distance, layout.negative);
                    Plane b(rows, cols, cols + layout.extra_distance, layout.negative);
                    // Phases 0 for a and 1 for b are what make the checkerboards opposite and the
                    // flat blocks 10 apart.
                    fill(a, rows, cols, pa, rng, 0);
                    fill(b, rows, cols, pb, rng, 1);
                    // The block routines get the exact block; the references read the same planes.
                    EXPECT_EQ(c.routine(nullptr, a.origin, b.origin, a.stride, h), c.reference(a, b, h))
                        << c.name << " h=" << h << " stride=" << a.stride;
                }
            }
        }
    }
}

TEST_F(CompareTest, KitHoldsTheStateFreeRoutinesAndOnlyDefinedEntries) {
    // The braces value-initialise the kit. Without them, entries the installer does not write
    // would be indeterminate and the null checks below would mean nothing.
    DspKit kit{};
    dsp_kit_init_compare(&kit, nullptr);
    struct Slot {
        CompareRoutine *array;
        int kind;
        // Entries not listed in a slot's initialiser become nullptr, so naming two routines also
        // states that entries 2 to 4 are empty, and empty braces state that all five are.
        CompareRoutine expected[5];
    };
    const Slot slots[] = {
        {kit.compare_abs_diff, CompareKind::AbsDiff, {dsp_compare_abs_diff_16, dsp_compare_abs_diff_8}},
        {kit.compare_squared_diff,
         CompareKind::SquaredDiff,
         {dsp_compare_squared_diff_16, dsp_compare_squared_diff_8, dsp_compare_squared_diff_4}},
        {kit.compare_hadamard,
         CompareKind::Hadamard,
         {dsp_compare_hadamard_16, dsp_compare_hadamard_8, nullptr, nullptr, dsp_compare_hadamard_intra_16}},
        {kit.compare_vertical_abs,
         CompareKind::VerticalAbs,
         {dsp_compare_vertical_abs_16, nullptr, nullptr, nullptr, dsp_compare_vertical_abs_intra_16}},
        {kit.compare_vertical_squared,
         CompareKind::VerticalSquared,
         {dsp_compare_vertical_squared_16, nullptr, nullptr, nullptr, dsp_compare_vertical_squared_intra_16}},
        // Kinds that need an encoder state, and the wavelet kinds: empty in a kit without them.
        {kit.compare_dct_abs, CompareKind::DctAbs, {}},
        {kit.compare_quant_error, CompareKind::QuantError, {}},
        {kit.compare_bit_cost, CompareKind::BitCost, {}},
        {kit.compare_rate_distortion, CompareKind::RateDistortion, {}},
        {kit.compare_noise_preserving, CompareKind::NoisePreserving, {}},
        {kit.compare_wavelet_53, CompareKind::Wavelet53, {}},
        {kit.compare_wavelet_97, CompareKind::Wavelet97, {}},
        {kit.compare_dct_peak, CompareKind::DctPeak, {}},
        {kit.compare_h264_transform_abs, CompareKind::H264TransformAbs, {}},
    };
    for (const Slot &s : slots) {
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(s.array[i], s.expected[i]) << "kind " << s.kind << " entry " << i;
            // Nothing is installed where the kind defines no entry.
            if (!dsp_compare_entry_exists(s.kind, i)) {
                // The implication goes one way only. An entry may exist for a kind and still be
                // null in this kit, as entry 0 of compare_dct_abs is, but a routine must not sit
                // where no entry is defined.
                EXPECT_EQ(s.array[i], nullptr);
            }
        }
    }
    const CompareRoutine half[2][4] = {
        {dsp_compare_abs_diff_16, dsp_compare_abs_diff_16_x2, dsp_compare_abs_diff_16_y2, dsp_compare_abs_diff_16_xy2},
        {dsp_compare_abs_diff_8, dsp_compare_abs_diff_8_x2, dsp_compare_abs_diff_8_y2, dsp_compare_abs_diff_8_xy2}};
    for (int w = 0; w < 2; w++)
        for (int p = 0; p < 4; p++) EXPECT_EQ(kit.half_pel_abs_diff[w][p], half[w][p]);
    // Column 0 repeats the ordinary whole-sample routine, since there is no average whose rounding
    // could differ.
    const CompareRoutine truncating[2][4] = {
        {dsp_compare_abs_diff_16, dsp_compare_abs_diff_16_x2_truncating, dsp_compare_abs_diff_16_y2_truncating,
         dsp_compare_abs_diff_16_xy2_truncating},
        {dsp_compare_abs_diff_8, dsp_compare_abs_diff_8_x2_truncating, dsp_compare_abs_diff_8_y2_truncating,
         dsp_compare_abs_diff_8_xy2_truncating}};
    for (int w = 0; w < 2; w++)
        for (int p = 0; p < 4; p++) EXPECT_EQ(kit.half_pel_abs_diff_truncating[w][p], truncating[w][p]);
    EXPECT_EQ(kit.vector_squared_diff, dsp_vector_squared_diff);
    // Initialisation must leave the chosen_ arrays empty; it fills the per-kind arrays and does
    // not select among them.
    for (CompareRoutine *chosen : {kit.chosen_compare_a, kit.chosen_motion_compare, kit.chosen_compare_c,
                                   kit.chosen_compare_d, kit.chosen_interlace_compare, kit.chosen_skip_compare})
        for (int i = 0; i < 5; i++) EXPECT_EQ(chosen[i], nullptr);
}

TEST_F(CompareTest, KindsAndEntriesThatExist) {
    for (int kind = 0; kind <= 14; kind++) EXPECT_TRUE(dsp_compare_kind_exists(kind)) << kind;
    // Only the low byte counts, so 0x10F is tested as 15 and -1 as 255, both beyond the last kind,
    // 14.
    for (int kind : {15, 16, 100, 255, 0x10F, -1}) EXPECT_FALSE(dsp_compare_kind_exists(kind)) << kind;
    // The low byte of 0x10C is 12, a kind that exists.
    EXPECT_TRUE(dsp_compare_kind_exists(0x10C));  // flags above the low byte are ignored
    EXPECT_TRUE(dsp_compare_entry_exists(0x10C, 0));

    // [widths 16, 8, 4, never, one-block form] per kind, from the table of defined routines.
    const char *defined[15] = {"11000", "11100", "11001", "11000", "11000", "11000", "11000", "11111",
                               "10001", "10001", "11000", "11000", "11000", "11000", "11000"};
    for (int kind = 0; kind <= 14; kind++)
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(dsp_compare_entry_exists(kind, i), defined[kind][i] == '1') << kind << " " << i;
    // Indices just outside 0..4 must be answered with false, and so must every entry of a kind
    // that does not exist.
    for (int i : {-1, 5}) EXPECT_FALSE(dsp_compare_entry_exists(CompareKind::AbsDiff, i));
    for (int i = 0; i < 5; i++) EXPECT_FALSE(dsp_compare_entry_exists(15, i));
}

TEST_F(CompareTest, PartEdgeCases) {
    // One difference of 1 at the top-left: every Hadamard output is +-1, the SAD 1.
    Plane a(16, 16, 16, false), b(16, 16, 16, false);
    std::memset(a.storage.data(), 50, a.storage.size());
    std::memset(b.storage.data(), 50, b.storage.size());
    a.at(0, 0) = 51;
    // An input of 1 at the corner reaches each of the 64 outputs with weight +1 or -1, so the
    // absolute values add up to 64.
    EXPECT_EQ(dsp_compare_hadamard_8(nullptr, a.origin, b.origin, 16, 8), 64);
    EXPECT_EQ(dsp_compare_abs_diff_8(nullptr, a.origin, b.origin, 16, 8), 1);
    // The vertical metrics have no gradient with one row.
    a.at(1, 0) = 200;
    // Row 1 now differs strongly from row 0, so a routine that looked at it despite h = 1 would
    // not return 0.
    EXPECT_EQ(dsp_compare_vertical_abs_16(nullptr, a.origin, b.origin, 16, 1), 0);
    EXPECT_EQ(dsp_compare_vertical_squared_intra_16(nullptr, a.origin, b.origin, 16, 1), 0);
    // Identical blocks score 0.
    for (CompareRoutine r : {dsp_compare_abs_diff_16, dsp_compare_squared_diff_16, dsp_compare_hadamard_16,
                             dsp_compare_vertical_abs_16, dsp_compare_vertical_squared_16})
        EXPECT_EQ(r(nullptr, a.origin, a.origin, 16, 16), 0);
}

TEST_F(CompareTest, VectorSquaredDiff) {
    // The last pair is kept out of the three-element sum and tested separately, as the largest
    // difference here.
    const int8_t a[] = {-128, 127, 0, 5};
    const int16_t b[] = {127, -128, 0, -32768};
    // The differences are -255, 255 and 0. Both nonzero ones fall outside the int8_t range, so the
    // subtraction has to be done in a wider type.
    EXPECT_EQ(dsp_vector_squared_diff(a, b, 3), 255 * 255 * 2);
    EXPECT_EQ(dsp_vector_squared_diff(a, b, 0), 0);
    // A negative length counts as empty, the same as 0.
    EXPECT_EQ(dsp_vector_squared_diff(a, b, -4), 0);
    // 5 - (-32768) = 32773, which does not fit in int16_t. Its square, 1074069529, still fits in a
    // 32-bit int, though two such terms would not.
    EXPECT_EQ(dsp_vector_squared_diff(a + 3, b + 3, 1), 32773 * 32773);
    std::vector<int8_t> va(1000);
    std::vector<int16_t> vb(1000);
    for (int i = 0; i < 1000; i++) {
        va[i] = static_cast<int8_t>(rng());
        // The cast comes before the subtraction so that the arithmetic is signed. Subtracting 1000
        // from the unsigned draw directly would wrap for draws below 1000; this way the values
        // span -1000..1000.
        vb[i] = static_cast<int16_t>(rng() % 2001) - 1000;
    }
    int64_t expected = 0;
    for (int i = 0; i < 1000; i++) expected += (va[i] - vb[i]) * (va[i] - vb[i]);
    EXPECT_EQ(dsp_vector_squared_diff(va.data(), vb.data(), 1000), expected);
}

// ---- Metrics that read an encoder state ---------------------------------------------

struct TestSession {
    int32_t noise_preserving_weight;
};
struct TestScan {
    uint8_t permuted_order[64];
};

// Stands in as the State type of the compare templates, which reach their inputs through these
// member names, so renaming one breaks their instantiation. It must stay trivially copyable,
// because SetUp() clears it with memset.
struct TestState {
    DspKit dsp_kit;
    int quantiser;
    int macroblock_is_intra;
    // Scan index of the last nonzero level of a block, or -1 when an inter block is empty. The
    // cores in these tests write entry 0 and leave the others alone.
    int32_t last_coded_position[8];
    // Works in place: the residual goes in through block and levels come out. It returns the scan
    // index of the last nonzero level.
    int (*quantise_fast)(TestState *, int16_t *block, int n, int quantiser, int *overflow);
    void (*dequantise_intra)(TestState *, int16_t *block, int n, int quantiser);
    void (*dequantise_inter)(TestState *, int16_t *block, int n, int quantiser);
    // Bit lengths in rows of 128 levels per run, read at run * 128 + level + 64. The last_ tables
    // apply to the final level of a block.
    const uint8_t *intra_code_lengths, *intra_last_code_lengths, *inter_code_lengths, *inter_last_code_lengths;
    // Bit lengths for the DC level of intra blocks, read at level + 256.
    const uint8_t *intra_dc_code_lengths;
    int escape_code_length;
    TestScan intra_scan;
    TestSession *session;
    // Test only: levels the scripted quantiser hands back, and its last index.
    const int16_t *script;
    int script_last;
    int quantise_calls;
};

// A plain dead-zone quantiser in the manner of an encoder's: forward
// transform (8 times the orthonormal scale), then levels at natural positions
// (the test kit's permutation is the identity): the intra DC by 64 (the
// block's mean), everything else by 16q. The dequantisers give back
// orthonormal coefficients: DC level x 8, others level x 2q.
int test_quantise(TestState *s, int16_t *block, int, int q, int *overflow) {
    *overflow = 0;
    s->quantise_calls++;
    // The residual is ignored in this mode, so the contents of the compared blocks do not
    // influence the score's levels.
    if (s->script) {
        std::memcpy(block, s->script, 64 * sizeof *block);
        return s->script_last;
    }
    dct_forward_default(block);
    // In intra blocks position 0 has its own rule and is left out of the search for the last
    // level.
    const int start = s->macroblock_is_intra ? 1 : 0;
    if (start) block[0] = static_cast<int16_t>(block[0] / 64);
    // 16q is the transform's scale of 8 times the step 2q. Integer division truncates towards
    // zero, which creates the dead zone: with q = 3 the divisor is 48, so -47..47 become 0 and 100
    // becomes 2. The dequantiser turns that 2 into 12, close to the orthonormal 12.5.
    for (int i = start; i < 64; i++) block[i] = static_cast<int16_t>(block[i] / (16 * q));
    // This is the result when no level survives: -1 for an inter block, and 0 for an intra block,
    // whose DC is coded even when it is zero.
    int last = start - 1;
    for (int i = start; i < 64; i++)
        if (block[dsp_zigzag_direct[i]]) last = i;
    return last;
}

void test_dequantise_intra(TestState *, int16_t *block, int, int q) {
    block[0] = static_cast<int16_t>(block[0] * 8);
    for (int i = 1; i < 64; i++) block[i] = static_cast<int16_t>(block[i] * 2 * q);
}

// The DC gets no special treatment here, matching the inter path of test_quantise(), where it is
// divided by 16q like the rest.
void test_dequantise_inter(TestState *, int16_t *block, int, int q) {
    for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(block[i] * 2 * q);
}

// Doubling the default transform's output: scores through the state's kit follow it.
void doubled_forward_dct(int16_t block[64]) {
    dct_forward_default(block);
    // The doubled values still fit: a flat difference of 255 has a DC of 64 * 255 = 16320, and
    // twice that is 32640, below 32767.
    for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(block[i] * 2);
}

// Adds a state with working transform, quantiser and code tables, plus reference scores computed
// from that same state. The members are public because the reference lambdas in the tests reach
// them through a CodingCompareTest reference, which protected access would not allow from a
// derived test class.
class CodingCompareTest : public CompareTest {
public:
    void SetUp() override {
        CompareTest::SetUp();
        // Clears the whole state, which leaves script null and the intra flag 0. It has to come
        // before the kit is set up, or it would wipe the installed routines.
        std::memset(&state, 0, sizeof state);
        dsp_kit_init_compare(&state.dsp_kit, nullptr);
        state.dsp_kit.subtract_blocks = dsp_subtract_blocks;
        state.dsp_kit.forward_dct = dct_forward_default;
        state.dsp_kit.sum_abs_coefficients = dsp_sum_abs_coefficients;
        state.dsp_kit.inverse_dct_add = idct_default_add;
        state.quantiser = 3;
        state.quantise_fast = test_quantise;
        state.dequantise_intra = test_dequantise_intra;
        state.dequantise_inter = test_dequantise_inter;
        // Lengths are random, from 2 to 21, so that reading the wrong table, run or level is
        // likely to change the total. The DC lengths below run from 1 to 12.
        for (auto *t : {&intra, &intra_last, &inter, &inter_last}) {
            // One row of 128 levels for each run from 0 to 63, the longest run possible in 64
            // coefficients.
            t->resize(64 * 128);
            for (auto &v : *t) v = static_cast<uint8_t>(2 + rng() % 20);
        }
        dc.resize(512);
        for (auto &v : dc) v = static_cast<uint8_t>(1 + rng() % 12);
        // The state keeps raw pointers into these vectors, so they must not be resized after this
        // point.
        state.intra_code_lengths = intra.data();
        state.intra_last_code_lengths = intra_last.data();
        state.inter_code_lengths = inter.data();
        state.inter_last_code_lengths = inter_last.data();
        state.intra_dc_code_lengths = dc.data();
        // Longer than any table entry, whose maximum is 21, so an escape cannot be mistaken for a
        // table code.
        state.escape_code_length = 30;
        std::memcpy(state.intra_scan.permuted_order, dsp_zigzag_direct, 64);
        // Differs from 8, the weight used when there is no state, so the tests can tell the two
        // sources apart.
        session.noise_preserving_weight = 5;
        state.session = &session;
    }

    // Difference a - b of the 8x8 block at (y0, x0).
    static void difference(const Plane &a, const Plane &b, int y0, int x0, int16_t d[64]) {
        // Stored row by row. Values lie within -255..255 and so need the 16-bit type.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                d[8 * y + x] = static_cast<int16_t>(a.at(y0 + y, x0 + x) - b.at(y0 + y, x0 + x));
    }

    // Run-level bits of a quantised block walked in zig-zag order: the DC by
    // its own table in intra blocks, the last level by the last-code table,
    // levels outside -64..63 as escapes.
    int reference_bits(const int16_t levels[64], int last, bool is_intra) const {
        // The DC level is the mean difference, within -255..255, so the index stays within 1..511
        // of the 512 entries.
        int bits = is_intra ? dc[levels[0] + 256] : 0;
        const int start = is_intra ? 1 : 0;
        const uint8_t *normal = is_intra ? intra.data() : inter.data();
        const uint8_t *final_code = is_intra ? intra_last.data() : inter_last.data();
        int run = 0;
        // For an empty inter block last is -1, the loop does not run and the cost is 0.
        for (int i = start; i <= last; i++) {
            int level = levels[dsp_zigzag_direct[i]];
            if (level == 0 && i < last) {
                run++;
                continue;
            }
            const uint8_t *table = i == last ? final_code : normal;
            // Level -64 uses column 0 and level 63 column 127. A level of 1 after two zeros is
            // read at 2 * 128 + 1 + 64 = 321. An escape costs the same for any run and for the
            // last level too.
            bits += (level >= -64 && level < 64) ? table[run * 128 + level + 64] : state.escape_code_length;
            run = 0;
        }
        return bits;
    }

    // Quantises the difference with the state's quantiser (as an encoder would).
    int quantised(const Plane &a, const Plane &b, int y0, int x0, int16_t levels[64]) {
        // The levels replace the difference in the caller's array. Whether intra or inter rules
        // apply depends on the flag in the state at the time of the call.
        difference(a, b, y0, x0, levels);
        int overflow;
        return test_quantise(&state, levels, 0, state.quantiser, &overflow);
    }

    int reference_dct(const Plane &a, const Plane &b, int y0, int x0, bool peak) {
        int16_t d[64];
        difference(a, b, y0, x0, d);
        // Uses the transform installed in the kit, so the reference follows a replaced transform
        // as the compare does.
        state.dsp_kit.forward_dct(d);
        int sum = 0, top = 0;
        for (int v : d) {
            sum += std::abs(v);
            top = std::max(top, std::abs(v));
        }
        return peak ? top : sum;
    }

    int reference_quant_error(const Plane &a, const Plane &b, int y0, int x0) {
        int16_t levels[64], d[64];
        difference(a, b, y0, x0, d);
        bool saved = state.macroblock_is_intra;
        // This metric is defined with inter quantisation whatever the macroblock is. The flag is
        // put back afterwards so that the reference, unlike the core, leaves the state unchanged.
        state.macroblock_is_intra = 0;
        quantised(a, b, y0, x0, levels);
        state.macroblock_is_intra = saved;
        test_dequantise_inter(&state, levels, 0, state.quantiser);
        idct_default(levels);
        int sum = 0;
        // The decoded residual is measured against the original residual, with no prediction added
        // and so no clamping to 0..255.
        for (int i = 0; i < 64; i++) sum += (levels[i] - d[i]) * (levels[i] - d[i]);
        return sum;
    }

    int reference_bit_cost(const Plane &a, const Plane &b, int y0, int x0) {
        int16_t levels[64];
        int last = quantised(a, b, y0, x0, levels);
        return reference_bits(levels, last, state.macroblock_is_intra);
    }

    // Reconstruction = prediction b + decoded residual, clamped; its squared
    // error against the source a, plus 109/128 q^2 per bit, rounded.
    int reference_rate_distortion(const Plane &a, const Plane &b, int y0, int x0) {
        int16_t levels[64];
        int last = quantised(a, b, y0, x0, levels);
        int bits = reference_bits(levels, last, state.macroblock_is_intra);
        // With last at -1 all levels are zero and there is nothing to scale. An intra block does
        // not get here with -1, since its smallest result is 0.
        if (last >= 0) {
            if (state.macroblock_is_intra)
                test_dequantise_intra(&state, levels, 0, state.quantiser);
            else
                test_dequantise_inter(&state, levels, 0, state.quantiser);
        }
        idct_default(levels);
        int distortion = 0;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                // The clamp comes after the prediction is added, as in a decoder. A residual that
                // overshoots the sample range therefore costs less here than in the
                // quantisation-error metric.
                int r = std::clamp(b.at(y0 + y, x0 + x) + levels[8 * y + x], 0, 255);
                distortion += (r - a.at(y0 + y, x0 + x)) * (r - a.at(y0 + y, x0 + x));
            }
        int q = state.quantiser;
        // For q = 3 and 10 bits the rate part is (9 * 109 * 10 + 64) / 128 = 9874 / 128 = 77. The
        // rounding is done per block, so totals must add rounded blocks.
        return distortion + (q * q * 109 * bits + 64) / 128;
    }

    // The 64 coefficients of the H.264 8x8 forward core transform of a block
    // whose values are multiples of 64, where its shifts are exact: M D M^T
    // with the transform matrix in eighths.
    // The compare's butterfly as its definition states it, output by output
    // (floor divisions are the arithmetic shifts): for blocks where the shifts
    // round.
    static void h264_butterfly(const int s[8], int out[8]) {
        // Plain integer division would not do: fl(-1, 1) is -1, while -1 / 2 is 0 in C++. The
        // division by a power of two is exact in double for these small values.
        auto fl = [](int v, int k) { return static_cast<int>(std::floor(v / double(1 << k))); };
        int d07 = s[0] - s[7], d16 = s[1] - s[6], d25 = s[2] - s[5], d34 = s[3] - s[4];
        int s07 = s[0] + s[7], s16 = s[1] + s[6], s25 = s[2] + s[5], s34 = s[3] + s[4];
        int a4 = d16 + d25 + d07 + fl(d07, 1), a5 = d07 - d34 - d25 - fl(d25, 1);
        int a6 = d07 + d34 - d16 - fl(d16, 1), a7 = d16 - d25 + d34 + fl(d34, 1);
        int a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
        // Quarter and half terms are shifted before they are added, so their rounding errors enter
        // separately. For the input 1, 0, 0, 0, 0, 0, 0, 0 the outputs are six ones followed by
        // two zeros.
        const int r[8] = {a0 + a1, a4 + fl(a7, 2), a2 + fl(a3, 1), a5 + fl(a6, 2),
                          a0 - a1, a6 - fl(a5, 2), fl(a2, 1) - a3, fl(a4, 2) - a7};
        std::copy(r, r + 8, out);
    }

    static int rounded_h264_transform_abs(const int16_t d[64]) {
        // Rows are transformed first and columns second. Because the shifts round, the transform
        // is not strictly linear and the passes cannot be swapped without risking different sums.
        int rows[8][8], sum = 0;
        for (int y = 0; y < 8; y++) {
            int in[8];
            for (int x = 0; x < 8; x++) in[x] = d[8 * y + x];
            h264_butterfly(in, rows[y]);
        }
        for (int x = 0; x < 8; x++) {
            int in[8], out[8];
            for (int y = 0; y < 8; y++) in[y] = rows[y][x];
            h264_butterfly(in, out);
            for (int v : out) sum += std::abs(v);
        }
        return sum;
    }

    static int exact_h264_transform_abs(const int16_t d[64]) {
        // Each row is one basis function in eighths, so 12 stands for 1.5 and 3 for 3/8. The
        // product of a row and a column factor is in 64ths, hence the division by 64 below.
        static const int m[8][8] = {{8, 8, 8, 8, 8, 8, 8, 8},     {12, 10, 6, 3, -3, -6, -10, -12},
                                    {8, 4, -4, -8, -8, -4, 4, 8}, {10, -3, -12, -6, 6, 12, 3, -10},
                                    {8, -8, -8, 8, 8, -8, -8, 8}, {6, -12, 3, 10, -10, -3, 12, -6},
                                    {4, -8, 8, -4, -4, 8, -8, 4}, {3, -6, 10, -12, 12, -10, 6, -3}};
        int64_t sum = 0;
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) {
                int64_t c = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) c += int64_t(m[u][y]) * m[v][x] * d[8 * y + x];
                // Guards the precondition that the samples of d are multiples of 64; otherwise the
                // division below would drop a remainder and the reference would no longer be
                // exact.
                EXPECT_EQ(c % 64, 0);
                sum += std::llabs(c / 64);
            }
        return static_cast<int>(sum);
    }

    TestState state;
    TestSession session;
    std::vector<uint8_t> intra, intra_last, inter, inter_last, dc;
};

using StateRoutine = int (*)(TestState *, const uint8_t *, const uint8_t *, int, int);

// Gives a core, which takes no height, the signature of the 16-wide routines by dropping the last
// argument. Core is a template argument, so each instance is an ordinary function that fits
// StateRoutine.
template <int (*Core)(TestState *, const uint8_t *, const uint8_t *, int)>
int eight_wide(TestState *s, const uint8_t *a, const uint8_t *b, int stride, int) {
    return Core(s, a, b, stride);
}

TEST_F(CodingCompareTest, StateMetricsMatchTheirDefinitions) {
    using Ref = std::function<int(CodingCompareTest &, const Plane &, const Plane &, int, int)>;
    struct Case {
        const char *name;
        StateRoutine r8, r16;
        // Receives the fixture as its first argument, so the lambdas in the table need no
        // captures, followed by the (y, x) offset of the 8x8 block to score.
        Ref reference;
    };
    const Case cases[] = {
        {"dct_abs", eight_wide<dsp_compare_dct_abs_core<TestState>>,
         dsp_compare_sixteen_wide<TestState, dsp_compare_dct_abs_core<TestState>>,
         [](CodingCompareTest &t, const Plane &a, const Plane &b, int y, int x) {
             return t.reference_dct(a, b, y, x, false);
         }},
        {"dct_peak", eight_wide<dsp_compare_dct_peak_core<TestState>>,
         dsp_compare_sixteen_wide<TestState, dsp_compare_dct_peak_core<TestState>>,
         [](CodingCompareTest &t, const Plane &a, const Plane &b, int y, int x) {
             return t.reference_dct(a, b, y, x, true);
         }},
        {"quant_error", eight_wide<dsp_compare_quant_error_core<TestState>>,
         dsp_compare_sixteen_wide<TestState, dsp_compare_quant_error_core<TestState>>,
         [](CodingCompareTest &t, const Plane &a, const Plane &b, int y, int x) {
             return t.reference_quant_error(a, b, y, x);
         }},
        {"bit_cost", eight_wide<dsp_compare_bit_cost_core<TestState>>,
         dsp_compare_sixteen_wide<TestState, dsp_compare_bit_cost_core<TestState>>,
         [](CodingCompareTest &t, const Plane &a, const Plane &b, int y, int x) {
             return t.reference_bit_cost(a, b, y, x);
         }},
        {"rate_distortion", eight_wide<dsp_compare_rate_distortion_core<TestState>>,
         dsp_compare_sixteen_wide<TestState, dsp_compare_rate_distortion_core<TestState>>,
         [](CodingCompareTest &t, const Plane &a, const Plane &b, int y, int x) {
             return t.reference_rate_distortion(a, b, y, x);
         }},
    };
    for (const Case &c : cases) {
        for (int intra_flag : {0, 1}) {
            for (int q : {1, 3, 31}) {
                // A height of 4 checks that the cores still score 8 full rows, while only 16 adds
                // the lower pair of blocks.
                for (int h : {8, 16, 4}) {
                    const int rows = h == 16 ? 16 : 8;
                    for (const Layout &layout : layouts) {
                        for (auto [pa, pb] : content_pairs) {
                            Plane a(rows, 16, 16 + layout.extra_distance, layout.negative);
                            Plane b(rows, 16, 16 + layout.extra_distance, layout.negative);
                            fill(a, rows, 16, pa, rng, 0);
                            fill(b, rows, 16, pb, rng, 1);
                            state.quantiser = q;
                            state.macroblock_is_intra = intra_flag;
                            // The references quantise through the same state, so the quantiser and
                            // the intra flag must be set before they run.
                            int expected8 = c.reference(*this, a, b, 0, 0);
                            int expected16 = 0;
                            for (auto [y, x] : sixteen_wide_blocks(h)) expected16 += c.reference(*this, a, b, y, x);
                            state.macroblock_is_intra = intra_flag;
                            EXPECT_EQ(c.r8(&state, a.origin, b.origin, a.stride, h), expected8)
                                << c.name << " intra=" << intra_flag << " q=" << q << " stride=" << a.stride;
                            // Set again because the quantisation-error core clears the flag, and
                            // the 16-wide call would otherwise start from the state the 8-wide
                            // call left behind.
                            state.macroblock_is_intra = intra_flag;
                            EXPECT_EQ(c.r16(&state, a.origin, b.origin, a.stride, h), expected16)
                                << c.name << " 16 wide, h=" << h << " intra=" << intra_flag << " q=" << q
                                << " stride=" << a.stride;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(CodingCompareTest, H264TransformSumIsTheStandardTransform) {
    auto r8 = eight_wide<dsp_compare_h264_transform_abs_core<TestState>>;
    auto r16 = dsp_compare_sixteen_wide<TestState, dsp_compare_h264_transform_abs_core<TestState>>;
    for (const Layout &layout : layouts) {
        for (int trial = 0; trial < 40; trial++) {
            // Differences in multiples of 64 (-192..192): every shift of the butterflies is exact.
            Plane a(16, 16, 16 + layout.extra_distance, layout.negative);
            Plane b(16, 16, 16 + layout.extra_distance, layout.negative);
            // Trial 0 compares a block with itself, trial 1 with the block 128 away.
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    int va = 64 * static_cast<int>(rng() % 4);
                    // The modulo keeps trial 1 within a byte: 0 and 64 become 128 and 192, and 128
                    // and 192 become 0 and 64, so each difference is 128 or -128.
                    int vb = trial == 0 ? va : trial == 1 ? (va + 128) % 256 : 64 * static_cast<int>(rng() % 4);
                    a.at(y, x) = static_cast<uint8_t>(va);
                    b.at(y, x) = static_cast<uint8_t>(vb);
                }
            int16_t d[64];
            difference(a, b, 0, 0, d);
            EXPECT_EQ(r8(&state, a.origin, b.origin, a.stride, 8), exact_h264_transform_abs(d));
            int expected = 0;
            for (auto [y, x] : sixteen_wide_blocks(16)) {
                difference(a, b, y, x, d);
                expected += exact_h264_transform_abs(d);
            }
            EXPECT_EQ(r16(&state, a.origin, b.origin, a.stride, 16), expected);
        }
    }
    // Any difference, by the butterfly's own statement (where the shifts round).
    for (const Layout &layout : layouts) {
        for (auto [pa, pb] : content_pairs) {
            Plane a(16, 16, 16 + layout.extra_distance, layout.negative);
            Plane b(16, 16, 16 + layout.extra_distance, layout.negative);
            fill(a, 16, 16, pa, rng, 0);
            fill(b, 16, 16, pb, rng, 1);
            // Both heights read the same planes, so the 8-row result covers just the upper two
            // blocks of the 16-row one.
            for (int h : {8, 16}) {
                int expected = 0;
                for (auto [y, x] : sixteen_wide_blocks(h)) {
                    int16_t d[64];
                    difference(a, b, y, x, d);
                    expected += rounded_h264_transform_abs(d);
                }
                EXPECT_EQ(r16(&state, a.origin, b.origin, a.stride, h), expected);
            }
        }
    }
    // A single difference of 1: the truncating shifts drop the two smallest
    // basis values (3/8 and 4/8 of the top-left sample) in each direction,
    // leaving six ones per row and column: 36.
    Plane a(8, 8, 8, false), b(8, 8, 8, false);
    std::memset(a.storage.data(), 9, 64);
    std::memset(b.storage.data(), 9, 64);
    a.at(0, 0) = 10;
    EXPECT_EQ(r8(&state, a.origin, b.origin, 8, 8), 36);
    // A difference of -1: the shifts round the negative values down, so the
    // rows become -1 -2 -1 -2 -1 0 -1 -1 and the columns add up to 75.
    a.at(0, 0) = 8;
    // Five columns start from -1 and add 9 each, two start from -2 and add 15 each, and one is
    // zero: 45 + 30 = 75.
    EXPECT_EQ(r8(&state, a.origin, b.origin, 8, 8), 75);
    // The extremes: a flat difference of -255 leaves only the DC, 64 x 255 per block.
    Plane zero(16, 16, 16, true), full(16, 16, 16, true);
    std::memset(zero.storage.data(), 0, zero.storage.size());
    std::memset(full.storage.data(), 255, full.storage.size());
    // The expected 65280 is beyond int16_t, so this also checks that the total is accumulated in a
    // wider type.
    EXPECT_EQ(r16(&state, zero.origin, full.origin, zero.stride, 16), 4 * 64 * 255);
    EXPECT_EQ(r16(&state, full.origin, zero.origin, zero.stride, 8), 2 * 64 * 255);
}

TEST_F(CodingCompareTest, TransformMetricsGoThroughTheStatesKit) {
    Plane a(8, 8, 8, false), b(8, 8, 8, false);
    fill(a, 8, 8, Pattern::Random, rng, 0);
    fill(b, 8, 8, Pattern::Random, rng, 0);
    // Both plain scores are taken before the transform is swapped. A core that called the default
    // transform directly would return them again below instead of twice their value.
    int plain = dsp_compare_dct_abs_core(&state, a.origin, b.origin, 8);
    int plain_peak = dsp_compare_dct_peak_core(&state, a.origin, b.origin, 8);
    state.dsp_kit.forward_dct = doubled_forward_dct;
    EXPECT_EQ(dsp_compare_dct_abs_core(&state, a.origin, b.origin, 8), 2 * plain);
    EXPECT_EQ(dsp_compare_dct_peak_core(&state, a.origin, b.origin, 8), 2 * plain_peak);
}

TEST_F(CodingCompareTest, PeakOfSixteenWideIsTheSumOfBlockPeaks) {
    Plane a(16, 16, 16, false), b(16, 16, 16, false);
    std::memset(a.storage.data(), 0, a.storage.size());
    std::memset(b.storage.data(), 0, b.storage.size());
    a.at(0, 0) = 64;   // left block: a single sample
    a.at(3, 12) = 64;  // right block: the same magnitude elsewhere
    int left = reference_dct(a, b, 0, 0, true), right = reference_dct(a, b, 0, 8, true);
    // Without this check the comparison below could pass as 0 == 0.
    ASSERT_GT(left, 0);
    EXPECT_EQ(
        (dsp_compare_sixteen_wide<TestState, dsp_compare_dct_peak_core<TestState>>(&state, a.origin, b.origin, 16, 8)),
        left + right);
}

TEST_F(CodingCompareTest, IdenticalBlocksScoreZeroButIntraBitsCountTheDc) {
    Plane a(16, 16, 16, false);
    fill(a, 16, 16, Pattern::Random, rng, 0);
    auto dct_abs = dsp_compare_sixteen_wide<TestState, dsp_compare_dct_abs_core<TestState>>;
    auto quant_error = dsp_compare_sixteen_wide<TestState, dsp_compare_quant_error_core<TestState>>;
    auto bit_cost = dsp_compare_sixteen_wide<TestState, dsp_compare_bit_cost_core<TestState>>;
    auto rate_distortion = dsp_compare_sixteen_wide<TestState, dsp_compare_rate_distortion_core<TestState>>;
    for (StateRoutine r : {dct_abs, quant_error, bit_cost, rate_distortion}) {
        state.macroblock_is_intra = 0;
        // Passing one plane as both arguments makes every difference zero. In inter mode this
        // leaves no levels, so neither bits nor distortion remain.
        EXPECT_EQ(r(&state, a.origin, a.origin, 16, 16), 0);
    }
    const int q = state.quantiser;
    for (StateRoutine r : {bit_cost, rate_distortion}) {
        state.macroblock_is_intra = 1;
        const int bits = 4 * dc[256];  // four blocks, each a zero DC
        // Index 256 is DC level 0. The rate is rounded per block before multiplying by 4: with q =
        // 3 and a length of 1, a block costs (981 + 64) >> 7 = 8 and four cost 32, whereas
        // rounding the total would give 31.
        const int expected = r == bit_cost ? bits : 4 * ((q * q * 109 * dc[256] + 64) >> 7);
        EXPECT_EQ(r(&state, a.origin, a.origin, 16, 16), expected);
        EXPECT_EQ(state.last_coded_position[0], 0);  // intra block with only its DC
    }
}

TEST_F(CodingCompareTest, SideEffectsOnTheState) {
    Plane a(8, 8, 8, false), b(8, 8, 8, false);
    fill(a, 8, 8, Pattern::Random, rng, 0);
    fill(b, 8, 8, Pattern::Random, rng, 0);
    state.macroblock_is_intra = 1;
    // Marker values that the quantiser cannot return, so a write to either entry shows up.
    state.last_coded_position[0] = 99;
    state.last_coded_position[1] = 77;
    dsp_compare_quant_error_core(&state, a.origin, b.origin, 8);
    EXPECT_EQ(state.macroblock_is_intra, 0);
    int16_t levels[64];
    // The flag is 0 by now, so quantised() applies the inter rules here, the same ones the core
    // has just used.
    EXPECT_EQ(state.last_coded_position[0], quantised(a, b, 0, 0, levels));
    EXPECT_EQ(state.last_coded_position[1], 77);

    // Identical blocks, inter: an empty block.
    dsp_compare_bit_cost_core(&state, a.origin, a.origin, 8);
    EXPECT_EQ(state.last_coded_position[0], -1);
    state.macroblock_is_intra = 1;
    dsp_compare_rate_distortion_core(&state, a.origin, b.origin, 8);
    EXPECT_EQ(state.macroblock_is_intra, 1);  // only the quantisation-error compare clears it
}

TEST_F(CodingCompareTest, LevelsAtTheCodeTableLimits) {
    Plane a(8, 8, 8, false);
    fill(a, 8, 8, Pattern::Random, rng, 0);
    struct Case {
        int16_t level;
        bool escape;
    };
    // The table covers -64..63, so each end is tested together with its first neighbour outside.
    const Case cases[] = {{-64, false}, {63, false}, {-65, true}, {64, true}, {1, false}, {-1, false}};
    for (const Case &c : cases) {
        for (bool last : {false, true}) {
            // Inter block: the level at scan position 2 after a run of 2 zeros, then
            // (when it is not last) a final 1 at position 5 after two more zeros.
            int16_t script[64] = {};
            script[dsp_zigzag_direct[2]] = c.level;
            int script_last = 2;
            if (!last) {
                script[dsp_zigzag_direct[5]] = 1;
                script_last = 5;
            }
            // Points at a local array, which is enough because it is set again in each pass before
            // the compare runs.
            state.script = script;
            state.script_last = script_last;
            state.macroblock_is_intra = 0;
            const uint8_t *table = last ? inter_last.data() : inter.data();
            // With a run of 2 the row starts at 256, so level -64 reads entry 256 and level 63
            // entry 383.
            int expected = c.escape ? state.escape_code_length : table[2 * 128 + c.level + 64];
            // The closing 1 follows the zeros at positions 3 and 4, so the run has restarted at
            // the previous level and is again 2.
            if (!last) expected += inter_last[2 * 128 + 1 + 64];
            EXPECT_EQ(dsp_compare_bit_cost_core(&state, a.origin, a.origin, 8), expected)
                << "level " << c.level << (last ? " last" : "");
        }
    }
}

// The rate-distortion copy of the prediction is a compact 8x8 block, so rows
// far apart (stride 4096, either sign) in exactly sized buffers are read only
// where the blocks are.
TEST_F(CodingCompareTest, RateDistortionWithWideAndNegativeStrides) {
    auto rd16 = dsp_compare_sixteen_wide<TestState, dsp_compare_rate_distortion_core<TestState>>;
    // At distance 4096 a buffer has 15 * 4096 + 16 = 61456 bytes, of which only 256 belong to the
    // block.
    for (int distance : {16, 4096}) {
        for (bool negative : {false, true}) {
            Plane a(16, 16, distance, negative), b(16, 16, distance, negative);
            fill(a, 16, 16, Pattern::Random, rng, 0);
            fill(b, 16, 16, Pattern::Random, rng, 0);
            int expected = 0;
            for (auto [y, x] : sixteen_wide_blocks(16)) expected += reference_rate_distortion(a, b, y, x);
            // Snapshots of the whole buffers, gaps between rows included, so a stray write beside
            // the block is noticed as well.
            const std::vector<uint8_t> a_before = a.storage, b_before = b.storage;
            EXPECT_EQ(rd16(&state, a.origin, b.origin, a.stride, 16), expected) << a.stride;
            EXPECT_EQ(a.storage, a_before);  // neither block is written
            EXPECT_EQ(b.storage, b_before);
        }
    }
}

TEST_F(CodingCompareTest, NoisePreservingWeightFromTheSessionOrEight) {
    auto np16 = dsp_compare_noise_preserving_16_for<TestState>;
    auto np8 = dsp_compare_noise_preserving_8_for<TestState>;
    // At height 1 there is no 2x2 neighbourhood, so the weight has no effect and only the squared
    // difference remains.
    for (int h : {1, 2, 8, 16}) {
        for (const Layout &layout : layouts) {
            for (auto [pa, pb] : content_pairs) {
                Plane a(h, 16, 16 + layout.extra_distance, layout.negative);
                Plane b(h, 16, 16 + layout.extra_distance, layout.negative);
                fill(a, h, 16, pa, rng, 0);
                fill(b, h, 16, pb, rng, 0);
                // The expected weight of 5 is the one SetUp() stored in the session; the calls
                // with a null state below must use 8 instead.
                EXPECT_EQ(np16(&state, a.origin, b.origin, a.stride, h), ref_noise_preserving(16, a, b, h, 5));
                EXPECT_EQ(np8(&state, a.origin, b.origin, a.stride, h), ref_noise_preserving(8, a, b, h, 5));
                EXPECT_EQ(np16(nullptr, a.origin, b.origin, a.stride, h), ref_noise_preserving(16, a, b, h, 8));
                EXPECT_EQ(np8(nullptr, a.origin, b.origin, a.stride, h), ref_noise_preserving(8, a, b, h, 8));
            }
        }
    }
    // Flat a against a textured b: the texture term is -sum|texture(b)| before the absolute value.
    Plane flat(2, 16, 16, false), textured(2, 16, 16, false);
    std::memset(flat.storage.data(), 100, flat.storage.size());
    std::memset(textured.storage.data(), 100, textured.storage.size());
    textured.at(0, 0) = 104;  // texture at (0, 0) is 4; nowhere else
    // The squared part is 4 * 4 = 16 and the texture part |0 - 4| = 4, giving 16 + 32 = 48 with
    // weight 8.
    EXPECT_EQ(np16(nullptr, flat.origin, textured.origin, 16, 2), 16 + 4 * 8);
    // This form takes the weight as its last argument and no state, so the same blocks score 16 +
    // 12 = 28.
    EXPECT_EQ(dsp_compare_noise_preserving_weighted_16(flat.origin, textured.origin, 16, 2, 3), 16 + 4 * 3);
}

}  // namespace
