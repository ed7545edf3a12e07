/*
 * Round-trips the H.263 variable-length code tables: a code is written with BitWriter, read back
 * with BitReader through the built decoding tables, and both the symbol and the bit position are
 * compared. The code arrays serve as the reference, and the decoding tables come from one shared
 * object whose ok flag must be true before they are used. The last test checks the modified
 * quantiser mappings against expected values and involves no bit stream.
 */
#include "codecs/blockvideo/h263_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"

namespace {

// Every code of a table, written with a trailer of other bits, reads back as
// its own symbol and consumes exactly its length.
struct CodeCase {
    const char *name;
    const VlcTable *table;
    const H263Code *codes;
    int count;
};

TEST(H263TablesTest, EveryCodeDecodesToItsSymbol) {
    const H263Tables &t = h263_tables();
    ASSERT_TRUE(t.ok);
    const CodeCase cases[] = {
        {"intra MCBPC", &t.intra_mcbpc, h263_intra_mcbpc_codes, 20},
        {"inter MCBPC", &t.inter_mcbpc, h263_inter_mcbpc_codes, 24},
        {"CBPY", &t.cbpy, h263_cbpy_codes, 16},
        {"MVD", &t.mvd, h263_mvd_codes, 33},
        {"MODB", &t.modb, h263_modb_codes, 3},
        {"improved MODB", &t.improved_modb, h263_improved_modb_codes, 6},
        {"INTRA_MODE", &t.intra_mode, h263_intra_mode_codes, 3},
    };
    for (const CodeCase &c : cases) {
        for (int i = 0; i < c.count; ++i) {
            // A length of 0 marks an index without a code; there is nothing to write for it, so no
            // symbol is expected.
            if (!c.codes[i].length) continue;
            // The bits after a code are tried as all zeros and as all ones, so an entry that
            // wrongly depends on bits beyond its own length fails with one of the two.
            for (uint32_t trailer : {0u, 0xFFFFFFu}) {
                uint8_t buf[16] = {};
                BitWriter w;
                bitwriter_init(&w, buf, sizeof buf);
                bitwriter_put_bits(&w, c.codes[i].length, c.codes[i].code);
                bitwriter_put_bits(&w, 24, trailer);
                bitwriter_flush(&w);
                BitReader r;
                ASSERT_EQ(bitreader_init(&r, buf, sizeof buf), 0);
                EXPECT_EQ(bitreader_read_vlc(&r, c.table), i) << c.name << " code " << i;
                EXPECT_EQ(bitreader_position(&r), c.codes[i].length) << c.name << " code " << i;
            }
        }
    }
    // Stuffing of both MCBPC tables: 0000 0000 1.
    uint8_t stuffing[4] = {0x00, 0x80, 0xFF, 0xFF};
    for (const VlcTable *table : {&t.intra_mcbpc, &t.inter_mcbpc}) {
        BitReader r;
        ASSERT_EQ(bitreader_init(&r, stuffing, 4), 0);
        EXPECT_EQ(bitreader_read_vlc(&r, table), H263_MCBPC_STUFFING);
        EXPECT_EQ(bitreader_position(&r), 9);
    }
}

// The coefficient tables decode every (run, level, last) with its code and
// the escape, at quantiser 0 (levels as coded); nine zero bits start no code.
TEST(H263TablesTest, CoefficientTablesDecodeEveryEntry) {
    const H263Tables &t = h263_tables();
    ASSERT_TRUE(t.ok);
    struct {
        const RunLevelTable *rl;
        const uint16_t (*codes)[2];
        const uint8_t *runs;
        const uint8_t *levels;
    } tables[] = {{&t.tcoef, h263_tcoef_codes, h263_tcoef_runs, h263_tcoef_levels},
                  {&t.intra_aic, h263_intra_aic_codes, h263_intra_aic_runs, h263_intra_aic_levels}};
    for (auto &tab : tables) {
        // The bound is inclusive because the code arrays hold one more row than the run and level
        // arrays: index H263_TCOEF_COUNT is the escape code.
        for (int i = 0; i <= H263_TCOEF_COUNT; ++i) {
            uint8_t buf[16] = {};
            BitWriter w;
            bitwriter_init(&w, buf, sizeof buf);
            bitwriter_put_bits(&w, tab.codes[i][1], tab.codes[i][0]);
            bitwriter_put_bits(&w, 16, 0xA5A5);
            bitwriter_flush(&w);
            BitReader r;
            ASSERT_EQ(bitreader_init(&r, buf, sizeof buf), 0);
            int level, run;
            bitreader_read_run_level(&r, tab.rl->level_vlc[0], RUN_LEVEL_VLC_BITS, &level, &run);
            // The position must stop right after the code itself, so the sign bit that follows a
            // coefficient in the stream is still unread and the levels below compare as
            // magnitudes.
            EXPECT_EQ(bitreader_position(&r), tab.codes[i][1]) << i;
            if (i == H263_TCOEF_COUNT) {
                EXPECT_EQ(level, 0);
                EXPECT_EQ(run, 66);
            } else {
                EXPECT_EQ(level, tab.levels[i]) << i;
                // The table stores the run plus 1, and 192 more when the coefficient is the last
                // of its block: run 40 gives 41 as an ordinary entry and 233 as a last one.
                EXPECT_EQ(run, tab.runs[i] + 1 + (i >= H263_TCOEF_LAST_START ? 192 : 0)) << i;
            }
        }
        uint8_t zeros[4] = {0, 0, 0, 0};
        BitReader r;
        ASSERT_EQ(bitreader_init(&r, zeros, 4), 0);
        int level, run;
        bitreader_read_run_level(&r, tab.rl->level_vlc[0], RUN_LEVEL_VLC_BITS, &level, &run);
        // Bits that match no code must come back as this level, which keeps them apart from the
        // escape, whose level is 0.
        EXPECT_EQ(level, RUN_LEVEL_MAX_LEVEL);
    }
    // A few rows as printed in the standard: Table 16 LAST 1 RUN 40 is
    // 0000 0101 1111, LAST 0 RUN 0 LEVEL 12 is 0000 0100 000.
    EXPECT_EQ(h263_tcoef_codes[101][0], 0x5F);
    EXPECT_EQ(h263_tcoef_codes[101][1], 12);
    EXPECT_EQ(h263_tcoef_codes[11][0], 0x20);
    EXPECT_EQ(h263_tcoef_codes[11][1], 11);
}

TEST(H263TablesTest, ModifiedQuantiserSteps) {
    // Codes 2 and 3 normally step down and up by an amount that grows with the quantiser: 1 at 5,
    // 2 at 15, 3 at 25. At the ends both move inward, 1 going to 3 or 2 and 31 to 28 or 26, while
    // 29 and 30 stop at 31.
    struct {
        int q, code, expected;
    } cases[] = {{1, 2, 3},   {1, 3, 2},   {5, 2, 4},   {5, 3, 6},   {15, 2, 13}, {15, 3, 17},
                 {25, 2, 22}, {25, 3, 28}, {29, 3, 31}, {30, 3, 31}, {31, 2, 28}, {31, 3, 26}};
    for (auto &c : cases) EXPECT_EQ(h263_modified_dquant(c.q, c.code), c.expected) << c.q << " " << c.code;
    EXPECT_EQ(h263_modified_chroma_quantiser[31], 15);
    EXPECT_EQ(h263_modified_chroma_quantiser[7], 6);
}

}  // namespace
