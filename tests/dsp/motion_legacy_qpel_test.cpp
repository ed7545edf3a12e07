// Legacy quarter-sample routines: the one-step averages of the full sample
// and the three eight-tap planes (half samples as in ISO/IEC 14496-2
// 7.6.2.1), installed over six entries of each MPEG-4 quarter-sample row.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/motion_test_support.h"

namespace {

using namespace motion_test;

// The old arithmetic at (x, y), x in {1, 3}, y in {1, 2, 3}; rc 1 for the
// truncating table.
std::vector<int> legacy_prediction(Window &s, int n, int x, int y, int rc) {
    // Odd x uses the full-sample column nearer to the quarter position, k for x = 1 and k + 1 for
    // x = 3, and dy picks the row in the same way for y = 1 and y = 3. With y = 2 the result lies
    // midway between two rows, so no full sample enters it and dy is not used.
    const int dx = x == 3, dy = y == 3;
    std::vector<int> horizontal(static_cast<size_t>(n + 1) * n), out(static_cast<size_t>(n) * n);
    // One row more than the block is filtered, since the vertical pass below takes samples 0..n
    // and y = 3 reads row r + 1, which reaches n.
    for (int r = 0; r <= n; r++)
        for (int k = 0; k < n; k++)
            horizontal[r * n + k] = mpeg4_half_sample([&](int c) { return s.at(c, r); }, k, n, rc);
    for (int r = 0; r < n; r++)
        for (int k = 0; k < n; k++) {
            // vh filters full samples down one column, while ce filters half samples that have
            // already been rounded and clipped to 0..255.
            const int vh = mpeg4_half_sample([&](int j) { return s.at(k + dx, j); }, r, n, rc);
            const int ce = mpeg4_half_sample([&](int j) { return horizontal[j * n + k]; }, r, n, rc);
            if (y == 2) {
                out[r * n + k] = (vh + ce + 1 - rc) / 2;
            } else {
                const int f = s.at(k + dx, r + dy), hh = horizontal[(r + dy) * n + k];
                // The four values are summed and divided once, not averaged in pairs. Values 1, 2,
                // 2 and 1 give (6 + 2) / 4 = 2, and with rc 1 they give 7 / 4 = 1.
                out[r * n + k] = (f + hh + vh + ce + 2 - rc) / 4;
            }
        }
    return out;
}

// An entry's index is x + 4 * y, so these are the positions with odd x and nonzero y: 5 is (1, 1),
// 11 is (3, 2) and 15 is (3, 3).
const int replaced[] = {5, 7, 9, 11, 13, 15};

TEST(MotionLegacyQpelTest, InstalledRoutinesMatchTheOldArithmetic) {
    DspKit kit = motion_kit();
    dsp_kit_install_legacy_qpel(&kit);
    std::mt19937 rng(109);
    struct TableCase {
        const char *name;
        const FixedPredictionRoutine (*table)[16];
        int rc;
        bool blend;
    };
    const TableCase tables[] = {
        {"quarter_pel_store", kit.quarter_pel_store, 0, false},
        {"quarter_pel_store_truncating", kit.quarter_pel_store_truncating, 1, false},
        {"quarter_pel_blend", kit.quarter_pel_blend, 0, true},
    };
    for (const TableCase &t : tables)
        for (int row = 0; row < 2; row++)
            for (int e : replaced)
                for (int pad : paddings)
                    for (Fill fill : all_fills)
                        for (int trial = 0; trial < 2; trial++) {
                            const int n = row ? 8 : 16;
                            // The window has one extra column on the right and one extra row
                            // below, the n + 1 samples each way that the reference arithmetic
                            // uses.
                            Window src(n, n, 0, 0, 1, 1, pad);
                            src.fill(fill, rng);
                            // The routines take a single stride for both pictures, so the
                            // destination must be laid out with the stride of the source.
                            Block start(n, n, src.stride());
                            start.fill(fill, rng);
                            const std::vector<int> p = legacy_prediction(src, n, e & 3, e >> 2, t.rc);
                            Block expected(start);
                            // The blend case rounds its average with the destination up whatever
                            // rc is: 200 blended with a prediction of 9 gives 210 / 2 = 105.
                            for (int r = 0; r < n; r++)
                                for (int k = 0; k < n; k++)
                                    expected.at(k, r) = static_cast<uint8_t>(
                                        t.blend ? (start.at(k, r) + p[r * n + k] + 1) / 2 : p[r * n + k]);
                            const std::string what = std::string(t.name) + "[" + std::to_string(row) + "][" +
                                                     std::to_string(e) + "] " + fill_name(fill);
                            FixedPredictionRoutine f = t.table[row][e];
                            Block got(start);
                            f(got.data(), src.origin(), src.stride());
                            EXPECT_EQ(got.difference(expected), "") << what;
                            EXPECT_TRUE(got.same_outside(start)) << what;
                            // The second run starts from the same destination bytes, because a
                            // blend reads them, and differs only in the bytes between source rows.
                            // With pad 0 there are no such bytes, and the exact allocation has to
                            // expose a stray read.
                            src.scramble_outside(rng);
                            Block again(start);
                            f(again.data(), src.origin(), src.stride());
                            EXPECT_TRUE(again.same_bytes(got)) << what << ": reads outside its window";
                        }
}

TEST(MotionLegacyQpelTest, ReplacesOnlyTheSixEntriesOfEachRow) {
    const DspKit regular = motion_kit();
    DspKit kit = regular;
    dsp_kit_install_legacy_qpel(&kit);
    std::vector<const void *> legacy;
    // make_pair turns the arrays into pointers to their rows, so each pair refers to the tables
    // inside regular and kit and copies no entries.
    for (const auto &tables : {std::make_pair(regular.quarter_pel_store, kit.quarter_pel_store),
                               std::make_pair(regular.quarter_pel_blend, kit.quarter_pel_blend),
                               std::make_pair(regular.quarter_pel_store_truncating, kit.quarter_pel_store_truncating)})
        for (int row = 0; row < 2; row++)
            for (int e = 0; e < 16; e++) {
                // This states the replaced set as a condition instead of reusing the list above: 9
                // qualifies as (1, 2), while 3 fails with y = 0 and 8 fails with x = 0.
                const bool swap = (e & 1) && (e >> 2);
                if (swap) {
                    EXPECT_NE(tables.first[row][e], tables.second[row][e]) << row << " " << e;
                    legacy.push_back(reinterpret_cast<const void *>(tables.second[row][e]));
                } else {
                    EXPECT_EQ(tables.first[row][e], tables.second[row][e]) << row << " " << e;
                }
            }
    // Three tables of two rows with six entries each make 36. The pairwise comparison then catches
    // a routine that was installed in two places.
    EXPECT_EQ(legacy.size(), 36u);
    for (size_t i = 0; i < legacy.size(); i++)
        for (size_t j = i + 1; j < legacy.size(); j++) EXPECT_NE(legacy[i], legacy[j]);
    // motion_kit zeroes the kit before initialising it, so an entry that nobody sets compares
    // equal to null. The installer must leave this table empty too.
    for (int row = 0; row < 2; row++)
        for (int e = 0; e < 16; e++) EXPECT_EQ(kit.quarter_pel_blend_truncating[row][e], nullptr);
    // Installing again changes nothing.
    DspKit twice = kit;
    dsp_kit_install_legacy_qpel(&twice);
    EXPECT_EQ(std::memcmp(&twice, &kit, sizeof kit), 0);
}

// The eight taps sum to 256, so on a flat picture every half sample equals v: (256 * v + 128 - rc)
// / 256 = v. The averages keep it as well, since (4 * v + 2 - rc) / 4 = v, so either rounding must
// return the value unchanged.
TEST(MotionLegacyQpelTest, FlatReferencesAndTheDifferenceFromTheStandard) {
    const DspKit regular = motion_kit();
    DspKit kit = regular;
    dsp_kit_install_legacy_qpel(&kit);
    std::mt19937 rng(11);
    for (int v : {0, 9, 255})
        for (int row = 0; row < 2; row++)
            for (int e : replaced) {
                const int n = row ? 8 : 16;
                Window src(n, n, 0, 0, 1, 1, 0);
                src.fill_value(static_cast<uint8_t>(v), rng);
                Block dst(n, n, src.stride()), expected(n, n, src.stride());
                expected.fill_value(static_cast<uint8_t>(v));
                kit.quarter_pel_store[row][e](dst.data(), src.origin(), src.stride());
                EXPECT_EQ(dst.difference(expected), "");
                kit.quarter_pel_store_truncating[row][e](dst.data(), src.origin(), src.stride());
                EXPECT_EQ(dst.difference(expected), "");
                // The store calls left v in the block, so it is refilled with a different value to
                // make the average visible. For v = 0, 9 and 255 the blend gives 100, 105 and 228.
                dst.fill_value(200);
                kit.quarter_pel_blend[row][e](dst.data(), src.origin(), src.stride());
                expected.fill_value(static_cast<uint8_t>((200 + v + 1) / 2));
                EXPECT_EQ(dst.difference(expected), "");
            }
    // On random pictures the old and the standard arithmetic part somewhere.
    for (int e : replaced) {
        // The generator has a fixed seed, so the pictures are the same on each run. Both blocks
        // start zeroed, gaps included, so same_bytes can compare whole allocations; equality would
        // mean that the installed routine computes the same as the regular one here.
        Window src(16, 16, 0, 0, 1, 1, 0);
        src.fill(Fill::Random, rng);
        Block a(16, 16, src.stride()), b(16, 16, src.stride());
        regular.quarter_pel_store[0][e](a.data(), src.origin(), src.stride());
        kit.quarter_pel_store[0][e](b.data(), src.origin(), src.stride());
        EXPECT_FALSE(a.same_bytes(b)) << e;
    }
}

}  // namespace
