/*
 * Tests the run/level coding tables at two stages: the per-run and per-level index arrays, and the
 * decoding tables that turn bits straight into a scaled level and a run. A hand-made table of
 * seven codes gives values that can be followed on paper, and a random code of 80 leaves brings in
 * codes up to 16 bits long. The decoding tests build the tables, read a bit stream at several
 * quantisers and compare level, run and reader position or overread state. Static tables must
 * survive both a second build and a free.
 */
#include "codec/run_level.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/bit_writer.h"

namespace {

// A small table, checked by hand: four not-last codes, two last codes, the
// escape. "10" and "00000" start no code.
const uint16_t kCodes[7][2] = {{3, 2}, {3, 3}, {5, 4}, {4, 4}, {1, 3}, {1, 4}, {1, 5}};
// One entry per row of kCodes without the escape, which has no run or level of its own; that is
// why these arrays have six entries and kCodes has seven.
const uint8_t kRuns[6] = {0, 0, 1, 2, 0, 1};
const uint8_t kLevels[6] = {1, 2, 1, 1, 1, 1};

// The value-initialised struct starts with null table pointers. last_start is 4, so rows 0 to 3
// are the not-last codes and rows 4 and 5 the last ones; the escape sits at row 6, which equals
// count.
RunLevelTable small_table() {
    RunLevelTable rl{};
    rl.count = 6;
    rl.last_start = 4;
    rl.codes = kCodes;
    rl.runs = kRuns;
    rl.levels = kLevels;
    return rl;
}

// For each half, run_index gives the first row with a run, level_limit the highest level for a
// run, and run_limit the longest run for a level. Run 0 of the not-last half covers rows 0 and 1
// with levels 1 and 2, so its index is 0 and its limit 2.
TEST(RunLevelTest, IndexTables) {
    RunLevelTable rl = small_table();
    uint8_t store[RUN_LEVEL_INDEX_STORE_SIZE];
    ASSERT_EQ(run_level_table_init(&rl, store), 0);
    // Two halves of three arrays with 65 entries each: 2 * 3 * 65 = 390.
    EXPECT_EQ(RUN_LEVEL_INDEX_STORE_SIZE, 390);
    // Not-last codes.
    EXPECT_EQ(rl.run_index[0][0], 0);
    EXPECT_EQ(rl.run_index[0][1], 2);
    EXPECT_EQ(rl.run_index[0][2], 3);
    EXPECT_EQ(rl.run_index[0][3], 6);  // no code: the count
    EXPECT_EQ(rl.run_index[0][64], 6);
    EXPECT_EQ(rl.level_limit[0][0], 2);
    EXPECT_EQ(rl.level_limit[0][1], 1);
    EXPECT_EQ(rl.level_limit[0][2], 1);
    EXPECT_EQ(rl.level_limit[0][3], 0);
    // Level 1 occurs in the not-last half with runs 0, 1 and 2, so the limit is 2; level 2 occurs
    // with run 0 alone.
    EXPECT_EQ(rl.run_limit[0][1], 2);
    EXPECT_EQ(rl.run_limit[0][2], 0);
    EXPECT_EQ(rl.run_limit[0][3], 0);
    // Last codes.
    EXPECT_EQ(rl.run_index[1][0], 4);
    EXPECT_EQ(rl.run_index[1][1], 5);
    EXPECT_EQ(rl.run_index[1][2], 6);
    EXPECT_EQ(rl.level_limit[1][0], 1);
    EXPECT_EQ(rl.level_limit[1][1], 1);
    EXPECT_EQ(rl.run_limit[1][1], 1);
    EXPECT_EQ(rl.run_limit[1][2], 0);
    // All six arrays lie in the store.
    for (int last = 0; last < 2; ++last) {
        for (uint8_t *p : {rl.run_index[last], rl.level_limit[last], rl.run_limit[last]}) {
            EXPECT_GE(p, store);
            EXPECT_LE(p + 65, store + sizeof store);
        }
    }
}

// Each case starts from a fresh small_table and spoils one property, so a refusal can be tied to
// that property.
TEST(RunLevelTest, RefusesTablesTheStoreCannotHold) {
    uint8_t store[RUN_LEVEL_INDEX_STORE_SIZE];
    RunLevelTable rl = small_table();
    rl.count = 0;
    EXPECT_EQ(run_level_table_init(&rl, store), ResultCode::Invalid);
    rl = small_table();
    // One past count; the start of the last codes may not lie beyond the end of the rows.
    rl.last_start = 7;
    EXPECT_EQ(run_level_table_init(&rl, store), ResultCode::Invalid);
    // The arrays are indexed by runs 0 to 64, so a run of 65 would fall just outside them.
    const uint8_t long_runs[6] = {0, 0, 1, 65, 0, 1};
    rl = small_table();
    rl.runs = long_runs;
    EXPECT_EQ(run_level_table_init(&rl, store), ResultCode::Invalid);
    // The decoding tables are refused for the same run, and no pointer is left behind.
    EXPECT_EQ(run_level_init_vlc(&rl, 0), ResultCode::Invalid);
    EXPECT_EQ(rl.level_vlc[0], nullptr);
    std::vector<uint8_t> runs(300, 0), levels(300, 1);
    rl = small_table();
    // The index arrays hold bytes and use count itself as the mark for no code, and 256 does not
    // fit in a byte.
    rl.count = 256;
    rl.runs = runs.data();
    rl.levels = levels.data();
    EXPECT_EQ(run_level_table_init(&rl, store), ResultCode::Invalid);
}

TEST(RunLevelTest, DecodingTablesPerQuantiser) {
    RunLevelTable rl = small_table();
    ASSERT_EQ(run_level_init_vlc(&rl, 0), 0);
    ASSERT_NE(rl.vlc.entries, nullptr);
    // Codes 1, 4, 5, the escape, code 0, then the unused "10".
    // 011 001 0001 00001 11 10 -> 0110 0100 0100 0011 1100 (padded)
    const uint8_t stream[] = {0x64, 0x43, 0xC0, 0x00, 0x00};
    for (int q : {0, 1, 5, 31}) {
        // Quantiser 0 leaves levels unscaled. For q = 5, qmul is 10 and qadd is (4 | 1) = 5, so
        // code 1 with level 2 decodes to 2 * 10 + 5 = 25.
        int qmul = q ? 2 * q : 1;
        int qadd = q ? (q - 1) | 1 : 0;
        BitReader br;
        bitreader_init(&br, stream, sizeof stream);
        int level, run;
        struct Expect {
            int level, run, position;
        };
        // The decoded run is the table's run plus 1, plus 192 for a last code: row 5 has run 1 and
        // gives 194. The escape gives level 0 and run 66. The unused code gives level 64 and run
        // 66 and consumes nothing, so the position stays at 17.
        const Expect expect[] = {{2 * qmul + qadd, 1, 3},    {1 * qmul + qadd, 193, 6},
                                 {1 * qmul + qadd, 194, 10}, {0, 66, 15},
                                 {1 * qmul + qadd, 1, 17},   {64, 66, 17}};
        for (const Expect &e : expect) {
            bitreader_read_run_level(&br, rl.level_vlc[q], RUN_LEVEL_VLC_BITS, &level, &run);
            EXPECT_EQ(level, e.level) << "q " << q << " at " << e.position;
            EXPECT_EQ(run, e.run);
            EXPECT_EQ(bitreader_position(&br), e.position);
        }
    }
    run_level_free_vlc(&rl);
    EXPECT_EQ(rl.level_vlc[0], nullptr);
    EXPECT_EQ(rl.vlc.entries, nullptr);
}

// Codes longer than the 9-bit first lookup go through a sub-table.
TEST(RunLevelTest, LongCodesThroughSubTables) {
    std::mt19937 rng(17);
    // A complete code of 80 codes (escape included), lengths up to 16, made
    // by splitting random leaves.
    std::vector<std::pair<uint32_t, uint32_t>> leaves = {{0, 0}};
    while (leaves.size() < 80) {
        // New leaves go to the end, so one draw in three splits the newest leaf and grows a long
        // chain; evenly drawn leaves alone would keep the code shallow.
        size_t pick = (rng() % 3 == 0) ? leaves.size() - 1 : rng() % leaves.size();
        auto [code, len] = leaves[pick];
        if (len >= 16) continue;
        leaves.erase(leaves.begin() + (long)pick);
        leaves.push_back({code << 1, len + 1});
        leaves.push_back({(code << 1) | 1, len + 1});
    }
    std::vector<uint16_t> flat;
    for (auto [code, len] : leaves) {
        flat.push_back((uint16_t)code);
        flat.push_back((uint16_t)len);
    }
    // 79 rows for 80 leaves: the last leaf, row 79, is the escape.
    std::vector<uint8_t> runs(79), levels(79);
    for (int i = 0; i < 79; ++i) {
        runs[i] = (uint8_t)(rng() % 40);
        levels[i] = (uint8_t)(1 + rng() % 30);
    }
    RunLevelTable rl{};
    rl.count = 79;
    rl.last_start = 50;
    rl.codes = reinterpret_cast<const uint16_t(*)[2]>(flat.data());
    rl.runs = runs.data();
    rl.levels = levels.data();
    ASSERT_EQ(run_level_init_vlc(&rl, 1), 0);
    RunLevelVlcEntry *first = rl.level_vlc[0];
    EXPECT_EQ(run_level_init_vlc(&rl, 1), 0);  // built once
    EXPECT_EQ(rl.level_vlc[0], first);
    // Shows that this seed really produced codes that need a second lookup.
    EXPECT_GT(rl.vlc.max_depth, 1);

    std::vector<int> stream(2000);
    // A code has at most 16 bits, so two bytes per symbol are enough, with four spare.
    std::vector<uint8_t> bytes(stream.size() * 2 + 4);
    BitWriter w;
    bitwriter_init(&w, bytes.data(), (int64_t)bytes.size());
    for (int &s : stream) {
        s = (int)(rng() % 80);
        bitwriter_put_bits(&w, (int)leaves[s].second, leaves[s].first);
    }
    bitwriter_flush(&w);
    for (int q : {0, 12}) {
        int qmul = q ? 2 * q : 1;
        int qadd = q ? (q - 1) | 1 : 0;
        BitReader br;
        // The reader gets just the bytes written, so the overread check below would notice a
        // decoder that runs past the stream.
        bitreader_init(&br, bytes.data(), w.write_pointer - w.start);
        for (int s : stream) {
            int level, run;
            bitreader_read_run_level(&br, rl.level_vlc[q], RUN_LEVEL_VLC_BITS, &level, &run);
            if (s == 79) {
                ASSERT_EQ(level, 0);
            } else {
                ASSERT_EQ(level, levels[s] * qmul + qadd);
                ASSERT_EQ(run, runs[s] + 1 + (s >= 50 ? 192 : 0));
            }
        }
        EXPECT_FALSE(bitreader_overread(&br));
    }
    run_level_free_vlc(&rl);  // a static table stays
    EXPECT_EQ(rl.level_vlc[0], first);
}

}  // namespace
